#pragma once

#include "analysis/runcheck.h"

#include <CLI/CLI.hpp>

#include <cstddef>
#include <optional>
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

struct CheckedRun {
    bool ok = false; // read both times
    std::string message; // why not
    RunProfile profile;
    std::uint64_t bandCounts = 0;
    RunVerdict verdict;
};

struct CheckReport {
    CheckBasis basis;
    std::vector<CheckedRun> runs; // in the order given
    std::size_t flagged = 0;
    std::size_t failed = 0;
};

// Checks the runs against each other over `jobs` threads. A run that cannot be read is left out of the
// comparison and marked.
CheckReport checkFiles(const std::vector<std::string>& runs, unsigned jobs);

// "shift+spectrum", ... ; "" for none.
std::string flagNames(unsigned flags);

// The runs that pass the check, as fold --exclude-flagged sums them; says on standard error which it leaves out
// and why. Nothing (after a message) when a run cannot be read or every run is flagged.
std::optional<std::vector<std::string>> runsThatPass(const std::vector<std::string>& runs);

} // namespace velofold::cli
