#pragma once

// The hyperfine fit: a site model fitted to a calibrated folded spectrum by Ceres Solver (in velofold_fit, the
// fitting module, like calibrateSpectrum).

#include "calibration/calibration.h"
#include "fitresult.h"

#include <cstdint>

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

} // namespace velofold
