#include "transmission.h"

#include <Eigen/Core>
#include <unsupported/Eigen/FFT>

#include <algorithm>
#include <cmath>
#include <complex>
#include <limits>
#include <numbers>
#include <optional>

namespace velofold {

namespace {

    // Beyond the channels' range by this much (mm/s) the integrand holds no feature narrower than the margin: the
    // tails are taken by mapped Gauss-Legendre nodes.
    double marginOf(double sourceWidth) { return 3.0 + 10.0 * sourceWidth; }
    constexpr int kTailNodes = 32;
    // How far from a whole number of steps a velocity may lie and still be on the lattice: many times rounding's reach,
    // far less than would move the integral.
    constexpr double kLatticeTolerance = 1e-6;

    using RowMatrix = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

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

    // The source's line sampled every step, sum over all d of step L_s(d step + offset): 1 + 2 e^-a cos(2 pi offset /
    // step) + ... with a = pi W_s / step (Poisson's summation of a Lorentzian). The trapezoid's error at a channel is
    // mostly this sum's excess times the absorption there; the source's weights are divided by it, so that they sum
    // the line to 1 and a constant absorption exactly.
    double sampledLine(double offset, double step, double width)
    {
        const double e = std::exp(-std::numbers::pi * width / step);
        return (1.0 - e * e) / (1.0 + e * e - 2.0 * e * std::cos(2.0 * std::numbers::pi * offset / step));
    }

    // Velocities as whole steps of one lattice: v_k = origin + index_k step.
    struct Lattice {
        double origin = 0.0;
        double step = 0.0;
        std::vector<int> index;
        int span = 0; // the largest index
    };

    // The lattice the velocities lie on (a linear drive's channels, in either order, some perhaps left out), its step
    // the least difference of neighbours; none when a velocity lies off it or when it holds more than twice as many
    // places as velocities.
    std::optional<Lattice> latticeOf(const double* velocity, int n)
    {
        double step = 0.0;
        for (int k = 1; k < n; ++k) {
            const double difference = std::fabs(velocity[k] - velocity[k - 1]);
            if (difference > 0.0 && (step == 0.0 || difference < step))
                step = difference;
        }
        if (step == 0.0)
            return std::nullopt;
        const auto [low, high] = std::minmax_element(velocity, velocity + n);
        Lattice lattice;
        lattice.origin = *low;
        for (int k = 0; k < n; ++k) {
            const double steps = (velocity[k] - *low) / step;
            if (steps > 2.0 * n || std::fabs(steps - std::round(steps)) > kLatticeTolerance)
                return std::nullopt;
            lattice.index.push_back(int(std::lround(steps)));
        }
        lattice.span = *std::max_element(lattice.index.begin(), lattice.index.end());
        // The step over the whole span, where rounding weighs least.
        lattice.step = (*high - *low) / lattice.span;
        return lattice;
    }

    // The least length 2^a 3^b 5^c at least needed with 8 dividing it: the real transform works on half the length,
    // and a half of odd factors alone (625) takes twice as long as one with a factor 4 (600).
    int fftLength(int needed)
    {
        int best = std::numeric_limits<int>::max();
        for (long long two = 8; two < 2LL * needed; two *= 2)
            for (long long three = two; three < 2LL * needed; three *= 3)
                for (long long five = three; five < 2LL * needed; five *= 5)
                    if (five >= needed && five < best)
                        best = int(five);
        return best;
    }

} // namespace

// The uniform nodes' part of the integral on a lattice, out_k = sum_j w_j L_s(E_j - v_k) x_j with w_j the
// trapezoid's (step h, half at either end) and the channels on nodes. With p nodes per lattice step, node
// j = p q + r (phase r < p) and channel k on node p a_k: a sum over the phases of convolutions in q with the
// source's line sampled at (p (a - q) - r) h, summed as transforms so that one inverse transform gives every
// channel.
class LatticeConvolution {
public:
    // reach: the longest way, in lattice steps, between a channel and a node.
    LatticeConvolution(int nodes, int phases, int reach, double step, double sourceWidth)
        : m_count(nodes)
        , m_phases(phases)
        , m_length(fftLength(2 * reach + 1))
    {
        m_fft.SetFlag(Eigen::FFT<double>::HalfSpectrum);
        m_fft.SetFlag(Eigen::FFT<double>::Unscaled);
        m_buffer.assign(std::size_t(m_length), 0.0);
        m_kernel.resize(std::size_t(phases));
        // The channels lie on nodes. The inverse transform's 1 / length is taken here.
        const double scale = step / sampledLine(0.0, step, sourceWidth) / m_length;
        for (int r = 0; r < phases; ++r) {
            // Offsets d and d - length are one place: every offset used lies within reach of 0.
            for (int i = 0; i < m_length; ++i) {
                const int offset = i <= m_length / 2 ? i : i - m_length;
                m_buffer[std::size_t(i)] = scale * sourceLine((phases * offset - r) * step, sourceWidth);
            }
            m_fft.fwd(m_kernel[std::size_t(r)], m_buffer);
        }
        std::fill(m_buffer.begin(), m_buffer.end(), 0.0);
    }

    // x at the uniform nodes, every stride-th value; out at every stride-th place, the channels' a_k in place.
    void apply(const double* x, int stride, const std::vector<int>& place, double* out)
    {
        const std::size_t half = std::size_t(m_length / 2 + 1);
        m_spectrum.resize(half);
        m_sum.assign(half, 0.0);
        for (int r = 0; r < m_phases; ++r) {
            int q = 0;
            for (int j = r; j < m_count; j += m_phases)
                m_buffer[std::size_t(q++)] = x[std::size_t(j) * std::size_t(stride)];
            if (r == 0)
                m_buffer[0] *= 0.5;
            if ((m_count - 1) % m_phases == r)
                m_buffer[std::size_t(q - 1)] *= 0.5;
            m_fft.fwd(m_spectrum.data(), m_buffer.data(), m_length);
            std::fill(m_buffer.begin(), m_buffer.begin() + q, 0.0);
            // The product written out: std::complex's checks for infinities on every one.
            const double* a = reinterpret_cast<const double*>(m_spectrum.data());
            const double* b = reinterpret_cast<const double*>(m_kernel[std::size_t(r)].data());
            double* c = reinterpret_cast<double*>(m_sum.data());
            for (std::size_t i = 0; i < 2 * half; i += 2) {
                c[i] += a[i] * b[i] - a[i + 1] * b[i + 1];
                c[i + 1] += a[i] * b[i + 1] + a[i + 1] * b[i];
            }
        }
        m_result.resize(std::size_t(m_length));
        m_fft.inv(m_result.data(), m_sum.data(), m_length);
        for (std::size_t k = 0; k < place.size(); ++k)
            out[k * std::size_t(stride)] += m_result[std::size_t(place[k])];
    }

private:
    int m_count; // uniform nodes
    int m_phases;
    int m_length; // of the transforms
    Eigen::FFT<double> m_fft;
    std::vector<std::vector<std::complex<double>>> m_kernel; // per phase, the sampled line's half spectrum
    std::vector<double> m_buffer;
    std::vector<std::complex<double>> m_spectrum;
    std::vector<std::complex<double>> m_sum;
    std::vector<double> m_result;
};

struct TransmissionNodes::Weights {
    // The nodes whose weights at each channel are kept: all, or the tails' beyond the uniform nodes of a lattice.
    int first = 0;
    RowMatrix kernel; // channels x (nodes from first): the quadrature weight of node j times L_s(E_j - v_k)
    // On a lattice: each channel's lattice place among the uniform nodes, and their convolution.
    std::vector<int> place;
    std::optional<LatticeConvolution> convolution;
    std::mutex lock; // the transforms' buffers and plans are the convolution's own
};

TransmissionNodes transmissionNodes(const double* velocity, int n, double sourceWidth)
{
    TransmissionNodes nodes;
    nodes.velocity.assign(velocity, velocity + n);
    nodes.sourceWidth = sourceWidth;
    nodes.weights = std::make_shared<TransmissionNodes::Weights>();
    TransmissionNodes::Weights& weights = *nodes.weights;
    const auto [low, high] = std::minmax_element(velocity, velocity + n);
    const double margin = marginOf(sourceWidth);
    const double perWidth = kNodesPerWidth / std::min(sourceWidth, kNaturalLineWidth); // nodes per mm/s, at least
    double from = *low - margin;
    double to = *high + margin;
    double step = 0.0; // of the uniform nodes off a lattice
    std::vector<double> weight;
    if (const std::optional<Lattice> lattice = latticeOf(velocity, n)) {
        // A whole number of nodes per lattice step, and whole lattice steps over the margin.
        const int perStep = std::max(1, int(std::ceil(lattice->step * perWidth)));
        const double step = lattice->step / perStep;
        const int beyond = int(std::ceil(margin / lattice->step));
        const int count = perStep * (lattice->span + 2 * beyond) + 1;
        for (int j = 0; j < count; ++j)
            nodes.energy.push_back(lattice->origin + (j - perStep * beyond) * step);
        from = nodes.energy.front();
        to = nodes.energy.back();
        for (const int index : lattice->index)
            weights.place.push_back(beyond + index);
        weights.first = count;
        weights.convolution.emplace(count, perStep, lattice->span + beyond, step, sourceWidth);
    } else {
        const int steps = int(std::ceil((to - from) * perWidth));
        step = (to - from) / steps;
        for (int j = 0; j <= steps; ++j) {
            nodes.energy.push_back(from + j * step);
            weight.push_back(j == 0 || j == steps ? 0.5 * step : step);
        }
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
    const int kept = int(nodes.energy.size()) - weights.first;
    const int uniform = int(nodes.energy.size()) - 2 * kTailNodes - weights.first;
    weights.kernel.resize(n, kept);
    for (int k = 0; k < n; ++k) {
        const double sampled = uniform > 0 ? sampledLine(velocity[k] - from, step, sourceWidth) : 1.0;
        for (int j = 0; j < kept; ++j)
            weights.kernel(k, j) = weight[std::size_t(j)] / (j < uniform ? sampled : 1.0)
                * sourceLine(nodes.energy[std::size_t(weights.first + j)] - velocity[k], sourceWidth);
    }
    return nodes;
}

void TransmissionNodes::integrate(const double* values, int columns, double* out) const
{
    const int n = int(velocity.size());
    const int count = int(energy.size());
    const Eigen::Map<const RowMatrix> x(values, count, columns);
    Eigen::Map<RowMatrix> y(out, n, columns);
    y.noalias() = weights->kernel * x.bottomRows(count - weights->first);
    if (!weights->convolution)
        return;
    const std::lock_guard<std::mutex> hold(weights->lock);
    for (int c = 0; c < columns; ++c)
        weights->convolution->apply(values + c, columns, weights->place, out + c);
}

const TransmissionNodes& TransmissionCache::nodes(const double* velocity, int n, double sourceWidth)
{
    if (m_nodes.sourceWidth != sourceWidth
        || !std::equal(velocity, velocity + n, m_nodes.velocity.begin(), m_nodes.velocity.end()))
        m_nodes = transmissionNodes(velocity, n, sourceWidth);
    return m_nodes;
}

} // namespace velofold
