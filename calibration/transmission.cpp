#include "transmission.h"

#include <Eigen/Core>

#include <algorithm>
#include <cmath>
#include <numbers>

namespace velofold {

namespace {

    using RowMatrix = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

    // Beyond the channels' range by this much (mm/s) the integrand holds no feature narrower than the margin: the
    // tails are taken by mapped Gauss-Legendre nodes.
    double marginOf(double sourceWidth) { return 3.0 + 10.0 * sourceWidth; }
    constexpr int kTailNodes = 32;

    // Gauss-Legendre nodes and weights on (0, 1), by Newton's iteration on the Legendre polynomial.
    void gaussLegendre(int order, std::vector<double>& nodes, std::vector<double>& weights)
    {
        for (int i = 0; i < order; ++i) {
            double x = std::cos(std::numbers::pi * (i + 0.75) / (order + 0.5));
            double derivative = 1.0;
            for (int iteration = 0; iteration < 100; ++iteration) {
                double p0 = 1.0;
                double p1 = x;
                for (int k = 2; k <= order; ++k) {
                    const double p2 = ((2.0 * k - 1.0) * x * p1 - (k - 1.0) * p0) / k;
                    p0 = p1;
                    p1 = p2;
                }
                derivative = order * (x * p1 - p0) / (x * x - 1.0);
                const double step = p1 / derivative;
                x -= step;
                if (std::fabs(step) < 1e-15)
                    break;
            }
            nodes.push_back(0.5 * (1.0 + x));
            weights.push_back(1.0 / ((1.0 - x * x) * derivative * derivative));
        }
    }

    double sourceLine(double offset, double width)
    {
        const double half = 0.5 * width;
        return half / std::numbers::pi / (offset * offset + half * half);
    }

} // namespace

TransmissionNodes transmissionNodes(const double* velocity, int n, double sourceWidth)
{
    TransmissionNodes nodes;
    nodes.velocity.assign(velocity, velocity + n);
    nodes.sourceWidth = sourceWidth;
    const auto [low, high] = std::minmax_element(velocity, velocity + n);
    const double margin = marginOf(sourceWidth);
    const double from = *low - margin;
    const double to = *high + margin;
    const int steps = int(std::ceil((to - from) * kNodesPerWidth / std::min(sourceWidth, kNaturalLineWidth)));
    const double step = (to - from) / steps;
    std::vector<double> weight;
    for (int j = 0; j <= steps; ++j) {
        nodes.energy.push_back(from + j * step);
        weight.push_back(j == 0 || j == steps ? 0.5 * step : step);
    }
    std::vector<double> u;
    std::vector<double> w;
    gaussLegendre(kTailNodes, u, w);
    for (int i = 0; i < kTailNodes; ++i) {
        const double reach = margin * u[std::size_t(i)] / (1.0 - u[std::size_t(i)]);
        const double jacobian = margin / ((1.0 - u[std::size_t(i)]) * (1.0 - u[std::size_t(i)]));
        for (const double edge : { to + reach, from - reach }) {
            nodes.energy.push_back(edge);
            weight.push_back(w[std::size_t(i)] * jacobian);
        }
    }
    const std::size_t count = nodes.energy.size();
    nodes.kernel.resize(std::size_t(n) * count);
    for (int k = 0; k < n; ++k)
        for (std::size_t j = 0; j < count; ++j)
            nodes.kernel[std::size_t(k) * count + j]
                = weight[j] * sourceLine(nodes.energy[j] - velocity[k], sourceWidth);
    return nodes;
}

const TransmissionNodes& TransmissionCache::nodes(const double* velocity, int n, double sourceWidth)
{
    if (m_nodes.sourceWidth != sourceWidth
        || !std::equal(velocity, velocity + n, m_nodes.velocity.begin(), m_nodes.velocity.end()))
        m_nodes = transmissionNodes(velocity, n, sourceWidth);
    return m_nodes;
}

namespace {

    // The places whose derivatives pass through the integral: the sites' and the thickness's, not the baseline's or
    // the fraction's, which multiply it.
    std::vector<int> convolvedPlaces(const ModelLayout& layout)
    {
        std::vector<int> places;
        for (int i = 0; i < layout.count; ++i)
            if (layout.slots[std::size_t(i)].site >= 0 || i == layout.thickness)
                places.push_back(i);
        return places;
    }

} // namespace

void thickCounts(const ModelLayout& layout, const double* p, const double* velocity, const double* u, int n,
    double* counts, double* jacobian)
{
    const std::lock_guard<std::mutex> hold(layout.transmission->lock());
    const TransmissionNodes& nodes = layout.transmission->nodes(velocity, n, layout.model.sourceWidth);
    const int count = int(nodes.energy.size());
    const int stride = layout.count;
    const std::vector<int> places = jacobian ? convolvedPlaces(layout) : std::vector<int>();
    const int columns = int(places.size());

    double areaSum = 0.0;
    for (const ModelLayout::Site& site : layout.sites)
        areaSum += p[site.area];
    // S = t_a (pi Gamma_0 / 2) thin / sum of areas: a thin absorption of area A has a peak 2 A / (pi W).
    const double perThin = areaSum > 0.0 ? 0.5 * std::numbers::pi * kNaturalLineWidth / areaSum : 0.0;
    const bool product = layout.thicknessTimesFraction;
    const double fraction = p[layout.fraction];
    const double thickness = product ? p[layout.thickness] / fraction : p[layout.thickness];
    const CrossSection sum = crossSection(layout, p);

    // 1 - exp(-S) at each node, and exp(-S) dS / dp at the places that pass through the integral.
    Eigen::VectorXd absorbed(count);
    RowMatrix derivatives(count, columns);
    std::vector<double> row(jacobian ? std::size_t(stride) : 0);
    for (int j = 0; j < count; ++j) {
        std::fill(row.begin(), row.end(), 0.0);
        const double thin = sum.add(nodes.energy[std::size_t(j)], 1.0, jacobian ? row.data() : nullptr);
        const double s = thickness * perThin * thin;
        absorbed(j) = -std::expm1(-s);
        if (!jacobian)
            continue;
        const double through = std::exp(-s);
        for (const ModelLayout::Site& site : layout.sites)
            row[std::size_t(site.area)] -= thin / areaSum;
        // dS / dt_a = S / t_a, written so that t_a may be 0.
        row[std::size_t(layout.thickness)] = thin;
        for (int c = 0; c < columns; ++c) {
            const int place = places[std::size_t(c)];
            const double by = place == layout.thickness ? perThin : thickness * perThin;
            derivatives(j, c) = through * by * row[std::size_t(place)];
        }
    }
    const Eigen::Map<const RowMatrix> kernel(nodes.kernel.data(), n, count);
    const Eigen::VectorXd convolved = kernel * absorbed;
    RowMatrix convolvedDerivatives;
    if (jacobian)
        convolvedDerivatives = kernel * derivatives;

    const bool parabolic = layout.model.parabolicBaseline;
    for (int k = 0; k < n; ++k) {
        const double shape = parabolic ? 1.0 + p[1] * u[k] + p[2] * u[k] * u[k] : 1.0;
        const double base = p[0] * shape;
        const double transmitted = 1.0 - convolved(k);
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
            out[layout.fraction] -= out[layout.thickness] * thickness / fraction;
            out[layout.thickness] /= fraction;
        }
    }
}

} // namespace velofold
