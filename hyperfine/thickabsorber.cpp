/*
 * Computes the counts behind a thick absorber, and on request their derivatives by each parameter.
 * The sites' summed cross section becomes an optical depth S at the energy nodes, and 1 - exp(-S)
 * is integrated over the nodes for each velocity. The baseline and the resonant fraction are
 * applied after that. Derivatives that depend on S go through the same integration as extra
 * columns.
 */
#include "thickabsorber.h"

#include <Eigen/Core>

#include <algorithm>
#include <cmath>
#include <numbers>

namespace velofold {

namespace {

    using RowMatrix = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

    // The places whose derivatives pass through the integral: the sites' and the thickness's, not the baseline's or
    // the fraction's, which multiply it.
    std::vector<int> convolvedPlaces(const ModelLayout& layout)
    {
        std::vector<int> places;
        // The thickness belongs to no site, so it needs its own test.
        for (int i = 0; i < layout.count; ++i)
            if (layout.slots[std::size_t(i)].site >= 0 || i == layout.thickness)
                places.push_back(i);
        return places;
    }

} // namespace

void thickCounts(const ModelLayout& layout, const double* p, const double* velocity, const double* u, int n,
    double* counts, double* jacobian)
{
    // Held until return, so it covers both fetching the nodes and the later integration over them.
    const std::lock_guard<std::mutex> hold(layout.transmission->lock());
    const TransmissionNodes& nodes = layout.transmission->nodes(velocity, n, layout.model.sourceWidth);
    const int count = int(nodes.energy.size());
    const int stride = layout.count;
    const std::vector<int> places = jacobian ? convolvedPlaces(layout) : std::vector<int>();
    const int columns = int(places.size());

    // Areas act only as shares: doubling all of them doubles thin and halves perThin, leaving S
    // unchanged. A single line of natural width has S = t_a at its peak.
    double areaSum = 0.0;
    for (const ModelLayout::Site& site : layout.sites)
        areaSum += p[site.area];
    // S = t_a (pi Gamma_0 / 2) thin / sum of areas: a thin absorption of area A has a peak 2 A / (pi W).
    const double perThin = areaSum > 0.0 ? 0.5 * std::numbers::pi * kNaturalLineWidth / areaSum : 0.0;
    // In this mode the thickness slot holds t_a times the fraction: 3.5 with a fraction of 0.7
    // means t_a = 5. The fraction must not be 0.
    const bool product = layout.thicknessTimesFraction;
    const double fraction = p[layout.fraction];
    const double thickness = product ? p[layout.thickness] / fraction : p[layout.thickness];
    const CrossSection sum = crossSection(layout, p);

    // Column 0: 1 - exp(-S) at each node; then exp(-S) dS / dp at the places that pass through the integral.
    RowMatrix atNodes(count, 1 + columns);
    std::vector<double> row(jacobian ? std::size_t(stride) : 0);
    for (int j = 0; j < count; ++j) {
        std::fill(row.begin(), row.end(), 0.0);
        const double thin = sum.add(nodes.energy[std::size_t(j)], 1.0, jacobian ? row.data() : nullptr);
        const double s = thickness * perThin * thin;
        // expm1 keeps the digits that 1 - exp(-s) would lose for small s.
        atNodes(j, 0) = -std::expm1(-s);
        if (!jacobian)
            continue;
        const double through = std::exp(-s);
        // The quotient rule for the division by areaSum. With one site the two terms cancel, as
        // its area alone cannot change S.
        for (const ModelLayout::Site& site : layout.sites)
            row[std::size_t(site.area)] -= thin / areaSum;
        // dS / dt_a = S / t_a, written so that t_a may be 0.
        row[std::size_t(layout.thickness)] = thin;
        for (int c = 0; c < columns; ++c) {
            const int place = places[std::size_t(c)];
            const double by = place == layout.thickness ? perThin : thickness * perThin;
            atNodes(j, 1 + c) = through * by * row[std::size_t(place)];
        }
    }
    RowMatrix integrated(n, 1 + columns);
    nodes.integrate(atNodes.data(), 1 + columns, integrated.data());
    const auto convolved = integrated.col(0);
    const auto convolvedDerivatives = integrated.rightCols(columns);

    const bool parabolic = layout.model.parabolicBaseline;
    for (int k = 0; k < n; ++k) {
        const double shape = parabolic ? 1.0 + p[1] * u[k] + p[2] * u[k] * u[k] : 1.0;
        const double base = p[0] * shape;
        const double transmitted = 1.0 - convolved(k);
        // The non-resonant part passes unabsorbed: fraction 0.7 and transmitted 0.6 give 0.3 +
        // 0.42 = 0.72.
        const double passing = 1.0 - fraction + fraction * transmitted;
        counts[k] = base * passing;
        if (!jacobian)
            continue;
        double* out = jacobian + std::size_t(k) * std::size_t(stride);
        std::fill(out, out + stride, 0.0);
        for (int c = 0; c < columns; ++c)
            out[places[std::size_t(c)]] = -base * fraction * convolvedDerivatives(k, c);
        out[0] = shape * passing;
        if (parabolic) {
            out[1] = p[0] * u[k] * passing;
            out[2] = p[0] * u[k] * u[k] * passing;
        }
        out[layout.fraction] = base * (transmitted - 1.0);
        if (product) {
            // The chain rule for t_a = product / fraction. The thickness slot still holds the
            // derivative by t_a here, so this line must come before the division below.
            out[layout.fraction] -= out[layout.thickness] * thickness / fraction;
            out[layout.thickness] /= fraction;
        }
    }
}

} // namespace velofold
