/*
 * Replaces one fitted site's distribution of a parameter by a histogram of free bins and finds the
 * bins' areas by penalised nonnegative least squares. fitHistogram leads: it takes channel weights
 * from the fitted model, builds a linear problem with line shapes held at the fit, picks a
 * smoothing strength and solves. The solution is then placed in a joint layout whose Jacobian
 * gives the covariance, so the sigmas also carry the uncertainty of the parameters the linear step
 * held. Histogram is filled along the way, and grid and dof must be set before the strength is
 * chosen. parseHistogramGrid, heldParameters and histogramFault serve callers in preparing and
 * checking the input.
 */
#include "histogram.h"

#include <Eigen/Dense>

#include <algorithm>
#include <charconv>
#include <cmath>

namespace velofold {

const DistributedParameter* distributedParameter(std::string_view key)
{
    // The loop binds by reference because the address of the table's own entry is returned; a copy
    // would dangle.
    for (const DistributedParameter& of : kDistributedParameters)
        if (of.key == key)
            return &of;
    return nullptr;
}

// Both ends count as bins when the step divides the range. The 1e-9 saves the last bin from
// rounding: 0:0.3:0.1 gives a quotient just under 3, which would floor to 2 and lose the bin at
// 0.3; with it the count is 4.
int HistogramGrid::count() const { return int(std::floor((high - low) / step + 1e-9)) + 1; }

// Cuts the text at its first two colons and reads each part as a whole number string. On any
// refusal it returns nothing and leaves the message in error; on success error is not touched.
std::optional<HistogramGrid> parseHistogramGrid(
    std::string_view text, const DistributedParameter& of, std::string& error)
{
    double parts[3] = {};
    std::string_view rest = text;
    for (int i = 0; i < 3; ++i) {
        // The last part takes all that is left, so a fourth field is refused rather than dropped:
        // in 1:2:3:4 the third part is "3:4" and reading stops before its end.
        const std::size_t colon = i < 2 ? rest.find(':') : rest.size();
        const std::string_view part = rest.substr(0, colon);
        const auto read = std::from_chars(part.data(), part.data() + part.size(), parts[i]);
        // from_chars also reads "inf" and "nan", hence the finiteness test; the comparisons on the
        // grid below then never meet a NaN.
        if (colon == std::string_view::npos || part.empty() || read.ec != std::errc()
            || read.ptr != part.data() + part.size() || !std::isfinite(parts[i])) {
            error = "expected low:high:step in " + std::string(of.unit) + ", as " + std::string(of.example) + ": "
                + std::string(text);
            return std::nullopt;
        }
        rest = i < 2 ? rest.substr(colon + 1) : std::string_view();
    }
    const HistogramGrid grid { parts[0], parts[1], parts[2] };
    if (grid.low < 0.0 || grid.high <= grid.low || grid.step <= 0.0) {
        error = "the values must run up from 0 " + std::string(of.unit)
            + " or more in a positive step: " + std::string(text);
        return std::nullopt;
    }
    // Three bins are the fewest with a full second difference: 0:2:1 makes 3 and passes, 0:1:1
    // makes 2 and is refused.
    if (grid.count() < 3 || grid.count() > 400) {
        error = "a histogram takes 3 to 400 bins; " + std::string(text) + " makes " + std::to_string(grid.count());
        return std::nullopt;
    }
    return grid;
}

// A parameter counts as held when it is fixed or follows another, since neither is solved for on
// its own. Names the layout lacks are passed over, and layout parameters the fit does not list
// stay unheld.
std::vector<bool> heldParameters(const HyperfineFit& fit, const ModelLayout& layout)
{
    std::vector<bool> held(std::size_t(layout.count), false);
    for (const FittedParameter& p : fit.parameters)
        if (const int at = parameterIndex(layout, p.name); at >= 0)
            held[std::size_t(at)] = p.fixed || !p.follows.empty();
    return held;
}

namespace {

    using Eigen::MatrixXd;
    using Eigen::VectorXd;

    // The histogram's kind for the site, and its shared values read off the site's by name.
    struct HistogramSite {
        // Owned here, while the joint model below keeps only a plain pointer to it, so this struct
        // must outlive the Joint built from it.
        std::unique_ptr<SiteKind> kind;
        std::vector<double> values; // the shared ones, then the bins' areas (zero)
        int shared = 0;
        int bins = 0;
    };

    // Relies on the histogram kind listing its shared parameters first and its bins last, so
    // shared is the total less the bins.
    HistogramSite histogramSite(const ModelLayout& layout, const std::vector<double>& values, int site,
        const DistributedParameter& of, const HistogramGrid& grid)
    {
        const SiteKind& source = *layout.sites[std::size_t(site)].kind;
        HistogramSite made { histogramKind(of, source, grid), {}, 0, grid.count() };
        const std::vector<double> own = siteValues(layout, values.data(), site);
        const std::span<const ParameterInfo> parameters = made.kind->parameters();
        made.shared = int(parameters.size()) - made.bins;
        // Values are appended in the histogram kind's order, whatever the source's order. Each
        // shared name must exist in the source, for a missing one would move all later values up a
        // place.
        for (int j = 0; j < made.shared; ++j)
            for (std::size_t i = 0; i < own.size(); ++i)
                if (source.parameters()[i].name == parameters[std::size_t(j)].name)
                    made.values.push_back(own[i]);
        made.values.resize(parameters.size(), 0.0);
        return made;
    }

    // The histogram's linear problem: weighted columns (the baseline, each bin's unit area, each other site's unit
    // area) and counts, x = (baseline level, the bins' areas times it, the others' areas times it).
    struct LinearProblem {
        MatrixXd columns; // weighted, channels x parameters
        VectorXd counts; // weighted
        MatrixXd normal; // columns' Gram matrix
        VectorXd projected; // columns' transposed times counts
        MatrixXd curvature; // the second differences' Gram matrix, over the bins
        std::vector<int> others; // the other sites with an area, in the columns' order
        int bins = 0;
    };

    LinearProblem linearProblem(const SpectrumData& data, const ModelLayout& layout, const std::vector<double>& values,
        int site, const HistogramSite& histogram, const std::vector<double>& weights)
    {
        // A place of -1 marks a shared parameter, for which no derivative is wanted; bin k's
        // derivative goes to row[k].
        std::vector<int> places(histogram.values.size(), -1);
        for (int k = 0; k < histogram.bins; ++k)
            places[std::size_t(histogram.shared + k)] = k;
        // The absorption is linear in the bins' areas, so its derivative by an area is that bin's
        // line at unit area. That is why the areas may all be zero here.
        const std::unique_ptr<SiteAbsorption> absorption
            = histogram.kind->absorption(histogram.values.data(), places.data());
        LinearProblem problem;
        for (int s = 0; s < int(layout.sites.size()); ++s)
            if (s != site && layout.sites[std::size_t(s)].area >= 0)
                problem.others.push_back(s);
        const int n = int(data.counts.size());
        problem.bins = histogram.bins;
        const int m = 1 + problem.bins + int(problem.others.size());
        problem.columns = MatrixXd::Zero(n, m);
        problem.counts = VectorXd(n);
        std::vector<double> row(static_cast<std::size_t>(problem.bins));
        for (int i = 0; i < n; ++i) {
            const double u = data.u[std::size_t(i)];
            // Only the level of the baseline is solved for; its slope and curvature stay at the
            // fitted values, which keeps the problem linear.
            const double shape = layout.model.parabolicBaseline ? 1.0 + values[1] * u + values[2] * u * u : 1.0;
            const double w = std::sqrt(weights[std::size_t(i)]);
            const double v = data.velocity[std::size_t(i)];
            std::fill(row.begin(), row.end(), 0.0);
            double sum = 0.0;
            absorption->accumulate(v, sum, 1.0, row.data());
            problem.columns(i, 0) = w * shape;
            // The counts are level * shape * (1 - sum of area * unit line). Taking level * area as
            // the unknown makes this linear, and the minus sign makes absorption a positive
            // unknown.
            for (int k = 0; k < problem.bins; ++k)
                problem.columns(i, 1 + k) = -w * shape * row[std::size_t(k)];
            for (std::size_t j = 0; j < problem.others.size(); ++j) {
                const int other = problem.others[j];
                const double area = values[std::size_t(layout.sites[std::size_t(other)].area)];
                // Dividing by the area recovers the unit line. A site with no area gives a zero
                // column instead of a division by zero; its gradient is then zero in the solver,
                // so its area stays at zero.
                const double unit = area > 0.0 ? siteAbsorption(layout, values.data(), other, v) / area : 0.0;
                problem.columns(i, 1 + problem.bins + int(j)) = -w * shape * unit;
            }
            problem.counts(i) = w * data.counts[std::size_t(i)];
        }
        problem.normal = problem.columns.transpose() * problem.columns;
        problem.projected = problem.columns.transpose() * problem.counts;
        // The bins beyond the grid count as empty, so that the penalty also pulls the edges towards none.
        MatrixXd second = MatrixXd::Zero(problem.bins, problem.bins);
        // Each row holds 1, -2, 1 around its bin. For three bins of area 1 the differences are -1,
        // 0, -1: flat inside, yet penalised at both ends.
        for (int k = 0; k < problem.bins; ++k) {
            second(k, k) = -2.0;
            if (k > 0)
                second(k, k - 1) = 1.0;
            if (k + 1 < problem.bins)
                second(k, k + 1) = 1.0;
        }
        problem.curvature = second.transpose() * second;
        return problem;
    }

    // Lawson and Hanson's nonnegative least squares on the normal equations G x = h, the first `free` parameters
    // unbounded, the others at least zero.
    VectorXd nonnegative(const MatrixXd& g, const VectorXd& h, int free)
    {
        const int m = int(h.size());
        std::vector<bool> passive(std::size_t(m), false);
        std::fill(passive.begin(), passive.begin() + free, true);
        // Solves the equations of the passive parameters alone and puts zeros elsewhere. The free
        // parameters never leave the passive set, so with at least one of them the system is never
        // empty.
        const auto solvePassive = [&] {
            std::vector<int> at;
            for (int j = 0; j < m; ++j)
                if (passive[std::size_t(j)])
                    at.push_back(j);
            MatrixXd sub(at.size(), at.size());
            VectorXd right(at.size());
            for (std::size_t a = 0; a < at.size(); ++a) {
                right(Eigen::Index(a)) = h(at[a]);
                for (std::size_t b = 0; b < at.size(); ++b)
                    sub(Eigen::Index(a), Eigen::Index(b)) = g(at[a], at[b]);
            }
            const VectorXd solved = sub.ldlt().solve(right);
            VectorXd z = VectorXd::Zero(m);
            for (std::size_t a = 0; a < at.size(); ++a)
                z(at[a]) = solved(Eigen::Index(a));
            return z;
        };
        VectorXd x = solvePassive();
        // Relative to the largest right-hand side, so that rounding in the gradient does not free
        // a parameter that belongs at zero.
        const double tolerance = 1e-11 * std::max(1.0, h.cwiseAbs().maxCoeff());
        // The bound on rounds stops an endless exchange of parameters through rounding; on
        // reaching it the current x is returned.
        for (int round = 0; round < 3 * m; ++round) {
            // This is the downhill direction of the quadratic: a positive entry means that raising
            // that parameter from zero lowers the sum. When no bounded parameter has one, x is the
            // minimum.
            const VectorXd gradient = h - g * x;
            int best = -1;
            for (int j = free; j < m; ++j)
                if (!passive[std::size_t(j)] && gradient(j) > tolerance && (best < 0 || gradient(j) > gradient(best)))
                    best = j;
            if (best < 0)
                break;
            passive[std::size_t(best)] = true;
            for (int inner = 0; inner < m; ++inner) {
                // Moves from x towards the unconstrained solution z only as far as no parameter
                // passes below zero. With x = 2 and z = -1 the fraction is 2 / 3, which lands
                // exactly on zero.
                const VectorXd z = solvePassive();
                double alpha = 1.0;
                for (int j = free; j < m; ++j)
                    if (passive[std::size_t(j)] && z(j) <= 0.0)
                        alpha = std::min(alpha, x(j) / (x(j) - z(j)));
                x += alpha * (z - x);
                // A full step means z itself was acceptable, so this passive set is settled.
                if (alpha >= 1.0)
                    break;
                for (int j = free; j < m; ++j)
                    if (passive[std::size_t(j)] && x(j) <= 1e-14 * std::max(1.0, x.cwiseAbs().maxCoeff())) {
                        // The parameter that stopped the step leaves the set, or the next solve
                        // would run into the same bound. The small tolerance catches one that
                        // rounding left just off zero, and x is then set to exactly zero.
                        passive[std::size_t(j)] = false;
                        x(j) = 0.0;
                    }
            }
        }
        return x;
    }

    // The chi2 is the misfit to the data alone; the penalty steers x but is not added in.
    struct Smoothed {
        VectorXd x; // in the problem's units
        double chi2 = 0.0;
    };

    // The penalty's factor at strength mu: mu in units of the bins' mean diagonal of the normal matrix over the
    // penalty's.
    double penaltyFactor(const LinearProblem& problem, double mu)
    {
        // An inner bin's diagonal in the curvature matrix is 1 + 4 + 1 = 6, so at mu = 1 the
        // penalty weighs about as much as the data on a typical bin. The segment starts at 1 to
        // skip the baseline.
        return mu * problem.normal.diagonal().segment(1, problem.bins).mean() / 6.0;
    }

    Smoothed smoothed(const LinearProblem& problem, const VectorXd& scale, double mu)
    {
        MatrixXd g = problem.normal;
        // The block covers the bins only; the baseline and the other sites' areas are not
        // smoothed.
        g.block(1, 1, problem.bins, problem.bins) += penaltyFactor(problem, mu) * problem.curvature;
        // Scaling brings columns of very different size to a like diagonal for the solver. The
        // scales are positive, so the nonnegative bounds mean the same before and after;
        // multiplying by scale again restores the problem's units.
        const MatrixXd scaled = scale.asDiagonal() * g * scale.asDiagonal();
        const VectorXd h = scale.asDiagonal() * problem.projected;
        // The bins and the other sites' areas nonnegative, the baseline free.
        const VectorXd xs = nonnegative(scaled, h, 1);
        Smoothed result { scale.asDiagonal() * xs, 0.0 };
        result.chi2 = (problem.counts - problem.columns * result.x).squaredNorm();
        return result;
    }

    // The strength by the rule (kSmoothingRule), bisected in its logarithm.
    double chosenStrength(const LinearProblem& problem, const VectorXd& scale, Histogram& result)
    {
        const double weakest = -6.0;
        const double strongest = 6.0;
        // The reference still carries a strength of 1e-6, a trace of penalty that steadies bins
        // the data hardly tell apart.
        const Smoothed loose = smoothed(problem, scale, std::pow(10.0, weakest));
        result.chi2Unsmoothed = loose.chi2;
        const VectorXd areas = loose.x.segment(1, problem.bins);
        if (const double total = areas.sum(); total > 0.0) {
            double mean = 0.0;
            double square = 0.0;
            for (int k = 0; k < problem.bins; ++k) {
                mean += areas(k) / total * result.grid.value(k);
                square += areas(k) / total * result.grid.value(k) * result.grid.value(k);
            }
            // The difference of two nearly equal numbers can fall just below zero, so it is cut
            // off there before the root.
            result.sdUnsmoothed = std::sqrt(std::max(0.0, square - mean * mean));
        }
        // A chi2 with dof degrees of freedom has a standard deviation of sqrt(2 dof), so smoothing
        // may cost one of these: 20 for a dof of 200.
        const double allowed = result.chi2Unsmoothed + std::sqrt(2.0 * result.dof);
        double low = weakest;
        double high = strongest;
        // If even the strongest smoothing is allowed, low meets high, the bisection is skipped and
        // 1e6 is returned.
        if (smoothed(problem, scale, std::pow(10.0, high)).chi2 <= allowed)
            low = high;
        // Chi2 grows with the strength, so low stays on the allowed side and high on the other.
        // Ten halvings bring the range of 12 decades to about 0.012, under 3 percent in the
        // strength.
        for (int step = 0; step < 30 && high - low > 0.02; ++step) {
            const double middle = 0.5 * (low + high);
            (smoothed(problem, scale, std::pow(10.0, middle)).chi2 <= allowed ? low : high) = middle;
        }
        // The low end is the one known to keep chi2 within the allowance.
        return std::pow(10.0, low);
    }

    using RowMajor = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

    // The model with the site as its histogram, at the linear solution: the parameters the fit solved for (the
    // source's own mean, sd and slope aside) and the bins, whose covariance the sigmas are. The penalty is the
    // linear problem's, on the bins' areas times the baseline's level.
    struct Joint {
        SiteModel model; // its site's kind is histogram's
        ModelLayout layout;
        std::vector<double> p;
        std::vector<bool> solved; // as the fit's, the bins all
        std::vector<bool> active; // solved and not held at zero
        std::vector<bool> nonnegative; // the bins and the areas
        int firstBin = 0; // the bins' places, in a row
        int bins = 0;
        MatrixXd penalty; // over the bins, times the factor
    };

    // Builds the layout with the histogram in the site's place and carries over values and held
    // marks by parameter name, since the indices shift between the layouts. The areas found by the
    // linear fit come later, in placeLinearSolution.
    Joint jointLayout(const ModelLayout& layout, const std::vector<double>& values, const std::vector<bool>& held,
        int site, const HistogramSite& histogram)
    {
        Joint joint;
        joint.model = layout.model;
        joint.model.sites[std::size_t(site)] = histogram.kind.get();
        joint.layout = modelLayout(joint.model);
        const int count = joint.layout.count;
        joint.p.assign(std::size_t(count), 0.0);
        joint.solved.assign(std::size_t(count), false);
        joint.nonnegative.assign(std::size_t(count), false);
        for (int j = 0; j < count; ++j) {
            const ParameterSlot& slot = joint.layout.slots[std::size_t(j)];
            const int old = parameterIndex(layout, slot.name);
            if (old >= 0) {
                joint.p[std::size_t(j)] = values[std::size_t(old)];
                // An empty held list means that nothing was held.
                joint.solved[std::size_t(j)] = held.empty() || !held[std::size_t(old)];
            }
            joint.nonnegative[std::size_t(j)] = slot.info->role == ParameterRole::Area;
        }
        joint.bins = histogram.bins;
        // Only the first bin's place is looked up; the others are taken to follow it without gaps.
        joint.firstBin = joint.layout.sites[std::size_t(site)].places[std::size_t(histogram.shared)];
        for (int k = 0; k < joint.bins; ++k) {
            joint.solved[std::size_t(joint.firstBin + k)] = true;
            joint.nonnegative[std::size_t(joint.firstBin + k)] = true;
        }
        return joint;
    }

    // Turns the linear unknowns, level times area, back into areas. The level must be positive,
    // which fitHistogram checks before the call.
    void placeLinearSolution(Joint& joint, const LinearProblem& problem, const Smoothed& linear, double factor)
    {
        const int count = joint.layout.count;
        const double level = linear.x(0);
        joint.p[0] = level;
        for (std::size_t k = 0; k < problem.others.size(); ++k) {
            const int area = joint.layout.sites[std::size_t(problem.others[k])].area;
            joint.p[std::size_t(area)] = linear.x(1 + problem.bins + int(k)) / level;
        }
        for (int k = 0; k < joint.bins; ++k)
            joint.p[std::size_t(joint.firstBin + k)] = linear.x(1 + k) / level;
        joint.active = joint.solved;
        // The solver leaves bounded parameters at exactly zero, so this test finds them. They are
        // dropped from active because a parameter pinned at its bound does not vary with the
        // others.
        for (int j = 0; j < count; ++j)
            if (joint.nonnegative[std::size_t(j)] && !(joint.p[std::size_t(j)] > 0.0))
                joint.active[std::size_t(j)] = false;
        // The penalty was set on level * area; written for the area itself the quadratic form
        // gains the level squared.
        joint.penalty = factor * level * level * problem.curvature;
    }

    std::vector<int> indicesOf(const std::vector<bool>& which)
    {
        std::vector<int> at;
        for (std::size_t j = 0; j < which.size(); ++j)
            if (which[j])
                at.push_back(int(j));
        return at;
    }

    // The weighted derivatives of the counts by every parameter.
    RowMajor weightedJacobian(const Joint& joint, const SpectrumData& data, const std::vector<double>& weights)
    {
        const int n = int(data.counts.size());
        std::vector<double> model(static_cast<std::size_t>(n));
        RowMajor jacobian(n, joint.layout.count);
        modelCounts(
            joint.layout, joint.p.data(), data.velocity.data(), data.u.data(), n, model.data(), jacobian.data());
        for (int i = 0; i < n; ++i)
            jacobian.row(i) *= std::sqrt(weights[std::size_t(i)]);
        return jacobian;
    }

    // The normal matrix of the penalised problem over the indices, with the penalty's part on the bins among them.
    MatrixXd penalisedNormal(const Joint& joint, const MatrixXd& columns, const std::vector<int>& at)
    {
        MatrixXd g = columns.transpose() * columns;
        for (std::size_t a = 0; a < at.size(); ++a)
            for (std::size_t b = 0; b < at.size(); ++b) {
                const int i = at[a] - joint.firstBin;
                const int j = at[b] - joint.firstBin;
                if (i >= 0 && i < joint.bins && j >= 0 && j < joint.bins)
                    g(Eigen::Index(a), Eigen::Index(b)) += joint.penalty(i, j);
            }
        return g;
    }

    // The bins' covariance, G^-1 N G^-1 over the parameters `which` marks.
    MatrixXd binsCovariance(const Joint& joint, const RowMajor& jacobian, const std::vector<bool>& which)
    {
        const std::vector<int> at = indicesOf(which);
        MatrixXd columns(jacobian.rows(), Eigen::Index(at.size()));
        for (std::size_t a = 0; a < at.size(); ++a)
            columns.col(Eigen::Index(a)) = jacobian.col(at[a]);
        const MatrixXd g = penalisedNormal(joint, columns, at);
        // Scaled to a unit diagonal before inverting, as the parameters' units differ widely; the
        // floor avoids dividing by zero for a parameter without effect.
        const VectorXd scale = g.diagonal().cwiseMax(1e-300).cwiseSqrt().cwiseInverse();
        const MatrixXd inverse = scale.asDiagonal()
            * (scale.asDiagonal() * g * scale.asDiagonal()).ldlt().solve(MatrixXd::Identity(g.rows(), g.cols()))
            * scale.asDiagonal();
        const MatrixXd full = inverse * (columns.transpose() * columns) * inverse;
        // Bins that which leaves out keep zero rows and columns.
        MatrixXd bins = MatrixXd::Zero(joint.bins, joint.bins);
        for (std::size_t a = 0; a < at.size(); ++a)
            for (std::size_t b = 0; b < at.size(); ++b) {
                const int i = at[a] - joint.firstBin;
                const int j = at[b] - joint.firstBin;
                if (i >= 0 && i < joint.bins && j >= 0 && j < joint.bins)
                    bins(i, j) = full(Eigen::Index(a), Eigen::Index(b));
            }
        return bins;
    }

    // The bins' probabilities, the mean, sd and most probable value, each with its sigma through the gradient by the
    // areas.
    Histogram& fillHistogram(
        Histogram& result, const VectorXd& areas, const MatrixXd& covariance, const HistogramGrid& grid)
    {
        const int bins = int(areas.size());
        const double total = areas.sum();
        // Written as a negation so that a NaN total is refused too.
        if (!(total > 0.0)) {
            result.ok = false;
            result.reason = "no absorption in the histogram's bins";
            return result;
        }
        const auto sigmaOf
            = [&](const VectorXd& gradient) { return std::sqrt(std::max(0.0, gradient.dot(covariance * gradient))); };
        VectorXd values(bins);
        for (int k = 0; k < bins; ++k)
            values(k) = grid.value(k);
        const VectorXd p = areas / total;
        for (int k = 0; k < bins; ++k) {
            VectorXd gradient = -p / total;
            gradient(k) += 1.0 / total;
            result.bins.push_back({ values(k), p(k), sigmaOf(gradient) });
        }
        result.mean = p.dot(values);
        // The derivative of the mean by bin j's area is (value j - mean) / total, because an added
        // area also raises the total.
        result.meanSigma = sigmaOf((values.array() - result.mean).matrix() / total);
        const VectorXd deviation = (values.array() - result.mean).square().matrix();
        const double variance = p.dot(deviation);
        result.sd = std::sqrt(variance);
        // The sd's derivative is the variance's over 2 sd, which has no value when all the area
        // lies in one bin; sdSigma is then left as it was.
        if (result.sd > 0.0)
            result.sdSigma = sigmaOf((deviation.array() - variance).matrix() / (total * 2.0 * result.sd));
        int top = 0;
        areas.maxCoeff(&top);
        result.mostProbable = values(top);
        // Half a step stands as the sigma when no parabola can be drawn, with the top in an edge
        // bin or level with both neighbours.
        result.mostProbableSigma = 0.5 * grid.step;
        if (top > 0 && top + 1 < bins) {
            // The vertex of the parabola through the top bin and its neighbours.
            const double a = areas(top - 1), b = areas(top), e = areas(top + 1);
            const double curve = a - 2.0 * b + e;
            if (curve < 0.0) {
                // Areas 2, 5, 4 give a curve of -4 and a shift of (2 - 4) / -8 = 0.25 steps,
                // towards the larger neighbour. The top being the largest, the shift never passes
                // half a step.
                result.mostProbable += grid.step * (a - e) / (2.0 * curve);
                VectorXd gradient = VectorXd::Zero(bins);
                gradient(top - 1) = grid.step * (e - b) / (curve * curve);
                gradient(top) = grid.step * (a - e) / (curve * curve);
                gradient(top + 1) = grid.step * (b - a) / (curve * curve);
                result.mostProbableSigma = sigmaOf(gradient);
            }
        }
        return result;
    }

} // namespace

// Returns the reason why the site cannot take a histogram, or nothing when it can. The range test
// comes first because later tests index by site; the names count from 1, so site 0 is "site1".
std::optional<std::string> histogramFault(const SiteModel& model, int site, const DistributedParameter& of)
{
    const std::string name = "site" + std::to_string(site + 1);
    if (site < 0 || site >= int(model.sites.size()))
        return name + " is not in model " + siteModelName(model);
    const SiteKind& kind = *model.sites[std::size_t(site)];
    if (kind.name() != of.sources[0] && kind.name() != of.sources[1])
        return name + " of model " + siteModelName(model) + " is no "
            + (of.sources[0] == of.sources[1] ? std::string(of.sources[0])
                                              : std::string(of.sources[0]) + " or " + std::string(of.sources[1]))
            + ", whose fit a histogram of its " + std::string(of.parameter) + " starts from";
    // Compares addresses, not names: a kind with the expected name that is another object than the
    // one findSiteKind gives is refused.
    if (findSiteKind(kind.name()) != &kind)
        return name + "'s lines are Voigt profiles (--lineshape voigt); the histogram's bins are Lorentzians";
    if (model.thickAbsorber)
        return std::string("the histogram's bins add as a thin absorber's, not through --absorber's integral");
    // coupledShift may be shorter than the list of sites; a site past its end counts as not
    // coupled.
    if (std::size_t(site) < model.coupledShift.size() && model.coupledShift[std::size_t(site)])
        return name + "'s isomer shift is coupled to its " + std::string(of.parameter)
            + ", which the histogram's bins do not follow";
    return std::nullopt;
}

// A refusal returns early with its reason filled in. The values must be those of the finished fit,
// since the weights, the baseline's shape and the other sites' lines are taken from them.
Histogram fitHistogram(const SpectrumData& data, const ModelLayout& layout, const std::vector<double>& values,
    const std::vector<bool>& held, int site, const DistributedParameter& of, HistogramGrid grid)
{
    Histogram result;
    if (const std::optional<std::string> why = histogramFault(layout.model, site, of)) {
        result.reason = *why;
        return result;
    }
    const int n = int(data.counts.size());
    std::vector<double> weights(static_cast<std::size_t>(n));
    modelCounts(layout, values.data(), data.velocity.data(), data.u.data(), n, weights.data());
    // The variance of a count is its expectation, here taken from the model and not the data, so
    // the weights do not follow the noise. The floor of 1 keeps empty channels finite.
    for (double& w : weights)
        w = 1.0 / std::max(w, 1.0);
    result.grid = grid;
    HistogramSite histogram = histogramSite(layout, values, site, of, grid);
    const LinearProblem problem = linearProblem(data, layout, values, site, histogram, weights);
    const int m = int(problem.projected.size());
    VectorXd scale(m);
    for (int j = 0; j < m; ++j)
        scale(j) = problem.normal(j, j) > 0.0 ? 1.0 / std::sqrt(problem.normal(j, j)) : 1.0;
    Joint joint = jointLayout(layout, values, held, site, histogram);
    const int solved = int(std::count(joint.solved.begin(), joint.solved.end(), true));
    // m counts the baseline level, the bins and the other sites' areas. The dof subtracts all
    // solved parameters, including those the linear step keeps at the fit's values, as they too
    // were drawn from these data.
    result.shapeParameters = solved - m;
    result.dof = n - solved;
    // Must come before the strength is chosen, which takes the root of dof, and before chi2 is
    // divided by it.
    if (result.dof <= 0) {
        result.reason = "more parameters than channels";
        return result;
    }
    const double mu = chosenStrength(problem, scale, result);
    const Smoothed linear = smoothed(problem, scale, mu);
    result.strength = mu;
    result.chi2 = linear.chi2;
    if (!(linear.x(0) > 0.0)) {
        result.reason = "no baseline under the histogram";
        return result;
    }
    placeLinearSolution(joint, problem, linear, penaltyFactor(problem, mu));
    const RowMajor jacobian = weightedJacobian(joint, data, weights);
    // Widens the covariance when the fit is worse than the counts allow and never narrows it: a
    // chi2 of 300 at a dof of 200 multiplies it by 1.5, the sigmas by about 1.22.
    const double inflation = std::max(1.0, result.chi2 / result.dof);
    result.ok = true;
    const Eigen::Map<const VectorXd> areas(joint.p.data() + joint.firstBin, joint.bins);
    // A second copy is filled with the covariance over every solved parameter, the bins at zero
    // among them. Only its sd sigma is kept, to set beside the one that treats those bins as held.
    Histogram everyBin = result;
    fillHistogram(everyBin, areas, binsCovariance(joint, jacobian, joint.solved) * inflation, grid);
    result.sdSigmaEveryBin = everyBin.sdSigma;
    for (int k = 0; k < joint.bins; ++k)
        result.heldAtZero += joint.active[std::size_t(joint.firstBin + k)] ? 0 : 1;
    // Fills the result itself from the active parameters only; this call can still turn ok back to
    // false when the bins hold no area.
    return fillHistogram(result, areas, binsCovariance(joint, jacobian, joint.active) * inflation, grid);
}

} // namespace velofold
