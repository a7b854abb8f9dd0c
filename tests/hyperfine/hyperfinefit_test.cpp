#include "calibration/alphairon.h"
#include "hyperfine/fitdata.h"
#include "hyperfine/hyperfinefit.h"
#include "hyperfine/hyperfinemodel.h"
#include "sim/poisson.h"
#include "sim/simulate.h"
#include "simulatedfold.h"
#include "store/reduction.h"
#include "testutil.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace velofold {
namespace {

    using test::Folded;
    using test::foldedRun;
    using test::sitesOf;
    using test::trueCalibration;

    HyperfineFit fitModel(const Folded& folded, const std::string& model, const Calibration& calibration,
        std::int32_t shift = 0, std::vector<ParameterSetting> settings = {})
    {
        std::string error;
        HyperfineFitOptions options;
        options.model = *parseSiteModel(model, error);
        options.settings = std::move(settings);
        return fitSpectrum(folded.counts, calibration, shift, options);
    }

    const FittedParameter& parameter(const HyperfineFit& fit, const std::string& name)
    {
        const auto found = std::find_if(
            fit.parameters.begin(), fit.parameters.end(), [&](const FittedParameter& p) { return p.name == name; });
        if (found == fit.parameters.end())
            throw std::runtime_error("no parameter " + name);
        return *found;
    }

    // The true values of a site, by the fit's key.
    std::map<std::string, double> truth(const SiteSpec& site)
    {
        std::map<std::string, double> values;
        const std::span<const ParameterInfo> parameters = site.kind->parameters();
        for (std::size_t j = 0; j < parameters.size(); ++j)
            if (!parameters[j].onRequest)
                values[std::string(parameters[j].name)]
                    = parameters[j].role == ParameterRole::Area ? site.area : site.values[j];
        return values;
    }

    // Sum of squared pulls of the fit against the sites in this order.
    double mismatch(const HyperfineFit& fit, const std::vector<SiteSpec>& sites, const std::vector<int>& order)
    {
        double sum = 0.0;
        for (std::size_t s = 0; s < sites.size(); ++s)
            for (const auto& [key, value] : truth(sites[std::size_t(order[s])])) {
                const FittedParameter& p = parameter(fit, "site" + std::to_string(s + 1) + "." + key);
                sum += std::pow((p.value - value) / p.sigma, 2);
            }
        return sum;
    }

    TEST(HyperfineFit, RecoversEverySiteParameterWithinThreeSigmaFromAutomaticStarts)
    {
        struct Case {
            std::string model;
            std::vector<std::string> sites;
            std::uint64_t seed;
            double vmax;
            std::int32_t shift;
            std::uint64_t counts = 1'000'000'000;
        };
        const Case cases[] = {
            { "singlet", { "singlet:is=-0.12,width=0.3" }, 11, 4.0, 0 },
            // Some 2000 counts a channel.
            { "sextet+doublet", { "sextet:is=0.3,bhf=33,width=0.3,area=0.6", "doublet:is=0.45,qs=0.9,width=0.35" }, 17,
                10.0, 0, 3'000'000 },
            { "doublet", { "doublet:is=0.35,qs=0.7,width=0.28" }, 12, 4.0, 17 },
            { "sextet", { "sextet:is=0.37,bhf=48,qs=-0.2,width=0.3" }, 13, 10.0, -40 },
            { "sextet+doublet", { "sextet:is=0.3,bhf=33,qs=0,width=0.3,area=0.6", "doublet:is=0.45,qs=0.9,width=0.35" },
                14, 10.0, 5 },
            { "doublet+doublet", { "doublet:is=0.35,qs=0.7,width=0.3,area=0.6", "doublet:is=1.1,qs=2.5,width=0.3" }, 15,
                5.0, 0 },
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.model);
            const std::vector<SiteSpec> sites = sitesOf(c.sites);
            const Folded folded = foldedRun(sites, c.seed, c.vmax, c.shift, c.counts);
            const HyperfineFit fit = fitModel(folded, c.model, trueCalibration(c.vmax), c.shift);
            ASSERT_TRUE(fit.ok) << fit.reason;
            EXPECT_LT(fit.chi2PerDegree, 1.4);
            // Sites of one type come out in either order: compare with the order that matches.
            std::vector<int> order(sites.size());
            for (std::size_t s = 0; s < order.size(); ++s)
                order[s] = int(s);
            std::vector<int> best = order;
            double bestMismatch = 1e300;
            do {
                bool sameTypes = true;
                for (std::size_t s = 0; s < order.size(); ++s)
                    sameTypes = sameTypes && sites[std::size_t(order[s])].kind == sites[s].kind;
                if (sameTypes && mismatch(fit, sites, order) < bestMismatch) {
                    bestMismatch = mismatch(fit, sites, order);
                    best = order;
                }
            } while (std::next_permutation(order.begin(), order.end()));
            for (std::size_t s = 0; s < sites.size(); ++s)
                for (const auto& [key, value] : truth(sites[std::size_t(best[s])])) {
                    if (key == "area" && sites.size() == 1)
                        continue; // one site has all the area
                    const FittedParameter& p = parameter(fit, "site" + std::to_string(s + 1) + "." + key);
                    EXPECT_GT(p.sigma, 0.0) << p.name;
                    EXPECT_LT(std::fabs(p.value - value), 3.0 * p.sigma)
                        << p.name << " " << p.value << " +- " << p.sigma << ", true " << value;
                }
        }
    }

    // The mean folded spectrum of a simulated run at shift 0 over rows 40..72: each seed's spectrum is then a
    // Poisson draw per channel, as the sum of the cells' Poisson counts is.
    std::vector<double> expectedFolded(const std::vector<SiteSpec>& sites, double vmax, std::uint64_t counts,
        double depth = 0.2, double thickness = 0.0)
    {
        SimulationSettings settings;
        settings.sites = sites;
        settings.vmax = vmax;
        settings.counts = counts;
        settings.depth = depth;
        settings.thickness = thickness;
        const std::vector<double> expected = expectedRun(settings);
        std::vector<double> folded(kHalf, 0.0);
        for (int i = 40; i <= 72; ++i)
            for (int j = 0; j < kHalf; ++j)
                folded[std::size_t(kHalf - 1 - j)] += expected[std::size_t(i) * kColumns + std::size_t(j)]
                    + expected[std::size_t(i) * kColumns + std::size_t(kColumns - 1 - j)];
        return folded;
    }

    // The share of resonant photons among the counts of the rows the runs are folded over (40..72): a run shows that
    // share of the absorption the simulator was asked for. From a singlet's Lorentzian by hand: the expected counts
    // over the flat run's are C (1 - share a(v)), C the runs' different normalisations, a straight line in a.
    double resonantShare(double vmax)
    {
        constexpr double kWidth = 0.3;
        constexpr double kDepth = 0.2;
        const std::vector<SiteSpec> singlet = sitesOf({ "singlet:is=0,width=0.3" });
        const std::vector<double> mean = expectedFolded(singlet, vmax, 200'000'000, kDepth);
        const std::vector<double> flat = expectedFolded(singlet, vmax, 200'000'000, 1e-12);
        const Calibration calibration = trueCalibration(vmax);
        double sa = 0.0, sy = 0.0, saa = 0.0, say = 0.0;
        for (int k = 0; k < kHalf; ++k) {
            const double x = calibration.velocity(k) / (0.5 * kWidth);
            const double a = kDepth / (1.0 + x * x);
            const double y = mean[std::size_t(k)] / flat[std::size_t(k)];
            sa += a;
            sy += y;
            saa += a * a;
            say += a * y;
        }
        const double slope = (kHalf * say - sa * sy) / (kHalf * saa - sa * sa);
        const double intercept = (sy - slope * sa) / kHalf;
        return -slope / intercept;
    }

    // Over many seeds the deviations divided by the reported sigma must scatter like a unit normal: sigmas that
    // are too small or too large both show. 100 seeds put the standard deviation of the pulls within about 7 %.
    TEST(HyperfineFit, PullsOfShiftAndSplittingScatterLikeTheirSigmas)
    {
        struct Case {
            std::string model;
            std::string site;
            double vmax;
            std::vector<std::pair<std::string, double>> keys;
            // The area the simulator gives the site: the deepest line's depth (0.2) times pi W / 2 over its share.
            double askedArea;
        };
        const double pi = 3.141592653589793;
        const Case cases[] = {
            { "doublet", "doublet:is=0.35,qs=0.7,width=0.28", 4.0,
                { { "site1.isomer-shift", 0.35 }, { "site1.quadrupole-splitting", 0.7 } }, 0.2 * pi * 0.28 / 2 * 2 },
            { "sextet", "sextet:is=0.3,bhf=45,qs=0.1,width=0.3", 10.0,
                { { "site1.isomer-shift", 0.3 }, { "site1.hyperfine-field", 45.0 }, { "site1.quadrupole-shift", 0.1 } },
                0.2 * pi * 0.3 / 2 * 12 / 3 },
        };
        constexpr int kSeeds = 100;
        std::printf("%-8s %-28s %10s %10s %6s\n", "model", "parameter", "mean pull", "sd pull", "seeds");
        for (Case c : cases) {
            const std::vector<double> mean = expectedFolded(sitesOf({ c.site }), c.vmax, 200'000'000);
            const double totalArea = resonantShare(c.vmax) * c.askedArea;
            c.keys.push_back({ "total-area", totalArea });
            std::vector<std::vector<double>> pulls(c.keys.size());
            for (int seed = 1; seed <= kSeeds; ++seed) {
                RandomStream random(1000 + std::uint64_t(seed));
                Folded folded;
                for (int k = 0; k < kHalf; ++k)
                    folded.counts[k] = poissonSample(random, mean[std::size_t(k)]);
                const HyperfineFit fit = fitModel(folded, c.model, trueCalibration(c.vmax));
                ASSERT_TRUE(fit.ok) << fit.reason;
                ASSERT_EQ(fit.totalAreas.size(), 1u);
                for (std::size_t i = 0; i < c.keys.size(); ++i) {
                    const FittedParameter& p
                        = c.keys[i].first == "total-area" ? fit.totalAreas[0] : parameter(fit, c.keys[i].first);
                    pulls[i].push_back((p.value - c.keys[i].second) / p.sigma);
                }
            }
            for (std::size_t i = 0; i < c.keys.size(); ++i) {
                const auto [average, sd] = test::pullSpread(pulls[i]);
                std::printf(
                    "%-8s %-28s %10.3f %10.3f %6d\n", c.model.c_str(), c.keys[i].first.c_str(), average, sd, kSeeds);
                EXPECT_GE(sd, 0.8) << c.keys[i].first;
                EXPECT_LE(sd, 1.25) << c.keys[i].first;
                // The mean of unit pulls lies within 3 / sqrt(seeds) of zero.
                EXPECT_LT(std::fabs(average), 3.0 / std::sqrt(double(kSeeds))) << c.keys[i].first;
            }
        }
    }

    // A mixture's pulls as the single sites' above, over 50 seeds of a magnetic phase beside a paramagnetic one: the
    // second site's shift and splitting, the first's field, and the shares, whose sigma the delta method carries
    // through both sites' areas. 50 seeds put the standard deviation of the pulls within about 10 %.
    TEST(HyperfineFit, PullsOfAMixturesSharesScatterLikeTheirSigmas)
    {
        constexpr int kSeeds = 50;
        const std::vector<double> mean = expectedFolded(
            sitesOf({ "sextet:is=0.3,bhf=45,qs=-0.1,width=0.3,area=0.6", "doublet:is=0.4,qs=0.9,width=0.35" }), 10.0,
            100'000'000);
        const std::pair<std::string, double> truths[] = { { "site1.hyperfine-field", 45.0 }, { "site1.area", 0.6 },
            { "site2.isomer-shift", 0.4 }, { "site2.quadrupole-splitting", 0.9 } };
        std::vector<std::vector<double>> pulls(std::size(truths));
        for (int seed = 1; seed <= kSeeds; ++seed) {
            RandomStream random(3500 + std::uint64_t(seed));
            Folded folded;
            for (int k = 0; k < kHalf; ++k)
                folded.counts[k] = poissonSample(random, mean[std::size_t(k)]);
            const HyperfineFit fit = fitModel(folded, "sextet+doublet", trueCalibration(10.0));
            ASSERT_TRUE(fit.ok) << fit.reason;
            for (std::size_t i = 0; i < std::size(truths); ++i) {
                const FittedParameter& p = parameter(fit, truths[i].first);
                pulls[i].push_back((p.value - truths[i].second) / p.sigma);
            }
        }
        for (std::size_t i = 0; i < std::size(truths); ++i) {
            const auto [average, sd] = test::pullSpread(pulls[i]);
            std::printf(
                "%-28s mean pull %6.3f sd pull %6.3f over %d seeds\n", truths[i].first.c_str(), average, sd, kSeeds);
            EXPECT_GE(sd, 0.7) << truths[i].first;
            EXPECT_LE(sd, 1.3) << truths[i].first;
            EXPECT_LT(std::fabs(average), 3.0 / std::sqrt(double(kSeeds))) << truths[i].first;
        }
    }

    TEST(HyperfineFit, AWrongModelNeverLooksRight)
    {
        struct Case {
            std::vector<std::string> sites;
            std::string model;
            double vmax;
        };
        const Case cases[] = {
            { { "doublet:is=0.35,qs=0.7" }, "singlet", 4.0 },
            { { "doublet:is=0.35,qs=0.7,area=0.6", "doublet:is=1.1,qs=2.5" }, "doublet", 5.0 },
            { { "sextet:is=0.3,bhf=33,area=0.7", "doublet:is=0.45,qs=0.9" }, "sextet", 10.0 },
            { { "sextet:is=0.3,bhf=33" }, "doublet", 10.0 },
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.model);
            const HyperfineFit fit
                = fitModel(foldedRun(sitesOf(c.sites), 21, c.vmax), c.model, trueCalibration(c.vmax));
            if (fit.ok)
                EXPECT_GT(fit.chi2PerDegree, 2.0);
        }
    }

    TEST(HyperfineFit, BicPicksTwoDoubletsOverOneOnATwoDoubletRun)
    {
        const std::vector<SiteSpec> sites = sitesOf({ "doublet:is=0.3,qs=0.6,area=0.7", "doublet:is=0.45,qs=1.2" });
        const Folded folded = foldedRun(sites, 31, 4.0, 0, 100'000'000);
        const Calibration calibration = trueCalibration(4.0);
        const std::vector<HyperfineFit> fits
            = { fitModel(folded, "doublet", calibration), fitModel(folded, "doublet+doublet", calibration) };
        const std::vector<ModelRank> ranks = rankModels(fits);
        ASSERT_EQ(ranks.size(), 2u);
        ASSERT_TRUE(ranks[0].ok) << ranks[0].reason;
        EXPECT_EQ(ranks[0].model, "doublet+doublet");
        EXPECT_GT(ranks[1].deltaBic, 10.0);
        EXPECT_GT(ranks[1].deltaAic, 10.0);
        // The one-doublet fit on the same run: its chi2 gives it away too.
        EXPECT_GT(fits[0].chi2PerDegree, fits[1].chi2PerDegree);
    }

    // The calibration's part of every sigma against refits with the calibration moved by its sigma: a linear
    // drive through the analytic map, a sine drive and a fit with a fixed parameter through the fit's response.
    TEST(HyperfineFit, CalibrationSigmaMatchesRefitsWithTheCalibrationMoved)
    {
        const Folded magnetic
            = foldedRun(sitesOf({ "sextet:is=0.3,bhf=40,qs=0.1,area=0.6", "doublet:is=0.6,qs=1.5" }), 41, 10.0);
        const Folded doublet = foldedRun(sitesOf({ "doublet:is=0.3,qs=0.8" }), 42, 10.0);
        const Calibration linear = trueCalibration(10.0);
        // A sine drive whose slope at the zero channel is the simulator's: near the middle, where the doublet
        // lies, it follows the simulated velocities to a few hundredths of a mm/s.
        Calibration sine = linear;
        sine.drive = DriveShape::Sine;
        sine.phaseChannel = linear.zeroChannel;
        sine.amplitude = linear.velocityPerChannel / (2.0 * 3.141592653589793 / kColumns);
        struct Case {
            const char* name;
            const Folded* folded;
            std::string model;
            Calibration calibration;
            double Calibration::*field;
            double Calibration::*sigmaField;
            double sigma;
            std::vector<ParameterSetting> settings;
        };
        const std::vector<Case> cases = {
            { "linear, velocity per channel", &magnetic, "sextet+doublet", linear, &Calibration::velocityPerChannel,
                &Calibration::velocityPerChannelSigma, 2e-5, {} },
            { "linear, zero channel", &magnetic, "sextet+doublet", linear, &Calibration::zeroChannel,
                &Calibration::zeroChannelSigma, 0.3, {} },
            { "linear with a fixed width, velocity per channel", &magnetic, "sextet+doublet", linear,
                &Calibration::velocityPerChannel, &Calibration::velocityPerChannelSigma, 2e-5,
                { { "site2.width", 0.28, true } } },
            { "sine, amplitude", &doublet, "doublet", sine, &Calibration::amplitude, &Calibration::amplitudeSigma, 0.01,
                {} },
            { "sine, phase", &doublet, "doublet", sine, &Calibration::phaseChannel, &Calibration::phaseChannelSigma,
                2.0, {} },
            { "sine, zero channel", &doublet, "doublet", sine, &Calibration::zeroChannel,
                &Calibration::zeroChannelSigma, 0.3, {} },
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            Calibration withSigma = c.calibration;
            withSigma.*c.sigmaField = c.sigma;
            const HyperfineFit fit = fitModel(*c.folded, c.model, withSigma, 0, c.settings);
            ASSERT_TRUE(fit.ok) << fit.reason;
            Calibration up = c.calibration;
            up.*c.field += c.sigma;
            Calibration down = c.calibration;
            down.*c.field -= c.sigma;
            const HyperfineFit fitUp = fitModel(*c.folded, c.model, up, 0, c.settings);
            const HyperfineFit fitDown = fitModel(*c.folded, c.model, down, 0, c.settings);
            ASSERT_TRUE(fitUp.ok && fitDown.ok) << fitUp.reason << fitDown.reason;
            std::vector<FittedParameter> all = fit.parameters, allUp = fitUp.parameters, allDown = fitDown.parameters;
            all.insert(all.end(), fit.totalAreas.begin(), fit.totalAreas.end());
            allUp.insert(allUp.end(), fitUp.totalAreas.begin(), fitUp.totalAreas.end());
            allDown.insert(allDown.end(), fitDown.totalAreas.begin(), fitDown.totalAreas.end());
            ASSERT_EQ(all.back().name, "total-area");
            for (std::size_t i = 0; i < all.size(); ++i) {
                const double moved = 0.5 * std::fabs(allUp[i].value - allDown[i].value);
                EXPECT_NEAR(all[i].calibrationSigma, moved, 0.02 * moved + 0.02 * all[i].statisticalSigma)
                    << all[i].name;
                EXPECT_NEAR(all[i].sigma, std::hypot(all[i].statisticalSigma, all[i].calibrationSigma), 1e-12);
            }
        }
        const Folded& folded = magnetic;
        // By hand: a zero channel known to 0.3 channels at 10/256 mm/s per channel moves every isomer shift by
        // 0.3 * 10 / 256 = 0.01171875 mm/s and no splitting.
        Calibration withSigma = linear;
        withSigma.zeroChannelSigma = 0.3;
        const HyperfineFit fit = fitModel(folded, "sextet+doublet", withSigma);
        ASSERT_TRUE(fit.ok) << fit.reason;
        EXPECT_NEAR(parameter(fit, "site1.isomer-shift").calibrationSigma, 0.01171875, 1e-12);
        EXPECT_NEAR(parameter(fit, "site2.isomer-shift").calibrationSigma, 0.01171875, 1e-12);
        EXPECT_EQ(parameter(fit, "site2.quadrupole-splitting").calibrationSigma, 0.0);
        EXPECT_EQ(parameter(fit, "site1.area").calibrationSigma, 0.0);
    }

    TEST(HyperfineFit, RefusesWithTheReason)
    {
        const std::vector<SiteSpec> singlet = sitesOf({ "singlet:is=0.1,width=0.3" });
        const Folded folded = foldedRun(singlet, 51, 4.0);
        const Calibration calibration = trueCalibration(4.0);
        struct Case {
            const char* name;
            std::string model;
            std::vector<ParameterSetting> settings;
            std::vector<std::string> reasonHas;
        };
        const Case cases[] = {
            { "two singlets held on one place with one width", "singlet+singlet",
                { { "site1.isomer-shift", 0.1, true }, { "site2.isomer-shift", 0.1, true },
                    { "site1.width", 0.3, true }, { "site2.width", 0.3, true } },
                { "cannot be told apart", "site1.area", "site2.area" } },
            { "a line outside the range", "singlet", { { "site1.isomer-shift", 5.0, true } },
                { "site1", "outside the measured range" } },
            { "a parameter the model lacks", "singlet", { { "site1.hyperfine-field", 5.0, false } },
                { "site1.hyperfine-field", "not a parameter" } },
            { "every area held", "singlet+singlet", { { "site1.area", 0.5, true }, { "site2.area", 0.5, true } },
                { "every site's area is held" } },
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            const HyperfineFit fit = fitModel(folded, c.model, calibration, 0, c.settings);
            EXPECT_FALSE(fit.ok);
            for (const std::string& part : c.reasonHas)
                EXPECT_NE(fit.reason.find(part), std::string::npos) << fit.reason;
        }
        HyperfineFitOptions hurried;
        hurried.model.sites = { findSiteKind("singlet") };
        hurried.maxIterations = 1;
        const HyperfineFit unfinished = fitSpectrum(folded.counts, calibration, 0, hurried);
        EXPECT_FALSE(unfinished.ok);
        EXPECT_NE(unfinished.reason.find("did not converge"), std::string::npos) << unfinished.reason;

        const Folded empty;
        const HyperfineFit none = fitModel(empty, "singlet", calibration);
        EXPECT_FALSE(none.ok);
        EXPECT_NE(none.reason.find("no counts"), std::string::npos) << none.reason;
    }

    // A fit that cannot tell an absorption from counting noise says so instead of printing the noise's parameters,
    // with sigmas as small as a real line's; a weak site the spectrum does show still fits.
    TEST(HyperfineFit, RefusesAnAbsorptionTheSpectrumDoesNotShow)
    {
        struct Case {
            const char* name;
            std::vector<std::string> sites;
            std::string model;
            std::uint64_t counts;
            double depth;
            std::vector<ParameterSetting> settings;
            std::string reasonHas; // empty: the fit must succeed
        };
        const Case cases[] = {
            { "a flat spectrum", { "sextet:is=0.37,bhf=49.5,qs=-0.2,width=0.3" }, "sextet", 200'000'000, 1e-4, {},
                "no significant absorption" },
            { "a flat spectrum, the width held", { "sextet:is=0.37,bhf=49.5,qs=-0.2,width=0.3" }, "singlet",
                200'000'000, 1e-4, { { "site1.width", 0.3, true } }, "no significant absorption" },
            { "some 2000 counts in all", { "sextet:is=0.37,bhf=49.5,qs=-0.2,width=0.3" }, "sextet", 2000, 0.2, {},
                "counts a channel" },
            { "a doublet the sextet run lacks", { "sextet:is=0.37,bhf=49.5,qs=-0.2,width=0.3" }, "sextet+doublet",
                200'000'000, 0.2, {}, "site2 (doublet)" },
            { "a doublet the sextet run lacks, its width held", { "sextet:is=0.37,bhf=49.5,qs=-0.2,width=0.3" },
                "sextet+doublet", 200'000'000, 0.2, { { "site2.width", 0.3, true } },
                "site2 (doublet) is not significant" },
            // Its width, 0.3 mm/s, is so loosely fixed that this run's noise pulls it below any transmission line's.
            { "a weak real doublet", { "doublet:is=0.35,qs=0.9,width=0.3" }, "doublet", 50'000'000, 0.01, {},
                "site1 (doublet) narrows to a width of 0.1940 mm/s" },
            { "a weak real doublet, its width held", { "doublet:is=0.35,qs=0.9,width=0.3" }, "doublet", 50'000'000,
                0.01, { { "site1.width", 0.3, true } }, "" },
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            const std::vector<SiteSpec> sites = sitesOf(c.sites);
            const HyperfineFit fit = fitModel(
                foldedRun(sites, 71, 10.0, 0, c.counts, c.depth), c.model, trueCalibration(10.0), 0, c.settings);
            if (!c.reasonHas.empty()) {
                EXPECT_FALSE(fit.ok);
                EXPECT_NE(fit.reason.find(c.reasonHas), std::string::npos) << fit.reason;
                // A site the spectrum lacks is refused as it is, not after it narrowed to a few channels' noise.
                std::string error;
                const std::vector<ParameterSlot> slots = parameterSlots(*parseSiteModel(c.model, error));
                for (std::size_t i = 0; i < fit.modelValues.size() && i < slots.size(); ++i)
                    if (slots[i].info->role == ParameterRole::Width)
                        EXPECT_GE(fit.modelValues[i], kNarrowestTransmissionLine) << slots[i].name;
                continue;
            }
            // The absorption's significance from the simulated truth: sqrt of chi2 of the true spectrum against
            // its baseline alone.
            const std::vector<double> mean = expectedFolded(sites, 10.0, c.counts, c.depth);
            const std::vector<double> flat = expectedFolded(sites, 10.0, c.counts, 1e-12);
            double lambda = 0.0;
            for (int k = 0; k < kHalf; ++k)
                lambda += std::pow(mean[std::size_t(k)] - flat[std::size_t(k)], 2) / mean[std::size_t(k)];
            std::printf("%s: %.2f sigma by the truth\n", c.name, std::sqrt(lambda));
            EXPECT_LT(std::sqrt(lambda), 7.0); // weak indeed
            ASSERT_TRUE(fit.ok) << fit.reason;
            for (const auto& [key, value] : truth(sites[0]))
                if (key != "area" && !parameter(fit, "site1." + key).fixed) {
                    const FittedParameter& p = parameter(fit, "site1." + key);
                    EXPECT_LT(std::fabs(p.value - value), 3.0 * p.sigma)
                        << p.name << " " << p.value << " +- " << p.sigma;
                }
        }
    }

    // A transmission line is the source's line folded with the absorber's, each of the natural width: twice
    // hbar c / (tau E), from the 14.4 keV level's half-life of 98.3 ns, is 0.1931 mm/s. No fitted width lies below
    // it: a fit that ends there is refused, however weak its line. The runs' lines are no narrower than that; a
    // calibration of half the true velocity scale makes them so.
    TEST(HyperfineFit, HoldsWidthsAtTheNarrowestTransmissionLine)
    {
        const double hbar = 6.582119569e-16; // eV s
        const double tau = 98.3e-9 / std::log(2.0);
        const double natural = hbar / tau / 14412.5 * 299792458.0e3; // mm/s
        EXPECT_NEAR(2.0 * natural, kNarrowestTransmissionLine, 0.01 * kNarrowestTransmissionLine);

        struct Case {
            const char* name;
            const char* site; // on the run's true scale, twice what the halved calibration shows
            std::uint64_t counts;
            double depth;
            const char* reasonHas; // empty: the fit must succeed
        };
        const Case cases[] = {
            { "a deep line of 0.15 mm/s", "singlet:is=0.1,width=0.3", 100'000'000, 0.2,
                "the narrowest a transmission line can be" },
            { "a deep line of 0.18 mm/s", "singlet:is=0.1,width=0.36", 100'000'000, 0.2,
                "the narrowest a transmission line can be" },
            { "a deep line of 0.21 mm/s", "singlet:is=0.1,width=0.42", 100'000'000, 0.2, "" },
            { "a shallow line of 0.16 mm/s", "singlet:is=0.1,width=0.32", 50'000'000, 0.015,
                "the narrowest a transmission line can be" },
        };
        Calibration halved = trueCalibration(4.0);
        halved.velocityPerChannel /= 2.0;
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            const std::vector<SiteSpec> sites = sitesOf({ c.site });
            const HyperfineFit fit = fitModel(foldedRun(sites, 29, 4.0, 0, c.counts, c.depth), "singlet", halved);
            if (*c.reasonHas != '\0') {
                EXPECT_FALSE(fit.ok);
                EXPECT_NE(fit.reason.find(c.reasonHas), std::string::npos) << fit.reason;
                EXPECT_NE(fit.reason.find("narrows to a width of 0.1940 mm/s"), std::string::npos) << fit.reason;
                continue;
            }
            ASSERT_TRUE(fit.ok) << fit.reason;
            const FittedParameter& width = parameter(fit, "site1.width");
            EXPECT_GE(width.value, kNarrowestTransmissionLine);
            EXPECT_LT(std::fabs(width.value - 0.5 * truth(sites[0])["width"]), 3.0 * width.sigma)
                << width.value << " +- " << width.sigma;
        }
    }

    TEST(HyperfineFit, LeavesOutTheChannelsWhereTheRotationWraps)
    {
        struct Case {
            std::int32_t shift;
            int first;
            int count;
        };
        // Shift s pairs folded channel k with second-half column (511 - k + s) mod 512; it wraps where 511 - k + s
        // leaves 0..511. 511 is -1 and 300 is -212 once taken into -256..255.
        const Case cases[] = { { 0, 0, 0 }, { 5, 507, 5 }, { -3, 0, 3 }, { 511, 0, 1 }, { 300, 0, 212 },
            { 255, 257, 255 }, { -256, 0, 256 } };
        for (const Case& c : cases) {
            const ChannelRange range = wrappedChannels(c.shift);
            if (c.count > 0) // where an empty range starts says nothing
                EXPECT_EQ(range.first, c.first) << c.shift;
            EXPECT_EQ(range.count, c.count) << c.shift;
        }
        const std::vector<SiteSpec> sites = sitesOf({ "doublet:is=0.35,qs=0.7" });
        const HyperfineFit fit = fitModel(foldedRun(sites, 61, 4.0, 20), "doublet", trueCalibration(4.0), 20);
        ASSERT_TRUE(fit.ok) << fit.reason;
        EXPECT_EQ(fit.channels, kHalf - 20);
        EXPECT_EQ(fit.excludedFirst, kHalf - 20);
    }

} // namespace
} // namespace velofold
