/*
 * Fits one site model to one or several spectra by weighted least squares with Ceres. fitProblem
 * numbers the independent values as places, the shared ones first and each spectrum's own after
 * them, and records how a spectrum's model slots are sums of products of places. solve hands these
 * groups to Ceres as parameter blocks inside p, and each spectrum as one residual block that turns
 * places into slots, evaluates the model and carries its derivatives back by the chain rule.
 * residuals and residualJacobian do the same outside the solver, so the sign, weights and term
 * rules must agree in both.
 */
#include "fitproblem.h"

#include <ceres/ceres.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace velofold {

namespace {

    // d (c x_place prod x_f) by x_place and by each x_f, added to by.
    void termDerivatives(double constant, int place, const std::vector<int>& factors, const std::vector<double>& v,
        std::vector<std::pair<int, double>>& by)
    {
        // For 2 x f at x = 3 and f = 5 this adds 10 for x and, below, 6 for f. Entries are
        // appended, not merged: a place that occurs twice gets two, and the caller sums them.
        double product = constant;
        for (int f : factors)
            product *= v[std::size_t(f)];
        by.push_back({ place, product });
        for (std::size_t a = 0; a < factors.size(); ++a) {
            // The product is built again without factor a rather than divided by it, so a factor
            // of zero still gets its right derivative.
            double others = constant * v[std::size_t(place)];
            for (std::size_t b = 0; b < factors.size(); ++b)
                if (b != a)
                    others *= v[std::size_t(factors[b])];
            by.push_back({ factors[a], others });
        }
    }

    // The last evaluation of one residual block. A solve with bounds asks for the same point up to three times an
    // iteration (its projected line search's gradient at the step, the step's cost, the accepted step's Jacobian),
    // and the point's bits make the same numbers each time: kept, they are copied rather than made again.
    class EvaluationMemo {
    public:
        // Sizes the buffers and forgets the kept point. It has to run before the first recall or
        // keep, since both take the block sizes and the number of residuals from here.
        void reset(std::vector<int> sizes, int residuals)
        {
            m_sizes = std::move(sizes);
            m_residuals.assign(std::size_t(residuals), 0.0);
            m_jacobians.assign(m_sizes.size(), {});
            m_kept = false;
        }

        // A miss is found before anything is copied, so the caller's arrays are then untouched. A
        // point kept from a cost-only evaluation misses when a Jacobian is asked for, as its
        // blocks were stored empty.
        bool recall(double const* const* parameters, double* residuals, double** jacobians) const
        {
            if (!m_kept || !samePoint(parameters))
                return false;
            for (std::size_t b = 0; jacobians && b < m_sizes.size(); ++b)
                if (jacobians[b] && m_jacobians[b].empty())
                    return false;
            std::copy(m_residuals.begin(), m_residuals.end(), residuals);
            for (std::size_t b = 0; jacobians && b < m_sizes.size(); ++b)
                if (jacobians[b])
                    std::copy(m_jacobians[b].begin(), m_jacobians[b].end(), jacobians[b]);
            return true;
        }

        // Replaces the one entry held. A block whose Jacobian was not computed is cleared, because
        // a stale one from the previous point would otherwise be handed out for this one.
        void keep(double const* const* parameters, const double* residuals, double const* const* jacobians)
        {
            m_point.clear();
            for (std::size_t b = 0; b < m_sizes.size(); ++b)
                m_point.insert(m_point.end(), parameters[b], parameters[b] + m_sizes[b]);
            std::copy(residuals, residuals + m_residuals.size(), m_residuals.begin());
            for (std::size_t b = 0; b < m_sizes.size(); ++b) {
                m_jacobians[b].clear();
                if (jacobians && jacobians[b])
                    m_jacobians[b].assign(jacobians[b], jacobians[b] + m_residuals.size() * std::size_t(m_sizes[b]));
            }
            m_kept = true;
        }

    private:
        // Bit for bit: -0 and 0 may not make the same numbers.
        bool samePoint(double const* const* parameters) const
        {
            // The kept point has the blocks end to end, so a block starts at the sum of the sizes
            // before it: sizes 2 and 3 put the second block at 2.
            std::size_t at = 0;
            for (std::size_t b = 0; b < m_sizes.size(); at += std::size_t(m_sizes[b]), ++b)
                if (std::memcmp(parameters[b], m_point.data() + at, sizeof(double) * std::size_t(m_sizes[b])) != 0)
                    return false;
            return true;
        }

        std::vector<int> m_sizes;
        std::vector<double> m_point;
        std::vector<double> m_residuals;
        std::vector<std::vector<double>> m_jacobians; // per block; empty when not kept
        bool m_kept = false;
    };

    // One spectrum's weighted residuals and their derivatives by the parameter blocks it depends on.
    class SpectrumCost final : public ceres::CostFunction {
    public:
        // Layout, spectrum and weights are held by reference and must outlive the cost. The block
        // sizes are declared in the order of blocksOf, the order in which solve passes the block
        // pointers.
        SpectrumCost(const FitProblem& problem, int spectrum, const std::vector<double>& weights)
            : m_layout(problem.layout)
            , m_data(*problem.spectra[std::size_t(spectrum)])
            , m_weights(weights)
        {
            set_num_residuals(int(m_data.counts.size()));
            const std::vector<int>& blocks = problem.blocksOf[std::size_t(spectrum)];
            for (int b : blocks)
                mutable_parameter_block_sizes()->push_back(problem.blocks[std::size_t(b)].size);
            // Finds a place's index in m_places, adding it on first use, so that each value is
            // fetched once however many terms use it. With blocks of 2 places from 0 and 3 from 5,
            // place 6 becomes block 1, offset 1.
            const auto local = [&](int place) {
                for (std::size_t j = 0; j < m_places.size(); ++j)
                    if (m_places[j].place == place)
                        return int(j);
                for (std::size_t b = 0; b < blocks.size(); ++b) {
                    const FitProblem::Block& block = problem.blocks[std::size_t(blocks[b])];
                    if (place >= block.first && place < block.first + block.size)
                        m_places.push_back({ int(b), place - block.first, place });
                }
                return int(m_places.size()) - 1;
            };
            // Direct means that the model's derivative rows already have the shape of the Jacobian
            // Ceres wants: a single block and no links to carry derivatives through.
            m_direct = blocks.size() == 1 && !problem.links.any;
            for (const std::vector<PlaceTerm>& terms : problem.sources[std::size_t(spectrum)]) {
                m_terms.emplace_back();
                for (const PlaceTerm& term : terms) {
                    LocalTerm t { term.constant, local(term.place), {} };
                    for (int f : term.factors)
                        t.factors.push_back(local(f));
                    m_terms.back().push_back(std::move(t));
                }
            }
            // The columns must agree as well: slot i has to sit at offset i of the block, or its
            // derivatives would land in another parameter's column.
            for (int i = 0; i < int(m_terms.size()); ++i)
                m_direct = m_direct && m_places[std::size_t(m_terms[std::size_t(i)][0].place)].offset == i;
            // Comes last because it needs the block sizes and residual count set above.
            m_memo.reset(parameter_block_sizes(), num_residuals());
        }

        // Each residual block has its own cost, and Ceres evaluates one block on one thread at a time: the memo
        // needs no lock.
        bool Evaluate(double const* const* parameters, double* residuals, double** jacobians) const override
        {
            if (m_memo.recall(parameters, residuals, jacobians))
                return true;
            // A failed evaluation is not kept, so the memo holds only points whose residuals were
            // all finite.
            if (!evaluateAnew(parameters, residuals, jacobians))
                return false;
            m_memo.keep(parameters, residuals, jacobians);
            return true;
        }

    private:
        // Works in three stages: the places are gathered from Ceres' blocks, summed into the
        // layout's slots, and passed to the model; then each point's residual and derivative row
        // are weighted and, unless direct, spread over the blocks by the chain rule.
        bool evaluateAnew(double const* const* parameters, double* residuals, double** jacobians) const
        {
            const int n = num_residuals();
            const int count = m_layout.count;
            std::vector<double> v(m_places.size());
            for (std::size_t j = 0; j < m_places.size(); ++j)
                v[j] = parameters[m_places[j].block][m_places[j].offset];
            std::vector<double> p(static_cast<std::size_t>(count), 0.0);
            for (int i = 0; i < count; ++i)
                for (const LocalTerm& term : m_terms[std::size_t(i)]) {
                    double value = term.constant * v[std::size_t(term.place)];
                    for (int f : term.factors)
                        value *= v[std::size_t(f)];
                    p[std::size_t(i)] += value;
                }
            std::vector<double> model(static_cast<std::size_t>(n));
            // One spectrum alone has one block in the layout's order: the model writes its rows in place.
            std::vector<double> scratch(jacobians && !m_direct ? std::size_t(n) * std::size_t(count) : 0);
            double* rows = !jacobians ? nullptr : m_direct ? jacobians[0] : scratch.data();
            if (rows && m_direct && !jacobians[0])
                rows = nullptr;
            modelCounts(m_layout, p.data(), m_data.velocity.data(), m_data.u.data(), n, model.data(), rows);
            const std::vector<std::vector<std::pair<int, double>>> by
                = rows && !m_direct ? derivatives(v) : std::vector<std::vector<std::pair<int, double>>>();
            // Several slots can depend on one place, so the entries below are accumulated and have
            // to start from zero. Ceres passes null for a block whose derivatives it does not
            // need.
            if (rows && !m_direct)
                for (int b = 0; b < int(parameter_block_sizes().size()); ++b)
                    if (jacobians[b])
                        std::fill(jacobians[b],
                            jacobians[b] + std::size_t(n) * std::size_t(parameter_block_sizes()[std::size_t(b)]), 0.0);
            for (int k = 0; k < n; ++k) {
                const double w = m_weights[std::size_t(k)];
                // Measured less model: 990 counts against a model of 1000 at weight 0.1 give -1.
                // The model enters with a minus sign, hence the -w on its derivatives below.
                residuals[k] = (m_data.counts[std::size_t(k)] - model[std::size_t(k)]) * w;
                // Returning false tells Ceres that the point cannot be evaluated. A trial step
                // that leads there is rejected, while a start there ends the solve.
                if (!std::isfinite(residuals[k]))
                    return false;
                if (!rows)
                    continue;
                for (int i = 0; i < count; ++i) {
                    double& row = rows[std::size_t(k) * std::size_t(count) + std::size_t(i)];
                    if (m_direct) {
                        // The row lies in Ceres' own array here, so scaling it in place finishes
                        // the Jacobian entry.
                        row *= -w;
                        continue;
                    }
                    for (const auto& [j, d] : by[std::size_t(i)]) {
                        const At& at = m_places[std::size_t(j)];
                        // Jacobians are row-major per block: the point picks the row, the offset
                        // in the block the column.
                        if (jacobians[at.block])
                            jacobians[at.block]
                                     [std::size_t(k) * std::size_t(parameter_block_sizes()[std::size_t(at.block)])
                                         + std::size_t(at.offset)]
                                += row * -w * d;
                    }
                }
            }
            return true;
        }

        struct At {
            int block;
            int offset;
            int place;
        };
        // A PlaceTerm with its place and factors renumbered into m_places, so that evaluation
        // indexes a short vector of this spectrum's values and not the whole problem's.
        struct LocalTerm {
            double constant;
            int place; // into m_places
            std::vector<int> factors;
        };

        // Per slot, the derivatives of its value by the places it is made of (into m_places).
        std::vector<std::vector<std::pair<int, double>>> derivatives(const std::vector<double>& v) const
        {
            std::vector<std::vector<std::pair<int, double>>> by(m_terms.size());
            for (std::size_t i = 0; i < m_terms.size(); ++i)
                for (const LocalTerm& term : m_terms[i])
                    termDerivatives(term.constant, term.place, term.factors, v, by[i]);
            return by;
        }

        const ModelLayout& m_layout;
        const SpectrumData& m_data;
        const std::vector<double>& m_weights;
        std::vector<At> m_places; // the places this spectrum's parameters are made of: block (of this residual's)
        std::vector<std::vector<LocalTerm>> m_terms; // per slot of the layout
        bool m_direct = false;
        // Mutable because Ceres calls Evaluate as const, and keeping a result changes nothing that
        // a caller sees.
        mutable EvaluationMemo m_memo;
    };

} // namespace

// With two spectra and three solved slots, one of them shared, place 0 is the shared one, 1 and 2
// belong to the first spectrum and 3 and 4 to the second. The blocks are then {0, 1}, {1, 2} and
// {3, 2}, and the spectra use blocks 0, 1 and 0, 2.
FitProblem fitProblem(const SiteModel& model, std::vector<const SpectrumData*> spectra,
    const std::vector<std::string>& shared, const std::vector<ParameterLink>& links,
    const std::vector<ParameterSetting>& settings)
{
    FitProblem problem;
    problem.layout = modelLayout(model);
    problem.spectra = std::move(spectra);
    const std::vector<ParameterSlot>& slots = problem.layout.slots;
    problem.links = resolveLinks(slots, links, settings);
    const std::vector<LinkFactor>& factors = problem.links.factors;
    // With one spectrum nothing counts as shared, whatever names are given, so all places fall
    // into one block.
    const auto isShared = [&](const std::string& name) {
        return problem.spectra.size() > 1 && std::find(shared.begin(), shared.end(), name) != shared.end();
    };
    const std::size_t spectra_ = problem.spectra.size();
    // A slot that is not solved for keeps -1 here, as it has no place of its own.
    problem.place.assign(spectra_, std::vector<int>(slots.size(), -1));
    std::vector<std::vector<int>> factorPlace(spectra_, std::vector<int>(factors.size(), -1));
    // slot, factor and spectrum grow together, one entry per place. Exactly one of slot and factor
    // is not -1, and spectrum is -1 for a shared place.
    const auto add = [&](int slot, int factor, int spectrum) {
        problem.slot.push_back(slot);
        problem.factor.push_back(factor);
        problem.spectrum.push_back(spectrum);
        return problem.count++;
    };
    // The shared block, then each spectrum's: its solved slots in the layout's order, then its factors.
    const auto addOwn = [&](int spectrum, bool sharedOnes) {
        for (std::size_t i = 0; i < slots.size(); ++i)
            if (problem.links.solved[i] && isShared(slots[i].name) == sharedOnes) {
                const int place = add(int(i), -1, sharedOnes ? -1 : spectrum);
                // A shared place is written into each spectrum's table; an own place only into its
                // spectrum's, after which the loop stops.
                for (std::size_t s = sharedOnes ? 0 : std::size_t(spectrum); s < spectra_; ++s) {
                    problem.place[s][i] = place;
                    if (!sharedOnes)
                        break;
                }
            }
        for (std::size_t f = 0; f < factors.size(); ++f)
            if (isShared(factors[f].name) == sharedOnes) {
                const int place = add(-1, int(f), sharedOnes ? -1 : spectrum);
                for (std::size_t s = sharedOnes ? 0 : std::size_t(spectrum); s < spectra_; ++s) {
                    factorPlace[s][f] = place;
                    if (!sharedOnes)
                        break;
                }
            }
    };
    addOwn(-1, true);
    // Has to be read before the loop below adds own places, while count still covers the shared
    // ones alone.
    const bool anyShared = problem.count > 0;
    if (anyShared)
        problem.blocks.push_back({ 0, problem.count });
    for (std::size_t s = 0; s < spectra_; ++s) {
        const int first = problem.count;
        addOwn(int(s), false);
        problem.blocksOf.emplace_back();
        if (anyShared)
            problem.blocksOf.back().push_back(0);
        // A spectrum whose places are all shared adds no block, since an empty one would have no
        // first value to point at.
        if (problem.count > first) {
            problem.blocksOf.back().push_back(int(problem.blocks.size()));
            problem.blocks.push_back({ first, problem.count - first });
        }
        problem.sources.emplace_back();
        for (const std::vector<LinkTerm>& terms : problem.links.slots) {
            problem.sources.back().emplace_back();
            for (const LinkTerm& term : terms) {
                // Links are stated once, by slot. Translated here for each spectrum, the same link
                // reads that spectrum's own places, or the common one where the slot or factor is
                // shared. This needs the place tables filled by addOwn above.
                PlaceTerm placed { term.constant, problem.place[s][std::size_t(term.slot)], {} };
                for (int f : term.factors)
                    placed.factors.push_back(factorPlace[s][std::size_t(f)]);
                problem.sources.back().back().push_back(std::move(placed));
            }
        }
    }
    return problem;
}

// The same sums as in the cost's evaluation, but read from the whole vector p. A term with
// constant 0.5, place value 4 and one factor of 3 contributes 6; a slot without terms is 0.
std::vector<double> spectrumValues(const FitProblem& problem, int spectrum, const std::vector<double>& p)
{
    std::vector<double> values;
    for (const std::vector<PlaceTerm>& terms : problem.sources[std::size_t(spectrum)]) {
        double value = 0.0;
        for (const PlaceTerm& term : terms) {
            double product = term.constant * p[std::size_t(term.place)];
            for (int f : term.factors)
                product *= p[std::size_t(f)];
            value += product;
        }
        values.push_back(value);
    }
    return values;
}

// A place may appear in several pairs, once per term that uses it, so the full derivative is the
// sum over its pairs.
std::vector<std::pair<int, double>> slotDerivatives(
    const FitProblem& problem, int spectrum, int slot, const std::vector<double>& p)
{
    std::vector<std::pair<int, double>> by;
    for (const PlaceTerm& term : problem.sources[std::size_t(spectrum)][std::size_t(slot)])
        termDerivatives(term.constant, term.place, term.factors, p, by);
    return by;
}

namespace {

    // Over this many last iterations chi2 has fallen by less than kCreepChi2, a twentieth of what one standard
    // deviation of any parameter moves it: the fit is converged.
    constexpr std::size_t kCreepSteps = 50;
    constexpr double kCreepChi2 = 0.05;

} // namespace

// p holds the start on entry and the solution on return: Ceres works on the vector's own storage,
// which must not be reallocated meanwhile. fixed and lowest are indexed by place, weights by
// spectrum and point.
Solution solve(const FitProblem& problem, const std::vector<std::vector<double>>& weights,
    const std::vector<bool>& fixed, const std::vector<double>& lowest, int maxIterations, std::vector<double>& p)
{
    ceres::Problem least;
    for (const FitProblem::Block& block : problem.blocks) {
        // Ceres knows a block by its address, so the residual blocks below must pass this same
        // pointer to share it.
        double* values = &p[std::size_t(block.first)];
        least.AddParameterBlock(values, block.size);
        std::vector<int> constant;
        for (int o = 0; o < block.size; ++o)
            if (fixed[std::size_t(block.first + o)])
                constant.push_back(o);
        // A block held entirely is made constant. One held in part keeps its size but moves only
        // along its free offsets: holding offset 1 of 3 leaves two directions. Ceres takes
        // ownership of the manifold.
        if (int(constant.size()) == block.size)
            least.SetParameterBlockConstant(values);
        else if (!constant.empty())
            least.SetManifold(values, new ceres::SubsetManifold(block.size, constant));
        // An infinite limit means none is set. Held places get no bounds, so a value may be held
        // outside them.
        for (int o = 0; o < block.size; ++o)
            if (!fixed[std::size_t(block.first + o)] && std::isfinite(lowest[std::size_t(block.first + o)]))
                least.SetParameterLowerBound(values, o, lowest[std::size_t(block.first + o)]);
        for (int o = 0; o < block.size; ++o) {
            // A link factor has no slot, and so no upper limit from the layout.
            const int slot = problem.slot[std::size_t(block.first + o)];
            const double highest = slot < 0 ? std::numeric_limits<double>::infinity()
                                            : problem.layout.slots[std::size_t(slot)].info->highest;
            if (!fixed[std::size_t(block.first + o)] && std::isfinite(highest))
                least.SetParameterUpperBound(values, o, highest);
        }
    }
    for (std::size_t s = 0; s < problem.spectra.size(); ++s) {
        std::vector<double*> blocks;
        for (int b : problem.blocksOf[s])
            blocks.push_back(&p[std::size_t(problem.blocks[std::size_t(b)].first)]);
        // Ceres owns and deletes the cost. Without a loss function the objective is plain weighted
        // least squares, with a cost of half the sum of squared residuals.
        least.AddResidualBlock(new SpectrumCost(problem, int(s), weights[s]), nullptr, blocks);
    }
    ceres::Solver::Options options;
    // Several spectra sharing a block: each one's own block is eliminated first (the Schur complement), so that a step
    // costs little more than the spectra's own fits rather than a QR of the whole.
    options.linear_solver_type = problem.blocks.size() > 2 ? ceres::DENSE_SCHUR : ceres::DENSE_QR;
    options.max_num_iterations = maxIterations;
    // Relative to the cost: at a cost of 250, a change below 2.5e-8 ends the solve.
    options.function_tolerance = 1e-10;
    options.parameter_tolerance = 1e-10;
    options.logging_type = ceres::SILENT;
    ceres::Solver::Summary summary;
    ceres::Solve(options, &least, &summary);
    Solution solution;
    solution.converged = summary.termination_type == ceres::CONVERGENCE && std::isfinite(summary.final_cost);
    // Where the optimum sits at a point where a parameter's derivatives vanish (a combined site's field along
    // the gradient's axis), the solver creeps towards it by steps that change chi2 by millionths: over its last
    // iterations chi2 no longer changes by any amount that matters, and the fit has converged.
    const std::vector<ceres::IterationSummary>& steps = summary.iterations;
    // Only a solve that ran out of iterations is judged this way; a failed one stays unconverged.
    // With 61 entries, entry 10 is compared with the final cost. The cost is half of chi2, so the
    // limit of 0.05 becomes 0.025.
    if (!solution.converged && summary.termination_type == ceres::NO_CONVERGENCE && steps.size() > kCreepSteps
        && std::isfinite(summary.final_cost)
        && steps[steps.size() - 1 - kCreepSteps].cost - summary.final_cost < 0.5 * kCreepChi2)
        solution.converged = true;
    solution.message = summary.message;
    solution.cost = summary.final_cost;
    solution.iterations = int(summary.iterations.size());
    return solution;
}

// Spectra follow one another: after one of 250 points, point 3 of the next is entry 253. Given
// velocities replace only the spectra's own; the baseline coordinate u stays, so a changed
// velocity scale moves the lines and not the baseline's coordinate.
std::vector<double> residuals(const FitProblem& problem, const std::vector<std::vector<double>>& weights,
    const std::vector<double>& p, const std::vector<std::vector<double>>* velocities)
{
    std::vector<double> r;
    for (std::size_t s = 0; s < problem.spectra.size(); ++s) {
        const SpectrumData& data = *problem.spectra[s];
        const int n = int(data.counts.size());
        const std::vector<double> values = spectrumValues(problem, int(s), p);
        std::vector<double> model(static_cast<std::size_t>(n));
        const std::vector<double>& velocity = velocities ? (*velocities)[s] : data.velocity;
        modelCounts(problem.layout, values.data(), velocity.data(), data.u.data(), n, model.data());
        for (int k = 0; k < n; ++k)
            r.push_back((data.counts[std::size_t(k)] - model[std::size_t(k)]) * weights[s][std::size_t(k)]);
    }
    return r;
}

// Row-major, with rows in the order of residuals and one column for each place, held ones
// included. In a spectrum's rows the columns of other spectra's own places stay zero.
std::vector<double> residualJacobian(
    const FitProblem& problem, const std::vector<std::vector<double>>& weights, const std::vector<double>& p)
{
    std::vector<double> jacobian;
    const int count = problem.layout.count;
    for (std::size_t s = 0; s < problem.spectra.size(); ++s) {
        const SpectrumData& data = *problem.spectra[s];
        const int n = int(data.counts.size());
        const std::vector<double> values = spectrumValues(problem, int(s), p);
        std::vector<double> rows(std::size_t(n) * std::size_t(count));
        std::vector<double> model(static_cast<std::size_t>(n));
        modelCounts(problem.layout, values.data(), data.velocity.data(), data.u.data(), n, model.data(), rows.data());
        std::vector<std::vector<std::pair<int, double>>> by;
        for (int i = 0; i < count; ++i)
            by.push_back(slotDerivatives(problem, int(s), i, p));
        for (int k = 0; k < n; ++k) {
            std::vector<double> row(std::size_t(problem.count), 0.0);
            for (int i = 0; i < count; ++i)
                for (const auto& [place, d] : by[std::size_t(i)])
                    row[std::size_t(place)]
                        += -weights[s][std::size_t(k)] * rows[std::size_t(k) * std::size_t(count) + std::size_t(i)] * d;
            jacobian.insert(jacobian.end(), row.begin(), row.end());
        }
    }
    return jacobian;
}

} // namespace velofold
