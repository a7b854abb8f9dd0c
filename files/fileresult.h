#pragma once

#include <string>

namespace velofold {

// The outcome of a file operation. message names the file and is meant to be shown to the user as it is.
struct [[nodiscard]] FileResult {
    bool ok = true;
    std::string message;

    static FileResult success() { return {}; }
    static FileResult failure(std::string text) { return { false, std::move(text) }; }
    explicit operator bool() const { return ok; }
};

} // namespace velofold
