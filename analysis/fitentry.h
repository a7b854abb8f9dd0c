#pragma once

// The entry points of the fitting module (velofold_fitting), which velofold-cli opens only to fit: Ceres Solver and
// the libraries it needs are loaded with it. Plain C functions in one table, which the module's
// velofold_fitting_entries returns. The loader takes only a module of its own build, so the C++ structs cross
// unchanged; a new fit is one more member here and one more line in the table of fitentry.cpp.

#include <cstddef>
#include <cstdint>

namespace velofold {
struct CalibrationOptions;
struct CalibrationFit;
struct Calibration;
struct HyperfineFitOptions;
struct HyperfineFit;
}

extern "C" {

// Receives why an entry point failed (an exception's what()), for the tool to print.
using VelofoldFitErrorSink = void (*)(void* context, const char* text, std::size_t size);

struct VelofoldFittingEntries {
    // calibrateSpectrum on the 512 channels, its result in *fit. Returns 0 when fitted (taken for alpha-iron or
    // not); anything else after handing the reason to error.
    int (*calibrateSpectrum)(const std::uint64_t* spectrum, const velofold::CalibrationOptions* options,
        velofold::CalibrationFit* fit, VelofoldFitErrorSink error, void* context);
    // fitSpectrum on the 512 channels folded at shift, its result in *fit. Returns 0 when it ran (fitted or refused
    // with the reason in the fit); anything else after handing the reason to error.
    int (*fitSpectrum)(const std::uint64_t* spectrum, const velofold::Calibration* calibration, std::int32_t shift,
        const velofold::HyperfineFitOptions* options, velofold::HyperfineFit* fit, VelofoldFitErrorSink error,
        void* context);
};

// const void* velofold_fitting_entries(void): the address of the module's VelofoldFittingEntries
inline constexpr const char* kVelofoldFittingEntries = "velofold_fitting_entries";
}
