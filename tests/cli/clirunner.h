#pragma once

#include "testutil.h"

#include <string>
#include <vector>

namespace velofold::test {

struct CliRun {
    int code = -1;
    std::string out;
    std::string err;
};

// Runs velofold-cli with the arguments, its standard output and error captured in files of dir.
CliRun runCli(const TempDir& dir, const std::vector<std::string>& args);

// The same with the text as its standard input.
CliRun runCliWithInput(const TempDir& dir, const std::vector<std::string>& args, const std::string& input);

// The velofold-cli this build made.
const char* cliPath();

} // namespace velofold::test
