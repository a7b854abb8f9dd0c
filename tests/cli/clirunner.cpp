/*
 * Starts a program through the shell inside a test's folder, captures its two output streams in
 * files there and takes the text apart for the tests. The public run functions share one helper
 * that builds the command; the parsing functions work on the text it returns.
 */
#include "clirunner.h"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <sstream>
#include <sys/wait.h>

namespace velofold::test {

namespace {

    // Inside single quotes the shell expands nothing. A quote in the text closes, adds an escaped
    // quote and reopens: a'b becomes 'a'\''b'.
    std::string quoted(const std::string& text)
    {
        std::string result = "'";
        for (char c : text) {
            if (c == '\'')
                result.append("'\\''");
            else
                result.push_back(c);
        }
        result.push_back('\'');
        return result;
    }

    CliRun run(const TempDir& dir, const std::string& program, const std::vector<std::string>& args,
        const std::string& redirections, const std::string& before)
    {
        std::string command = "cd " + quoted(dir.path().string()) + " && " + before + " " + quoted(program);
        for (const std::string& arg : args)
            command.append(" ").append(quoted(arg));
        command.append(" >").append(quoted((dir / "stdout").string()));
        command.append(" 2>").append(quoted((dir / "stderr").string()));
        // Left unquoted, like before, so that shell syntax takes effect. Coming last, a
        // redirection of standard output here overrides the capture file.
        command.append(" ").append(redirections);
        const int status = std::system(command.c_str());
        // -1 if the shell did not exit normally, for instance when a signal ended it.
        return { WIFEXITED(status) ? WEXITSTATUS(status) : -1, readBytes(dir / "stdout"), readBytes(dir / "stderr") };
    }

} // namespace

std::vector<std::string> split(const std::string& text, char separator)
{
    std::vector<std::string> parts;
    std::string part;
    std::istringstream in(text);
    while (std::getline(in, part, separator))
        parts.push_back(part);
    // getline yields nothing after a final separator. For commas that is an empty last field, so
    // "a,b," gives three parts; a final newline merely ends the last line.
    if (!text.empty() && text.back() == separator && separator == ',')
        parts.push_back("");
    return parts;
}

std::vector<std::vector<std::string>> summaryRows(const std::string& csv)
{
    std::vector<std::vector<std::string>> rows;
    const std::vector<std::string> lines = split(csv, '\n');
    // Starts at 1 to skip the header.
    for (std::size_t k = 1; k < lines.size(); ++k)
        rows.push_back(split(lines[k], ','));
    return rows;
}

CliRun runCli(const TempDir& dir, const std::vector<std::string>& args) { return runCliRedirected(dir, args, {}); }

CliRun runCliRedirected(const TempDir& dir, const std::vector<std::string>& args, const std::string& redirections,
    const std::string& before)
{
    return run(dir, VELOFOLD_CLI, args, redirections, before);
}

CliRun runProgram(
    const TempDir& dir, const std::string& program, const std::vector<std::string>& args, const std::string& before)
{
    return run(dir, program, args, {}, before);
}

const char* cliPath() { return VELOFOLD_CLI; }

std::map<std::string, std::string> summary(const std::string& out)
{
    std::map<std::string, std::string> values;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        const std::size_t colon = line.find(": ");
        if (colon != std::string::npos)
            values[line.substr(0, colon)] = line.substr(colon + 2);
    }
    return values;
}

double number(const std::string& text)
{
    // Stays NaN if nothing can be parsed. Trailing characters, as in "1.5x", fail the expectation
    // too.
    double value = NAN;
    const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
    EXPECT_TRUE(!text.empty() && result.ec == std::errc() && result.ptr == text.data() + text.size()) << text;
    return value;
}

} // namespace velofold::test
