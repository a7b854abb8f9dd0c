// The fitting module's entry points (fitentry.h).
#include "fitentry.h"

#include "calibration/calibration.h"
#include "hyperfinefit.h"

#include <glog/logging.h>

#include <exception>
#include <string_view>

namespace {

// Nothing may unwind into a caller that did not load this module's exception tables: a failure crosses as text.
template <typename Work> int guarded(Work work, VelofoldFitErrorSink error, void* context)
{
    const auto report = [&](std::string_view text) {
        error(context, text.data(), text.size());
        return 1;
    };
    try {
        work();
        return 0;
    } catch (const std::exception& exception) {
        return report(exception.what());
    } catch (...) {
        return report("an unknown exception in the fitting module");
    }
}

int calibrateSpectrum(const std::uint64_t* spectrum, const velofold::CalibrationOptions* options,
    velofold::CalibrationFit* fit, VelofoldFitErrorSink error, void* context)
{
    return guarded(
        [&] {
            *fit = velofold::calibrateSpectrum(
                *reinterpret_cast<const std::uint64_t(*)[velofold::kHalf]>(spectrum), *options);
        },
        error, context);
}

int fitSpectrum(const std::uint64_t* spectrum, const velofold::Calibration* calibration, std::int32_t shift,
    const velofold::HyperfineFitOptions* options, velofold::HyperfineFit* fit, VelofoldFitErrorSink error,
    void* context)
{
    return guarded(
        [&] {
            *fit = velofold::fitSpectrum(
                *reinterpret_cast<const std::uint64_t(*)[velofold::kHalf]>(spectrum), *calibration, shift, *options);
        },
        error, context);
}

} // namespace

// Typed as the loader calls it, which knows no module's table: a call through another function type is undefined.
extern "C" __attribute__((visibility("default"))) const void* velofold_fitting_entries()
{
    // Ceres logs through glog, which writes to standard error before anyone sets it up; a fit reports its own
    // outcome, so the solver's lines are not the tool's to print. Only a fatal one (an abort) still shows.
    FLAGS_minloglevel = google::GLOG_FATAL;
    static constexpr VelofoldFittingEntries kEntries { calibrateSpectrum, fitSpectrum };
    return &kEntries;
}
