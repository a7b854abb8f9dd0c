#pragma once

#include "testutil.h"

#include <map>
#include <string>
#include <vector>

namespace velofold::test {

struct CliRun {
    int code = -1;
    std::string out;
    std::string err;
};

// Runs velofold-cli in dir with the arguments, its standard output and error captured in dir/stdout and dir/stderr.
CliRun runCli(const TempDir& dir, const std::vector<std::string>& args);

// As runCli, with shell text before the command (variable assignments, `exec 5>>log;`) and redirections after the
// captured ones, which override them for the same descriptor (`>>log.txt`, `2>/dev/full`, `3>>log.txt`).
CliRun runCliRedirected(const TempDir& dir, const std::vector<std::string>& args, const std::string& redirections,
    const std::string& before = {});

// The text cut at every separator; with ',' a separator at the end leaves an empty last field.
std::vector<std::string> split(const std::string& text, char separator);

// The lines of a summary after its header, each split into its fields (names without commas).
std::vector<std::vector<std::string>> summaryRows(const std::string& csv);

// Where series' summary puts its fields (check's after significance).
enum SummaryColumn {
    kFile,
    kStatus,
    kTotal,
    kWindowCounts,
    kShift,
    kChi2,
    kOffset,
    kLow,
    kHigh,
    kSignificance,
    kCheck,
    kCheckFlags
};

// The "key: value" lines of a command's output.
std::map<std::string, std::string> summary(const std::string& out);

// The whole text as a number; a test fails where it is not one (empty, trailing text).
double number(const std::string& text);

// As runCliRedirected, with another copy of velofold-cli (beside modules of a test's choice).
CliRun runProgram(const TempDir& dir, const std::string& program, const std::vector<std::string>& args,
    const std::string& before = {});

// The velofold-cli this build made.
const char* cliPath();

} // namespace velofold::test
