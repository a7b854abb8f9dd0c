#pragma once

#include "analysis/runcheck.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace velofold {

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

// Why a run was flagged, each reason with the figures and limits behind it, "; " between them.
std::string flagReasons(const RunVerdict& verdict);

// The table check prints: the basis, the limits, a line per run in the order given and the count flagged.
std::string formatCheckTable(const std::vector<std::string>& runs, const CheckReport& report);

struct PassingRuns {
    std::optional<std::vector<std::string>> runs; // nothing when a run cannot be read or every run is flagged
    std::vector<std::string> messages; // the runs left out and why, then the failure when there are no runs
};

// The runs that pass the check, as fold --exclude-flagged sums them.
PassingRuns runsThatPass(const std::vector<std::string>& runs);

} // namespace velofold
