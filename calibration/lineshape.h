#pragma once

// The line shape and the counting statistics every fit of a spectrum shares: the calibration's six lines, the
// hyperfine sites, the simulator's absorber (a thick absorber's is transmission.h).

#include <algorithm>
#include <cmath>
#include <numbers>

namespace velofold {

// The natural width of the 14.4 keV line, hbar over its mean life (141 ns), in mm/s.
inline constexpr double kNaturalLineWidth = 0.097;

// A Lorentzian of peak 1 and full width at half maximum `width` at `offset` from its centre. Templated for Ceres'
// Jets.
template <class T> T lorentzian(const T& offset, const T& width)
{
    const T x = T(2.0) * offset / width;
    return T(1.0) / (T(1.0) + x * x);
}

// The peak of a Lorentzian of unit area: a line of area A (mm/s) and this width has depth A times it.
template <class T> T lorentzianPeakPerArea(const T& width) { return T(2.0) / (T(std::numbers::pi) * width); }

// A channel's weight 1 / sigma under Poisson's statistics, sigma^2 the expected counts; below one count the
// variance is taken as one, so that an empty channel still weighs.
inline double poissonWeight(double expected) { return 1.0 / std::sqrt(std::max(expected, 1.0)); }

} // namespace velofold
