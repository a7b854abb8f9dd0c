#include "hyperfine/globalsearch.h"
#include "hyperfine/hyperfinefit.h"
#include "hyperfine/hyperfinemodel.h"
#include "simulatedfold.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numeric>

namespace velofold {
namespace {

    HyperfineFitOptions optionsOf(const std::string& model, const std::vector<ParameterSetting>& settings = {})
    {
        std::string error;
        HyperfineFitOptions options;
        options.model = *parseSiteModel(model, error);
        options.settings = settings;
        return options;
    }

    // A start that leaves the fit where the spectrum does not depend on a parameter was blamed on the data ("the model
    // has more than the data shows"); a search none of whose starts passes said the same of its own start's fit.
    TEST(FailedStart, SaysTheStartOrTheSearchFailedAndWhatItTried)
    {
        const test::Folded singlet
            = test::foldedRun(test::sitesOf({ "singlet:is=0.3,width=0.3" }), 3, 6.0, 0, 30'000'000);
        // A splitting of exactly zero: the two lines move apart alike either way, so nothing moves it.
        const HyperfineFit stuck = fitSpectrumFrom(
            singlet.counts, test::trueCalibration(6.0), 0, optionsOf("doublet"), { 30e6 / 512.0, 0.3, 0.0, 0.3, 0.05 });
        EXPECT_FALSE(stuck.ok);
        EXPECT_EQ(stuck.reason,
            "the fit from its start ended where the spectrum does not depend on site1.quadrupole-splitting (a site's "
            "area or splitting at zero): the start failed, which another start (--start) may mend");

        // One doublet fitted as two: no start passes, and the refusal says the search failed before the best reached.
        const test::Folded doublet
            = test::foldedRun(test::sitesOf({ "doublet:is=0.35,qs=0.7,width=0.3" }), 1, 6.0, 0, 30'000'000);
        const HyperfineFit searched
            = searchSpectrum(doublet.counts, test::trueCalibration(6.0), 0, optionsOf("doublet+doublet"));
        EXPECT_FALSE(searched.ok);
        EXPECT_EQ(searched.reason.rfind(
                      "the search found no solution that passes the fit's checks from the fit's own start and ", 0),
            0u)
            << searched.reason;
        EXPECT_NE(searched.reason.find(" more at the spectrum's dips; the best it reached (chi2 "), std::string::npos)
            << searched.reason;
        EXPECT_EQ(searched.reason.find("more than the data shows"), std::string::npos) << searched.reason;
    }

    // A pure doublet fitted as doublet+singlet: a doublet of splitting 0.28 on one line and a singlet on the other,
    // areas 0.479 +- 0.126 and 0.521 +- 0.126, passed the 3 sigma rule although the singlet is not there. The start is
    // where the search over starts ends on this run.
    TEST(SiteSignificance, ASiteTheSpectrumDoesNotNeedIsRefusedByItsLikelihoodRatio)
    {
        const test::Folded folded
            = test::foldedRun(test::sitesOf({ "doublet:is=0.35,qs=0.8,width=0.32" }), 43, 6.0, 0, 100'000);
        const std::vector<double> start = { 78.366, -0.0426, 0.2837, 0.2180, 0.0782, 0.6836, 0.2755, 0.0851 };
        const HyperfineFit fit
            = fitSpectrumFrom(folded.counts, test::trueCalibration(6.0), 0, optionsOf("doublet+singlet"), start);
        EXPECT_FALSE(fit.ok);
        const std::string said = "site2 (singlet) is not significant: holding its area at zero raises chi2 by ";
        ASSERT_EQ(fit.reason.rfind(said, 0), 0u) << fit.reason;
        EXPECT_NE(fit.reason.find("(9 times chi2 per degree of freedom) is needed, a likelihood ratio of 3 sigma (its "
                                  "area is 3.3 sigma by the curvature"),
            std::string::npos)
            << fit.reason;
        // The rise against the same run fitted apart by the one doublet alone, from the truth (its chi2 is there
        // whether or not the fit passes its checks).
        const HyperfineFit alone = fitSpectrumFrom(
            folded.counts, test::trueCalibration(6.0), 0, optionsOf("doublet"), { 78.4, 0.35, 0.8, 0.32, 0.16 });
        ASSERT_GT(alone.chi2, 0.0) << alone.reason;
        EXPECT_NEAR(std::stod(fit.reason.substr(said.size())), alone.chi2 - fit.chi2, 0.05);
        EXPECT_LT(alone.chi2 - fit.chi2, 9.0);
    }

    // Weak sites a run does hold, 4 to 8 sigma by their areas' curvature (where the ratio is computed): holding them at
    // zero raises chi2 by far more than 9.
    TEST(SiteSignificance, RealWeakSitesPass)
    {
        struct Case {
            const char* name;
            std::vector<std::string> sites;
            std::string model;
            std::vector<ParameterSetting> starts;
            std::uint64_t seed;
        };
        const std::vector<ParameterSetting> doublet
            = { { "site1.isomer-shift", 0.35, false }, { "site1.quadrupole-splitting", 0.7, false } };
        std::vector<ParameterSetting> ferrous = doublet, singlet = doublet;
        ferrous.insert(
            ferrous.end(), { { "site2.isomer-shift", 1.1, false }, { "site2.quadrupole-splitting", 2.6, false } });
        singlet.push_back({ "site2.isomer-shift", -1.2, false });
        const Case cases[] = {
            { "a 10 % ferrous doublet",
                { "doublet:is=0.35,qs=0.7,width=0.3,area=0.9", "doublet:is=1.1,qs=2.6,width=0.3" }, "doublet+doublet",
                ferrous, 1 },
            { "a 10 % ferrous doublet, another run",
                { "doublet:is=0.35,qs=0.7,width=0.3,area=0.9", "doublet:is=1.1,qs=2.6,width=0.3" }, "doublet+doublet",
                ferrous, 2 },
            { "a 10 % singlet", { "doublet:is=0.35,qs=0.7,width=0.3,area=0.9", "singlet:is=-1.2,width=0.3" },
                "doublet+singlet", singlet, 3 },
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            const test::Folded folded = test::foldedRun(test::sitesOf(c.sites), c.seed, 6.0, 0, 10'000'000);
            const HyperfineFit fit
                = fitSpectrum(folded.counts, test::trueCalibration(6.0), 0, optionsOf(c.model, c.starts));
            ASSERT_TRUE(fit.ok) << fit.reason;
            const FittedParameter& area = test::fittedNamed(fit, "site2.area");
            EXPECT_LT(area.value / area.statisticalSigma, 10.0) << "the ratio decides";
        }
    }

    struct LowCountRun {
        test::Folded folded;
        SpectrumData data;
    };

    // A broad doublet beside a singlet at about 40 counts a channel.
    LowCountRun lowCountRun(std::uint64_t seed, std::uint64_t counts = 50'000)
    {
        LowCountRun run {
            test::foldedRun(test::sitesOf({ "doublet:is=0.35,qs=2.0,width=0.8,area=0.7", "singlet:is=-1.5,width=0.4" }),
                seed, 6.0, 0, counts, 0.3),
            {}
        };
        run.data = spectrumData(run.folded.counts, test::trueCalibration(6.0), 0);
        return run;
    }

    const std::vector<ParameterSetting> kLowCountStarts = { { "site1.isomer-shift", 0.35, false },
        { "site1.quadrupole-splitting", 2.0, false }, { "site2.isomer-shift", -1.5, false } };

    HyperfineFit fitLowCounts(const LowCountRun& run, FitStatistic statistic)
    {
        HyperfineFitOptions options = optionsOf("doublet+singlet", kLowCountStarts);
        options.statistic = statistic;
        return fitSpectrum(run.folded.counts, test::trueCalibration(6.0), 0, options);
    }

    // The fitted model's counts at the run's channels.
    std::vector<double> fittedCounts(const HyperfineFit& fit, const SpectrumData& data)
    {
        std::string error;
        const ModelLayout layout = modelLayout(*parseSiteModel(fit.model, error));
        std::vector<double> model(data.counts.size());
        modelCounts(
            layout, fit.modelValues.data(), data.velocity.data(), data.u.data(), int(model.size()), model.data());
        return model;
    }

    // Under 100 counts a channel the fit maximises the Poisson likelihood: its chi2 is the deviance
    // 2 sum(m - n + n ln(n / m)) summed here by hand, and at its maximum the model's counts add up to the run's, as the
    // likelihood's derivative by the baseline (every count's scale) says they must.
    TEST(PoissonDeviance, UnderAHundredCountsAChannelTheFitIsTheLikelihoodsMaximum)
    {
        const LowCountRun run = lowCountRun(7);
        const double total = std::accumulate(run.data.counts.begin(), run.data.counts.end(), 0.0);
        ASSERT_LT(total / double(run.data.counts.size()), 60.0);
        const HyperfineFit fit = fitLowCounts(run, FitStatistic::Automatic);
        ASSERT_TRUE(fit.ok) << fit.reason;
        EXPECT_TRUE(fit.deviance);
        const std::vector<double> model = fittedCounts(fit, run.data);
        double deviance = 0.0;
        for (std::size_t k = 0; k < model.size(); ++k) {
            const double n = run.data.counts[k];
            deviance += 2.0 * (model[k] - n + (n > 0.0 ? n * std::log(n / model[k]) : 0.0));
        }
        EXPECT_NEAR(fit.chi2, deviance, 1e-9 * deviance);
        const double modelled = std::accumulate(model.begin(), model.end(), 0.0);
        EXPECT_NEAR(modelled, total, 1e-6 * total);
    }

    // Above the threshold the fit is the Gaussian's, to the last digit; asked for there, the deviance comes near chi2,
    // as it must where the counts are Gaussian.
    TEST(PoissonDeviance, AboveAHundredCountsAChannelTheFitKeepsItsNumbers)
    {
        const LowCountRun run = lowCountRun(8, 20'000'000);
        const HyperfineFit automatic = fitLowCounts(run, FitStatistic::Automatic);
        const HyperfineFit gaussian = fitLowCounts(run, FitStatistic::Chi2);
        const HyperfineFit deviance = fitLowCounts(run, FitStatistic::Deviance);
        ASSERT_TRUE(automatic.ok && gaussian.ok && deviance.ok) << automatic.reason;
        EXPECT_FALSE(automatic.deviance);
        EXPECT_EQ(automatic.chi2, gaussian.chi2);
        ASSERT_EQ(automatic.parameters.size(), gaussian.parameters.size());
        for (std::size_t i = 0; i < automatic.parameters.size(); ++i) {
            EXPECT_EQ(automatic.parameters[i].value, gaussian.parameters[i].value);
            EXPECT_EQ(automatic.parameters[i].sigma, gaussian.parameters[i].sigma);
        }
        EXPECT_TRUE(deviance.deviance);
        EXPECT_NEAR(deviance.chi2, gaussian.chi2, 1e-3 * gaussian.chi2);
    }

} // namespace
} // namespace velofold
