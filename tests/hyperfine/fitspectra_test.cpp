#include "hyperfine/fitguess.h"
#include "hyperfine/fitproblem.h"
#include "hyperfine/hyperfinefit.h"
#include "simulatedfold.h"

#include "calibration/lineshape.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace velofold {
namespace {

    using test::foldedRun;
    using test::sitesOf;
    using test::trueCalibration;

    // A singlet's run simulated at +-4 mm/s and folded at shift 0, as a fit's data.
    SpectrumData simulatedSpectrum(const std::string& site, std::uint64_t seed, std::uint64_t counts)
    {
        return spectrumData(foldedRun(sitesOf({ site }), seed, 4.0, 0, counts).counts, trueCalibration(4.0), 0);
    }

    // Without bounds the solver asks for a point's cost and then, at the same point, its Jacobian, which a residual
    // block's memo of its last evaluation must not answer from the residuals alone: the solve ends where the bounded
    // one does.
    TEST(FitSpectra, ASolveWithoutBoundsEndsWhereTheBoundedOneDoes)
    {
        const SpectrumData data = simulatedSpectrum("singlet:is=0.21,width=0.3", 81, 200'000'000);
        std::string error;
        const FitProblem problem = fitProblem(*parseSiteModel("singlet", error), { &data }, {});
        std::vector<std::vector<double>> weights(1);
        for (double counts : data.counts)
            weights[0].push_back(poissonWeight(counts));
        const std::vector<bool> fixed(std::size_t(problem.count), false);
        std::vector<double> lowest;
        for (const ParameterSlot& slot : problem.layout.slots)
            lowest.push_back(slot.info->lowest);
        std::vector<double> bounded = guessStart(problem.layout, data);
        std::vector<double> unbounded = bounded;
        const Solution withBounds = solve(problem, weights, fixed, lowest, 200, bounded);
        const Solution without = solve(problem, weights, fixed,
            std::vector<double>(lowest.size(), -std::numeric_limits<double>::infinity()), 200, unbounded);
        ASSERT_TRUE(withBounds.converged) << withBounds.message;
        ASSERT_TRUE(without.converged) << without.message;
        EXPECT_NEAR(without.cost, withBounds.cost, 1e-6 * withBounds.cost);
        for (std::size_t i = 0; i < bounded.size(); ++i)
            EXPECT_NEAR(unbounded[i], bounded[i], 1e-5 * std::max(1.0, std::fabs(bounded[i])))
                << problem.layout.slots[i].name;
    }

    // Two runs of one singlet fitted at once with one isomer shift. A symmetric line's place hardly correlates with
    // its width, area and baseline, so the shared value and its sigma are the two separate fits' combined by
    // inverse variance, and chi2 rises above the two separate chi2s by the squared difference of the two places over
    // the sum of their variances.
    TEST(FitSpectra, ASharedParameterIsTheSpectraCombined)
    {
        const std::string site = "singlet:is=0.21,width=0.3";
        const std::vector<SpectrumData> spectra
            = { simulatedSpectrum(site, 81, 200'000'000), simulatedSpectrum(site, 86, 60'000'000) };
        std::string error;
        HyperfineFitOptions one;
        one.model = *parseSiteModel("singlet", error);
        HyperfineFit alone[2];
        double value[2];
        double weight[2];
        for (int s = 0; s < 2; ++s) {
            alone[s] = fitSpectra({ spectra[std::size_t(s)] }, trueCalibration(4.0), { one, {} });
            ASSERT_TRUE(alone[s].ok) << alone[s].reason;
            value[s] = test::fittedNamed(alone[s], "site1.isomer-shift").value;
            weight[s] = 1.0 / std::pow(test::bareSigma(alone[s], "site1.isomer-shift"), 2);
        }
        const double sigma = 1.0 / std::sqrt(weight[0] + weight[1]);
        // Runs whose places differ, so that a copy of the shared parameter for each would show.
        ASSERT_GT(std::fabs(value[0] - value[1]), 0.5 * sigma);

        const HyperfineFit joint = fitSpectra(spectra, trueCalibration(4.0), { one, { "site1.isomer-shift" } });
        ASSERT_TRUE(joint.ok) << joint.reason;
        const double mean = (value[0] * weight[0] + value[1] * weight[1]) / (weight[0] + weight[1]);
        EXPECT_NEAR(test::fittedNamed(joint, "site1.isomer-shift").value, mean, 0.03 * sigma);
        EXPECT_NEAR(test::bareSigma(joint, "site1.isomer-shift"), sigma, 0.02 * sigma);
        const double penalty = std::pow(value[0] - value[1], 2) / (1.0 / weight[0] + 1.0 / weight[1]);
        EXPECT_NEAR(joint.chi2, alone[0].chi2 + alone[1].chi2 + penalty, 0.05);
        // Every other parameter is each spectrum's own: one shared, the other three twice.
        EXPECT_EQ(joint.parameters.size(), 7u);
        EXPECT_EQ(joint.channels, alone[0].channels + alone[1].channels);
        EXPECT_EQ(joint.dof, joint.channels - 7);
        for (int s = 0; s < 2; ++s)
            EXPECT_NEAR(test::fittedNamed(joint, "spectrum" + std::to_string(s + 1) + ".baseline").value,
                test::fittedNamed(alone[s], "baseline").value, 3.0 * test::bareSigma(alone[s], "baseline"));

        // The shared parameter held: its block stays as it is while each spectrum's own moves, and each spectrum's
        // own parameters are those of its fit alone with the same value held.
        HyperfineFitOptions held = one;
        held.settings = { { "site1.isomer-shift", 0.21, true } };
        const HyperfineFit heldJoint = fitSpectra(spectra, trueCalibration(4.0), { held, { "site1.isomer-shift" } });
        ASSERT_TRUE(heldJoint.ok) << heldJoint.reason;
        for (int s = 0; s < 2; ++s) {
            const HyperfineFit heldAlone = fitSpectra({ spectra[std::size_t(s)] }, trueCalibration(4.0), { held, {} });
            ASSERT_TRUE(heldAlone.ok) << heldAlone.reason;
            for (const char* name : { "site1.width", "baseline" })
                EXPECT_NEAR(test::fittedNamed(heldJoint, "spectrum" + std::to_string(s + 1) + "." + name).value,
                    test::fittedNamed(heldAlone, name).value, 0.01 * test::bareSigma(heldAlone, name))
                    << name << " of spectrum " << s + 1;
        }

        const struct {
            std::vector<std::string> shared;
            const char* reasonHas;
        } refused[] = { { { "site1.area" }, "cannot be shared" }, { { "site2.width" }, "not a parameter" } };
        for (const auto& c : refused) {
            const HyperfineFit fit = fitSpectra(spectra, trueCalibration(4.0), { one, c.shared });
            EXPECT_FALSE(fit.ok);
            EXPECT_NE(fit.reason.find(c.reasonHas), std::string::npos) << fit.reason;
        }
    }

    // Twenty runs of a doublet whose place moves from run to run, of one width: fitted at once with the width shared,
    // its sigma is the inverse-variance combination of the twenty separate fits' (each run's own parameters profiled
    // out), about 1/sqrt(20) of one run's at equal counts, and the value their combination; every run's own
    // parameters stay within 3 sigma of the truth.
    TEST(FitSpectra, ASharedWidthOfTwentyRunsIsTheirInverseVarianceCombination)
    {
        constexpr int kRuns = 20;
        std::vector<SpectrumData> spectra;
        std::vector<double> shifts;
        for (int k = 0; k < kRuns; ++k) {
            shifts.push_back(0.2 + 0.02 * k);
            spectra.push_back(simulatedSpectrum("doublet:is=" + std::to_string(shifts.back()) + ",qs=0.8,width=0.3",
                200 + std::uint64_t(k), 20'000'000));
        }
        std::string error;
        HyperfineFitOptions one;
        one.model = *parseSiteModel("doublet", error);
        double weights = 0.0;
        double weighted = 0.0;
        double single = 0.0;
        for (const SpectrumData& spectrum : spectra) {
            const HyperfineFit alone = fitSpectra({ spectrum }, trueCalibration(4.0), { one, {} });
            ASSERT_TRUE(alone.ok) << alone.reason;
            const double sigma = test::bareSigma(alone, "site1.width");
            weights += 1.0 / (sigma * sigma);
            weighted += test::fittedNamed(alone, "site1.width").value / (sigma * sigma);
            single += sigma / kRuns;
        }
        const HyperfineFit joint = fitSpectra(spectra, trueCalibration(4.0), { one, { "site1.width" } });
        ASSERT_TRUE(joint.ok) << joint.reason;
        const double sigma = test::bareSigma(joint, "site1.width");
        EXPECT_NEAR(sigma, 1.0 / std::sqrt(weights), 0.03 * sigma);
        EXPECT_NEAR(sigma * std::sqrt(double(kRuns)) / single, 1.0, 0.1);
        EXPECT_NEAR(test::fittedNamed(joint, "site1.width").value, weighted / weights, 0.2 * sigma);
        EXPECT_NEAR(test::fittedNamed(joint, "site1.width").value, 0.3, 3.0 * sigma);
        ASSERT_EQ(joint.spectrumChi2.size(), std::size_t(kRuns));
        double parts = 0.0;
        for (int k = 0; k < kRuns; ++k) {
            const std::string prefix = "spectrum" + std::to_string(k + 1) + ".site1.";
            const FittedParameter& shift = test::fittedNamed(joint, prefix + "isomer-shift");
            const FittedParameter& splitting = test::fittedNamed(joint, prefix + "quadrupole-splitting");
            EXPECT_NEAR(shift.value, shifts[std::size_t(k)], 3.0 * shift.sigma) << k;
            EXPECT_NEAR(splitting.value, 0.8, 3.0 * splitting.sigma) << k;
            parts += joint.spectrumChi2[std::size_t(k)];
        }
        EXPECT_NEAR(parts, joint.chi2, 1e-6 * joint.chi2);
    }

} // namespace
} // namespace velofold
