#include "fitguess.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <numeric>

namespace velofold {

namespace {

    using Grid = AbsorptionGrid;

    double estimateBaseline(const SpectrumData& data)
    {
        std::vector<double> sorted = data.counts;
        const std::size_t at = sorted.size() * 4 / 5;
        std::nth_element(sorted.begin(), sorted.begin() + std::ptrdiff_t(at), sorted.end());
        // The 80th percentile of the baseline channels sits 0.84 standard deviations above it.
        const double high = sorted[at];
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

    // The pattern the kind offers whose weakest line, relative to its share, is deepest in the grid.
    PatternSearch searchSite(
        const SiteKind& kind, const std::vector<double>& defaults, const Grid& grid, double width, double middle)
    {
        const std::vector<SiteLine<double>> lines = kind.lines(defaults.data());
        double largest = 0.0;
        for (const SiteLine<double>& line : lines)
            largest = std::max(largest, line.intensity);
        std::vector<double> relative;
        for (const SiteLine<double>& line : lines)
            relative.push_back(line.intensity / largest);
        PatternSearch search(grid, width, middle, std::move(relative), defaults);
        kind.search(search);
        return search;
    }

    // Depth of the strongest line -> area: every line's depth is d_max * share / largest share.
    double areaOfDepth(const std::vector<SiteLine<double>>& lines, double depth, double width)
    {
        double weights = 0.0;
        double largest = 0.0;
        for (const SiteLine<double>& line : lines) {
            weights += line.intensity;
            largest = std::max(largest, line.intensity);
        }
        return depth * 0.5 * std::numbers::pi * width * weights / largest;
    }

    // The site's texture when the fit frees it (--texture): its index among the kind's parameters; -1 when held.
    int freeTexture(const ModelLayout::Site& site)
    {
        const std::span<const ParameterInfo> parameters = site.kind->parameters();
        for (std::size_t j = 0; j < parameters.size(); ++j)
            if (parameters[j].onRequest && parameters[j].request == Request::Texture && site.places[j] >= 0)
                return int(j);
        return -1;
    }

} // namespace

std::vector<double> guessStart(const ModelLayout& layout, const SpectrumData& data)
{
    std::vector<double> start(std::size_t(layout.count), 0.0);
    const double baseline = estimateBaseline(data);
    start[0] = baseline;
    if (data.velocity.size() < 3)
        return start;
    Grid grid = absorptionGrid(data, baseline);
    smooth(grid, 1);
    const double width = estimateWidth(grid);
    smooth(grid, std::max(0, int(0.2 * width / grid.step)));
    const double deepest = *std::max_element(grid.values.begin(), grid.values.end());
    const double middle = 0.5 * (data.velocityLow + data.velocityHigh);

    std::vector<std::vector<double>> defaults;
    for (const ModelLayout::Site& site : layout.sites) {
        defaults.emplace_back();
        for (const ParameterInfo& parameter : site.kind->parameters())
            defaults.back().push_back(parameter.simulated);
    }
    std::vector<int> order(layout.sites.size());
    std::iota(order.begin(), order.end(), 0);
    const auto lineCount
        = [&](int s) { return layout.sites[std::size_t(s)].kind->lines(defaults[std::size_t(s)].data()).size(); };
    std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return lineCount(a) > lineCount(b); });
    for (int s : order) {
        const ModelLayout::Site& at = layout.sites[std::size_t(s)];
        const std::span<const ParameterInfo> parameters = at.kind->parameters();
        PatternSearch found = searchSite(*at.kind, defaults[std::size_t(s)], grid, width, middle);
        // Nothing left to claim: a shallow start in the middle, for the fit to place or to refuse.
        if (!(found.depth() > 0.0)) {
            found.values() = defaults[std::size_t(s)];
            found.setDepth(1e-3);
            at.kind->fallback(found, found.values().data());
        }
        const auto place = [&](const PatternSearch& pattern) {
            for (std::size_t j = 0; j < parameters.size(); ++j)
                if (at.places[j] >= 0 && parameters[j].role == ParameterRole::Plain)
                    start[std::size_t(at.places[j])] = pattern.values()[j];
            for (std::size_t j = 0; j < parameters.size(); ++j)
                if (at.places[j] >= 0 && parameters[j].role == ParameterRole::Width)
                    // A distribution's dip is wider than its lines: their spread starts with the rest (its search).
                    start[std::size_t(at.places[j])]
                        = at.kind->linesAreAbsorption() ? width : std::min(width, parameters[j].simulated);
            start[std::size_t(at.area)] = areaOfDepth(at.kind->lines(pattern.values().data()), pattern.depth(), width);
        };
        place(found);
        // Sought with a powder's shares, an asymmetric doublet's strong line passes for a narrow pair whose weaker
        // line is deeper than the true weak one, and the fit then closes the pair onto it: a free texture's pattern
        // is sought at textures across its range too, and the one that leaves least absorption unexplained kept.
        if (const int texture = freeTexture(at); texture >= 0 && found.depth() > 0.0) {
            const auto unexplained = [&] {
                const std::vector<AbsorptionLine> lines = siteLines(layout, start.data(), s);
                double sum = 0.0;
                for (std::size_t g = 0; g < grid.values.size(); ++g) {
                    const double left = grid.values[g] - linesAbsorption(lines, grid.low + double(g) * grid.step);
                    sum += left * left;
                }
                return sum;
            };
            double least = unexplained();
            std::vector<double> best = found.values();
            double bestDepth = found.depth();
            for (double value : { 0.0, 1.0 / 6.0, 0.5, 2.0 / 3.0, 5.0 / 6.0, 1.0 }) {
                std::vector<double> textured = defaults[std::size_t(s)];
                textured[std::size_t(texture)] = value;
                PatternSearch other = searchSite(*at.kind, textured, grid, width, middle);
                if (!(other.depth() > 0.0))
                    continue;
                place(other);
                if (const double left = unexplained(); left < least) {
                    least = left;
                    best = other.values();
                    bestDepth = other.depth();
                }
            }
            found.values() = best;
            found.setDepth(bestDepth);
            place(found);
        }
        // Take this site's absorption away before the next looks.
        const std::vector<AbsorptionLine> lines = siteLines(layout, start.data(), s);
        for (std::size_t g = 0; g < grid.values.size(); ++g)
            grid.values[g] -= linesAbsorption(lines, grid.low + double(g) * grid.step);
    }
    if (layout.thickness >= 0)
        thickStart(layout, deepest, start);
    return start;
}

// A thick absorber's start from the thin one's: no dip is deeper than the resonant fraction, a thin absorption
// of area A comes from t_a f pi Gamma_0 / 2, and the lines seen are the source's and the absorber's together.
void thickStart(const ModelLayout& layout, double deepest, std::vector<double>& start)
{
    const double fraction = std::clamp(deepest / 0.7, 0.5, 1.0);
    double areaSum = 0.0;
    for (const ModelLayout::Site& site : layout.sites)
        areaSum += start[std::size_t(site.area)];
    start[std::size_t(layout.fraction)] = fraction;
    start[std::size_t(layout.thickness)] = 2.0 * areaSum / (std::numbers::pi * kNaturalLineWidth * fraction);
    for (const ModelLayout::Site& site : layout.sites)
        for (std::size_t j = 0; j < site.places.size(); ++j)
            if (site.places[j] >= 0 && site.kind->parameters()[j].role == ParameterRole::Width) {
                double& width = start[std::size_t(site.places[j])];
                width = std::max(width - layout.model.sourceWidth, kNaturalLineWidth);
            }
}

} // namespace velofold
