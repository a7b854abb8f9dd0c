#pragma once

#include <CLI/CLI.hpp>

#include <string>
#include <vector>

namespace velofold::cli {

struct CheckOptions {
    std::vector<std::string> files; // "-" reads names from standard input
    unsigned jobs = 0; // 0: the cores
};

// Registers `check` on the application; the returned command runs runCheck when parsing chose it.
CLI::App* addCheckCommand(CLI::App& app, CheckOptions& options);

// Prints the table. Exit code: 0 every run passed, 1 a run was flagged or could not be read, 2 a bad option value.
int runCheck(const CheckOptions& options);

} // namespace velofold::cli
