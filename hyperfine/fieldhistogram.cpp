/*
 * Turns a fitted spectrum with a Gaussian field distribution at one site into a histogram of
 * fields by penalised linear least squares. The data are first reduced to a linear problem, with
 * the weights and line shapes held, so that a trial smoothing strength needs a new solve but no
 * new line shapes. A bisection on the strength's logarithm picks the smoothest solution whose
 * misfit is still allowed, and its areas then become probabilities, moments and sigmas. The
 * unknowns keep one order throughout: baseline, bins, other sites. The grid itself can be read
 * from text, which is checked for order and size.
 */
#include "fieldhistogram.h"

#include <Eigen/Dense>

#include <algorithm>
#include <charconv>
#include <cmath>

namespace velofold {

// Both ends count, so 20:55:0.5 makes 35 / 0.5 + 1 = 71 bins. The 1e-9 saves a last bin that
// rounding would drop: 0.3 / 0.1 comes out just under 3 in doubles, and floor alone would give 3
// bins for 0:0.3:0.1 instead of 4. Where the step does not divide the range, the last bin lies
// below high.
int FieldGrid::count() const { return int(std::floor((high - low) / step + 1e-9)) + 1; }

std::optional<FieldGrid> parseFieldGrid(std::string_view text, std::string& error)
{
    double parts[3] = {};
    std::string_view rest = text;
    for (int i = 0; i < 3; ++i) {
        // The third part is all that remains, so a fourth one, as in 20:55:0.5:1, leaves
        // from_chars stopped at a colon and is refused by the end-pointer check.
        const std::size_t colon = i < 2 ? rest.find(':') : rest.size();
        const std::string_view part = rest.substr(0, colon);
        const auto read = std::from_chars(part.data(), part.data() + part.size(), parts[i]);
        // The missing colon must be caught before the advance below, where npos + 1 would wrap to
        // 0 and read the same text again. The isfinite test is there because from_chars accepts
        // inf and nan.
        if (colon == std::string_view::npos || part.empty() || read.ec != std::errc()
            || read.ptr != part.data() + part.size() || !std::isfinite(parts[i])) {
            error = "expected low:high:step in T, as 20:55:0.5: " + std::string(text);
            return std::nullopt;
        }
        rest = i < 2 ? rest.substr(colon + 1) : std::string_view();
    }
    const FieldGrid grid { parts[0], parts[1], parts[2] };
    // Must come before count(), which divides by the step.
    if (grid.low < 0.0 || grid.high <= grid.low || grid.step <= 0.0) {
        error = "the fields must run up from 0 T or more in a positive step: " + std::string(text);
        return std::nullopt;
    }
    if (grid.count() < 3 || grid.count() > 400) {
        error = "a histogram takes 3 to 400 bins; " + std::string(text) + " makes " + std::to_string(grid.count());
        return std::nullopt;
    }
    return grid;
}

namespace {

    using Eigen::MatrixXd;
    using Eigen::VectorXd;

    // The histogram's linear problem: weighted columns (the baseline, each bin's unit area, each other site's unit
    // area) and counts, x = (baseline level, the bins' areas times it, the others' areas times it).
    struct LinearProblem {
        // Column 0 is the baseline, columns 1 to bins are the bins, the rest the other sites;
        // smoothed and fillHistogram cut out the bins by that offset of 1.
        MatrixXd columns; // weighted, channels x parameters
        VectorXd counts; // weighted
        MatrixXd normal; // columns' Gram matrix
        VectorXd projected; // columns' transposed times counts
        MatrixXd curvature; // the second differences' Gram matrix, over the bins
        int bins = 0;
    };

    // The counts are level * shape * (1 - sum of area * unit absorption), a product of unknowns.
    // Taking level * area as the unknown makes them linear, and the level cancels later when
    // fillHistogram divides by the total.
    LinearProblem linearProblem(const SpectrumData& data, const ModelLayout& layout, const std::vector<double>& values,
        int site, const FieldGrid& grid)
    {
        const std::vector<double> own = siteValues(layout, values.data(), site);
        // bdist's isomer shift, quadrupole shift, ratio and width.
        std::vector<double> shared = { own[0], own[2], own[5], own[6] };
        // The bins' areas stay zero because the absorption is linear in them: its derivative by an
        // area, which accumulate leaves in row, is that bin's absorption at unit area. The shared
        // parameters keep place -1, as row has slots for the bins alone.
        shared.resize(std::size_t(4 + grid.count()), 0.0);
        std::vector<int> places(shared.size(), -1);
        for (int k = 0; k < grid.count(); ++k)
            places[std::size_t(4 + k)] = k;
        const std::unique_ptr<SiteKind> kind = fieldHistogramKind(grid);
        const std::unique_ptr<SiteAbsorption> histogram = kind->absorption(shared.data(), places.data());
        std::vector<int> others;
        for (int s = 0; s < int(layout.sites.size()); ++s)
            if (s != site && layout.sites[std::size_t(s)].area >= 0)
                others.push_back(s);
        const int n = int(data.counts.size());
        std::vector<double> model(static_cast<std::size_t>(n));
        // The weights come from the full fitted model and stay the same for every smoothing
        // strength, so that the chi2 values compared later are on one footing.
        modelCounts(layout, values.data(), data.velocity.data(), data.u.data(), n, model.data());
        LinearProblem problem;
        problem.bins = grid.count();
        const int m = 1 + problem.bins + int(others.size());
        problem.columns = MatrixXd::Zero(n, m);
        problem.counts = VectorXd(n);
        std::vector<double> row(static_cast<std::size_t>(problem.bins));
        for (int i = 0; i < n; ++i) {
            const double u = data.u[std::size_t(i)];
            const double shape = layout.model.parabolicBaseline ? 1.0 + values[1] * u + values[2] * u * u : 1.0;
            // A Poisson count's variance is its expectation: 10000 expected counts give w = 0.01.
            // The floor of 1 keeps the root and the quotient finite where the model falls to zero
            // or below.
            const double w = 1.0 / std::sqrt(std::max(model[std::size_t(i)], 1.0));
            const double v = data.velocity[std::size_t(i)];
            std::fill(row.begin(), row.end(), 0.0);
            double sum = 0.0;
            histogram->accumulate(v, sum, 1.0, row.data());
            // The absorption columns below are negative since absorption takes counts away; that
            // sign is what lets the areas be held at zero or more.
            problem.columns(i, 0) = w * shape;
            for (int k = 0; k < problem.bins; ++k)
                problem.columns(i, 1 + k) = -w * shape * row[std::size_t(k)];
            for (std::size_t j = 0; j < others.size(); ++j) {
                const double area = values[std::size_t(layout.sites[std::size_t(others[j])].area)];
                // Dividing by the fitted area leaves the shape at unit area. A site fitted with no
                // area gets a column of zeros, whose gradient in nonnegative is zero, so it is
                // never let in and its area stays 0.
                const double unit = area > 0.0 ? siteAbsorption(layout, values.data(), others[j], v) / area : 0.0;
                problem.columns(i, 1 + problem.bins + int(j)) = -w * shape * unit;
            }
            problem.counts(i) = w * data.counts[std::size_t(i)];
        }
        problem.normal = problem.columns.transpose() * problem.columns;
        problem.projected = problem.columns.transpose() * problem.counts;
        // The bins beyond the grid count as empty, so that the penalty also pulls the edges towards none.
        MatrixXd second = MatrixXd::Zero(problem.bins, problem.bins);
        // Row k is a(k-1) - 2 a(k) + a(k+1). A lone bin of 1 inside the grid gives 1, -2, 1, a
        // penalty of 6; the same bin at an edge loses one neighbour's row and gives 5.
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
        // Solves the equations of the passive parameters alone and leaves the others at zero; the
        // result may have negative entries, which the inner loop deals with.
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
        const double tolerance = 1e-11 * std::max(1.0, h.cwiseAbs().maxCoeff());
        for (int round = 0; round < 3 * m; ++round) {
            // Half the downhill slope of the squared misfit: a parameter held at zero with a
            // positive entry here would lower the misfit by growing. When none is left above the
            // tolerance, x is the constrained minimum.
            const VectorXd gradient = h - g * x;
            int best = -1;
            for (int j = free; j < m; ++j)
                if (!passive[std::size_t(j)] && gradient(j) > tolerance && (best < 0 || gradient(j) > gradient(best)))
                    best = j;
            if (best < 0)
                break;
            passive[std::size_t(best)] = true;
            for (int inner = 0; inner < m; ++inner) {
                const VectorXd z = solvePassive();
                // The step towards z stops where the first bounded parameter reaches zero. From x
                // = 2 towards z = -1, alpha is 2 / 3 and x lands on 0; alpha = 1 means that
                // nothing went negative and z is taken whole.
                double alpha = 1.0;
                for (int j = free; j < m; ++j)
                    if (passive[std::size_t(j)] && z(j) <= 0.0)
                        alpha = std::min(alpha, x(j) / (x(j) - z(j)));
                x += alpha * (z - x);
                if (alpha >= 1.0)
                    break;
                // Whatever has reached zero leaves the passive set, with a small margin since
                // rounding may miss 0 exactly, and the smaller set is solved again.
                for (int j = free; j < m; ++j)
                    if (passive[std::size_t(j)] && x(j) <= 1e-14 * std::max(1.0, x.cwiseAbs().maxCoeff())) {
                        passive[std::size_t(j)] = false;
                        x(j) = 0.0;
                    }
            }
        }
        return x;
    }

    struct Smoothed {
        VectorXd x; // in the problem's units
        MatrixXd normal; // with the penalty, scaled
        double chi2 = 0.0;
    };

    // The fit at penalty strength mu, in units of the bins' mean diagonal of the normal matrix over the penalty's.
    Smoothed smoothed(const LinearProblem& problem, const VectorXd& scale, double mu)
    {
        // Inside the grid the curvature's diagonal is 1 + 4 + 1 = 6, hence the division by 6: at
        // mu = 1 the penalty adds to an inner bin's diagonal the bins' mean one. So a given mu
        // smooths alike for few counts or many.
        const double binsDiagonal = problem.normal.diagonal().segment(1, problem.bins).mean();
        MatrixXd g = problem.normal;
        g.block(1, 1, problem.bins, problem.bins) += mu * binsDiagonal / 6.0 * problem.curvature;
        // The scaling brings the unpenalised diagonal to 1, for a better conditioned solve. The
        // factors are positive, so bounds at zero mean the same before and after; multiplying xs
        // by scale gives back the problem's units.
        const MatrixXd scaled = scale.asDiagonal() * g * scale.asDiagonal();
        const VectorXd h = scale.asDiagonal() * problem.projected;
        // The bins and the other sites' areas nonnegative, the baseline free.
        const VectorXd xs = nonnegative(scaled, h, 1);
        Smoothed result { scale.asDiagonal() * xs, scaled, 0.0 };
        result.chi2 = (problem.counts - problem.columns * result.x).squaredNorm();
        return result;
    }

    // The bins' probabilities, the mean, sd and most probable field, each with its sigma through the gradient by the
    // areas: the covariance of a penalised linear fit, G^-1 N G^-1 (N the counts' normal matrix, G with the penalty),
    // over every bin as though none were held at zero, scaled by sqrt(chi2 per degree) where that exceeds 1.
    FieldHistogram& fillHistogram(FieldHistogram& result, const LinearProblem& problem, const Smoothed& best,
        const VectorXd& scale, const FieldGrid& grid)
    {
        const int bins = problem.bins;
        // Expects chi2 and dof already set in result. The inverse is of the scaled matrix, and the
        // scale factors cancel in the product, leaving G^-1 N G^-1 in the problem's units. The
        // block of the bins is cut out after inverting, so that the uncertainty of the baseline
        // and the other areas is still in it.
        const MatrixXd inverse = best.normal.ldlt().solve(MatrixXd::Identity(best.normal.rows(), best.normal.cols()));
        const MatrixXd counted = scale.asDiagonal() * problem.normal * scale.asDiagonal();
        const MatrixXd covariance
            = (scale.asDiagonal() * inverse * counted * inverse * scale.asDiagonal()).block(1, 1, bins, bins)
            * std::max(1.0, result.chi2 / result.dof);
        const VectorXd areas = best.x.segment(1, bins);
        const double total = areas.sum();
        // Written as a negation so that a NaN total is refused too; everything below divides by
        // it.
        if (!(total > 0.0)) {
            result.ok = false;
            result.reason = "no absorption in the histogram's fields";
            return result;
        }
        const auto sigmaOf
            = [&](const VectorXd& gradient) { return std::sqrt(std::max(0.0, gradient.dot(covariance * gradient))); };
        VectorXd fields(bins);
        for (int k = 0; k < bins; ++k)
            fields(k) = grid.field(k);
        const VectorXd p = areas / total;
        for (int k = 0; k < bins; ++k) {
            VectorXd gradient = -p / total;
            gradient(k) += 1.0 / total;
            result.bins.push_back({ fields(k), p(k), sigmaOf(gradient) });
        }
        result.mean = p.dot(fields);
        result.meanSigma = sigmaOf((fields.array() - result.mean).matrix() / total);
        // The variance's gradient needs no term for the mean's own shift, since the deviations
        // from the mean average to zero; the 2 sd in the divisor below turns it into the sd's
        // gradient.
        const VectorXd deviation = (fields.array() - result.mean).square().matrix();
        const double variance = p.dot(deviation);
        result.sd = std::sqrt(variance);
        result.sdSigma = sigmaOf((deviation.array() - variance).matrix() / (total * 2.0 * result.sd));
        int top = 0;
        areas.maxCoeff(&top);
        result.mostProbable = fields(top);
        result.mostProbableSigma = 0.5 * grid.step;
        if (top > 0 && top + 1 < bins) {
            // The vertex of the parabola through the top bin and its neighbours.
            const double a = areas(top - 1), b = areas(top), e = areas(top + 1);
            // With areas 2, 4, 3 and a step of 0.5, curve is -3 and the vertex lies 0.5 * (2 - 3)
            // / -6 = 0.083 above the top bin. Three equal areas give curve 0 and no vertex: the
            // bin's own field stays, with half a step as its sigma.
            const double curve = a - 2.0 * b + e;
            if (curve < 0.0) {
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

FieldHistogram fitFieldHistogram(
    const SpectrumData& data, const ModelLayout& layout, const std::vector<double>& values, int site, FieldGrid grid)
{
    FieldHistogram result;
    // The range checks must stand before the site is looked up. Sites count from 0 here and from 1
    // in messages.
    if (site < 0 || site >= int(layout.sites.size()) || layout.sites[std::size_t(site)].kind->name() != "bdist") {
        result.reason = "site" + std::to_string(site + 1) + " is no field distribution (bdist)";
        return result;
    }
    // In a thick absorber the counts are not linear in the areas, which the whole method rests on.
    if (layout.model.thickAbsorber) {
        result.reason = "the bins add as a thin absorber's";
        return result;
    }
    const LinearProblem problem = linearProblem(data, layout, values, site, grid);
    const int m = int(problem.projected.size());
    VectorXd scale(m);
    // An all-zero column has no diagonal to scale by and keeps 1, which avoids a division by zero.
    for (int j = 0; j < m; ++j)
        scale(j) = problem.normal(j, j) > 0.0 ? 1.0 / std::sqrt(problem.normal(j, j)) : 1.0;
    result.dof = int(data.counts.size()) - m;
    if (result.dof <= 0) {
        result.reason = "more bins than channels";
        return result;
    }
    const double weakest = -6.0;
    const double strongest = 6.0;
    const Smoothed loose = smoothed(problem, scale, std::pow(10.0, weakest));
    result.chi2Unsmoothed = loose.chi2;
    // Chi2 has a variance of twice its degrees of freedom: at 200 of them the smoothed fit may be
    // worse by sqrt(400) = 20.
    const double allowed = loose.chi2 + std::sqrt(2.0 * result.dof);
    double low = weakest;
    double high = strongest;
    // If even the strongest penalty is allowed, the bracket closes and the bisection is skipped.
    if (smoothed(problem, scale, std::pow(10.0, high)).chi2 <= allowed)
        low = high;
    // Bisects the exponent, low being allowed and high not, on the ground that chi2 rises with the
    // strength. The bracket of 12 decades falls below 0.02 after ten halvings, well within the 30.
    for (int step = 0; step < 30 && high - low > 0.02; ++step) {
        const double middle = 0.5 * (low + high);
        (smoothed(problem, scale, std::pow(10.0, middle)).chi2 <= allowed ? low : high) = middle;
    }
    // Taken from low, the end known to be allowed, not from the middle.
    const double mu = std::pow(10.0, low);
    const Smoothed best = smoothed(problem, scale, mu);
    result.strength = mu;
    result.chi2 = best.chi2;
    // Set before the call, as fillHistogram only ever takes it back.
    result.ok = true;
    return fillHistogram(result, problem, best, scale, grid);
}

} // namespace velofold
