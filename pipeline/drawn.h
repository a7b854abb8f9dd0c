#pragma once

#include <optional>
#include <string>

namespace velofold {

// What a drawing made: a file's bytes, or why there are none. The drawing (Qt) is not part of the pipeline: whoever
// runs it passes a drawer in.
struct Drawn {
    std::optional<std::string> bytes;
    std::string error; // when there are no bytes
};

} // namespace velofold
