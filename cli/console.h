#pragma once

#include <CLI/CLI.hpp>

#include <functional>
#include <string>

namespace velofold::cli {

// The file name that stands for standard output.
inline constexpr const char* kStdout = "-";

// Prints "velofold-cli: <message>" on standard error with control bytes escaped: messages carry file names and
// option values, which must not move the cursor or start a line of their own.
void printError(const std::string& message);

// A bad option value, or an output refused before anything is read: every subcommand throws it, and
// runSubcommand prints its message as printError does and makes the exit code 2.
struct UsageError {
    std::string message;
};

// The subcommand's exit code, or 2 after the message of a UsageError it threw.
int runSubcommand(const std::function<int()>& subcommand);

// Refuses an empty file name at parse time, so that every subcommand treats --spc "" as a usage error.
const CLI::Validator& fileName();

// Refuses an empty value of every option of the app's subcommands that takes one, at parse time: an empty value
// would otherwise read as the option left out (its default), which the user did not ask for.
void refuseEmptyValues(CLI::App& app);

// Flushes what was printed on standard output; a failure (a full disk, a closed stream) is reported and turns an
// exit code of 0 into 1, since the summary is the only place some results appear.
int finishStandardOutput(int code);

} // namespace velofold::cli
