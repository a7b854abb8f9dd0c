#include "hyperfinefit.h"

#include "eachindex.h"
#include "fitguess.h"
#include "fitproblem.h"
#include "parabola.h"
#include "reportedparameters.h"
#include "residualstructure.h"
#include "sitelabels.h"

#include "calibration/lineshape.h"
#include "text/numbers.h"

#include <Eigen/Dense>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <optional>
#include <span>
#include <variant>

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
    // The same 3 sigma as a likelihood ratio: the rise of chi2 (or of the Poisson deviance) when the site's area is
    // held at zero, which for an area whose chi2 is a parabola is its significance squared.
    constexpr double kSiteDeltaChi2 = 9.0;
    // An area this many sigmas above zero passes without its ratio: a ratio below 9 would need the curvature wrong by
    // a factor of ten.
    constexpr double kSiteSignificanceUnquestioned = 10.0;

    // The least significance of a spread's square (s^2 over its sigma, 2 s sigma_s), by the sites' 3 sigma. With no
    // spread the fitted square scatters about zero, half of it held there: at one sigma a plain doublet fitted with a
    // spread kept one (0.031 +- 0.011 mm/s) in one spectrum of ten at 10^9 counts, a plain sextet in two of ten at
    // 10^8 to 3 10^9 counts, their spreads 2.4 to 3.8 sigmas.
    constexpr double kSpreadSignificance = 3.0;

    // The weights take each channel's counts for Gaussian with variance the counts: below 10 a channel, Poisson's
    // skew (1 / sqrt(counts)) makes chi2 and its improvement over a baseline meaningless.
    constexpr double kLeastCountsPerChannel = 10.0;

    // A fit by the Poisson likelihood reweighs until its weights move by less than this share of themselves, in at
    // most so many passes beyond the second (from the second pass's model, two or three do).
    constexpr double kSettledWeights = 1e-7;
    constexpr int kMostLikelihoodPasses = 30;

    // The residuals' window where no site has a width (mm/s): a thin absorber's line.
    constexpr double kStructureWidth = 0.3;

    std::string text(double value, int decimals) { return formatDecimal(value, decimals); }

    HyperfineFit refuse(HyperfineFit fit, std::string reason)
    {
        fit.ok = false;
        fit.reason = std::move(reason);
        return fit;
    }

    std::string siteName(const FitProblem& problem, int site)
    {
        return "site" + std::to_string(site + 1) + " ("
            + std::string(problem.layout.sites[std::size_t(site)].kind->name()) + ")";
    }

    // What a fit works with once its spectra are in hand.
    struct FitState {
        const FitProblem& problem;
        std::vector<double> p; // the fit's vector; areas in mm/s as the model evaluates them
        std::vector<bool> fixed;
        std::vector<std::vector<double>> weights; // per spectrum, of the last pass
        int freeCount = 0;
        // With a thick absorber the sites' areas give only their shares: one site's is held, and reported as free.
        std::vector<bool> gauge;
        bool deviance = false; // the Poisson likelihood's fit (FitStatistic::Deviance)
    };

    std::vector<std::vector<double>> weightsOf(const FitProblem& problem, const std::vector<double>* p)
    {
        std::vector<std::vector<double>> weights;
        for (std::size_t s = 0; s < problem.spectra.size(); ++s) {
            const SpectrumData& data = *problem.spectra[s];
            const int n = int(data.counts.size());
            std::vector<double> expected = data.counts;
            if (p) {
                const std::vector<double> values = spectrumValues(problem, int(s), *p);
                modelCounts(problem.layout, values.data(), data.velocity.data(), data.u.data(), n, expected.data());
            }
            weights.emplace_back();
            for (int k = 0; k < n; ++k)
                weights.back().push_back(poissonWeight(expected[std::size_t(k)]));
        }
        return weights;
    }

    // The solver's lower bounds: each parameter's (a width's the narrowest a transmission line can be), a width's also
    // at least half a channel of every spectrum that has it, where the channels stop resolving a line.
    std::vector<double> lowerBounds(const FitProblem& problem)
    {
        std::vector<double> lowest(std::size_t(problem.count));
        for (int i = 0; i < problem.count; ++i) {
            const int slot = problem.slot[std::size_t(i)];
            if (slot < 0) {
                lowest[std::size_t(i)] = problem.links.factors[std::size_t(problem.factor[std::size_t(i)])].lowest;
                continue;
            }
            const ParameterInfo& info = *problem.layout.slots[std::size_t(slot)].info;
            lowest[std::size_t(i)] = info.even ? -std::numeric_limits<double>::infinity() : info.lowest;
        }
        for (std::size_t s = 0; s < problem.spectra.size(); ++s) {
            const SpectrumData& data = *problem.spectra[s];
            const double resolved = 0.5 * (data.velocityHigh - data.velocityLow) / double(int(data.counts.size()) - 1);
            for (std::size_t i = 0; i < problem.layout.slots.size(); ++i)
                if (problem.layout.slots[i].info->role == ParameterRole::Width && problem.place[s][i] >= 0) {
                    double& bound = lowest[std::size_t(problem.place[s][i])];
                    // A thick absorber's widths are its own, at least the natural width.
                    bound = problem.layout.transmission ? std::max(kNaturalLineWidth, resolved)
                                                        : std::max(bound, resolved);
                }
        }
        return lowest;
    }

    // One site's values in its kind's order, of one spectrum, and back (a held one stays as it is).
    std::vector<double> siteOf(const FitState& state, int spectrum, int site)
    {
        return siteValues(state.problem.layout, spectrumValues(state.problem, spectrum, state.p).data(), site);
    }

    void setSite(FitState& state, int spectrum, int site, const std::vector<double>& values)
    {
        const std::vector<int>& places = state.problem.layout.sites[std::size_t(site)].places;
        for (std::size_t j = 0; j < places.size(); ++j)
            if (places[j] >= 0) {
                const int place = state.problem.place[std::size_t(spectrum)][std::size_t(places[j])];
                if (place >= 0 && !state.fixed[std::size_t(place)])
                    state.p[std::size_t(place)] = values[j];
            }
    }

    int placeOf(const FitProblem& problem, int spectrum, int site, int parameter)
    {
        const int at = problem.layout.sites[std::size_t(site)].places[std::size_t(parameter)];
        return at < 0 ? -1 : problem.place[std::size_t(spectrum)][std::size_t(at)];
    }

    Solution solveTwoPasses(FitState& state, int maxIterations);
    FitState startValues(const FitProblem& problem, const std::vector<ParameterSetting>& settings,
        const std::vector<double>* given, int maxIterations, const std::vector<std::vector<double>>* each = nullptr);

    // A thick absorber's start where a thin fit of the spectrum ends, when it converges: saturation flattens lines
    // without moving them, and from the spectrum's guess alone a thick fit can lose a site in another's line. The
    // thin widths hold the source's, the thin areas give t_a at the guessed resonant fraction.
    std::vector<double> thickGuess(const ModelLayout& layout, const SpectrumData& data,
        const std::vector<ParameterSetting>& settings, const std::vector<double>* given, int maxIterations)
    {
        SiteModel thinModel = layout.model;
        thinModel.thickAbsorber = false;
        const FitProblem thin = fitProblem(thinModel, { &data }, {});
        std::vector<ParameterSetting> thinSettings;
        for (const ParameterSetting& setting : settings)
            if (parameterIndex(thin.layout, setting.name) >= 0)
                thinSettings.push_back(setting);
        // A start given for the thick model starts the thin fit where its sites are.
        std::vector<double> thinGiven;
        for (const ParameterSlot& slot : thin.layout.slots)
            thinGiven.push_back(given ? (*given)[std::size_t(parameterIndex(layout, slot.name))] : 0.0);
        FitState state = startValues(thin, thinSettings, given ? &thinGiven : nullptr, maxIterations);
        if (!solveTwoPasses(state, maxIterations).converged)
            return guessStart(layout, data);
        std::vector<double> guess(std::size_t(layout.count), 0.0);
        for (int i = 0; i < thin.count; ++i)
            guess[std::size_t(parameterIndex(layout, thin.layout.slots[std::size_t(i)].name))]
                = state.p[std::size_t(i)];
        std::vector<double> model(data.counts.size());
        modelCounts(thin.layout, state.p.data(), data.velocity.data(), data.u.data(), int(model.size()), model.data());
        double deepest = 0.0;
        for (double counts : model)
            deepest = std::max(deepest, 1.0 - counts / state.p[0]);
        thickStart(layout, deepest, guess);
        return guess;
    }

    // Start values, then the user's: an area start is a share of its spectrum's guessed total.
    // Each spectrum's start values (guessStart); those of many spectra on several threads, each search being most
    // of a fit's time.
    std::vector<std::vector<double>> guessesOf(const FitProblem& problem)
    {
        const std::size_t count = problem.spectra.size();
        std::vector<std::vector<double>> guesses(count);
        forEachIndex(count, [&](std::size_t s) { guesses[s] = guessStart(problem.layout, *problem.spectra[s]); });
        return guesses;
    }

    // From the start given for every spectrum, or from each spectrum's own where `each` holds one (an empty one:
    // guessStart's), or from guessStart's.
    FitState startValues(const FitProblem& problem, const std::vector<ParameterSetting>& settings,
        const std::vector<double>* given, int maxIterations, const std::vector<std::vector<double>>* each)
    {
        FitState state { problem, std::vector<double>(std::size_t(problem.count), 0.0),
            std::vector<bool>(std::size_t(problem.count), false), {}, 0,
            std::vector<bool>(std::size_t(problem.count), false) };
        const auto own = [&](std::size_t s) { return each && !(*each)[s].empty() ? &(*each)[s] : given; };
        std::vector<std::vector<double>> guesses;
        if (problem.layout.transmission)
            for (std::size_t s = 0; s < problem.spectra.size(); ++s)
                guesses.push_back(thickGuess(problem.layout, *problem.spectra[s], settings, own(s), maxIterations));
        else if (each)
            for (std::size_t s = 0; s < problem.spectra.size(); ++s)
                guesses.push_back(own(s) ? *own(s) : guessStart(problem.layout, *problem.spectra[s]));
        else
            guesses = given ? std::vector<std::vector<double>>(problem.spectra.size(), *given) : guessesOf(problem);
        for (int s = int(problem.spectra.size()) - 1; s >= 0; --s) {
            const std::vector<double>& guess = guesses[std::size_t(s)];
            double guessedArea = 0.0;
            for (const ModelLayout::Site& site : problem.layout.sites)
                guessedArea += guess[std::size_t(site.area)];
            for (std::size_t i = 0; i < guess.size(); ++i) {
                const int place = problem.place[std::size_t(s)][i];
                if (place < 0)
                    continue; // linked, or a held area
                state.p[std::size_t(place)] = guess[i];
                for (const ParameterSetting& setting : settings) {
                    if (problem.layout.slots[i].name != setting.name)
                        continue;
                    const bool area = problem.layout.slots[i].info->role == ParameterRole::Area;
                    state.p[std::size_t(place)] = area ? setting.value * guessedArea : setting.value;
                    state.fixed[std::size_t(place)] = setting.fixed;
                }
            }
            for (int site = 0; site < int(problem.layout.sites.size()); ++site) {
                const std::vector<double> searched = siteValues(problem.layout, guess.data(), site);
                std::vector<double> start = siteOf(state, s, site);
                problem.layout.sites[std::size_t(site)].kind->heldStart(searched.data(), start.data());
                setSite(state, s, site, start);
            }
        }
        // A factor starts at the ratio of the guesses it links.
        for (int place = 0; place < problem.count; ++place) {
            if (problem.factor[std::size_t(place)] < 0)
                continue;
            const LinkFactor& factor = problem.links.factors[std::size_t(problem.factor[std::size_t(place)])];
            const std::vector<double>& guess = guesses[std::size_t(std::max(0, problem.spectrum[std::size_t(place)]))];
            const double ratio = guess[std::size_t(factor.linked)] / guess[std::size_t(factor.target)];
            state.p[std::size_t(place)] = std::isfinite(ratio) && ratio > factor.lowest ? ratio : 1.0;
        }
        // The areas' scale is t_a's: one area (its spectrum's largest fitted one) is held as the gauge.
        if (problem.layout.transmission)
            for (const std::vector<int>& place : problem.place) {
                int largest = -1;
                for (const ModelLayout::Site& site : problem.layout.sites) {
                    const int at = place[std::size_t(site.area)];
                    if (at >= 0 && (largest < 0 || state.p[std::size_t(at)] > state.p[std::size_t(largest)]))
                        largest = at;
                }
                if (largest >= 0 && !state.gauge[std::size_t(largest)]) {
                    state.fixed[std::size_t(largest)] = true;
                    state.gauge[std::size_t(largest)] = true;
                }
                const int t = place[std::size_t(problem.layout.thickness)];
                if (problem.layout.thicknessTimesFraction
                    && (&place == &problem.place.front() || problem.spectrum[std::size_t(t)] >= 0))
                    state.p[std::size_t(t)] *= state.p[std::size_t(place[std::size_t(problem.layout.fraction)])];
            }
        for (bool f : state.fixed)
            state.freeCount += f ? 0 : 1;
        return state;
    }

    // Each spectrum's Poisson deviance at p, 2 sum(m - n + n ln(n / m)).
    std::vector<double> deviances(const FitProblem& problem, const std::vector<double>& p)
    {
        std::vector<double> each;
        for (std::size_t s = 0; s < problem.spectra.size(); ++s) {
            const SpectrumData& data = *problem.spectra[s];
            const int n = int(data.counts.size());
            const std::vector<double> values = spectrumValues(problem, int(s), p);
            std::vector<double> model(std::size_t(n), 0.0);
            modelCounts(problem.layout, values.data(), data.velocity.data(), data.u.data(), n, model.data());
            double sum = 0.0;
            for (std::size_t k = 0; k < std::size_t(n); ++k) {
                const double counts = data.counts[k];
                sum += 2.0 * (model[k] - counts + (counts > 0.0 ? counts * std::log(counts / model[k]) : 0.0));
            }
            each.push_back(sum);
        }
        return each;
    }

    // The passes beyond the second of a fit by the Poisson likelihood: each weighs by the last one's model, until the
    // weights no longer move (by 1e-7 of themselves). Where they stand still, sum (n - m) / m dm/dp = 0, the
    // likelihood's own condition for its maximum (at models of at least one count, where the weights are 1 / m). The
    // cost is half the deviance there.
    Solution settleWeights(FitState& state, const std::vector<double>& lowest, int maxIterations, Solution solution)
    {
        for (int pass = 0; solution.converged; ++pass) {
            const std::vector<std::vector<double>> previous = state.weights;
            state.weights = weightsOf(state.problem, &state.p);
            double moved = 0.0;
            for (std::size_t s = 0; s < previous.size(); ++s)
                for (std::size_t k = 0; k < previous[s].size(); ++k)
                    moved = std::max(moved, std::fabs(state.weights[s][k] / previous[s][k] - 1.0));
            if (moved < kSettledWeights)
                break;
            if (pass == kMostLikelihoodPasses) {
                solution.converged = false;
                solution.message = "the Poisson likelihood's weights did not settle in "
                    + std::to_string(kMostLikelihoodPasses) + " passes";
                break;
            }
            const int before = solution.iterations;
            solution = solve(state.problem, state.weights, state.fixed, lowest, maxIterations, state.p);
            solution.iterations += before;
        }
        double deviance = 0.0;
        for (double d : deviances(state.problem, state.p))
            deviance += d;
        solution.cost = 0.5 * deviance;
        return solution;
    }

    // Weights are Poisson's: a first pass weighs by the counts, a second by the first pass's model; by the Poisson
    // likelihood, more until they settle.
    Solution solveTwoPasses(FitState& state, int maxIterations)
    {
        const std::vector<double> lowest = lowerBounds(state.problem);
        state.weights = weightsOf(state.problem, nullptr);
        Solution solution = solve(state.problem, state.weights, state.fixed, lowest, maxIterations, state.p);
        if (solution.converged) {
            state.weights = weightsOf(state.problem, &state.p);
            const int first = solution.iterations;
            solution = solve(state.problem, state.weights, state.fixed, lowest, maxIterations, state.p);
            solution.iterations += first;
        }
        if (state.deviance)
            return settleWeights(state, lowest, maxIterations, solution);
        return solution;
    }

    // chi2 of the baselines alone (flat or parabolic), weighed as the model's fit is, in two passes.
    double baselineChi2(const FitProblem& problem, bool deviance, int maxIterations)
    {
        SiteModel none;
        none.parabolicBaseline = problem.layout.model.parabolicBaseline;
        double chi2 = 0.0;
        for (const SpectrumData* data : problem.spectra) {
            const FitProblem alone = fitProblem(none, { data }, {});
            double mean = 0.0;
            for (double c : data->counts)
                mean += c / double(data->counts.size());
            FitState state { alone, std::vector<double>(std::size_t(alone.count), 0.0),
                std::vector<bool>(std::size_t(alone.count), false), {}, alone.count, {} };
            state.p[0] = std::max(mean, 1.0);
            const std::vector<double> lowest = lowerBounds(alone);
            state.weights = weightsOf(alone, nullptr);
            solve(alone, state.weights, state.fixed, lowest, maxIterations, state.p);
            state.weights = weightsOf(alone, &state.p);
            const Solution solution = solve(alone, state.weights, state.fixed, lowest, maxIterations, state.p);
            chi2 += 2.0 * (deviance ? settleWeights(state, lowest, maxIterations, solution) : solution).cost;
        }
        return chi2;
    }

    // Every line must lie where its spectrum was measured.
    std::optional<std::string> linesOutside(const FitState& state)
    {
        const FitProblem& problem = state.problem;
        for (std::size_t s = 0; s < problem.spectra.size(); ++s) {
            const SpectrumData& data = *problem.spectra[s];
            const std::vector<double> values = spectrumValues(problem, int(s), state.p);
            for (int site = 0; site < int(problem.layout.sites.size()); ++site) {
                const std::vector<AbsorptionLine> lines = siteLines(problem.layout, values.data(), site);
                for (int l = 0; l < int(lines.size()); ++l) {
                    const double v = lines[std::size_t(l)].position;
                    if (!(v >= data.velocityLow && v <= data.velocityHigh))
                        return siteName(problem, site) + " puts line " + std::to_string(l + 1) + " at " + text(v, 3)
                            + " mm/s, outside the measured range " + text(data.velocityLow, 3) + " .. "
                            + text(data.velocityHigh, 3) + " mm/s";
                }
            }
        }
        return std::nullopt;
    }

    std::string nameOf(const FitProblem& problem, int place)
    {
        const int slot = problem.slot[std::size_t(place)];
        const std::string& name = slot >= 0
            ? problem.layout.slots[std::size_t(slot)].name
            : problem.links.factors[std::size_t(problem.factor[std::size_t(place)])].name;
        const int spectrum = problem.spectrum[std::size_t(place)];
        return problem.spectra.size() > 1 && spectrum >= 0 ? "spectrum" + std::to_string(spectrum + 1) + "." + name
                                                           : name;
    }

    // The curvature of chi2 in the free parameters and its inverse, from the Jacobian at the solution.
    struct Curvature {
        std::vector<int> free; // places
        Dense jacobian; // of the residuals by the free parameters
        Dense covariance; // of the free parameters, unscaled by chi2
    };

    // J^T J; with many spectra summed over each spectrum's rows and the columns they touch (its own and the shared
    // ones), where the whole product would be mostly zeros.
    Dense curvatureOf(const FitProblem& problem, const Dense& jacobian)
    {
        if (problem.spectra.size() < 2)
            return jacobian.transpose() * jacobian;
        const Eigen::Index m = jacobian.cols();
        Dense curvature = Dense::Zero(m, m);
        Eigen::Index first = 0;
        for (const SpectrumData* data : problem.spectra) {
            const Eigen::Index rows = Eigen::Index(data->counts.size());
            const auto block = jacobian.middleRows(first, rows);
            std::vector<Eigen::Index> touched;
            for (Eigen::Index j = 0; j < m; ++j)
                if (block.col(j).squaredNorm() > 0.0)
                    touched.push_back(j);
            Dense part(rows, Eigen::Index(touched.size()));
            for (std::size_t j = 0; j < touched.size(); ++j)
                part.col(Eigen::Index(j)) = block.col(touched[j]);
            const Dense product = part.transpose() * part;
            for (std::size_t a = 0; a < touched.size(); ++a)
                for (std::size_t b = 0; b < touched.size(); ++b)
                    curvature(touched[a], touched[b]) += product(Eigen::Index(a), Eigen::Index(b));
            first += rows;
        }
        return curvature;
    }

    // Normalised to unit diagonal first; refuses a parameter the spectra do not depend on and directions they do
    // not fix, naming the parameters in them.
    std::variant<Curvature, std::string> curvatureAt(const FitState& state)
    {
        const FitProblem& problem = state.problem;
        Curvature c;
        for (int i = 0; i < problem.count; ++i)
            if (!state.fixed[std::size_t(i)])
                c.free.push_back(i);
        const int m = int(c.free.size());
        const std::vector<double> rows = residualJacobian(problem, state.weights, state.p);
        const int n = int(rows.size() / std::size_t(problem.count));
        c.jacobian = Dense(n, m);
        for (int k = 0; k < n; ++k)
            for (int j = 0; j < m; ++j)
                c.jacobian(k, j)
                    = rows[std::size_t(k) * std::size_t(problem.count) + std::size_t(c.free[std::size_t(j)])];
        const Dense curvature = curvatureOf(problem, c.jacobian);
        Vector scale(m);
        std::string undetermined;
        for (int j = 0; j < m; ++j) {
            scale(j) = std::sqrt(curvature(j, j));
            if (!(scale(j) > 0.0))
                undetermined += (undetermined.empty() ? "" : ", ") + nameOf(problem, c.free[std::size_t(j)]);
        }
        if (!undetermined.empty())
            return "the fit from its start ended where the spectrum does not depend on " + undetermined
                + " (a site's area or splitting at zero): the start failed, which another start (--start) may mend";
        const Dense normalised = scale.asDiagonal().inverse() * curvature * scale.asDiagonal().inverse();
        const Eigen::SelfAdjointEigenSolver<Dense> eigen(normalised);
        if (eigen.info() != Eigen::Success || !(eigen.eigenvalues()(0) > kSingular)) {
            std::string names;
            for (int e = 0; e < m; ++e) {
                if (eigen.info() == Eigen::Success && eigen.eigenvalues()(e) > kSingular)
                    break;
                for (int j = 0; j < m; ++j) {
                    const std::string name = nameOf(problem, c.free[std::size_t(j)]);
                    if (std::fabs(eigen.eigenvectors()(j, e)) > 0.2 && names.find(name) == std::string::npos)
                        names += (names.empty() ? "" : ", ") + name;
                }
            }
            return "the covariance is singular: " + names + " cannot be told apart";
        }
        c.covariance = scale.asDiagonal().inverse()
            * (eigen.eigenvectors() * eigen.eigenvalues().cwiseInverse().asDiagonal()
                * eigen.eigenvectors().transpose())
            * scale.asDiagonal().inverse();
        return c;
    }

    // The covariance of the whole vector, zero in the rows and columns of held parameters.
    Dense wholeCovariance(const FitState& state, const Curvature& c)
    {
        Dense covariance = Dense::Zero(state.problem.count, state.problem.count);
        for (std::size_t a = 0; a < c.free.size(); ++a)
            for (std::size_t b = 0; b < c.free.size(); ++b)
                covariance(c.free[a], c.free[b]) = c.covariance(Eigen::Index(a), Eigen::Index(b));
        return covariance;
    }

    // The reported values and their derivatives by the fit's vector (see reportedparameters.h).
    struct Reporting {
        std::vector<ReportedParameter> parameters;
        std::vector<double> values;
        Dense g;
    };

    // With f t_a in the thickness's place (see ModelLayout), t_a is reported as its value over f's.
    void reportThickness(const FitProblem& problem, Reporting& reporting)
    {
        for (std::size_t t = 0; t < reporting.parameters.size(); ++t) {
            const ReportedParameter& thickness = reporting.parameters[t];
            if (thickness.slot != problem.layout.thickness)
                continue;
            for (std::size_t f = 0; f < reporting.parameters.size(); ++f) {
                const ReportedParameter& fraction = reporting.parameters[f];
                if (fraction.slot != problem.layout.fraction || fraction.spectrum != thickness.spectrum)
                    continue;
                const double product = reporting.values[t];
                const double by = reporting.values[f];
                reporting.g.row(Eigen::Index(t))
                    = reporting.g.row(Eigen::Index(t)) / by - product / (by * by) * reporting.g.row(Eigen::Index(f));
                reporting.values[t] = product / by;
            }
        }
    }

    Reporting reportingAt(const FitProblem& problem, const std::vector<double>& p)
    {
        Reporting reporting { reportedParameters(problem), {}, {} };
        std::vector<double> rows;
        reportedFigures(problem, reporting.parameters, p, reporting.values, rows);
        reporting.g = Eigen::Map<const Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>>(
            rows.data(), Eigen::Index(reporting.parameters.size()), problem.count);
        if (problem.layout.thicknessTimesFraction)
            reportThickness(problem, reporting);
        return reporting;
    }

    // Per place: whether a value other than one spectrum's site's is made of it.
    std::vector<bool> usedElsewhere(const FitProblem& problem, int spectrum, int site)
    {
        std::vector<bool> elsewhere(std::size_t(problem.count), false);
        for (std::size_t s = 0; s < problem.spectra.size(); ++s)
            for (std::size_t slot = 0; slot < problem.layout.slots.size(); ++slot)
                if (problem.layout.slots[slot].site != site || int(s) != spectrum)
                    for (const PlaceTerm& term : problem.sources[s][slot]) {
                        elsewhere[std::size_t(term.place)] = true;
                        for (int f : term.factors)
                            elsewhere[std::size_t(f)] = true;
                    }
        return elsewhere;
    }

    // chi2 with one spectrum's site held at no area, the rest refitted from the solution: its other parameters, which
    // no longer matter, are held where they are unless another site's values are made of them.
    double chi2WithoutSite(
        const FitState& state, const std::vector<bool>& elsewhere, int spectrum, int site, int maxIterations)
    {
        const FitProblem& problem = state.problem;
        FitState held = state;
        const ModelLayout::Site& at = problem.layout.sites[std::size_t(site)];
        const int area = problem.place[std::size_t(spectrum)][std::size_t(at.area)];
        held.p[std::size_t(area)] = 0.0;
        held.fixed[std::size_t(area)] = true;
        for (int slot : at.places)
            if (slot >= 0)
                for (const PlaceTerm& term : problem.sources[std::size_t(spectrum)][std::size_t(slot)])
                    if (!elsewhere[std::size_t(term.place)])
                        held.fixed[std::size_t(term.place)] = true;
        const Solution solution = solveTwoPasses(held, maxIterations);
        return solution.converged ? 2.0 * solution.cost : std::numeric_limits<double>::infinity();
    }

    // A site is significant when its area is kSiteSignificance sigmas above zero and the likelihood ratio agrees:
    // holding the area at zero raises chi2 by at least kSiteDeltaChi2 (scaled as the sigmas are). The sigma alone, from
    // the curvature at the solution, can call a site 4 sigma that the spectrum does not need (another site's line
    // widens to take its place); the ratio alone lets noise pass, its dip found anywhere by the site's free place and
    // width. Where the area is so many sigmas that no curvature can be that far wrong, the ratio is not computed.
    std::optional<std::string> siteUnseen(const FitState& state, const Dense& covariance, double inflation, double chi2,
        int spectrum, int s, int maxIterations)
    {
        const FitProblem& problem = state.problem;
        const int a = problem.layout.sites[std::size_t(s)].area;
        const int at = problem.place[std::size_t(spectrum)][std::size_t(a)];
        if (at >= 0 && state.gauge[std::size_t(at)])
            return std::nullopt; // its share's sigma is the others'
        double variance = 0.0;
        const std::vector<std::pair<int, double>> by = slotDerivatives(problem, spectrum, a, state.p);
        for (const auto& [i, di] : by)
            for (const auto& [j, dj] : by)
                variance += di * dj * covariance(i, j);
        const double sigma = std::sqrt(inflation * std::max(0.0, variance));
        const double area = spectrumValues(problem, spectrum, state.p)[std::size_t(a)];
        const double significance = sigma > 0.0 ? area / sigma : 0.0;
        if (!(significance >= kSiteSignificance))
            return siteName(problem, s) + " is not significant: its area is " + text(significance, 1)
                + " sigma above zero, at least " + text(kSiteSignificance, 0)
                + " is needed (the spectrum does not show this site)";
        // A held or linked area, or one that others follow, has no ratio of its own: its sigma decides.
        const std::vector<bool> elsewhere = usedElsewhere(problem, spectrum, s);
        if (at < 0 || state.fixed[std::size_t(at)] || elsewhere[std::size_t(at)]
            || significance >= kSiteSignificanceUnquestioned)
            return std::nullopt;
        const double delta = chi2WithoutSite(state, elsewhere, spectrum, s, maxIterations) - chi2;
        if (delta >= kSiteDeltaChi2 * inflation)
            return std::nullopt;
        return siteName(problem, s) + " is not significant: holding its area at zero raises chi2 by " + text(delta, 1)
            + ", at least " + text(kSiteDeltaChi2 * inflation, 1)
            + (inflation > 1.0 ? " (9 times chi2 per degree of freedom)" : "")
            + " is needed, a likelihood ratio of 3 sigma (its area is " + text(significance, 1)
            + " sigma by the curvature; the spectrum does not show this site)";
    }

    // A splitting is resolved when the site's lines show as more than one, or when the likelihood ratio tells them
    // apart. Two equal Lorentzians of full width w closer than w / sqrt(3) sum to a single maximum, without a dip
    // between them (Sparrow's criterion); a site whose lines all lie that close must also lower chi2 by kSiteDeltaChi2
    // (3 sigma, as a site's area) against its lines held together, or it is a single line in disguise: near zero the
    // counts depend on a splitting only through its square, and a doublet split far less than its width can stand
    // in for a singlet beside another site.
    constexpr double kUnresolvedSeparation = 0.57735026918962576; // 1 / sqrt(3)

    // The spread of the kind's lines at the site's values, mm/s.
    double lineSpread(const SiteKind& kind, const std::vector<double>& values)
    {
        const std::vector<SiteLine<double>> lines = kind.lines(values.data());
        const auto [low, high] = std::minmax_element(lines.begin(), lines.end(),
            [](const SiteLine<double>& a, const SiteLine<double>& b) { return a.position < b.position; });
        return lines.empty() ? 0.0 : high->position - low->position;
    }

    // Whether parameter j alone splits the kind's lines: apart at the site's values, together with it at zero.
    bool splitsLines(const SiteKind& kind, std::vector<double> values, std::size_t j)
    {
        if (values[j] == 0.0 || lineSpread(kind, values) == 0.0)
            return false;
        values[j] = 0.0;
        return lineSpread(kind, values) <= 1e-12;
    }

    std::optional<std::string> splittingUnresolved(
        const FitState& state, double inflation, double chi2, int spectrum, int s, int maxIterations)
    {
        const FitProblem& problem = state.problem;
        const ModelLayout::Site& site = problem.layout.sites[std::size_t(s)];
        const std::vector<double> values = siteOf(state, spectrum, s);
        const std::span<const ParameterInfo> infos = site.kind->parameters();
        const auto width = std::find_if(
            infos.begin(), infos.end(), [](const ParameterInfo& info) { return info.role == ParameterRole::Width; });
        if (width == infos.end()
            || !(lineSpread(*site.kind, values) < kUnresolvedSeparation * values[std::size_t(width - infos.begin())]))
            return std::nullopt;
        for (std::size_t j = 0; j < infos.size(); ++j) {
            const int at = placeOf(problem, spectrum, s, int(j));
            if (infos[j].even || infos[j].lowest != 0.0 || at < 0 || state.fixed[std::size_t(at)]
                || problem.slot[std::size_t(at)] < 0 || usedElsewhere(problem, spectrum, s)[std::size_t(at)]
                || !splitsLines(*site.kind, values, j))
                continue;
            FitState held = state;
            held.p[std::size_t(at)] = 0.0;
            held.fixed[std::size_t(at)] = true;
            const Solution solution = solveTwoPasses(held, maxIterations);
            const double delta = solution.converged ? 2.0 * solution.cost - chi2 : 0.0;
            if (delta >= kSiteDeltaChi2 * inflation)
                continue;
            return siteName(problem, s) + "'s " + std::string(infos[j].name) + " " + text(values[j], 3)
                + " is not resolved: its lines lie within its width "
                + text(values[std::size_t(width - infos.begin())], 3)
                + " over sqrt(3), where two lines show as one, and holding it at zero raises chi2 by " + text(delta, 1)
                + ", at least " + text(kSiteDeltaChi2 * inflation, 1)
                + " is needed, a likelihood ratio of 3 sigma (a single line would do; fit a singlet there instead)";
        }
        return std::nullopt;
    }

    // Parameters of an absorption the spectrum does not show are noise, however small their sigmas.
    std::optional<std::string> absorptionUnseen(
        const FitState& state, const Dense& covariance, double inflation, double chi2, int maxIterations)
    {
        const FitProblem& problem = state.problem;
        const double improvement = baselineChi2(problem, state.deviance, maxIterations) - chi2;
        if (!(improvement >= kAbsorptionDeltaChi2))
            return "no significant absorption: the model lowers chi2 below a baseline alone's by "
                + text(improvement, 1) + ", at least " + text(kAbsorptionDeltaChi2, 0)
                + " is needed (more counts, or a deeper absorber)";
        for (int spectrum = 0; spectrum < int(problem.spectra.size()); ++spectrum)
            for (int s = 0; s < int(problem.layout.sites.size()); ++s)
                if (std::optional<std::string> why
                    = siteUnseen(state, covariance, inflation, chi2, spectrum, s, maxIterations))
                    return why;
        for (int spectrum = 0; spectrum < int(problem.spectra.size()); ++spectrum)
            for (int s = 0; s < int(problem.layout.sites.size()); ++s)
                if (std::optional<std::string> why
                    = splittingUnresolved(state, inflation, chi2, spectrum, s, maxIterations))
                    return why;
        return std::nullopt;
    }

    // A spread (an even parameter) that the spectrum does not tell from none: at zero, where the counts do not
    // depend on it, or its square within kSpreadSignificance of its sigmas (2 s sigma_s) of zero: near zero the counts
    // follow the square, whose fitted value scatters as a Gaussian where the spread's own does not. The site's
    // discrete kind is what the data show.
    std::optional<std::string> spreadUnresolved(const FitState& state, const Dense* covariance, double inflation)
    {
        const FitProblem& problem = state.problem;
        for (int i = 0; i < problem.count; ++i) {
            if (problem.slot[std::size_t(i)] < 0)
                continue; // a fitted factor
            const ParameterSlot& slot = problem.layout.slots[std::size_t(problem.slot[std::size_t(i)])];
            const double value = state.p[std::size_t(i)];
            if (!slot.info->even || state.fixed[std::size_t(i)])
                continue;
            const double sigma = covariance ? std::sqrt(inflation * std::max(0.0, (*covariance)(i, i))) : 0.0;
            if (covariance ? value >= 2.0 * kSpreadSignificance * sigma : value > 0.0)
                continue;
            const SiteKind& kind = *problem.layout.sites[std::size_t(slot.site)].kind;
            const SiteKind* discrete = kind.discrete();
            const std::string instead = !discrete ? ""
                : discrete->name() == kind.name() ? "; fit Lorentzian lines instead"
                                                  : "; fit a " + std::string(discrete->name()) + " instead";
            return siteName(problem, slot.site) + " does not resolve its " + std::string(slot.info->name)
                + " from none: " + text(value, 4)
                + (covariance ? " +- " + text(sigma, 4) + ", its square within " + text(kSpreadSignificance, 0)
                            + " of its sigmas of zero"
                              : "")
                + instead;
        }
        return std::nullopt;
    }

    // The solver holds a width at the narrowest transmission line (twice the natural width) or at half a channel: a
    // site that ends there is narrower than any absorber's line, following the noise of a few channels or a velocity
    // scale too small, and at a bound the curvature is no covariance.
    std::optional<std::string> narrowerThanAnyLine(const FitState& state)
    {
        const FitProblem& problem = state.problem;
        const std::vector<double> lowest = lowerBounds(problem);
        for (int w = 0; w < problem.count; ++w) {
            if (problem.slot[std::size_t(w)] < 0)
                continue; // a fitted factor
            const ParameterSlot& slot = problem.layout.slots[std::size_t(problem.slot[std::size_t(w)])];
            // The solver leaves a bound parameter on its bound exactly; the margin is for rounding alone.
            if (slot.info->role != ParameterRole::Width || state.fixed[std::size_t(w)]
                || state.p[std::size_t(w)] > lowest[std::size_t(w)] * (1.0 + 1e-9))
                continue;
            const bool physical = lowest[std::size_t(w)] <= kNarrowestTransmissionLine * (1.0 + 1e-9);
            // A thick absorber's own line can be natural: at that bound it is what the absorber is.
            if (problem.layout.transmission && physical)
                continue;
            return siteName(problem, slot.site) + " narrows to a width of " + text(state.p[std::size_t(w)], 4)
                + " mm/s, "
                + (physical ? "the narrowest a transmission line can be (twice the natural width "
                            + text(kNaturalLineWidth, 3) + " mm/s)"
                            : "half a channel")
                + ": the spectrum does not show a line that narrow (hold the width if the site is real)";
        }
        return std::nullopt;
    }

    // The covariance with each sigma widened where chi2 is flatter than its parabola (see parabola.h).
    Dense widenedCovariance(const FitState& state, const Dense& covariance, double inflation, int maxIterations)
    {
        const FitProblem& problem = state.problem;
        std::vector<double> sigmas(std::size_t(problem.count), 0.0);
        for (int i = 0; i < problem.count; ++i)
            sigmas[std::size_t(i)] = std::sqrt(inflation * std::max(0.0, covariance(i, i)));
        const std::vector<double> widths = parabolaWidths(
            problem, state.weights, state.fixed, lowerBounds(problem), state.p, sigmas, inflation, maxIterations);
        const Vector factors = Eigen::Map<const Vector>(widths.data(), Eigen::Index(widths.size()));
        return factors.asDiagonal() * covariance * factors.asDiagonal();
    }

    // The calibration's part. A linear drive moves every parameter as its table says (sitekind.h): with every
    // parameter free, the velocity per channel's and the zero's sigmas scale and move the values directly. With a
    // fixed parameter, which does not scale, or a sine drive, the fit's linear response to each drive parameter
    // moved by its sigma instead.
    Vector calibrationBudget(const FitState& state, const Curvature& c, const Dense& g, const Calibration& calibration,
        const std::vector<double>& values)
    {
        const FitProblem& problem = state.problem;
        Vector variance = Vector::Zero(g.rows());
        const bool linear = calibration.drive == DriveShape::Linear;
        // Without links the reported parameters are the places, one for one.
        if (linear && state.freeCount == problem.count && !problem.links.any) {
            const double relative = calibration.velocityPerChannelSigma / std::fabs(calibration.velocityPerChannel);
            const double zero = calibration.velocityPerChannel * calibration.zeroChannelSigma;
            for (int i = 0; i < problem.count; ++i) {
                const double value = values[std::size_t(i)];
                switch (problem.layout.slots[std::size_t(problem.slot[std::size_t(i)])].info->scaling) {
                case CalibrationScaling::ScalesAndMoves:
                    variance(i) = value * relative * value * relative + zero * zero;
                    break;
                case CalibrationScaling::Scales:
                    variance(i) = value * relative * value * relative;
                    break;
                case CalibrationScaling::None:
                    break;
                }
            }
            // The rows below the parameters' are the total areas: integrals over velocity, which it scales.
            for (Eigen::Index i = problem.count; i < g.rows(); ++i)
                variance(i) = values[std::size_t(i)] * relative * values[std::size_t(i)] * relative;
            return variance;
        }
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
        // (J^T J)^-1 J^T dr; with many spectra as two products with a vector, not a matrix the size of J.
        const bool many = problem.spectra.size() > 1;
        const Dense solveFor = many ? Dense() : Dense(c.covariance * c.jacobian.transpose());
        const auto residualsWith = [&](const Calibration& moved) {
            std::vector<std::vector<double>> velocities;
            for (const SpectrumData* data : problem.spectra) {
                velocities.emplace_back();
                for (int channel : data->channels)
                    velocities.back().push_back(moved.velocity(channel));
            }
            const std::vector<double> r = residuals(problem, state.weights, state.p, &velocities);
            return Vector(Eigen::Map<const Vector>(r.data(), Eigen::Index(r.size())));
        };
        for (const Move& move : moves) {
            if (!(move.sigma > 0.0))
                continue;
            Calibration up = calibration;
            Calibration down = calibration;
            up.*move.field += move.sigma;
            down.*move.field -= move.sigma;
            const Vector change = 0.5 * (residualsWith(up) - residualsWith(down));
            // Residuals r - J dp stay least: dp = (J^T J)^-1 J^T dr.
            const Vector freeShift
                = many ? Vector(c.covariance * (c.jacobian.transpose() * change)) : Vector(solveFor * change);
            Vector shiftAll = Vector::Zero(problem.count);
            for (std::size_t j = 0; j < c.free.size(); ++j)
                shiftAll(c.free[j]) = freeShift(Eigen::Index(j));
            variance += (g * shiftAll).cwiseAbs2();
        }
        return variance;
    }

    // Below the reported parameters' rows, one for each spectrum's total absorption area: its sites' areas summed
    // (mm/s, as the model evaluates them).
    void addTotalAreas(const FitState& state, Reporting& reporting)
    {
        const FitProblem& problem = state.problem;
        const Eigen::Index rows = reporting.g.rows();
        const Eigen::Index spectra = Eigen::Index(problem.spectra.size());
        reporting.g.conservativeResize(rows + spectra, Eigen::NoChange);
        reporting.g.bottomRows(spectra).setZero();
        for (Eigen::Index s = 0; s < spectra; ++s) {
            double total = 0.0;
            const std::vector<double> values = spectrumValues(problem, int(s), state.p);
            for (const ModelLayout::Site& site : problem.layout.sites) {
                total += values[std::size_t(site.area)];
                for (const auto& [i, di] : slotDerivatives(problem, int(s), site.area, state.p))
                    reporting.g(rows + s, i) += di;
            }
            reporting.values.push_back(total);
        }
    }

    void recordTotalAreas(HyperfineFit& fit, const FitState& state, const Reporting& reporting, const Dense& reported,
        const Vector& budget)
    {
        const FitProblem& problem = state.problem;
        const std::size_t spectra = problem.spectra.size();
        for (std::size_t s = 0; s < spectra; ++s) {
            const Eigen::Index row = reporting.g.rows() - Eigen::Index(spectra) + Eigen::Index(s);
            FittedParameter total;
            total.name = (spectra > 1 ? "spectrum" + std::to_string(s + 1) + "." : std::string()) + "total-area";
            total.value = reporting.values[std::size_t(row)];
            total.statisticalSigma = std::sqrt(std::max(0.0, reported(row, row)));
            total.calibrationSigma = std::sqrt(budget(row));
            total.sigma = std::hypot(total.statisticalSigma, total.calibrationSigma);
            total.unit = "mm/s";
            fit.totalAreas.push_back(total);
        }
    }

    void recordParameters(HyperfineFit& fit, const FitState& state, const Reporting& reporting, const Dense& reported,
        const Vector& calibrationVariance)
    {
        const FitProblem& problem = state.problem;
        const int count = int(reporting.parameters.size());
        fit.parameters.resize(std::size_t(count));
        fit.correlation.assign(std::size_t(count) * std::size_t(count), 0.0);
        for (int i = 0; i < count; ++i) {
            const ReportedParameter& entry = reporting.parameters[std::size_t(i)];
            FittedParameter& parameter = fit.parameters[std::size_t(i)];
            if (entry.slot >= 0) {
                describe(parameter, problem.layout.slots[std::size_t(entry.slot)]);
                parameter.follows = problem.links.follows[std::size_t(entry.slot)];
            } else {
                parameter.precision = { 4, 0 };
                parameter.site = entry.site;
            }
            parameter.name = entry.name;
            parameter.value = reporting.values[std::size_t(i)];
            const int at = entry.slot >= 0 ? problem.place[std::size_t(entry.spectrum)][std::size_t(entry.slot)] : -1;
            parameter.fixed
                = reportedHeld(problem, entry, state.p, state.fixed) && !(at >= 0 && state.gauge[std::size_t(at)]);
            parameter.statisticalSigma = parameter.fixed ? 0.0 : std::sqrt(std::max(0.0, reported(i, i)));
            parameter.calibrationSigma = parameter.fixed ? 0.0 : std::sqrt(calibrationVariance(i));
            parameter.sigma = std::hypot(parameter.statisticalSigma, parameter.calibrationSigma);
            for (int j = 0; j < count; ++j) {
                const double d = std::sqrt(reported(i, i) * reported(j, j));
                fit.correlation[std::size_t(i) * std::size_t(count) + std::size_t(j)]
                    = d > 0.0 ? reported(i, j) / d : 0.0;
            }
        }
    }

    // Each site's solved values in the stated range of those that make its spectrum.
    void settleSites(FitState& state)
    {
        for (int s = 0; s < int(state.problem.spectra.size()); ++s)
            for (int site = 0; site < int(state.problem.layout.sites.size()); ++site) {
                std::vector<double> values = siteOf(state, s, site);
                state.problem.layout.sites[std::size_t(site)].kind->settle(values.data());
                setSite(state, s, site, values);
            }
    }

    // The sites' combinations of their parameters, with sigmas from the covariance of the fitted vector: the
    // statistical part through their gradients, the calibration's as a velocity scale reaches them.
    std::vector<FittedParameter> siteCombinations(
        const FitState& state, const Dense& covariance, double inflation, const Calibration* calibration)
    {
        const FitProblem& problem = state.problem;
        const double relative = !calibration ? 0.0
            : calibration->drive == DriveShape::Linear
            ? calibration->velocityPerChannelSigma / std::fabs(calibration->velocityPerChannel)
            : calibration->amplitudeSigma / std::fabs(calibration->amplitude);
        std::vector<FittedParameter> made;
        for (int s = 0; s < int(problem.spectra.size()); ++s)
            for (int site = 0; site < int(problem.layout.sites.size()); ++site) {
                const std::vector<double> values = siteOf(state, s, site);
                for (const SiteCombination& c :
                    problem.layout.sites[std::size_t(site)].kind->combinations(values.data())) {
                    Vector gradient = Vector::Zero(problem.count);
                    const std::vector<int>& slots = problem.layout.sites[std::size_t(site)].places;
                    for (std::size_t j = 0; j < c.gradient.size(); ++j)
                        if (slots[j] >= 0)
                            for (const auto& [place, by] : slotDerivatives(problem, s, slots[j], state.p))
                                gradient(place) += c.gradient[j] * by;
                    FittedParameter combination;
                    combination.name = (problem.spectra.size() > 1 ? "spectrum" + std::to_string(s + 1) + "." : "")
                        + "site" + std::to_string(site + 1) + "." + std::string(c.name);
                    combination.value = c.value;
                    combination.statisticalSigma
                        = std::sqrt(inflation * std::max(0.0, gradient.dot(covariance * gradient)));
                    combination.calibrationSigma
                        = std::isfinite(relative) ? std::fabs(c.value) * c.velocityPower * relative : 0.0;
                    combination.sigma = std::hypot(combination.statisticalSigma, combination.calibrationSigma);
                    combination.unit = std::string(c.unit);
                    combination.precision = c.precision;
                    combination.site = site;
                    made.push_back(std::move(combination));
                }
            }
        return made;
    }

    // A site whose family of parameters (see SiteKind::family) is free whole: its spectrum fixes no one member.
    struct UnresolvedFamily {
        int site = -1;
        std::vector<int> places; // the members'
        int held = -1; // the member whose hold leaves the rest regular, for the sigmas of what is determined
    };

    std::optional<UnresolvedFamily> unresolvedFamily(const FitState& state)
    {
        const FitProblem& problem = state.problem;
        for (int site = 0; site < int(problem.layout.sites.size()); ++site) {
            const ParameterFamily family
                = problem.layout.sites[std::size_t(site)].kind->family(siteOf(state, 0, site).data());
            if (family.members.empty())
                continue;
            UnresolvedFamily unresolved { site, {}, -1 };
            for (int s = 0; s < int(problem.spectra.size()); ++s)
                for (int member : family.members)
                    if (const int place = placeOf(problem, s, site, member);
                        place >= 0 && !state.fixed[std::size_t(place)])
                        unresolved.places.push_back(place);
            if (unresolved.places.size() != family.members.size() * problem.spectra.size())
                continue;
            // The last members first: a kind lists the ones its spectrum fixes best (a splitting) before those
            // along which its family runs (angles).
            for (auto place = unresolved.places.rbegin(); place != unresolved.places.rend(); ++place) {
                FitState held = state;
                held.fixed[std::size_t(*place)] = true;
                if (std::holds_alternative<Curvature>(curvatureAt(held))) {
                    unresolved.held = *place;
                    break;
                }
            }
            return unresolved;
        }
        return std::nullopt;
    }

    // Names the family, what the spectrum fixes of it and the holds that settle it; the members' sigmas are
    // infinite.
    std::string familyRefusal(HyperfineFit& fit, const FitState& state, const UnresolvedFamily& unresolved)
    {
        const SiteKind& kind = *state.problem.layout.sites[std::size_t(unresolved.site)].kind;
        const ParameterFamily family = kind.family(siteOf(state, 0, unresolved.site).data());
        std::string members, fixes, holds(family.holds);
        for (std::size_t m = 0; m < family.members.size(); ++m)
            members += std::string(m == 0                       ? ""
                               : m + 1 == family.members.size() ? " and "
                                                                : ", ")
                + std::string(kind.parameters()[std::size_t(family.members[m])].name);
        const std::string name = "site" + std::to_string(unresolved.site + 1);
        for (std::size_t at = holds.find("siteN"); at != std::string::npos; at = holds.find("siteN", at))
            holds.replace(at, 5, name);
        for (const FittedParameter& c : fit.combinations)
            if (c.site == unresolved.site)
                fixes += (fixes.empty() ? "" : ", ") + c.name + " " + text(c.value, c.precision.decimals) + " +- "
                    + formatSignificant(c.sigma, 3);
        for (FittedParameter& p : fit.parameters)
            for (int m : family.members)
                if (p.site == unresolved.site
                    && p.name.ends_with("." + std::string(kind.parameters()[std::size_t(m)].name))) {
                    p.fixed = false;
                    p.statisticalSigma = p.sigma = std::numeric_limits<double>::infinity();
                }
        return siteName(state.problem, unresolved.site) + ": its spectrum fixes "
            + (fixes.empty() ? std::string("combinations of them") : fixes) + " but not " + members
            + " apart: a family of them gives the same spectrum; " + holds;
    }

    // What any fit refuses before it looks at a spectrum.
    std::optional<std::string> unusable(const HyperfineFitOptions& options, const Calibration& calibration)
    {
        if (options.model.sites.empty())
            return "the model has no sites";
        if (std::string problem = checkSettings(options.model, options.settings); !problem.empty())
            return problem;
        if (std::string problem = checkLinks(options.model, options.links, options.settings); !problem.empty())
            return problem;
        if (!(calibration.velocityPerChannel != 0.0) || !std::isfinite(calibration.velocityPerChannel))
            return "the calibration has no velocity scale";
        return std::nullopt;
    }

    std::optional<std::string> tooFewCounts(const SpectrumData& data)
    {
        const int channels = int(data.counts.size());
        double total = 0.0;
        for (double c : data.counts)
            total += c;
        if (!(total > 0.0))
            return "the folded spectrum has no counts (an empty window?)";
        if (total < kLeastCountsPerChannel * double(channels))
            return "the folded spectrum has " + text(total / double(channels), 1) + " counts a channel, fewer than "
                + text(kLeastCountsPerChannel, 0) + ": too few for a fit weighed by Gaussian errors (more counts, or "
                + "a wider window)";
        return std::nullopt;
    }

    // Every spectrum's values in the layout's order, as the model evaluates them; the model outside the fit reads
    // t_a itself (see ModelLayout).
    std::vector<double> modelValuesOf(const FitState& state)
    {
        std::vector<double> all;
        for (int s = 0; s < int(state.problem.spectra.size()); ++s) {
            std::vector<double> values = spectrumValues(state.problem, s, state.p);
            if (state.problem.layout.thicknessTimesFraction)
                values[std::size_t(state.problem.layout.thickness)]
                    /= values[std::size_t(state.problem.layout.fraction)];
            all.insert(all.end(), values.begin(), values.end());
        }
        return all;
    }

    // The solution and its figures of merit; a fit that did not converge is refused.
    std::optional<std::string> solveFit(HyperfineFit& fit, FitState& state, int maxIterations)
    {
        fit.freeParameters = state.freeCount;
        fit.dof = fit.channels - state.freeCount;
        if (fit.dof <= 0)
            return "the model has as many free parameters as the spectrum has channels";
        const Solution solution = solveTwoPasses(state, maxIterations);
        for (int i = 0; i < state.problem.count; ++i)
            if (state.problem.slot[std::size_t(i)] >= 0
                && state.problem.layout.slots[std::size_t(state.problem.slot[std::size_t(i)])].info->even)
                state.p[std::size_t(i)] = std::fabs(state.p[std::size_t(i)]);
        fit.iterations = solution.iterations;
        fit.modelValues = modelValuesOf(state);
        if (!solution.converged)
            return "the fit of " + fit.model + " did not converge (" + solution.message + ")";
        fit.chi2 = 2.0 * solution.cost;
        fit.deviance = state.deviance;
        if (state.problem.spectra.size() > 1 && state.deviance)
            fit.spectrumChi2 = deviances(state.problem, state.p);
        else if (state.problem.spectra.size() > 1) {
            const std::vector<double> r = residuals(state.problem, state.weights, state.p);
            std::size_t k = 0;
            for (const SpectrumData* data : state.problem.spectra) {
                double sum = 0.0;
                for (std::size_t end = k + data->counts.size(); k < end; ++k)
                    sum += r[k] * r[k];
                fit.spectrumChi2.push_back(sum);
            }
        }
        fit.chi2PerDegree = fit.chi2 / fit.dof;
        fit.aic = fit.chi2 + 2.0 * state.freeCount;
        fit.bic = fit.chi2 + state.freeCount * std::log(double(fit.channels));
        return std::nullopt;
    }

    // A fit that crawls along a spread's flat valley towards zero stops before converging: the spread unresolved, if
    // it is, is why.
    std::optional<std::string> unresolvedInstead(const FitState& state)
    {
        const std::variant<Curvature, std::string> curvature = curvatureAt(state);
        if (const Curvature* c = std::get_if<Curvature>(&curvature)) {
            const Dense covariance = wholeCovariance(state, *c);
            return spreadUnresolved(state, &covariance, 1.0);
        }
        return spreadUnresolved(state, nullptr, 1.0);
    }

    // f t_a can stand in t_a's place when t_a is not held and both are each spectrum's own (or both shared) places.
    bool productFits(const FitProblem& problem, const std::vector<ParameterSetting>& settings)
    {
        const std::string& thickness = problem.layout.slots[std::size_t(problem.layout.thickness)].name;
        for (const ParameterSetting& setting : settings)
            if (setting.fixed && setting.name == thickness)
                return false;
        for (const std::vector<int>& place : problem.place) {
            const int t = place[std::size_t(problem.layout.thickness)];
            const int f = place[std::size_t(problem.layout.fraction)];
            if (t < 0 || f < 0 || problem.spectrum[std::size_t(t)] != problem.spectrum[std::size_t(f)])
                return false;
        }
        return true;
    }

    // The window of a line width is the narrowest fitted site's: a missing site's dip is at least that wide.
    ResidualStructure structureOf(const FitState& state)
    {
        const FitProblem& problem = state.problem;
        double width = std::numeric_limits<double>::infinity();
        for (int i = 0; i < problem.count; ++i)
            if (const int slot = problem.slot[std::size_t(i)];
                slot >= 0 && problem.layout.slots[std::size_t(slot)].info->role == ParameterRole::Width)
                width = std::min(width, state.p[std::size_t(i)]);
        if (!std::isfinite(width))
            width = kStructureWidth;
        const std::vector<double> r = residuals(problem, state.weights, state.p);
        std::vector<std::vector<double>> each, velocities;
        std::size_t k = 0;
        for (const SpectrumData* data : problem.spectra) {
            each.emplace_back(r.begin() + std::ptrdiff_t(k), r.begin() + std::ptrdiff_t(k + data->counts.size()));
            velocities.push_back(data->velocity);
            k += data->counts.size();
        }
        return residualStructure(each, velocities, width);
    }

    bool byDeviance(const FitProblem& problem, FitStatistic statistic)
    {
        if (statistic != FitStatistic::Automatic)
            return statistic == FitStatistic::Deviance;
        for (const SpectrumData* data : problem.spectra) {
            double total = 0.0;
            for (double c : data->counts)
                total += c;
            if (total < kDevianceBelowCounts * double(data->counts.size()))
                return true;
        }
        return false;
    }

    // The steps every fit takes once its spectra are in hand: starts, solve, checks, covariance and the
    // calibration's budget, none without a calibration (velocities given as they are); from guessStart's start values
    // or the whole start given.
    HyperfineFit fitProblemData(HyperfineFit fit, FitProblem problem, const Calibration* calibration,
        const HyperfineFitOptions& options, const std::vector<double>* start = nullptr,
        const std::vector<std::vector<double>>* each = nullptr)
    {
        problem.layout.thicknessTimesFraction = problem.layout.transmission && productFits(problem, options.settings);
        FitState state = startValues(problem, options.settings, start, options.maxIterations, each);
        state.deviance = byDeviance(problem, options.statistic);
        if (std::optional<std::string> why = solveFit(fit, state, options.maxIterations))
            return refuse(fit, unresolvedInstead(state).value_or(*why));
        settleSites(state);
        fit.modelValues = modelValuesOf(state);
        if (std::optional<std::string> why = linesOutside(state))
            return refuse(fit, *why);
        if (std::optional<std::string> why = spreadUnresolved(state, nullptr, 1.0))
            return refuse(fit, *why);
        // A family the spectrum cannot tell apart is measured with one member held, for what it does determine.
        const std::optional<UnresolvedFamily> family = unresolvedFamily(state);
        FitState measured = state;
        if (family && family->held >= 0) {
            measured.fixed[std::size_t(family->held)] = true;
            --measured.freeCount;
        }
        std::variant<Curvature, std::string> curvature = curvatureAt(measured);
        if (const std::string* why = std::get_if<std::string>(&curvature))
            return refuse(fit, *why);
        const Curvature& c = std::get<Curvature>(curvature);
        const Dense covariance = wholeCovariance(measured, c);
        Reporting reporting = reportingAt(problem, state.p);
        // A thick absorber's areas are shares of t_a alone, no absorption area.
        const bool totals = !problem.layout.transmission;
        if (totals)
            addTotalAreas(state, reporting);
        const Dense& g = reporting.g;
        const double inflation = std::max(1.0, fit.chi2PerDegree);
        if (std::optional<std::string> why
            = absorptionUnseen(measured, covariance, inflation, fit.chi2, options.maxIterations))
            return refuse(fit, *why);
        if (std::optional<std::string> why = spreadUnresolved(state, &covariance, inflation))
            return refuse(fit, *why);
        if (std::optional<std::string> why = narrowerThanAnyLine(state))
            return refuse(fit, *why);
        const Dense honest = widenedCovariance(measured, covariance, inflation, options.maxIterations);
        const Dense reported = inflation * g * honest * g.transpose();
        const Vector budget
            = calibration ? calibrationBudget(measured, c, g, *calibration, reporting.values) : Vector::Zero(g.rows());
        recordParameters(fit, measured, reporting, reported, budget);
        if (totals)
            recordTotalAreas(fit, measured, reporting, reported, budget);
        fit.velocityUncertaintyKnown = calibration != nullptr;
        fit.combinations = siteCombinations(state, honest, inflation, calibration);
        if (family)
            return refuse(fit, familyRefusal(fit, state, *family));
        fit.structure = structureOf(state);
        fit.ok = true;
        return fit;
    }

} // namespace

namespace {

    // One spectrum's fit, from guessStart's start or the one given.
    HyperfineFit fitOne(const std::uint64_t (&spectrum)[kHalf], const Calibration& calibration, std::int32_t shift,
        const HyperfineFitOptions& options, const std::vector<double>* start)
    {
        HyperfineFit fit;
        fit.model = siteModelName(options.model);
        if (std::optional<std::string> why = unusable(options, calibration))
            return refuse(fit, *why);
        if (start && start->size() != parameterSlots(options.model).size())
            return refuse(fit,
                "the start has " + std::to_string(start->size()) + " values, the model "
                    + std::to_string(parameterSlots(options.model).size()));
        const SpectrumData data = spectrumData(spectrum, calibration, shift);
        fit.channels = int(data.counts.size());
        fit.excludedFirst = data.excluded.first;
        fit.excludedCount = data.excluded.count;
        if (std::optional<std::string> why = tooFewCounts(data))
            return refuse(fit, *why);
        return fitProblemData(fit, fitProblem(options.model, { &data }, {}, options.links, options.settings),
            &calibration, options, start);
    }

} // namespace

HyperfineFit fitSpectrum(const std::uint64_t (&spectrum)[kHalf], const Calibration& calibration, std::int32_t shift,
    const HyperfineFitOptions& options)
{
    return fitOne(spectrum, calibration, shift, options, nullptr);
}

HyperfineFit fitSpectrumFrom(const std::uint64_t (&spectrum)[kHalf], const Calibration& calibration, std::int32_t shift,
    const HyperfineFitOptions& options, const std::vector<double>& start)
{
    return fitOne(spectrum, calibration, shift, options, &start);
}

namespace {

    HyperfineFit fitPoints(
        const SpectrumData& data, const HyperfineFitOptions& options, const std::vector<double>* start)
    {
        HyperfineFit fit;
        fit.model = siteModelName(options.model);
        if (options.model.sites.empty())
            return refuse(fit, "the model has no sites");
        if (std::string problem = checkSettings(options.model, options.settings); !problem.empty())
            return refuse(fit, problem);
        if (std::string problem = checkLinks(options.model, options.links, options.settings); !problem.empty())
            return refuse(fit, problem);
        if (start && start->size() != parameterSlots(options.model).size())
            return refuse(fit,
                "the start has " + std::to_string(start->size()) + " values, the model "
                    + std::to_string(parameterSlots(options.model).size()));
        fit.channels = int(data.counts.size());
        if (std::optional<std::string> why = tooFewCounts(data))
            return refuse(fit, *why);
        HyperfineFit fitted = fitProblemData(
            fit, fitProblem(options.model, { &data }, {}, options.links, options.settings), nullptr, options, start);
        numberSites(fitted, options);
        return fitted;
    }

} // namespace

LocalSolve solveLocally(
    const SpectrumData& data, const SiteModel& model, std::vector<double>& values, int maxIterations)
{
    const FitProblem problem = fitProblem(model, { &data }, {});
    FitState state = startValues(problem, {}, &values, maxIterations);
    const Solution solution = solveTwoPasses(state, maxIterations);
    values = state.p;
    return { solution.converged, 2.0 * solution.cost, solution.iterations };
}

HyperfineFit fitVelocities(const SpectrumData& data, const HyperfineFitOptions& options)
{
    return fitPoints(data, options, nullptr);
}

HyperfineFit fitVelocitiesFrom(
    const SpectrumData& data, const HyperfineFitOptions& options, const std::vector<double>& start)
{
    return fitPoints(data, options, &start);
}

HyperfineFit fitSpectra(
    const std::vector<SpectrumData>& spectra, const Calibration& calibration, const SpectraFitOptions& options)
{
    return fitSpectraFrom(spectra, calibration, options, {});
}

HyperfineFit fitSpectraFrom(const std::vector<SpectrumData>& spectra, const Calibration& calibration,
    const SpectraFitOptions& options, const std::vector<std::vector<double>>& starts)
{
    HyperfineFit fit;
    fit.model = siteModelName(options.fit.model);
    if (std::optional<std::string> why = unusable(options.fit, calibration))
        return refuse(fit, *why);
    if (spectra.empty())
        return refuse(fit, "no spectra to fit");
    if (std::string why = checkShared(options.fit.model, options.shared, options.fit.links); !why.empty())
        return refuse(fit, why);
    std::vector<const SpectrumData*> data;
    for (const SpectrumData& spectrum : spectra) {
        if (std::optional<std::string> why = tooFewCounts(spectrum))
            return refuse(fit, *why);
        fit.channels += int(spectrum.counts.size());
        data.push_back(&spectrum);
    }
    fit.excludedFirst = spectra.front().excluded.first;
    fit.excludedCount = spectra.front().excluded.count;
    if (!starts.empty() && starts.size() != spectra.size())
        return refuse(
            fit, "the starts are " + std::to_string(starts.size()) + ", the spectra " + std::to_string(spectra.size()));
    for (const std::vector<double>& start : starts)
        if (!start.empty() && start.size() != parameterSlots(options.fit.model).size())
            return refuse(fit,
                "a start has " + std::to_string(start.size()) + " values, the model "
                    + std::to_string(parameterSlots(options.fit.model).size()));
    return fitProblemData(fit,
        fitProblem(options.fit.model, std::move(data), options.shared, options.fit.links, options.fit.settings),
        &calibration, options.fit, nullptr, starts.empty() ? nullptr : &starts);
}

} // namespace velofold
