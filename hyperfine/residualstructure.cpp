/*
 * Cuts spectra into side-by-side windows, scores a window by its summed residuals and keeps the
 * score farthest from zero over all spectra. The chance comes after the loops, since it needs the
 * final count of windows. Residuals and velocities are indexed together, so they must match in
 * shape.
 */
#include "residualstructure.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace velofold {

ResidualStructure residualStructure(
    const std::vector<std::vector<double>>& residuals, const std::vector<std::vector<double>>& velocities, double width)
{
    ResidualStructure structure;
    // Below the size of any score, so the first window is kept even when its sum is zero.
    double farthest = -1.0;
    for (std::size_t s = 0; s < residuals.size(); ++s) {
        const std::vector<double>& r = residuals[s];
        const std::vector<double>& v = velocities[s];
        const std::size_t n = r.size();
        if (n < 2)
            continue;
        const double spacing = std::fabs(v.back() - v.front()) / double(n - 1);
        const std::size_t window
            = spacing > 0.0 ? std::clamp<std::size_t>(std::size_t(std::lround(width / spacing)), 2, n) : n;
        structure.channels = int(window);
        for (std::size_t first = 0; first + window <= n; first += window) {
            double sum = 0.0;
            for (std::size_t k = first; k < first + window; ++k)
                sum += r[k];
            const double sigmas = sum / std::sqrt(double(window));
            ++structure.windows;
            if (std::fabs(sigmas) > farthest) {
                farthest = std::fabs(sigmas);
                structure.spectrum = int(s);
                structure.sigmas = sigmas;
                structure.velocity = 0.5 * (v[first] + v[first + window - 1]);
            }
        }
    }
    if (structure.windows == 0)
        return structure;
    const double one = std::erfc(farthest / std::sqrt(2.0));
    // log1p and expm1 keep the digits a tiny p would lose: 5 sigmas give p near 5.7e-7, and 100
    // windows a chance near 5.7e-5.
    structure.chance = -std::expm1(double(structure.windows) * std::log1p(-one));
    structure.found = structure.chance < kStructureChance;
    return structure;
}

} // namespace velofold
