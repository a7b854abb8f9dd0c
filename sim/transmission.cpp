/*
 * Finds the fraction of source photons that a thick absorber lets through at one velocity, by
 * numerical integration. The sites are first flattened into cross-section lines, whose sum gives
 * the absorption at an energy; the absorbed share is then integrated piecewise over all energies
 * and taken from one. Nothing is kept between calls.
 */
#include "transmission.h"

#include "poisson.h"

#include <algorithm>
#include <cmath>

namespace velofold {

namespace {

    constexpr double kPi = 3.14159265358979323846;

    // The 15-point Kronrod rule and its embedded 7-point Gauss rule on (-1, 1).
    constexpr double kKronrodNodes[8] = { 0.991455371120812639, 0.949107912342758525, 0.864864423359769073,
        0.741531185599394440, 0.586087235467691130, 0.405845151377397167, 0.207784955007898468, 0.0 };
    constexpr double kKronrodWeights[8] = { 0.022935322010529225, 0.063092092629978553, 0.104790010322250184,
        0.140653259715525919, 0.169004726639267903, 0.190350578064785410, 0.204432940075298892, 0.209482141084727828 };
    // The last weight is the centre's; the others belong to Kronrod nodes 1, 3 and 5.
    constexpr double kGaussWeights[4]
        = { 0.129484966168869693, 0.279705391489276668, 0.381830050505118945, 0.417959183673469388 };

    // Both rules share the same 15 evaluations, and their difference is the error estimate. The
    // ends a and b are never evaluated, which the tail integrals need.
    template <class F> double kronrod(const F& f, double a, double b, double& error)
    {
        const double centre = 0.5 * (a + b);
        const double half = 0.5 * (b - a);
        const double middle = f(centre);
        double kronrodSum = middle * kKronrodWeights[7];
        double gaussSum = middle * kGaussWeights[3];
        for (int i = 0; i < 7; ++i) {
            const double pair = f(centre - half * kKronrodNodes[i]) + f(centre + half * kKronrodNodes[i]);
            kronrodSum += kKronrodWeights[i] * pair;
            if (i % 2 == 1)
                gaussSum += kGaussWeights[i / 2] * pair;
        }
        error = std::fabs((kronrodSum - gaussSum) * half);
        return kronrodSum * half;
    }

    template <class F> double adaptive(const F& f, double a, double b, double tolerance, int depth)
    {
        double error = 0.0;
        const double whole = kronrod(f, a, b, error);
        // At depth 0 the value is accepted whatever its error, so the recursion always ends.
        if (error <= tolerance || depth == 0)
            return whole;
        const double middle = 0.5 * (a + b);
        // Halving the tolerance keeps the sum of the accepted error estimates within the caller's.
        return adaptive(f, a, middle, 0.5 * tolerance, depth - 1) + adaptive(f, middle, b, 0.5 * tolerance, depth - 1);
    }

    double crossSection(const std::vector<ThickLine>& lines, double energy)
    {
        double sum = 0.0;
        for (const ThickLine& line : lines) {
            const double x = 2.0 * (energy - line.position) / line.width;
            // Peak height falls as width grows, keeping the area: at twice the natural width, a
            // thickness of 4 peaks at 2.
            sum += line.thickness * kNaturalLineWidth / line.width / (1.0 + x * x);
        }
        return sum;
    }

} // namespace

std::vector<ThickLine> thickLines(const std::vector<SiteSpec>& sites, double thickness)
{
    std::vector<ThickLine> lines;
    double areas = 0.0;
    for (const SiteSpec& site : sites)
        areas += site.area;
    for (const SiteSpec& site : sites) {
        const std::vector<SiteLine<double>> own = site.kind->lines(site.values.data());
        double intensities = 0.0;
        for (const SiteLine<double>& line : own)
            intensities += line.intensity;
        // Only ratios count, so neither sum may be zero. With thickness 10, areas 3 and 1, and
        // intensity 3 of 12, a line of the first site gets 10 * 3/4 * 3/12 = 1.875.
        for (const SiteLine<double>& line : own)
            lines.push_back(
                { line.position, line.width, thickness * site.area / areas * line.intensity / intensities });
    }
    return lines;
}

double referenceTransmission(const std::vector<ThickLine>& lines, double sourceWidth, double velocity)
{
    const double half = 0.5 * sourceWidth;
    // The absorbed part, 1 - exp(-S), under the source's line: it falls as 1 / E^4 away from every line.
    const auto absorbed = [&](double energy) {
        const double offset = energy - velocity;
        return half / kPi / (offset * offset + half * half) * (1.0 - portableExp(-crossSection(lines, energy)));
    };
    // Peaks placed at interval ends are not overlooked between the nodes of a wide interval.
    // Starting with the velocity keeps the list non-empty even without lines.
    std::vector<double> breaks = { velocity };
    for (const ThickLine& line : lines)
        breaks.push_back(line.position);
    std::sort(breaks.begin(), breaks.end());
    // Applies to each interval and each tail separately, so the total error grows with the number
    // of lines.
    constexpr double kTolerance = 1e-13;
    constexpr int kDepth = 40;
    double sum = 0.0;
    for (std::size_t i = 0; i + 1 < breaks.size(); ++i)
        if (breaks[i + 1] > breaks[i])
            sum += adaptive(absorbed, breaks[i], breaks[i + 1], kTolerance, kDepth);
    // The tails beyond the outermost breaks, E = edge +- x / (1 - x) over x in (0, 1).
    for (const double sign : { -1.0, 1.0 }) {
        const double edge = sign < 0.0 ? breaks.front() : breaks.back();
        const auto mapped = [&](double x) {
            const double reach = x / (1.0 - x);
            // The divisor is the Jacobian of the mapping: x = 0.75 gives reach 3 and a factor of
            // 16.
            return absorbed(edge + sign * reach) / ((1.0 - x) * (1.0 - x));
        };
        sum += adaptive(mapped, 0.0, 1.0, kTolerance, kDepth);
    }
    // The source line has unit area, so what is not absorbed is transmitted.
    return 1.0 - sum;
}

} // namespace velofold
