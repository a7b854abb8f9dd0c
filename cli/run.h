#pragma once

namespace velofold::cli {

// The whole command: parses the arguments, runs the chosen subcommand and returns the exit code
// (0 done, 1 a file could not be read or written, 2 a usage error).
int run(int argc, char** argv);

} // namespace velofold::cli
