/*
 * Evaluates a site's Lorentzian lines and their derivatives by the fitted parameters. The
 * constructor does the work that does not depend on velocity, storing each line's derivatives as
 * three adjoining runs in one shared list. The two accumulating methods then apply the chain rule
 * over those runs, for one velocity or for many, and add to what the caller's sums and rows
 * already hold.
 */
#include "linekind.h"

#include "calibration/lineshape.h"

#include <algorithm>

namespace velofold {

LineAbsorption::LineAbsorption(const SiteLine<SiteJet>* lines, int count, const double* values, const int* places,
    std::span<const ParameterInfo> parameters)
{
    const auto areaAt = std::find_if(
        parameters.begin(), parameters.end(), [](const ParameterInfo& p) { return p.role == ParameterRole::Area; });
    // The parameters must include an area: without one this index would lie past the end of
    // values.
    const int area = int(areaAt - parameters.begin());
    m_lines.reserve(std::size_t(count));
    m_derivatives.reserve(std::size_t(count) * parameters.size());
    // Summed as Jets, so that each share's derivatives include the change of the total.
    // Intensities 3, 2, 1, 1, 2, 3 total 12 and give the first line a share of 0.25. The total
    // must not be zero.
    SiteJet total(0.0);
    for (int l = 0; l < count; ++l)
        total += lines[l].intensity;
    for (int l = 0; l < count; ++l) {
        const SiteLine<SiteJet>& from = lines[l];
        const SiteJet share = from.intensity / total;
        const double perShare = lorentzianPeakPerArea(from.width.a);
        const double perArea = share.a * perShare;
        Line line { from.position.a, from.width.a, 2.0 / from.width.a, values[area] * perArea, 0, 0, 0, 0 };
        // Appends the non-zero derivatives of fitted parameters and returns the list's new size,
        // which ends this run and begins the next. Skipping held ones keeps a place of -1 from
        // ever indexing a row.
        const auto derivatives = [&](auto by) {
            for (int j = 0; j < int(parameters.size()); ++j)
                if (const double d = by(j); places[j] >= 0 && d != 0.0)
                    m_derivatives.push_back({ places[j], d });
            return m_derivatives.size();
        };
        // The runs must be appended in the order centre, width, depth, as each one's end is the
        // next one's start.
        line.byCentre = m_derivatives.size();
        line.byWidth = derivatives([&](int j) { return from.position.v[j]; });
        line.byDepth = derivatives([&](int j) { return from.width.v[j]; });
        // Taken at a fixed width, because the width's effect on the depth is already in
        // accumulate's byWidth; counting it here too would double it.
        line.end = derivatives([&](int j) { return j == area ? perArea : values[area] * share.v[j] * perShare; });
        m_lines.push_back(line);
    }
}

void LineAbsorption::accumulate(double velocity, double& sum, double factor, double* row) const
{
    for (const Line& line : m_lines) {
        // The Lorentzian written out rather than lorentzian(): its derivative needs x, and the fit's figures are
        // kept to the last digit.
        const double x = (velocity - line.centre) * line.inverseHalf;
        const double lorentz = 1.0 / (1.0 + x * x);
        const double term = line.depth * lorentz;
        sum += term;
        if (!row)
            continue;
        // Positive above the centre, where moving the line up brings it nearer, and zero at the
        // centre itself. The factor scales derivatives only, never the sum.
        const double byCentre = factor * (term * 2.0 * x * lorentz * line.inverseHalf);
        for (std::size_t d = line.byCentre; d < line.byWidth; ++d)
            row[m_derivatives[d].place] += byCentre * m_derivatives[d].by;
        // Both the Lorentzian's shape and the depth of a line of given area change with the width.
        const double byWidth = factor * term / line.width * (2.0 * x * x * lorentz - 1.0);
        // The width's derivative is negative at the centre, zero at x = 1 (2 * 0.5 - 1) and
        // positive farther out, as a wider line of the same area is lower but reaches further.
        for (std::size_t d = line.byWidth; d < line.byDepth; ++d)
            row[m_derivatives[d].place] += byWidth * m_derivatives[d].by;
        for (std::size_t d = line.byDepth; d < line.end; ++d)
            row[m_derivatives[d].place] += factor * m_derivatives[d].by * lorentz;
    }
}

void LineAbsorption::accumulateAll(
    const double* velocity, int n, double* sums, const double* factors, double* rows, int stride) const
{
    // Per velocity: what accumulate multiplies each parameter's derivative of the centre, the width and the depth by.
    std::vector<double> byCentre(rows ? std::size_t(n) : 0), byWidth(byCentre.size()), lorentz(byCentre.size());
    // Walks one parameter's column down the rows, stride apart; it adds, since several lines can
    // depend on the same parameter.
    const auto add = [&](std::size_t from, std::size_t to, const auto& by) {
        for (std::size_t d = from; d < to; ++d) {
            double* at = rows + m_derivatives[d].place;
            for (int k = 0; k < n; ++k)
                at[std::size_t(k) * std::size_t(stride)] += by(k, m_derivatives[d].by);
        }
    };
    for (const Line& line : m_lines) {
        // Without rows the factors are not read and the buffers above are empty.
        if (!rows) {
            for (int k = 0; k < n; ++k) {
                const double x = (velocity[k] - line.centre) * line.inverseHalf;
                sums[k] += line.depth * (1.0 / (1.0 + x * x));
            }
            continue;
        }
        // The buffers hold one line's terms and are overwritten by the next, so the add calls
        // below must run before the loop moves on.
        for (int k = 0; k < n; ++k) {
            const double x = (velocity[k] - line.centre) * line.inverseHalf;
            const double shape = 1.0 / (1.0 + x * x);
            const double term = line.depth * shape;
            sums[k] += term;
            byCentre[std::size_t(k)] = factors[k] * (term * 2.0 * x * shape * line.inverseHalf);
            byWidth[std::size_t(k)] = factors[k] * term / line.width * (2.0 * x * x * shape - 1.0);
            lorentz[std::size_t(k)] = shape;
        }
        add(line.byCentre, line.byWidth, [&](int k, double by) { return byCentre[std::size_t(k)] * by; });
        add(line.byWidth, line.byDepth, [&](int k, double by) { return byWidth[std::size_t(k)] * by; });
        add(line.byDepth, line.end, [&](int k, double by) { return factors[k] * by * lorentz[std::size_t(k)]; });
    }
}

} // namespace velofold
