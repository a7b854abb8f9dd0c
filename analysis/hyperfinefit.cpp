#include "hyperfinefit.h"

#include "fitdata.h"
#include "fitguess.h"
#include "hyperfinemodel.h"

#include "text/numbers.h"

#include <Eigen/Dense>
#include <ceres/ceres.h>

#include <algorithm>
#include <cmath>

namespace velofold {

namespace {

    using Dense = Eigen::MatrixXd;
    using Vector = Eigen::VectorXd;

    // Eigenvalues of the normalised curvature below this are taken for directions the data does not fix: far
    // below what any measured correlation reaches (1 - 1e-10), far above rounding.
    constexpr double kSingular = 1e-10;

    // The least chi2 improvement over a baseline alone that the model's absorption must bring (a likelihood ratio).
    // For one line of known place and width the improvement is its area's squared significance, and 30 is 5.5
    // standard deviations (a chance of 2e-8); a fit chooses places and widths, which lets noise alone reach more
    // (the look-elsewhere effect): fitted to 100 flat simulated spectra a sextet reached 28, a doublet 22.
    constexpr double kAbsorptionDeltaChi2 = 30.0;

    // The least significance of each site's area (area over its sigma). A site the spectrum lacks, beside one it
    // has, stays below 3 in the simulations; a real site of five sigma clears it.
    constexpr double kSiteSignificance = 3.0;

    // No iron absorber shows lines narrower than the natural width of the 14.4 keV line, 2 Gamma = 0.194 mm/s; a fit
    // narrower than half of it follows the noise of a few channels.
    constexpr double kNarrowestWidth = 0.097;

    // The weights take each channel's counts for Gaussian with variance the counts: below 10 a channel, Poisson's
    // skew (1 / sqrt(counts)) makes chi2 and its improvement over a baseline meaningless.
    constexpr double kLeastCountsPerChannel = 10.0;

    // Weighted residuals (counts - model) / sigma and their derivatives, from the model's analytic Jacobian.
    class SpectrumCost final : public ceres::CostFunction {
    public:
        SpectrumCost(const ModelLayout& layout, const SpectrumData& data, const std::vector<double>& weights)
            : m_layout(layout)
            , m_data(data)
            , m_weights(weights)
        {
            set_num_residuals(int(data.counts.size()));
            mutable_parameter_block_sizes()->push_back(layout.count);
        }

        bool Evaluate(double const* const* parameters, double* residuals, double** jacobians) const override
        {
            const int n = num_residuals();
            std::vector<double> model(static_cast<std::size_t>(n));
            double* jacobian = jacobians ? jacobians[0] : nullptr;
            modelCounts(m_layout, parameters[0], m_data.velocity.data(), m_data.u.data(), n, model.data(), jacobian);
            for (int k = 0; k < n; ++k) {
                const double w = m_weights[std::size_t(k)];
                residuals[k] = (m_data.counts[std::size_t(k)] - model[std::size_t(k)]) * w;
                if (!std::isfinite(residuals[k]))
                    return false;
                if (jacobian)
                    for (int j = 0; j < m_layout.count; ++j)
                        jacobian[std::size_t(k) * std::size_t(m_layout.count) + std::size_t(j)] *= -w;
            }
            return true;
        }

    private:
        const ModelLayout& m_layout;
        const SpectrumData& m_data;
        const std::vector<double>& m_weights;
    };

    struct Solution {
        bool converged = false;
        std::string message;
        double cost = 0.0;
        int iterations = 0;
    };

    Solution solve(const ModelLayout& layout, const SpectrumData& data, const std::vector<double>& weights,
        const std::vector<bool>& fixed, double lowestWidth, int maxIterations, std::vector<double>& p)
    {
        ceres::Problem problem;
        double* block = p.data();
        problem.AddResidualBlock(new SpectrumCost(layout, data, weights), nullptr, block);
        std::vector<int> constant;
        for (int i = 0; i < layout.count; ++i)
            if (fixed[std::size_t(i)])
                constant.push_back(i);
        if (int(constant.size()) == layout.count)
            problem.SetParameterBlockConstant(block);
        else if (!constant.empty())
            problem.SetManifold(block, new ceres::SubsetManifold(layout.count, constant));
        for (int i = 0; i < layout.count; ++i) {
            if (fixed[std::size_t(i)])
                continue;
            switch (layout.slots[std::size_t(i)].kind) {
            case ParameterKind::Baseline:
                problem.SetParameterLowerBound(block, i, 1e-3);
                break;
            case ParameterKind::Width:
                problem.SetParameterLowerBound(block, i, lowestWidth);
                break;
            case ParameterKind::Area:
            case ParameterKind::HyperfineField:
            case ParameterKind::QuadrupoleSplitting:
            case ParameterKind::LineRatio:
                problem.SetParameterLowerBound(block, i, 0.0);
                break;
            default:
                break;
            }
        }
        ceres::Solver::Options options;
        options.linear_solver_type = ceres::DENSE_QR;
        options.max_num_iterations = maxIterations;
        options.function_tolerance = 1e-10;
        options.parameter_tolerance = 1e-10;
        options.logging_type = ceres::SILENT;
        ceres::Solver::Summary summary;
        ceres::Solve(options, &problem, &summary);
        Solution solution;
        solution.converged = summary.termination_type == ceres::CONVERGENCE && std::isfinite(summary.final_cost);
        solution.message = summary.message;
        solution.cost = summary.final_cost;
        solution.iterations = int(summary.iterations.size());
        return solution;
    }

    // d reported / d fitted: the identity but for the areas, reported as shares of their sum.
    Dense reportingJacobian(const ModelLayout& layout, const std::vector<double>& p)
    {
        Dense g = Dense::Identity(layout.count, layout.count);
        double total = 0.0;
        for (const ModelLayout::SiteIndices& site : layout.sites)
            total += p[std::size_t(site.area)];
        if (!(total > 0.0))
            return g;
        for (const ModelLayout::SiteIndices& s : layout.sites)
            for (const ModelLayout::SiteIndices& t : layout.sites)
                g(s.area, t.area) = ((s.area == t.area ? total : 0.0) - p[std::size_t(s.area)]) / (total * total);
        return g;
    }

    // The weighted residuals at p with the velocities of a calibration.
    Vector residualsAt(const ModelLayout& layout, const SpectrumData& data, const std::vector<double>& weights,
        const std::vector<double>& p, const Calibration& calibration)
    {
        const int n = int(data.counts.size());
        std::vector<double> velocity(static_cast<std::size_t>(n));
        for (int k = 0; k < n; ++k)
            velocity[std::size_t(k)] = calibration.velocity(data.channels[std::size_t(k)]);
        std::vector<double> model(static_cast<std::size_t>(n));
        modelCounts(layout, p.data(), velocity.data(), data.u.data(), n, model.data());
        Vector r(n);
        for (int k = 0; k < n; ++k)
            r(k) = (data.counts[std::size_t(k)] - model[std::size_t(k)]) * weights[std::size_t(k)];
        return r;
    }

    std::string text(double value, int decimals) { return formatDecimal(value, decimals); }

    // chi2 of the baseline alone (flat or parabolic), weighed as the model's fit is, in two passes.
    double baselineChi2(const SiteModel& sites, const SpectrumData& data, int maxIterations)
    {
        SiteModel none;
        none.parabolicBaseline = sites.parabolicBaseline;
        const ModelLayout layout = modelLayout(none);
        const int n = int(data.counts.size());
        double mean = 0.0;
        for (double c : data.counts)
            mean += c / double(n);
        std::vector<double> p(std::size_t(layout.count), 0.0);
        p[0] = std::max(mean, 1.0);
        std::vector<double> weights(static_cast<std::size_t>(n));
        for (int k = 0; k < n; ++k)
            weights[std::size_t(k)] = 1.0 / std::sqrt(std::max(data.counts[std::size_t(k)], 1.0));
        const std::vector<bool> fixed(std::size_t(layout.count), false);
        solve(layout, data, weights, fixed, 0.0, maxIterations, p);
        std::vector<double> model(static_cast<std::size_t>(n));
        modelCounts(layout, p.data(), data.velocity.data(), data.u.data(), n, model.data());
        for (int k = 0; k < n; ++k)
            weights[std::size_t(k)] = 1.0 / std::sqrt(std::max(model[std::size_t(k)], 1.0));
        return 2.0 * solve(layout, data, weights, fixed, 0.0, maxIterations, p).cost;
    }

    HyperfineFit refuse(HyperfineFit fit, std::string reason)
    {
        fit.ok = false;
        fit.reason = std::move(reason);
        return fit;
    }

} // namespace

HyperfineFit fitSpectrum(const std::uint64_t (&spectrum)[kHalf], const Calibration& calibration, std::int32_t shift,
    const HyperfineFitOptions& options)
{
    HyperfineFit fit;
    const ModelLayout layout = modelLayout(options.model);
    fit.model = siteModelName(options.model);
    if (options.model.sites.empty())
        return refuse(fit, "the model has no sites");
    if (std::string problem = checkSettings(options.model, options.settings); !problem.empty())
        return refuse(fit, problem);
    if (!(calibration.velocityPerChannel != 0.0) || !std::isfinite(calibration.velocityPerChannel))
        return refuse(fit, "the calibration has no velocity scale");

    const SpectrumData data = spectrumData(spectrum, calibration, shift);
    fit.channels = int(data.counts.size());
    fit.excludedFirst = data.excluded.first;
    fit.excludedCount = data.excluded.count;
    double total = 0.0;
    for (double c : data.counts)
        total += c;
    if (!(total > 0.0))
        return refuse(fit, "the folded spectrum has no counts (an empty window?)");
    if (total < kLeastCountsPerChannel * double(fit.channels))
        return refuse(fit,
            "the folded spectrum has " + text(total / double(fit.channels), 1) + " counts a channel, fewer than "
                + text(kLeastCountsPerChannel, 0) + ": too few for a fit weighed by Gaussian errors (more counts, or "
                + "a wider window)");

    // Start values, then the user's: an area start is a share of the guessed total.
    std::vector<double> p = guessStart(layout, data);
    std::vector<bool> fixed(std::size_t(layout.count), false);
    double guessedArea = 0.0;
    for (const ModelLayout::SiteIndices& site : layout.sites)
        guessedArea += p[std::size_t(site.area)];
    for (const ParameterSetting& setting : options.settings) {
        for (int i = 0; i < layout.count; ++i) {
            if (layout.slots[std::size_t(i)].name != setting.name)
                continue;
            const bool area = layout.slots[std::size_t(i)].kind == ParameterKind::Area;
            p[std::size_t(i)] = area ? setting.value * guessedArea : setting.value;
            fixed[std::size_t(i)] = setting.fixed;
        }
    }
    int freeCount = 0;
    for (bool f : fixed)
        freeCount += f ? 0 : 1;
    fit.freeParameters = freeCount;
    fit.dof = fit.channels - freeCount;
    if (fit.dof <= 0)
        return refuse(fit, "the model has as many free parameters as the spectrum has channels");

    // A line narrower than half a channel is not resolved by the channels.
    const double lowestWidth = 0.5 * (data.velocityHigh - data.velocityLow) / double(fit.channels - 1);

    const int n = fit.channels;
    std::vector<double> weights(static_cast<std::size_t>(n));
    for (int k = 0; k < n; ++k)
        weights[std::size_t(k)] = 1.0 / std::sqrt(std::max(data.counts[std::size_t(k)], 1.0));
    Solution solution = solve(layout, data, weights, fixed, lowestWidth, options.maxIterations, p);
    fit.iterations = solution.iterations;
    if (solution.converged) {
        std::vector<double> model(static_cast<std::size_t>(n));
        modelCounts(layout, p.data(), data.velocity.data(), data.u.data(), n, model.data());
        for (int k = 0; k < n; ++k)
            weights[std::size_t(k)] = 1.0 / std::sqrt(std::max(model[std::size_t(k)], 1.0));
        solution = solve(layout, data, weights, fixed, lowestWidth, options.maxIterations, p);
        fit.iterations += solution.iterations;
    }
    fit.modelValues = p;
    if (!solution.converged)
        return refuse(fit, "the fit of " + fit.model + " did not converge (" + solution.message + ")");

    fit.chi2 = 2.0 * solution.cost;
    fit.chi2PerDegree = fit.chi2 / fit.dof;
    fit.aic = fit.chi2 + 2.0 * freeCount;
    fit.bic = fit.chi2 + freeCount * std::log(double(n));

    // Every line must lie where the spectrum was measured.
    for (int s = 0; s < int(layout.sites.size()); ++s) {
        const std::vector<AbsorptionLine> lines = siteLines(layout, p.data(), s);
        for (int l = 0; l < int(lines.size()); ++l) {
            const double v = lines[std::size_t(l)].position;
            if (!(v >= data.velocityLow && v <= data.velocityHigh))
                return refuse(fit,
                    "site" + std::to_string(s + 1) + " (" + siteTypeName(options.model.sites[std::size_t(s)])
                        + ") puts line " + std::to_string(l + 1) + " at " + text(v, 3)
                        + " mm/s, outside the measured range " + text(data.velocityLow, 3) + " .. "
                        + text(data.velocityHigh, 3) + " mm/s");
        }
    }

    // The curvature of chi2 in the free parameters, normalised to unit diagonal.
    std::vector<int> freeIndex;
    for (int i = 0; i < layout.count; ++i)
        if (!fixed[std::size_t(i)])
            freeIndex.push_back(i);
    const int m = int(freeIndex.size());
    std::vector<double> jacobianRows(std::size_t(n) * std::size_t(layout.count));
    std::vector<double> model(static_cast<std::size_t>(n));
    modelCounts(layout, p.data(), data.velocity.data(), data.u.data(), n, model.data(), jacobianRows.data());
    Dense jacobian(n, m);
    for (int k = 0; k < n; ++k)
        for (int j = 0; j < m; ++j)
            jacobian(k, j) = -weights[std::size_t(k)]
                * jacobianRows[std::size_t(k) * std::size_t(layout.count) + std::size_t(freeIndex[std::size_t(j)])];
    const Dense curvature = jacobian.transpose() * jacobian;
    Vector scale(m);
    std::vector<std::string> undetermined;
    for (int j = 0; j < m; ++j) {
        scale(j) = std::sqrt(curvature(j, j));
        if (!(scale(j) > 0.0))
            undetermined.push_back(layout.slots[std::size_t(freeIndex[std::size_t(j)])].name);
    }
    if (!undetermined.empty()) {
        std::string names;
        for (const std::string& name : undetermined)
            names += (names.empty() ? "" : ", ") + name;
        return refuse(fit, "the spectrum does not depend on " + names + ": the model has more than the data shows");
    }
    const Dense normalised = scale.asDiagonal().inverse() * curvature * scale.asDiagonal().inverse();
    const Eigen::SelfAdjointEigenSolver<Dense> eigen(normalised);
    if (eigen.info() != Eigen::Success || !(eigen.eigenvalues()(0) > kSingular)) {
        std::string names;
        for (int e = 0; e < m; ++e) {
            if (eigen.info() == Eigen::Success && eigen.eigenvalues()(e) > kSingular)
                break;
            for (int j = 0; j < m; ++j) {
                const std::string& name = layout.slots[std::size_t(freeIndex[std::size_t(j)])].name;
                if (std::fabs(eigen.eigenvectors()(j, e)) > 0.2 && names.find(name) == std::string::npos)
                    names += (names.empty() ? "" : ", ") + name;
            }
        }
        return refuse(fit, "the covariance is singular: " + names + " cannot be told apart");
    }
    const Dense freeCovariance = scale.asDiagonal().inverse()
        * (eigen.eigenvectors() * eigen.eigenvalues().cwiseInverse().asDiagonal() * eigen.eigenvectors().transpose())
        * scale.asDiagonal().inverse();
    Dense covariance = Dense::Zero(layout.count, layout.count);
    for (int a = 0; a < m; ++a)
        for (int b = 0; b < m; ++b)
            covariance(freeIndex[std::size_t(a)], freeIndex[std::size_t(b)]) = freeCovariance(a, b);
    const Dense g = reportingJacobian(layout, p);
    const double inflation = std::max(1.0, fit.chi2PerDegree);

    // Lines narrower than any absorber's follow the noise of single channels, and the curvature there (often at the
    // width's bound) is no covariance: it gives such a line's place a sigma of thousandths of a mm/s.
    for (int s = 0; s < int(layout.sites.size()); ++s) {
        const int w = layout.sites[std::size_t(s)].width;
        if (!fixed[std::size_t(w)] && p[std::size_t(w)] < kNarrowestWidth)
            return refuse(fit,
                "site" + std::to_string(s + 1) + " (" + siteTypeName(options.model.sites[std::size_t(s)])
                    + ") narrows to a width of " + text(p[std::size_t(w)], 4) + " mm/s, below half the natural "
                    + text(2.0 * kNarrowestWidth, 3) + ": its lines follow the counting noise, not an absorption");
    }

    // Parameters of an absorption the spectrum does not show are noise, however small their sigmas.
    const double improvement = baselineChi2(options.model, data, options.maxIterations) - fit.chi2;
    if (!(improvement >= kAbsorptionDeltaChi2))
        return refuse(fit,
            "no significant absorption: the model lowers chi2 below a baseline alone's by " + text(improvement, 1)
                + ", at least " + text(kAbsorptionDeltaChi2, 0) + " is needed (more counts, or a deeper absorber)");
    for (int s = 0; s < int(layout.sites.size()); ++s) {
        const int a = layout.sites[std::size_t(s)].area;
        const double sigma = std::sqrt(inflation * std::max(0.0, covariance(a, a)));
        const double significance = sigma > 0.0 ? p[std::size_t(a)] / sigma : 0.0;
        if (!(significance >= kSiteSignificance))
            return refuse(fit,
                "site" + std::to_string(s + 1) + " (" + siteTypeName(options.model.sites[std::size_t(s)])
                    + ") is not significant: its area is " + text(significance, 1) + " sigma above zero, at least "
                    + text(kSiteSignificance, 0) + " is needed (the spectrum does not show this site)");
    }
    const Dense reported = inflation * g * covariance * g.transpose();

    // The calibration's part. A linear drive maps every velocity v to v (1 + e) - h dv under a relative change e
    // of the velocity per channel and a change h of the zero channel: positions, splittings, fields and widths
    // scale with it, the isomer shift also moves with the zero, areas and the baseline stay. With a fixed
    // parameter, which does not scale, or a sine drive, the fit's linear response to each drive parameter moved by
    // its sigma instead.
    Vector calibrationVariance = Vector::Zero(layout.count);
    const bool linear = calibration.drive == DriveShape::Linear;
    // The reported values: the fitted ones, areas as shares.
    std::vector<double> values = p;
    double areaSum = 0.0;
    for (const ModelLayout::SiteIndices& site : layout.sites)
        areaSum += p[std::size_t(site.area)];
    for (const ModelLayout::SiteIndices& site : layout.sites)
        values[std::size_t(site.area)] = areaSum > 0.0 ? p[std::size_t(site.area)] / areaSum : 0.0;
    if (linear && freeCount == layout.count) {
        const double relative = calibration.velocityPerChannelSigma / std::fabs(calibration.velocityPerChannel);
        const double zero = calibration.velocityPerChannel * calibration.zeroChannelSigma;
        for (int i = 0; i < layout.count; ++i) {
            const double value = values[std::size_t(i)];
            switch (layout.slots[std::size_t(i)].kind) {
            case ParameterKind::IsomerShift:
                calibrationVariance(i) = value * relative * value * relative + zero * zero;
                break;
            case ParameterKind::QuadrupoleSplitting:
            case ParameterKind::HyperfineField:
            case ParameterKind::QuadrupoleShift:
            case ParameterKind::Width:
                calibrationVariance(i) = value * relative * value * relative;
                break;
            default:
                break;
            }
        }
    } else {
        struct Move {
            double Calibration::*field;
            double sigma;
        };
        std::vector<Move> moves = { { &Calibration::zeroChannel, calibration.zeroChannelSigma } };
        if (linear) {
            moves.push_back({ &Calibration::velocityPerChannel, calibration.velocityPerChannelSigma });
        } else {
            moves.push_back({ &Calibration::amplitude, calibration.amplitudeSigma });
            moves.push_back({ &Calibration::phaseChannel, calibration.phaseChannelSigma });
        }
        const Dense solveFor = freeCovariance * jacobian.transpose(); // (J^T J)^-1 J^T
        for (const Move& move : moves) {
            if (!(move.sigma > 0.0))
                continue;
            Calibration up = calibration;
            Calibration down = calibration;
            up.*move.field += move.sigma;
            down.*move.field -= move.sigma;
            const Vector change
                = 0.5 * (residualsAt(layout, data, weights, p, up) - residualsAt(layout, data, weights, p, down));
            // Residuals r - J dp stay least: dp = (J^T J)^-1 J^T dr.
            const Vector freeShift = solveFor * change;
            Vector shiftAll = Vector::Zero(layout.count);
            for (int j = 0; j < m; ++j)
                shiftAll(freeIndex[std::size_t(j)]) = freeShift(j);
            calibrationVariance += (g * shiftAll).cwiseAbs2();
        }
    }

    fit.parameters.resize(std::size_t(layout.count));
    fit.correlation.assign(std::size_t(layout.count) * std::size_t(layout.count), 0.0);
    for (int i = 0; i < layout.count; ++i) {
        FittedParameter& parameter = fit.parameters[std::size_t(i)];
        parameter.name = layout.slots[std::size_t(i)].name;
        parameter.value = values[std::size_t(i)];
        parameter.fixed = fixed[std::size_t(i)];
        parameter.statisticalSigma = std::sqrt(std::max(0.0, reported(i, i)));
        parameter.calibrationSigma = parameter.fixed ? 0.0 : std::sqrt(calibrationVariance(i));
        parameter.sigma = std::hypot(parameter.statisticalSigma, parameter.calibrationSigma);
        for (int j = 0; j < layout.count; ++j) {
            const double d = std::sqrt(reported(i, i) * reported(j, j));
            fit.correlation[std::size_t(i) * std::size_t(layout.count) + std::size_t(j)]
                = d > 0.0 ? reported(i, j) / d : 0.0;
        }
    }
    fit.ok = true;
    return fit;
}

} // namespace velofold
