#include "clirunner.h"

#include <cstdlib>
#include <sys/wait.h>

namespace velofold::test {

namespace {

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
        command.append(" ").append(redirections);
        const int status = std::system(command.c_str());
        return { WIFEXITED(status) ? WEXITSTATUS(status) : -1, readBytes(dir / "stdout"), readBytes(dir / "stderr") };
    }

} // namespace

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

} // namespace velofold::test
