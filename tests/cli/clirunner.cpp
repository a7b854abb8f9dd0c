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

    CliRun runWith(const TempDir& dir, const std::vector<std::string>& args, const std::string* input)
    {
        std::string command = quoted(VELOFOLD_CLI);
        for (const std::string& arg : args)
            command.append(" ").append(quoted(arg));
        if (input) {
            writeBytes(dir / "stdin", input->data(), input->size());
            command.append(" <").append(quoted((dir / "stdin").string()));
        }
        command.append(" >").append(quoted((dir / "stdout").string()));
        command.append(" 2>").append(quoted((dir / "stderr").string()));
        const int status = std::system(command.c_str());
        return { WIFEXITED(status) ? WEXITSTATUS(status) : -1, readBytes(dir / "stdout"), readBytes(dir / "stderr") };
    }

} // namespace

CliRun runCli(const TempDir& dir, const std::vector<std::string>& args) { return runWith(dir, args, nullptr); }

CliRun runCliWithInput(const TempDir& dir, const std::vector<std::string>& args, const std::string& input)
{
    return runWith(dir, args, &input);
}

const char* cliPath() { return VELOFOLD_CLI; }

} // namespace velofold::test
