/*
 * Runs calibrateSpectrum behind a C function and turns any exception into status 2; spectrum must
 * point to kHalf channels, as the cast assumes.
 */
#include "fitentry.h"

#include "analysis/calibration.h"

extern "C" __attribute__((visibility("default"))) int velofold_calibrate_spectrum(
    const std::uint64_t* spectrum, const velofold::CalibrationOptions* options, velofold::CalibrationFit* fit)
{
    try {
        *fit = velofold::calibrateSpectrum(
            *reinterpret_cast<const std::uint64_t(*)[velofold::kHalf]>(spectrum), *options);
        return 0;
    } catch (...) {
        return 2;
    }
}
