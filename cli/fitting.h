#pragma once

#include "analysis/fitresult.h"
#include "calibration/calibration.h"

#include <optional>
#include <string>

namespace velofold::cli {

// calibrateSpectrum, run by the fitting module: Ceres and its libraries are loaded on the first call only, so
// every other command starts without them. Nothing, with the reason in error, when the module cannot be used.
std::optional<CalibrationFit> fitCalibration(
    const std::uint64_t (&spectrum)[kHalf], const CalibrationOptions& options, std::string& error);

// fitSpectrum, run by the fitting module. Nothing, with the reason in error, when the module cannot be used or the fit
// failed outside its own refusals (which come back in the fit).
std::optional<HyperfineFit> fitHyperfine(const std::uint64_t (&spectrum)[kHalf], const Calibration& calibration,
    std::int32_t shift, const HyperfineFitOptions& options, std::string& error);

} // namespace velofold::cli
