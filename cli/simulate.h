#pragma once

#include <CLI/CLI.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace velofold::cli {

struct SimulateOptions {
    std::string seed = "1";
    std::string shift = "0";
    std::string counts = "1000000000";
    std::string lines; // empty: sextet, unless sites are given
    std::vector<std::string> sites;
    std::string depth; // empty: not given, 0.2 with sites
    std::string thickness; // empty: a thin absorber
    std::string sourceWidth; // empty: the natural width
    std::string vmax = "10";
    std::string drift = "0";
    std::string gain = "1";
    std::string outPath;
};

// Registers `simulate` on the application; the returned command runs runSimulate when parsing chose it.
CLI::App* addSimulateCommand(CLI::App& app, SimulateOptions& options);

// Exit code: 0 done, 1 the file could not be written, 2 a bad option value.
int runSimulate(const SimulateOptions& options);

} // namespace velofold::cli
