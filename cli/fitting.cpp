/*
 * Passes calibration and hyperfine fits to a separately loaded module and turns its status into an
 * optional result. Both functions get the module's table from entries(), which loads it on first
 * use, and put the reason in error when they return nothing.
 */
#include "fitting.h"

#include "module.h"

#include "analysis/fitentry.h"

namespace velofold::cli {

namespace {

    void appendTo(void* context, const char* data, std::size_t size)
    {
        static_cast<std::string*>(context)->append(data, size);
    }

    // One load serves both kinds of fit, and a failed load is remembered with its error.
    const LoadedModule& fittingModule()
    {
        static const LoadedModule loaded = loadModule(VELOFOLD_FITTING_MODULE, kVelofoldFittingEntries);
        return loaded;
    }

    const VelofoldFittingEntries* entries()
    {
        return static_cast<const VelofoldFittingEntries*>(fittingModule().entries);
    }

} // namespace

std::optional<CalibrationFit> fitCalibration(
    const std::uint64_t (&spectrum)[kHalf], const CalibrationOptions& options, std::string& error)
{
    if (!entries()) {
        error = fittingModule().error;
        return std::nullopt;
    }
    CalibrationFit fit;
    std::string why;
    // A status other than 0 discards the fit, which may be only partly filled.
    if (entries()->calibrateSpectrum(spectrum, &options, &fit, appendTo, &why) != 0) {
        error = "the calibration fit failed: " + why;
        return std::nullopt;
    }
    return fit;
}

std::optional<HyperfineFit> fitHyperfine(const std::uint64_t (&spectrum)[kHalf], const Calibration& calibration,
    std::int32_t shift, const HyperfineFitOptions& options, std::string& error)
{
    if (!entries()) {
        error = fittingModule().error;
        return std::nullopt;
    }
    HyperfineFit fit;
    std::string why;
    // The status covers only failures of the call. A fit that was refused comes back with status
    // 0, so callers must still look inside the result.
    if (entries()->fitSpectrum(spectrum, &calibration, shift, &options, &fit, appendTo, &why) != 0) {
        error = "the fit failed: " + why;
        return std::nullopt;
    }
    return fit;
}

} // namespace velofold::cli
