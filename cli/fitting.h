#pragma once

#include "analysis/calibration.h"

#include <optional>
#include <string>

namespace velofold::cli {

// calibrateSpectrum, run by the fitting module: Ceres and its libraries are loaded on the first call only, so
// every other command starts without them. Nothing, with the reason in error, when the module cannot be used.
std::optional<CalibrationFit> fitCalibration(
    const std::uint64_t (&spectrum)[kHalf], const CalibrationOptions& options, std::string& error);

} // namespace velofold::cli
