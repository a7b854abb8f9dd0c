// The fitting module's fitting (fitting.h): the core's fits, run where Ceres is linked.
#include "fitting.h"

#include "calibration/calibration.h"
#include "hyperfine/globalsearch.h"
#include "hyperfine/hyperfinefit.h"
#include "hyperfine/jointsearch.h"

#include <glog/logging.h>

#include <exception>

namespace velofold::cli {

namespace {

    // Nothing may unwind into the tool across the module's edge: a failure crosses as its reason, after what.
    template <typename T, typename Work> Result<T> guarded(const char* what, Work work)
    {
        try {
            return work();
        } catch (const std::exception& exception) {
            return fail(std::string(what) + ": " + exception.what());
        } catch (...) {
            return fail(std::string(what) + ": an unknown exception in the fitting module");
        }
    }

    class CeresFitting final : public Fitting {
    public:
        Result<CalibrationFit> calibrateSpectrum(
            const std::uint64_t (&spectrum)[kHalf], const CalibrationOptions& options) const override
        {
            return guarded<CalibrationFit>(
                "the calibration fit failed", [&] { return velofold::calibrateSpectrum(spectrum, options); });
        }
        Result<HyperfineFit> fitSpectrum(const std::uint64_t (&spectrum)[kHalf], const Calibration& calibration,
            std::int32_t shift, const HyperfineFitOptions& options) const override
        {
            // From the search over starts, which fits locally from each of the best.
            return guarded<HyperfineFit>(
                "the fit failed", [&] { return velofold::searchSpectrum(spectrum, calibration, shift, options); });
        }
        Result<HyperfineFit> fitSpectra(const std::vector<SpectrumData>& spectra, const Calibration& calibration,
            const SpectraFitOptions& options) const override
        {
            return guarded<HyperfineFit>(
                "the joint fit failed", [&] { return velofold::searchSpectra(spectra, calibration, options); });
        }
        Result<HyperfineFit> fitVelocities(const SpectrumData& data, const HyperfineFitOptions& options) const override
        {
            return guarded<HyperfineFit>("the fit failed", [&] { return velofold::searchVelocities(data, options); });
        }
    };

} // namespace

} // namespace velofold::cli

// The loader calls it through exactly this type (a call through another function type is undefined).
extern "C" __attribute__((visibility("default"))) const velofold::cli::Fitting* velofold_fitting()
{
    // Ceres logs through glog, which writes to standard error before anyone sets it up; a fit reports its own
    // outcome, so the solver's lines are not the tool's to print. Only a fatal one (an abort) still shows.
    FLAGS_minloglevel = google::GLOG_FATAL;
    static const velofold::cli::CeresFitting fitting;
    return &fitting;
}
