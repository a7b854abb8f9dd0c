#pragma once

// The hyperfine fit: a site model fitted to calibrated folded spectra by Ceres Solver (in velofold_hyperfine_fit,
// which only the fitting module links).

#include "fitdata.h"
#include "fitresult.h"

#include "calibration/calibration.h"

#include <cstdint>
#include <string>
#include <vector>

namespace velofold {

// Fits the model to the folded spectrum, leaving out the channels where the shift's rotation wraps (see
// wrappedChannels); velocities from the calibration, start values from guessStart unless set. Weights are
// Poisson's, sigma^2 = max(model, 1): a first pass weighs by the counts, a second by the first pass's model, which
// removes the pull of low fluctuations towards low counts. Refuses with the reason when the fit does not converge,
// when a line falls outside the measured velocity range, when the covariance is singular (naming the
// parameters that cannot be told apart), and when the absorption cannot be told from counting noise: too few counts a
// channel, a line narrower than any absorber's, too little improvement over a baseline alone, or a site not
// significant.
HyperfineFit fitSpectrum(const std::uint64_t (&spectrum)[kHalf], const Calibration& calibration, std::int32_t shift,
    const HyperfineFitOptions& options);

// The model fitted to a folded spectrum whose velocities are given rather than calibrated (a table from elsewhere,
// velocityData), as fitSpectrum fits one: no calibration's part in the sigmas, whose absence the fit records
// (velocityUncertaintyKnown false).
HyperfineFit fitVelocities(const SpectrumData& data, const HyperfineFitOptions& options);

// As fitVelocities, from the whole start vector given as fitSpectrumFrom takes it.
HyperfineFit fitVelocitiesFrom(
    const SpectrumData& data, const HyperfineFitOptions& options, const std::vector<double>& start);

// As fitSpectrum, from the whole start vector given in the model's order and units (parameterSlots; areas in mm/s as
// the model evaluates them) instead of guessStart's; the settings still hold where they name a parameter.
HyperfineFit fitSpectrumFrom(const std::uint64_t (&spectrum)[kHalf], const Calibration& calibration, std::int32_t shift,
    const HyperfineFitOptions& options, const std::vector<double>& start);

// The local solve alone, from the whole start given as fitSpectrumFrom takes it: both passes of Poisson weights, none
// of the checks, the covariance or the report after them; values becomes where the solve ends. What a benchmark times
// beside another program's fit of the same spectrum and model.
struct LocalSolve {
    bool converged = false;
    double chi2 = 0.0; // at the second pass's weights
    int iterations = 0; // of both passes
};
LocalSolve solveLocally(const SpectrumData& data, const SiteModel& model, std::vector<double>& values,
    int maxIterations = HyperfineFitOptions {}.maxIterations);

// The model fitted to several spectra measured with one calibration at once, as fitSpectrum fits one: every
// spectrum has its own baseline and sites' parameters, named "spectrumN.site1.width", but for the shared ones,
// named as one spectrum's fit names them. chi2, dof and channels are the spectra's together.
HyperfineFit fitSpectra(
    const std::vector<SpectrumData>& spectra, const Calibration& calibration, const SpectraFitOptions& options);

// As fitSpectra, each spectrum from the whole start vector given for it as fitSpectrumFrom takes one (an empty one:
// guessStart's); the shared parameters start at the first spectrum's values. No starts: fitSpectra.
HyperfineFit fitSpectraFrom(const std::vector<SpectrumData>& spectra, const Calibration& calibration,
    const SpectraFitOptions& options, const std::vector<std::vector<double>>& starts);

} // namespace velofold
