#pragma once

#include <CLI/CLI.hpp>

#include <string>
#include <vector>

namespace velofold::cli {

struct FoldOptions {
    std::vector<std::string> files;
    std::string window = "1:128";
    std::string shift = "0"; // an integer, or "auto"
    bool bestWindow = false;
    std::string spcPath;
    std::string datPath;
    std::string bigPath;
    std::string pngPath;
    std::string pngSize = "800x500";
    bool zeroFloor = false;
    std::string calibrationPath;
    std::string tablePath;
    std::string reportPath; // .pdf or .svg
    bool excludeFlagged = false;
};

// Registers `fold` on the application; the returned command runs runFold when parsing chose it.
CLI::App* addFoldCommand(CLI::App& app, FoldOptions& options);

// Exit code: 0 done, 1 a file could not be read or written (standard output included), 2 a bad option value or an
// output that would land on an input, on another output or on a standard stream's file (checked before any read).
int runFold(const FoldOptions& options);

} // namespace velofold::cli
