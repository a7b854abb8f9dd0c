/*
 * Fits a thick foil's transmission spectrum in three stages: a coarse scan for start values, a
 * bounded Ceres least-squares fit, and the covariance at its solution. One model object serves all
 * three; it fixes the velocity nodes at construction, then turns a parameter vector into
 * absorption at the nodes, integrates that over the source's line to the channels, and applies
 * baseline and resonant fraction there. The parameters form one flat block whose layout depends on
 * whether six or four centres are free, so the code is templated on that count. A fit that fails
 * at the solver or the covariance returns early with a message and converged still false.
 */
#include "thicklines.h"

#include "alphairon.h"
#include "drivemodel.h"
#include "transmission.h"

#include <Eigen/Dense>
#include <ceres/ceres.h>

#include <algorithm>
#include <cmath>

namespace velofold::detail {

namespace {

    using RowMatrix = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

    // Lines 1 and 6 of a fit of the inner four, as the thin fit places them: where a linear drive puts them by lines 2
    // and 5.
    constexpr double kOuterReach = kAlphaIronLines[5] / kAlphaIronLines[4];

    // The parameters: the baseline's three, the centres, then the foil's four.
    template <int Lines> struct Places {
        // With six lines the centres fill 3 to 8 and width, thickness, fraction and ratio follow
        // at 9 to 12, 13 in all; with four lines those are 7 to 10, and 11 in all.
        static constexpr int kWidth = 3 + Lines;
        static constexpr int kThickness = kWidth + 1;
        static constexpr int kFraction = kWidth + 2;
        static constexpr int kRatio = kWidth + 3;
        static constexpr int kCount = kWidth + 4;
    };

    // The same formula as driveVelocity, but the channel may be a Jet, so that a centre's
    // derivative passes through the drive; q stays plain because the drive is held fixed here. The
    // two must change together: one places the channels in velocity, the other the lines.
    template <class T> T velocityAt(DriveShape drive, const double* q, const T& channel)
    {
        using std::sin;
        // Argument-dependent lookup picks Ceres' sin for a Jet, and the using declaration supplies
        // the one for double.
        if (drive == DriveShape::Linear)
            return (channel - q[0]) * q[1];
        return q[2] * (sin(kOmega * (channel - q[1])) - std::sin(kOmega * (q[0] - q[1])));
    }

    // Absorption and residuals of one spectrum for a given parameter vector. The fraction and the
    // baseline act after the integral, so they stay out of the Jets and get their derivatives by
    // hand in evaluate, which keeps the Jets short.
    template <int Lines> class ThickModel {
    public:
        using P = Places<Lines>;
        // The parameters the cross-section depends on: the centres, the width and t_a (consecutive), and the ratio.
        static constexpr int kThrough = Lines + 3;
        using Jet = ceres::Jet<double, kThrough>;
        static constexpr int placeOf(int through) { return through < Lines + 2 ? 3 + through : P::kRatio; }

        // Keeps the two pointers without copying, so both arrays must hold kHalf values and
        // outlive the model; start is copied.
        ThickModel(const double* counts, const double* weights, const ThickLineStart& start)
            : m_counts(counts)
            , m_weights(weights)
            , m_start(start)
        {
            double velocity[kHalf];
            for (int i = 0; i < kHalf; ++i)
                velocity[i] = driveVelocity(start.drive, start.q, i);
            // The nodes depend on the channels' velocities and the source width alone, neither of
            // which is fitted, so one set serves every evaluation.
            m_nodes = transmissionNodes(velocity, kHalf, start.sourceWidth);
        }

        // 1 - T at every channel (column 0) and, with derivatives, its derivatives by the kThrough parameters.
        RowMatrix absorbed(const double* p, bool derivatives) const
        {
            const int count = int(m_nodes.energy.size());
            RowMatrix a(count, derivatives ? 1 + kThrough : 1);
            if (derivatives) {
                Jet x[kThrough];
                for (int k = 0; k < kThrough; ++k)
                    x[k] = Jet(p[placeOf(k)], k);
                // One pass with Jets yields a node's value and its kThrough partial derivatives
                // together.
                takenAtNodes(x, [&](int j, const Jet& taken) {
                    a(j, 0) = taken.a;
                    a.row(j).tail(kThrough) = taken.v.transpose();
                });
            } else {
                double x[kThrough];
                for (int k = 0; k < kThrough; ++k)
                    x[k] = p[placeOf(k)];
                takenAtNodes(x, [&](int j, double taken) { a(j, 0) = taken; });
            }
            // The integral is linear in its integrand, so a derivative's column is integrated just
            // as the value's is. integrate reads and writes row by row, hence the row-major
            // matrices.
            RowMatrix integrated(kHalf, a.cols());
            m_nodes.integrate(a.data(), int(a.cols()), integrated.data());
            return integrated;
        }

        // Residuals (counts - model) / sigma and, with jacobian (kHalf x kCount, row-major), their derivatives.
        void evaluate(const double* p, double* residuals, double* jacobian) const
        {
            const RowMatrix c = absorbed(p, jacobian != nullptr);
            const double scale = m_start.scale;
            const double f = p[P::kFraction];
            for (int i = 0; i < kHalf; ++i) {
                // Centred and scaled as the thin fit's baseline coefficients are taken to be: u is
                // 0 at channel 255.5 and 1 at 511.5. startValues repeats this expression and must
                // match it.
                const double u = (double(i) - 255.5) / 256.0;
                const double base = scale * (p[0] + p[1] * u + p[2] * u * u);
                const double passing = 1.0 - f * c(i, 0);
                const double w = m_weights[i];
                residuals[i] = (m_counts[i] - base * passing) * w;
                if (!jacobian)
                    continue;
                double* row = jacobian + std::size_t(i) * P::kCount;
                // The residual is counts minus model and absorption lowers the model, so these
                // derivatives are positive multiples of c's, while the baseline's below are
                // negative.
                for (int k = 0; k < kThrough; ++k)
                    row[placeOf(k)] = w * base * f * c(i, 1 + k);
                row[0] = -w * scale * passing;
                row[1] = row[0] * u;
                row[2] = row[0] * u * u;
                row[P::kFraction] = w * base * c(i, 0);
            }
        }

        // The full sum of squares, twice what Ceres reports as cost.
        double chi2(const double* p) const
        {
            double r[kHalf];
            evaluate(p, r, nullptr);
            double sum = 0.0;
            for (const double v : r)
                sum += v * v;
            return sum;
        }

        const double* counts() const { return m_counts; }
        const double* weights() const { return m_weights; }

    private:
        // 1 - exp(-S) at every node, handed to put(node, value), x being the kThrough parameters.
        template <class T, class Put> void takenAtNodes(const T* x, const Put& put) const
        {
            // The foil's six lines in channel order, with their intensities 3 : x : 1 : 1 : x : 3.
            T channels[6];
            if constexpr (Lines == 6) {
                std::copy(x, x + 6, channels);
            } else {
                const T middle = 0.5 * (x[0] + x[3]);
                const T reach = (0.5 * kOuterReach) * (x[3] - x[0]);
                channels[0] = middle - reach;
                std::copy(x, x + 4, channels + 1);
                channels[5] = middle + reach;
            }
            const T& width = x[Lines];
            const T& ratio = x[Lines + 2];
            // The intensities sum to 8 + 2 ratio, the divisor in perShare, so the shares sum to 1
            // whatever the ratio. At ratio 2, thickness 12 and the natural width, the peaks are 3,
            // 2, 1, 1, 2, 3.
            const T intensity[6] = { T(3.0), ratio, T(1.0), T(1.0), ratio, T(3.0) };
            // A line of share s keeps the area of one of natural width: peak t_a s Gamma_0 / W.
            const T perShare = x[Lines + 1] * kNaturalLineWidth / (width * (8.0 + 2.0 * ratio));
            T velocity[6];
            T peak[6];
            for (int l = 0; l < 6; ++l) {
                velocity[l] = velocityAt(m_start.drive, m_start.q, channels[l]);
                peak[l] = perShare * intensity[l];
            }
            const T inverseHalf = 2.0 / width;
            for (std::size_t j = 0; j < m_nodes.energy.size(); ++j) {
                T sum(0.0);
                for (int l = 0; l < 6; ++l) {
                    const T offset = (m_nodes.energy[j] - velocity[l]) * inverseHalf;
                    sum += peak[l] / (1.0 + offset * offset);
                }
                using std::expm1;
                // Far from the lines the sum is tiny, and 1 - exp(-sum) would lose its digits by
                // cancellation; expm1 keeps them.
                put(int(j), T(-expm1(-sum)));
            }
        }

        const double* m_counts;
        const double* m_weights;
        ThickLineStart m_start;
        TransmissionNodes m_nodes;
    };

    // Hands the model to Ceres as one residual block over a single parameter block. It holds a
    // reference, so the model must outlive the problem.
    template <int Lines> class ThickCost final : public ceres::SizedCostFunction<kHalf, Places<Lines>::kCount> {
    public:
        explicit ThickCost(const ThickModel<Lines>& model)
            : m_model(model)
        {
        }
        bool Evaluate(double const* const* parameters, double* residuals, double** jacobians) const override
        {
            // Ceres may pass no jacobians at all, or a null entry for the block; either way
            // evaluate gets null and skips the derivatives.
            m_model.evaluate(parameters[0], residuals, jacobians ? jacobians[0] : nullptr);
            return true;
        }

    private:
        const ThickModel<Lines>& m_model;
    };

    // The thin fit's baseline and centres, and of a few thicknesses and widths the one that fits best, with the
    // resonant fraction that fits each by least squares: the thin width holds the source's, the absorber's and the
    // saturation's, which the thickness alone does not part.
    template <int Lines>
    std::array<double, Places<Lines>::kCount> startValues(const ThickModel<Lines>& model, const ThickLineStart& start)
    {
        using P = Places<Lines>;
        std::array<double, P::kCount> p {};
        std::copy(start.baseline, start.baseline + 3, p.begin());
        std::copy(start.centres.begin(), start.centres.begin() + Lines, p.begin() + 3);
        // The ratio stays at 2, intensities 3 : 2 : 1, throughout the scan; only the solver moves
        // it.
        p[P::kRatio] = 2.0;
        p[P::kFraction] = 1.0;
        // Lorentzian widths add, so the thin width less the source's is what absorber and
        // saturation share; the floor holds when the difference is small or negative.
        const double spread = std::max(start.width - start.sourceWidth, kNaturalLineWidth);
        std::array<double, P::kCount> best = p;
        double bestChi2 = std::numeric_limits<double>::infinity();
        for (const double thickness : { 0.5, 1.0, 2.0, 4.0, 8.0, 16.0, 32.0 })
            for (const double share : { 0.25, 0.4, 0.55, 0.7, 0.85, 1.0 }) {
                p[P::kThickness] = thickness;
                // Small shares can all land on the floor: a spread of 0.2 gives 0.05 at share
                // 0.25, raised to 0.097.
                p[P::kWidth] = std::max(kNaturalLineWidth, share * spread);
                p[P::kFraction] = 1.0;
                const RowMatrix c = model.absorbed(p.data(), false);
                double along = 0.0;
                double norm = 0.0;
                for (int i = 0; i < kHalf; ++i) {
                    const double u = (double(i) - 255.5) / 256.0;
                    const double base = start.scale * (p[0] + p[1] * u + p[2] * u * u);
                    const double w2 = model.weights()[i] * model.weights()[i];
                    // The model is linear in the fraction, base - f base c, so its best value is a
                    // ratio of two weighted sums. With base 1000, c 0.2 and counts 900 in every
                    // channel, 100 are missing where 200 could be, and f is 0.5.
                    along += w2 * (base - model.counts()[i]) * base * c(i, 0);
                    norm += w2 * base * c(i, 0) * base * c(i, 0);
                }
                // No absorption leaves norm at 0 and the fraction at 1. The clamp keeps the start
                // inside the bounds fitFoil sets.
                p[P::kFraction] = std::clamp(norm > 0.0 ? along / norm : 1.0, 1e-3, 1.0);
                if (const double chi2 = model.chi2(p.data()); chi2 < bestChi2) {
                    bestChi2 = chi2;
                    best = p;
                }
            }
        return best;
    }

    template <int Lines> ThickLineFit fitFoil(const double* counts, const double* weights, const ThickLineStart& start)
    {
        using P = Places<Lines>;
        ThickLineFit fit;
        // Declared before the problem, and so destroyed after it, since the cost function refers
        // to it.
        const ThickModel<Lines> model(counts, weights, start);
        std::array<double, P::kCount> p = startValues(model, start);
        ceres::Problem problem;
        problem.AddResidualBlock(new ThickCost<Lines>(model), nullptr, p.data());
        for (int j = 0; j < Lines; ++j) {
            problem.SetParameterLowerBound(p.data(), 3 + j, 0.0);
            problem.SetParameterUpperBound(p.data(), 3 + j, kHalf - 1);
        }
        // Thickness and fraction stay above zero because at zero thickness the fraction has no
        // effect on the model, and at zero fraction the centres, width, thickness and ratio have
        // none: those derivatives would vanish and leave the problem singular.
        const std::pair<int, std::pair<double, double>> bounds[] = { { P::kWidth, { kNaturalLineWidth, 20.0 } },
            { P::kThickness, { 1e-3, 100.0 } }, { P::kFraction, { 1e-6, 1.0 } }, { P::kRatio, { 0.0, 4.0 } } };
        for (const auto& [place, range] : bounds) {
            problem.SetParameterLowerBound(p.data(), place, range.first);
            problem.SetParameterUpperBound(p.data(), place, range.second);
        }
        ceres::Solver::Summary summary;
        if (!solveQuietly(problem, 1e-12, summary)) {
            fit.message = "the thick foil's fit did not converge (" + summary.message + ")";
            return fit;
        }
        fit.degrees = kHalf - P::kCount;
        // Ceres' cost is half the sum of squares, hence the factor 2.
        fit.chi2PerDegree = 2.0 * summary.final_cost / fit.degrees;
        fit.residuals.resize(kHalf);
        model.evaluate(p.data(), fit.residuals.data(), nullptr);

        ceres::Covariance::Options covarianceOptions;
        // With its default options this algorithm refuses a rank-deficient Jacobian instead of
        // returning a pseudo-inverse, which is how unresolved lines reach the message below.
        // Residuals and chi2 are already filled in by then, so callers must go by converged.
        covarianceOptions.algorithm_type = ceres::DENSE_SVD;
        ceres::Covariance covariance(covarianceOptions);
        Eigen::Matrix<double, P::kCount, P::kCount, Eigen::RowMajor> block;
        const std::vector<std::pair<const double*, const double*>> blocks = { { p.data(), p.data() } };
        if (!covariance.Compute(blocks, &problem) || !covariance.GetCovarianceBlock(p.data(), p.data(), block.data())) {
            fit.message = "the thick foil's fit has no covariance: its lines are not resolved";
            return fit;
        }
        // Must come before the centres' block and the sigmas are read. A chi2 per degree of 2.25
        // widens each sigma by 1.5; one below 1 leaves them as they are.
        block *= std::max(1.0, fit.chi2PerDegree);
        // With four lines the last two entries stay at zero, and the covariance is 4 x 4 in
        // channels squared.
        std::copy(p.begin() + 3, p.begin() + 3 + Lines, fit.centres.begin());
        fit.centreCovariance = block.block(3, 3, Lines, Lines);
        auto sigma = [&](int place) { return std::sqrt(block(place, place)); };
        fit.foil.sourceWidth = start.sourceWidth;
        fit.foil.thickness = p[P::kThickness];
        fit.foil.thicknessSigma = sigma(P::kThickness);
        fit.foil.resonantFraction = p[P::kFraction];
        fit.foil.resonantFractionSigma = sigma(P::kFraction);
        fit.foil.width = p[P::kWidth];
        fit.foil.widthSigma = sigma(P::kWidth);
        fit.foil.lineRatio = p[P::kRatio];
        fit.foil.lineRatioSigma = sigma(P::kRatio);
        fit.converged = true;
        return fit;
    }

} // namespace

// The summary is filled in on failure too, so a caller can quote its message. Running out of the
// 200 iterations counts as failure, even if the cost is finite.
bool solveQuietly(ceres::Problem& problem, double tolerance, ceres::Solver::Summary& summary)
{
    ceres::Solver::Options options;
    options.linear_solver_type = ceres::DENSE_QR;
    options.max_num_iterations = 200;
    // Both tolerances are relative, to the cost and to the size of the parameters; meeting either
    // one ends the solve as converged.
    options.function_tolerance = tolerance;
    options.parameter_tolerance = tolerance;
    options.logging_type = ceres::SILENT;
    ceres::Solve(options, &problem, &summary);
    return summary.termination_type == ceres::CONVERGENCE && std::isfinite(summary.final_cost);
}

ThickLineFit fitThickLines(const double* counts, const double* weights, const ThickLineStart& start)
{
    // The line count must be known at compile time to size the Jets and the Ceres block, so the
    // choice is made here; any count other than 6 is fitted as 4.
    return start.lines == 6 ? fitFoil<6>(counts, weights, start) : fitFoil<4>(counts, weights, start);
}

} // namespace velofold::detail
