#pragma once

// The one entry point of the fitting module (velofold_fitting), which velofold-cli opens only to fit a calibration:
// Ceres Solver and the libraries it needs are loaded with it. A plain C function, looked up by name.

#include <cstdint>

namespace velofold {
struct CalibrationOptions;
struct CalibrationFit;
}

extern "C" {

// calibrateSpectrum on the 512 channels, its result in *fit. Returns 0 when fitted (taken for alpha-iron or not),
// 2 on any other failure. Module and tool are built together, so the C++ structs cross unchanged.
using VelofoldCalibrateSpectrum = int (*)(
    const std::uint64_t* spectrum, const velofold::CalibrationOptions* options, velofold::CalibrationFit* fit);

inline constexpr const char* kVelofoldCalibrateSpectrum = "velofold_calibrate_spectrum";
}
