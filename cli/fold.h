#pragma once

#include <CLI/CLI.hpp>

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace velofold::cli {

struct FoldOptions {
    std::vector<std::string> files;
    std::string window; // as typed; none is 1:128
    std::string shift = "0"; // an integer, or "auto"
    bool bestWindow = false;
    // The outputs' files by their options (pipeline/outputkinds.h): "--spc", "--report" (.pdf or .svg)...
    std::map<std::string, std::string, std::less<>> outputs;
    std::string pngSize = "800x500";
    bool zeroFloor = false;
    std::string calibrationPath;
    bool excludeFlagged = false;

    // Empty when the output is not asked for.
    const std::string& path(std::string_view option) const
    {
        static const std::string none;
        const auto found = outputs.find(option);
        return found == outputs.end() ? none : found->second;
    }
};

// Registers `fold` on the application; the returned command runs runFold when parsing chose it.
CLI::App* addFoldCommand(CLI::App& app, FoldOptions& options);

// Exit code: 0 done, 1 a file could not be read or written (standard output included), 2 a bad option value or an
// output that would land on an input, on another output or on a standard stream's file (checked before any read).
int runFold(const FoldOptions& options);

} // namespace velofold::cli
