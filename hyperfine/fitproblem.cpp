#include "fitproblem.h"

#include <ceres/ceres.h>

#include <algorithm>
#include <cmath>

namespace velofold {

namespace {

    // One spectrum's weighted residuals and their derivatives by the parameter blocks it depends on.
    class SpectrumCost final : public ceres::CostFunction {
    public:
        SpectrumCost(const FitProblem& problem, int spectrum, const std::vector<double>& weights)
            : m_layout(problem.layout)
            , m_data(*problem.spectra[std::size_t(spectrum)])
            , m_weights(weights)
        {
            set_num_residuals(int(m_data.counts.size()));
            const std::vector<int>& blocks = problem.blocksOf[std::size_t(spectrum)];
            for (int b : blocks)
                mutable_parameter_block_sizes()->push_back(problem.blocks[std::size_t(b)].size);
            for (int place : problem.place[std::size_t(spectrum)])
                for (std::size_t b = 0; b < blocks.size(); ++b) {
                    const FitProblem::Block& block = problem.blocks[std::size_t(blocks[b])];
                    if (place >= block.first && place < block.first + block.size)
                        m_at.push_back({ int(b), place - block.first });
                }
            m_direct = blocks.size() == 1;
            for (int i = 0; i < int(m_at.size()); ++i)
                m_direct = m_direct && m_at[std::size_t(i)].offset == i;
        }

        bool Evaluate(double const* const* parameters, double* residuals, double** jacobians) const override
        {
            const int n = num_residuals();
            const int count = m_layout.count;
            std::vector<double> p(static_cast<std::size_t>(count));
            for (int i = 0; i < count; ++i)
                p[std::size_t(i)] = parameters[m_at[std::size_t(i)].block][m_at[std::size_t(i)].offset];
            std::vector<double> model(static_cast<std::size_t>(n));
            // One spectrum alone has one block in the layout's order: the model writes its rows in place.
            std::vector<double> scratch(jacobians && !m_direct ? std::size_t(n) * std::size_t(count) : 0);
            double* rows = !jacobians ? nullptr : m_direct ? jacobians[0] : scratch.data();
            if (rows && m_direct && !jacobians[0])
                rows = nullptr;
            modelCounts(m_layout, p.data(), m_data.velocity.data(), m_data.u.data(), n, model.data(), rows);
            for (int k = 0; k < n; ++k) {
                const double w = m_weights[std::size_t(k)];
                residuals[k] = (m_data.counts[std::size_t(k)] - model[std::size_t(k)]) * w;
                if (!std::isfinite(residuals[k]))
                    return false;
                if (!rows)
                    continue;
                for (int i = 0; i < count; ++i) {
                    double& row = rows[std::size_t(k) * std::size_t(count) + std::size_t(i)];
                    if (m_direct) {
                        row *= -w;
                        continue;
                    }
                    const At& at = m_at[std::size_t(i)];
                    if (jacobians[at.block])
                        jacobians[at.block][std::size_t(k) * std::size_t(parameter_block_sizes()[std::size_t(at.block)])
                            + std::size_t(at.offset)]
                            = row * -w;
                }
            }
            return true;
        }

    private:
        struct At {
            int block;
            int offset;
        };
        const ModelLayout& m_layout;
        const SpectrumData& m_data;
        const std::vector<double>& m_weights;
        std::vector<At> m_at; // per slot of the layout: its block (of this residual's) and place in it
        bool m_direct = false;
    };

} // namespace

FitProblem fitProblem(
    const SiteModel& model, std::vector<const SpectrumData*> spectra, const std::vector<std::string>& shared)
{
    FitProblem problem;
    problem.layout = modelLayout(model);
    problem.spectra = std::move(spectra);
    const std::vector<ParameterSlot>& slots = problem.layout.slots;
    const auto isShared = [&](std::size_t i) {
        return problem.spectra.size() > 1 && std::find(shared.begin(), shared.end(), slots[i].name) != shared.end();
    };
    problem.place.assign(problem.spectra.size(), std::vector<int>(slots.size(), -1));
    const auto add = [&](std::size_t i, int spectrum) {
        problem.slot.push_back(int(i));
        problem.spectrum.push_back(spectrum);
        return problem.count++;
    };
    for (std::size_t i = 0; i < slots.size(); ++i)
        if (isShared(i)) {
            const int place = add(i, -1);
            for (std::vector<int>& of : problem.place)
                of[i] = place;
        }
    const bool anyShared = problem.count > 0;
    if (anyShared)
        problem.blocks.push_back({ 0, problem.count });
    for (std::size_t s = 0; s < problem.spectra.size(); ++s) {
        const int first = problem.count;
        for (std::size_t i = 0; i < slots.size(); ++i)
            if (!isShared(i))
                problem.place[s][i] = add(i, int(s));
        problem.blocksOf.emplace_back();
        if (anyShared)
            problem.blocksOf.back().push_back(0);
        if (problem.count > first) {
            problem.blocksOf.back().push_back(int(problem.blocks.size()));
            problem.blocks.push_back({ first, problem.count - first });
        }
    }
    return problem;
}

std::vector<double> spectrumValues(const FitProblem& problem, int spectrum, const std::vector<double>& p)
{
    std::vector<double> values;
    for (int place : problem.place[std::size_t(spectrum)])
        values.push_back(p[std::size_t(place)]);
    return values;
}

Solution solve(const FitProblem& problem, const std::vector<std::vector<double>>& weights,
    const std::vector<bool>& fixed, const std::vector<double>& lowest, int maxIterations, std::vector<double>& p)
{
    ceres::Problem least;
    for (const FitProblem::Block& block : problem.blocks) {
        double* values = &p[std::size_t(block.first)];
        least.AddParameterBlock(values, block.size);
        std::vector<int> constant;
        for (int o = 0; o < block.size; ++o)
            if (fixed[std::size_t(block.first + o)])
                constant.push_back(o);
        if (int(constant.size()) == block.size)
            least.SetParameterBlockConstant(values);
        else if (!constant.empty())
            least.SetManifold(values, new ceres::SubsetManifold(block.size, constant));
        for (int o = 0; o < block.size; ++o)
            if (!fixed[std::size_t(block.first + o)] && std::isfinite(lowest[std::size_t(block.first + o)]))
                least.SetParameterLowerBound(values, o, lowest[std::size_t(block.first + o)]);
    }
    for (std::size_t s = 0; s < problem.spectra.size(); ++s) {
        std::vector<double*> blocks;
        for (int b : problem.blocksOf[s])
            blocks.push_back(&p[std::size_t(problem.blocks[std::size_t(b)].first)]);
        least.AddResidualBlock(new SpectrumCost(problem, int(s), weights[s]), nullptr, blocks);
    }
    ceres::Solver::Options options;
    options.linear_solver_type = ceres::DENSE_QR;
    options.max_num_iterations = maxIterations;
    options.function_tolerance = 1e-10;
    options.parameter_tolerance = 1e-10;
    options.logging_type = ceres::SILENT;
    ceres::Solver::Summary summary;
    ceres::Solve(options, &least, &summary);
    Solution solution;
    solution.converged = summary.termination_type == ceres::CONVERGENCE && std::isfinite(summary.final_cost);
    solution.message = summary.message;
    solution.cost = summary.final_cost;
    solution.iterations = int(summary.iterations.size());
    return solution;
}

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
        for (int k = 0; k < n; ++k) {
            std::vector<double> row(std::size_t(problem.count), 0.0);
            for (int i = 0; i < count; ++i)
                row[std::size_t(problem.place[s][std::size_t(i)])]
                    += -weights[s][std::size_t(k)] * rows[std::size_t(k) * std::size_t(count) + std::size_t(i)];
            jacobian.insert(jacobian.end(), row.begin(), row.end());
        }
    }
    return jacobian;
}

} // namespace velofold
