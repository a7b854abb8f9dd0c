#include "transmission.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace velofold {

namespace {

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

} // namespace velofold
