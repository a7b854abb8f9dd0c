#pragma once

#include "fileresult.h"
#include "outputcheck.h"

#include <string>
#include <string_view>

namespace velofold {

// The output an option names: "-" is standard output, any other name a file. matrix as NamedOutput has it.
NamedOutput nameOutput(const std::string& option, const std::string& name, bool matrix = false);

// Writes the bytes to the output: to its descriptor at its position when it has one (after whatever stdio still
// holds for standard output, which must go out first), else replacing its file whole (writeFile). what names the
// contents for the message of a descriptor that fails: "cannot write the <what> to standard output (<why>)".
FileResult writeOutput(const NamedOutput& output, std::string_view what, std::string_view bytes);

} // namespace velofold
