/*
 * Gathers what the subcommands share at their edges: error lines, exit codes, parse-time checks
 * for empty values and the last flush of standard output.
 */
#include "console.h"

#include "text/escape.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace velofold::cli {

void printError(const std::string& message)
{
    // Only the message is escaped, so the newline added here stays the line's one ending.
    const std::string line = "velofold-cli: " + escapeControls(message) + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
}

int runSubcommand(const std::function<int()>& subcommand)
{
    try {
        return subcommand();
    } catch (const UsageError& error) {
        printError(error.message);
        return 2;
    }
}

const CLI::Validator& fileName()
{
    static const CLI::Validator validator(
        [](std::string& name) { return name.empty() ? std::string("the file name is empty") : std::string(); }, "FILE");
    return validator;
}

void refuseEmptyValues(CLI::App& app)
{
    static const CLI::Validator nonEmpty(
        [](std::string& value) {
            return value.empty() ? std::string("the value is empty; leave the option out for its default")
                                 : std::string();
        },
        "");
    // The empty filter yields every subcommand, whether or not it was parsed; the app's own
    // options are not visited.
    for (CLI::App* command : app.get_subcommands({})) {
        // Flags take no value, so "" cannot reach them.
        for (CLI::Option* option : command->get_options())
            if (option->get_type_size_max() > 0)
                option->check(nonEmpty);
        refuseEmptyValues(*command);
    }
}

int finishStandardOutput(int code)
{
    // Cleared so that a stale errno is not given as the reason: ferror can report an earlier
    // failed write while this flush succeeds.
    errno = 0;
    const bool failed = std::fflush(stdout) != 0 || std::ferror(stdout);
    if (!failed)
        return code;
    const int error = errno;
    std::clearerr(stdout);
    printError(std::string("cannot write to standard output")
        + (error != 0 ? std::string(" (") + std::strerror(error) + ")" : ""));
    // A code that already tells of a failure is kept, so 2 stays 2.
    return code == 0 ? 1 : code;
}

} // namespace velofold::cli
