#pragma once

// Whether chi2 about a fit's solution is the parabola its covariance stands for. Where a weak site overlaps another
// (magnetite's two sextets at a few 10^6 counts), chi2 held at a parameter's value 2 sigma off and the rest refitted
// rises by 1 to 3 rather than 4: the curvature's sigmas are too small there, and pulls over seeds spread 1.3-1.7 wide.

#include "fitproblem.h"

#include <vector>

namespace velofold {

// Only where a site's area is below this many sigmas: the check costs four refits a parameter, and at 8 10^8 counts
// (the zoo's magnetite, its weaker site far above it) the curvature's sigmas are honest.
inline constexpr double kParabolaScreen = 30.0;

// sigmas: per place of the fit's vector, the reported statistical sigma (scaled by sqrt(inflation)), 0 where held.
// Each free site parameter that is not a spread is held 2 and 3 sigmas to either side within its bounds and the rest
// refitted with the fit's weights. Per place, what its sigma is multiplied by: 1 where chi2 rises there by the
// parabola's k^2 inflation or more, k / sqrt(rise / inflation) at the flattest of those points where it rises less
// (the sigma of the parabola through that rise); at 2 sigmas alone, magnetite at 1.9 10^6 counts kept field pulls of
// sd 1.24, its chi2 flattening further out. A refit that finds a better solution than the fit's (a rise of 0 or less)
// has met another minimum, which the search's rivals judge, and leaves the factor as it is.
std::vector<double> parabolaWidths(const FitProblem& problem, const std::vector<std::vector<double>>& weights,
    const std::vector<bool>& fixed, const std::vector<double>& lowest, const std::vector<double>& p,
    const std::vector<double>& sigmas, double inflation, int maxIterations);

} // namespace velofold
