#pragma once

#include <CLI/CLI.hpp>

#include <string>
#include <vector>

namespace velofold::cli {

struct CalibrateOptions {
    std::vector<std::string> files;
    std::string window; // empty: the best window
    std::string shift = "auto";
    std::string drive = "linear";
    std::string maxLinearity;
    std::string absorber; // empty: thin
    std::string sourceWidth;
    bool rising = false;
    std::string outPath;
};

// Registers `calibrate` on the application; the returned command runs runCalibrate when parsing chose it.
CLI::App* addCalibrateCommand(CLI::App& app, CalibrateOptions& options);

// Exit code: 0 calibrated, 1 a file could not be read or written or the runs are not taken for alpha-iron, 2 a bad
// option value.
int runCalibrate(const CalibrateOptions& options);

} // namespace velofold::cli
