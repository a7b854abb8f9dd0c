/*
 * Gives the program one Fitting for its whole life: the loaded module's, or a NullFitting that
 * carries the reason loading failed. A missing module therefore reaches callers as an ordinary
 * failed Result, with no separate check to make. The two free functions at the end turn such a
 * Result into an optional and an error string.
 */
#include "fitting.h"

#include "module.h"

namespace velofold::cli {

namespace {

    class NullFitting final : public Fitting {
    public:
        explicit NullFitting(std::string why)
            : m_why(std::move(why))
        {
        }
        Result<CalibrationFit> calibrateSpectrum(
            const std::uint64_t (&)[kHalf], const CalibrationOptions&) const override
        {
            return fail(m_why);
        }
        Result<HyperfineFit> fitSpectrum(
            const std::uint64_t (&)[kHalf], const Calibration&, std::int32_t, const HyperfineFitOptions&) const override
        {
            return fail(m_why);
        }
        Result<HyperfineFit> fitVelocities(const SpectrumData&, const HyperfineFitOptions&) const override
        {
            return fail(m_why);
        }
        Result<HyperfineFit> fitSpectra(
            const std::vector<SpectrumData>&, const Calibration&, const SpectraFitOptions&) const override
        {
            return fail(m_why);
        }

    private:
        std::string m_why;
    };

} // namespace

const Fitting& fitting()
{
    // The static is initialised once, on the first call, even when threads race for it. A failed
    // load is kept in the same way: later calls get the same refusal and do not try the module
    // again.
    static const Fitting& chosen
        = loadedOr<Fitting, NullFitting>(loadModule<Fitting>(VELOFOLD_FITTING_MODULE, kFittingFactory));
    return chosen;
}

std::optional<HyperfineFit> fitHyperfineSpectra(const std::vector<SpectrumData>& spectra,
    const Calibration& calibration, const SpectraFitOptions& options, std::string& error)
{
    Result<HyperfineFit> fit = fitting().fitSpectra(spectra, calibration, options);
    if (!fit) {
        // error is written on failure only; after a success it still holds whatever the caller had
        // in it.
        error = fit.error();
        return std::nullopt;
    }
    return std::move(*fit);
}

std::optional<HyperfineFit> fitHyperfine(const std::uint64_t (&spectrum)[kHalf], const Calibration& calibration,
    std::int32_t shift, const HyperfineFitOptions& options, std::string& error)
{
    Result<HyperfineFit> fit = fitting().fitSpectrum(spectrum, calibration, shift, options);
    if (!fit) {
        error = fit.error();
        return std::nullopt;
    }
    return std::move(*fit);
}

} // namespace velofold::cli
