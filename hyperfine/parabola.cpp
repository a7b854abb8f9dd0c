/*
 * Tests each free site parameter by displacing it: chi2 is taken once at the solution, then the
 * parameter is held at up to four offsets while everything else is refitted. Each rise in chi2
 * gives a factor for that parameter's sigma, and the largest one is kept. A single screen over the
 * areas decides for the whole vector whether any refit runs.
 */
#include "parabola.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace velofold {

namespace {

    double chi2At(
        const FitProblem& problem, const std::vector<std::vector<double>>& weights, const std::vector<double>& p)
    {
        double sum = 0.0;
        for (double r : residuals(problem, weights, p))
            sum += r * r;
        return sum;
    }

    // The weakest site's area in sigmas; infinite without a free area.
    double weakestArea(const FitProblem& problem, const std::vector<double>& p, const std::vector<double>& sigmas)
    {
        double weakest = std::numeric_limits<double>::infinity();
        for (int i = 0; i < problem.count; ++i) {
            const int slot = problem.slot[std::size_t(i)];
            if (slot >= 0 && problem.layout.slots[std::size_t(slot)].info->role == ParameterRole::Area
                && sigmas[std::size_t(i)] > 0.0)
                weakest = std::min(weakest, p[std::size_t(i)] / sigmas[std::size_t(i)]);
        }
        return weakest;
    }

} // namespace

std::vector<double> parabolaWidths(const FitProblem& problem, const std::vector<std::vector<double>>& weights,
    const std::vector<bool>& fixed, const std::vector<double>& lowest, const std::vector<double>& p,
    const std::vector<double>& sigmas, double inflation, int maxIterations)
{
    std::vector<double> factors(std::size_t(problem.count), 1.0);
    // An area of 50 with sigma 2 gives 25, below 30, so the refits run for every eligible place,
    // not only for that site's.
    if (!(weakestArea(problem, p, sigmas) < kParabolaScreen))
        return factors;
    const double chi2 = chi2At(problem, weights, p);
    for (int i = 0; i < problem.count; ++i) {
        const int slot = problem.slot[std::size_t(i)];
        if (slot < 0 || fixed[std::size_t(i)] || !(sigmas[std::size_t(i)] > 0.0))
            continue;
        const ParameterSlot& info = problem.layout.slots[std::size_t(slot)];
        if (info.site < 0 || info.info->even)
            continue;
        for (const double k : { -3.0, -2.0, 2.0, 3.0 }) {
            const double held = p[std::size_t(i)] + k * sigmas[std::size_t(i)];
            if (held < lowest[std::size_t(i)] || held > info.info->highest)
                continue;
            // Both are fresh copies, so each refit starts from the fit's solution with just this
            // one extra place held.
            std::vector<double> q = p;
            std::vector<bool> hold = fixed;
            q[std::size_t(i)] = held;
            hold[std::size_t(i)] = true;
            const Solution solution = solve(problem, weights, hold, lowest, maxIterations, q);
            // The solver's cost is half the sum of squares, hence the 2. With inflation 1, a rise
            // of 1 at k = 2 gives a factor of 2 / 1 = 2, while a rise of 4 gives 1 and changes
            // nothing.
            const double rise = 2.0 * solution.cost - chi2;
            if (solution.converged && rise > 0.0)
                factors[std::size_t(i)] = std::max(factors[std::size_t(i)], std::fabs(k) / std::sqrt(rise / inflation));
        }
    }
    return factors;
}

} // namespace velofold
