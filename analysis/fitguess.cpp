/*
 * Finds start values for a fit by searching the spectrum. The counts become a smoothed absorption
 * curve on an even velocity grid, and each site's line pattern is tried on that curve over a mesh
 * of positions, splittings and fields. The sites share one grid, which changes as they are placed:
 * each one's modelled absorption is subtracted before the next search, so their order matters.
 * Baseline and width come first, since the curve is scaled by the one and the second smoothing and
 * the areas by the other.
 */
#include "fitguess.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <numeric>

namespace velofold {

namespace {

    // The absorption 1 - counts / baseline on an even velocity grid, smoothed.
    struct Grid {
        double low = 0.0;
        double step = 1.0;
        std::vector<double> values;

        double at(double v) const
        {
            const double x = (v - low) / step;
            // The negated test also turns away a NaN position, which would otherwise reach the
            // conversion to an index.
            if (!(x >= 0.0) || x > double(values.size() - 1))
                return -1e300; // a line outside the range explains nothing
            // At the last point x is size - 1, so i is held at size - 2 and t becomes 1: the
            // result is the last value and i + 1 stays in range.
            const std::size_t i = std::min(std::size_t(x), values.size() - 2);
            const double t = x - double(i);
            return values[i] * (1.0 - t) + values[i + 1] * t;
        }
    };

    double estimateBaseline(const SpectrumData& data)
    {
        std::vector<double> sorted = data.counts;
        const std::size_t at = sorted.size() * 4 / 5;
        std::nth_element(sorted.begin(), sorted.begin() + std::ptrdiff_t(at), sorted.end());
        // The 80th percentile of the baseline channels sits 0.84 standard deviations above it.
        const double high = sorted[at];
        // For a percentile count of 10000 the deviation is 100 and the baseline 9916; the floor of
        // 1 keeps the later division by the baseline defined.
        return std::max(1.0, high - 0.84 * std::sqrt(std::max(high, 0.0)));
    }

    Grid absorptionGrid(const SpectrumData& data, double baseline)
    {
        const std::size_t n = data.velocity.size();
        std::vector<std::size_t> order(n);
        std::iota(order.begin(), order.end(), 0);
        std::sort(order.begin(), order.end(),
            [&](std::size_t a, std::size_t b) { return data.velocity[a] < data.velocity[b]; });
        Grid grid;
        grid.low = data.velocityLow;
        grid.step = (data.velocityHigh - data.velocityLow) / double(n - 1);
        grid.values.resize(n);
        std::size_t j = 0;
        for (std::size_t g = 0; g < n; ++g) {
            const double v = grid.low + double(g) * grid.step;
            // Grid velocities rise, so j only moves forward; stopping at n - 2 keeps j + 1 a valid
            // neighbour.
            while (j + 2 < n && data.velocity[order[j + 1]] < v)
                ++j;
            const double v0 = data.velocity[order[j]];
            const double v1 = data.velocity[order[j + 1]];
            const double t = v1 > v0 ? std::clamp((v - v0) / (v1 - v0), 0.0, 1.0) : 0.0;
            const double counts = data.counts[order[j]] * (1.0 - t) + data.counts[order[j + 1]] * t;
            grid.values[g] = 1.0 - counts / baseline;
        }
        return grid;
    }

    void smooth(Grid& grid, int half)
    {
        const std::vector<double> raw = grid.values;
        const int n = int(raw.size());
        for (int g = 0; g < n; ++g) {
            double sum = 0.0;
            int terms = 0;
            for (int m = std::max(0, g - half); m <= std::min(n - 1, g + half); ++m, ++terms)
                sum += raw[std::size_t(m)];
            grid.values[std::size_t(g)] = sum / terms;
        }
    }

    // Full width at half maximum of the deepest dip, mm/s.
    double estimateWidth(const Grid& grid)
    {
        const auto deepest = std::max_element(grid.values.begin(), grid.values.end());
        const double half = 0.5 * *deepest;
        auto left = deepest;
        auto right = deepest;
        while (left != grid.values.begin() && *(left - 1) > half)
            --left;
        while (right + 1 != grid.values.end() && *(right + 1) > half)
            ++right;
        const double width = double(right - left + 1) * grid.step;
        const double span = grid.step * double(grid.values.size() - 1);
        return std::clamp(width, 3.0 * grid.step, span / 8.0);
    }

    struct Candidate {
        double isomerShift = 0.0;
        double splitting = 0.0;
        double field = 0.0;
        double depth = -1e300; // of the line with the largest share
    };

    Candidate searchSite(SiteType type, const Grid& grid, double width)
    {
        const int count = lineCount(type);
        double relative[6];
        double perSplitting[6];
        double perField[6];
        double largest = 0.0;
        for (int l = 0; l < count; ++l) {
            const LineGeometry g = lineGeometry(type, l);
            relative[l] = g.base + g.perRatio * kPowderLineRatio;
            perSplitting[l] = g.perSplitting;
            perField[l] = g.perField;
            largest = std::max(largest, relative[l]);
        }
        // The strongest line gets 1, so absorption divided by relative is the depth the strongest
        // line would have: a line with a third of the largest share that reads 0.02 allows 0.06.
        for (int l = 0; l < count; ++l)
            relative[l] /= largest;

        const double low = grid.low;
        const double high = grid.low + grid.step * double(grid.values.size() - 1);
        const double step = grid.step;
        Candidate best;
        // The depth the pattern's weakest line allows; a line that already rules the pattern out ends the look.
        auto consider = [&](double isomerShift, double splitting, double field) {
            double worst = 1e300;
            for (int l = 0; l < count; ++l) {
                const double centre = isomerShift + perSplitting[l] * splitting + perField[l] * field;
                worst = std::min(worst, grid.at(centre) / relative[l]);
                // Only a strict improvement replaces best, so the first of equal patterns stays. A
                // line off the grid gives -1e300 or less, which is not above the starting depth,
                // so such a pattern is not taken.
                if (worst <= best.depth)
                    return;
            }
            best = { isomerShift, splitting, field, worst };
        };
        if (type == SiteType::Singlet) {
            for (double v = low; v <= high; v += step)
                consider(v, 0.0, 0.0);
        } else if (type == SiteType::Doublet) {
            // Lines closer than most of a width do not show as two.
            for (double splitting = 0.75 * width; splitting <= high - low; splitting += step)
                for (double v = low + 0.5 * splitting; v <= high - 0.5 * splitting; v += step)
                    consider(v, splitting, 0.0);
        } else {
            const double outer = -perField[0]; // mm/s per T, half the 1-6 distance
            const double fieldStep = step / outer;
            // Starts with the outer lines four widths apart; one field step moves each of them by
            // one grid step. The range of v allows for the field alone, and at() turns away a line
            // that a nonzero splitting pushes off the grid.
            for (double field = 2.0 * width / outer; field * outer <= 0.5 * (high - low); field += fieldStep)
                for (double splitting : { 0.0, -0.2, 0.2, -0.4, 0.4 })
                    for (double v = low + field * outer; v <= high - field * outer; v += step)
                        consider(v, splitting, field);
        }
        return best;
    }

} // namespace

std::vector<double> guessStart(const ModelLayout& layout, const SpectrumData& data)
{
    std::vector<double> start(std::size_t(layout.count), 0.0);
    const double baseline = estimateBaseline(data);
    start[0] = baseline;
    // Too few points for a grid and a width: only the baseline is set and the rest stays 0.
    if (data.velocity.size() < 3)
        return start;
    Grid grid = absorptionGrid(data, baseline);
    // A light smoothing first, so that single-channel noise counts for less in the width, which
    // then sets the second one. A width of 0.3 on steps of 0.05 gives a half window of 1, a mean
    // of three points.
    smooth(grid, 1);
    const double width = estimateWidth(grid);
    smooth(grid, std::max(0, int(0.2 * width / grid.step)));

    std::vector<int> order(layout.sites.size());
    std::iota(order.begin(), order.end(), 0);
    // A sextet needs six lines at once, and a singlet placed earlier could take one of them. Sites
    // of one type keep the model's order.
    std::stable_sort(order.begin(), order.end(), [&](int a, int b) {
        return lineCount(layout.model.sites[std::size_t(a)]) > lineCount(layout.model.sites[std::size_t(b)]);
    });
    for (int s : order) {
        const SiteType type = layout.model.sites[std::size_t(s)];
        const ModelLayout::SiteIndices& at = layout.sites[std::size_t(s)];
        Candidate found = searchSite(type, grid, width);
        // Nothing left to claim: a shallow start in the middle, for the fit to place or to refuse.
        if (!(found.depth > 0.0))
            found = { 0.5 * (data.velocityLow + data.velocityHigh), type == SiteType::Doublet ? width : 0.0,
                type == SiteType::Sextet ? 20.0 : 0.0, 1e-3 };
        start[std::size_t(at.isomerShift)] = found.isomerShift;
        if (at.splitting >= 0)
            start[std::size_t(at.splitting)] = found.splitting;
        if (at.field >= 0)
            start[std::size_t(at.field)] = found.field;
        if (at.lineRatio >= 0)
            start[std::size_t(at.lineRatio)] = kPowderLineRatio;
        start[std::size_t(at.width)] = width;
        // Depth of the strongest line -> area: every line's depth is d_max * share / largest share.
        double weights = 0.0;
        double largest = 0.0;
        for (int l = 0; l < lineCount(type); ++l) {
            const LineGeometry g = lineGeometry(type, l);
            const double w = g.base + g.perRatio * kPowderLineRatio;
            weights += w;
            largest = std::max(largest, w);
        }
        // A Lorentzian of depth d and full width w has the area pi/2 d w; weights / largest
        // extends this from the strongest line to the whole site. Depth 0.1, width 0.3 and weights
        // four times the largest give 0.188.
        const double area = found.depth * 0.5 * std::numbers::pi * width * weights / largest;
        // siteAbsorption reads start, so all of this site's values must be stored before the
        // subtraction below.
        start[std::size_t(at.area)] = area;
        // Take this site's absorption away before the next looks.
        for (std::size_t g = 0; g < grid.values.size(); ++g)
            grid.values[g] -= siteAbsorption(layout, start.data(), s, grid.low + double(g) * grid.step);
    }
    return start;
}

} // namespace velofold
