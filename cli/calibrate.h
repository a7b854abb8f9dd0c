#pragma once

#include "analysis/calibrationfile.h"
#include "store/store.h"

#include <CLI/CLI.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace velofold::cli {

struct CalibrateOptions {
    std::vector<std::string> files;
    std::string window; // empty: the best window
    std::string shift = "auto";
    std::string drive = "linear";
    std::string maxLinearity;
    bool rising = false;
    std::string outPath;
};

// Registers `calibrate` on the application; the returned command runs runCalibrate when parsing chose it.
CLI::App* addCalibrateCommand(CLI::App& app, CalibrateOptions& options);

// Exit code: 0 calibrated, 1 a file could not be read or written or the runs are not taken for alpha-iron, 2 a bad
// option value.
int runCalibrate(const CalibrateOptions& options);

struct CalibrationFileRead {
    bool ok = false;
    CalibrationRecord record;
    std::string message; // names the file, and the line at fault
};

// The calibration file at path, read whole and parsed.
CalibrationFileRead readCalibrationFile(const std::string& path);

// The rotation a fold shift applies, in -256..255, as calibration files keep it.
std::int32_t appliedShift(std::int32_t shift);

// The text of fold --table: a header naming the runs, the window, the shift and the calibration (if any), then
// the folded spectrum with velocities from the calibration, or with channel numbers without one.
std::string formatFoldTable(const SpectrumStore& store, const std::vector<std::string>& files, std::int32_t shift,
    const std::string& calibrationPath, const CalibrationRecord* calibration);

} // namespace velofold::cli
