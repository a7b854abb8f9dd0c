#include "hyperfine/hyperfinefit.h"
#include "hyperfine/thickabsorber.h"
#include "sim/transmission.h"
#include "simulatedfold.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>

namespace velofold {
namespace {

    SiteModel thickModel(const std::string& text, double sourceWidth)
    {
        std::string error;
        SiteModel model = *parseSiteModel(text, error);
        model.thickAbsorber = true;
        model.sourceWidth = sourceWidth;
        return model;
    }

    // Sites of a thick absorber, whose own lines may be as narrow as the natural width.
    std::vector<SiteSpec> absorberSites(const std::vector<std::string>& texts)
    {
        std::vector<SiteSpec> sites;
        std::string error;
        for (const std::string& text : texts) {
            const std::optional<SiteSpec> site = parseSiteSpec(text, error, kNaturalLineWidth);
            EXPECT_TRUE(site) << error;
            sites.push_back(*site);
        }
        EXPECT_TRUE(settleAreas(sites, error)) << error;
        return sites;
    }

    // The thick model's parameters for sites as the simulator takes them: baseline 1 and resonant fraction 1, so
    // that the counts are the transmission itself.
    std::vector<double> thickParameters(const ModelLayout& layout, const std::vector<SiteSpec>& sites, double t)
    {
        std::vector<double> p(std::size_t(layout.count), 0.0);
        p[0] = 1.0;
        p[std::size_t(layout.thickness)] = t;
        p[std::size_t(layout.fraction)] = 1.0;
        for (std::size_t s = 0; s < sites.size(); ++s) {
            const ModelLayout::Site& site = layout.sites[s];
            for (std::size_t j = 0; j < site.places.size(); ++j)
                if (site.places[j] >= 0)
                    p[std::size_t(site.places[j])] = sites[s].values[j];
            p[std::size_t(site.area)] = sites[s].area;
        }
        return p;
    }

    // The fit's integral against the simulator's adaptive quadrature over thicknesses from 0.01 to 30, source and
    // absorber lines from the natural width up, a single line and alpha-iron's six.
    TEST(ThickAbsorber, TransmissionMatchesAdaptiveQuadrature)
    {
        struct Case {
            const char* model;
            const char* site;
            double sourceWidth;
        };
        const Case cases[] = {
            { "singlet", "singlet:is=0.1,width=0.097", 0.097 },
            { "singlet", "singlet:is=0.1,width=0.3", 0.097 },
            { "singlet", "singlet:is=0.1,width=0.097", 0.3 },
            { "sextet", "sextet:is=0,bhf=33,qs=0,width=0.097", 0.097 },
            { "sextet", "sextet:is=0,bhf=33,qs=0,width=0.25", 0.15 },
            { "doublet", "doublet:is=0.4,qs=0.8,width=0.3", 0.12 },
        };
        std::vector<double> velocity;
        std::vector<double> u;
        for (int k = 0; k < 512; ++k) {
            velocity.push_back((255.5 - k) * 10.0 / 256.0);
            u.push_back(0.0);
        }
        for (const Case& c : cases)
            for (const double t : { 0.01, 0.1, 1.0, 3.0, 10.0, 30.0 }) {
                SCOPED_TRACE(std::string(c.site) + " t " + std::to_string(t));
                const std::vector<SiteSpec> sites = absorberSites({ c.site });
                const ModelLayout layout = modelLayout(thickModel(c.model, c.sourceWidth));
                const std::vector<double> p = thickParameters(layout, sites, t);
                std::vector<double> counts(velocity.size());
                modelCounts(layout, p.data(), velocity.data(), u.data(), int(velocity.size()), counts.data());
                const std::vector<ThickLine> lines = thickLines(sites, t);
                for (std::size_t k = 0; k < velocity.size(); ++k) {
                    const double reference = referenceTransmission(lines, c.sourceWidth, velocity[k]);
                    const double error = std::fabs(counts[k] - reference) / reference;
                    ASSERT_LT(error, 1e-5)
                        << "at " << velocity[k] << " mm/s: " << counts[k] << " against " << reference;
                }
            }
    }

    // Velocities off any lattice: a sine drive's over 256 channels, -7.1 to 7.1 mm/s.
    std::vector<double> sineVelocities()
    {
        std::vector<double> velocity;
        for (int k = 0; k < 256; ++k)
            velocity.push_back(10.0 * std::sin(std::numbers::pi * (k - 127.5) / 512.0));
        return velocity;
    }

    // The thick model's derivatives against central differences: the absorber's, the sites' through the integral,
    // and the baseline's of both shapes, with the velocities on a lattice (the uniform nodes' part by FFT) and off it.
    TEST(ThickAbsorber, DerivativesMatchDifferences)
    {
        SiteModel model = thickModel("sextet+doublet", 0.13);
        model.parabolicBaseline = true;
        // baseline, slope, curvature, thickness, fraction; sextet is, bhf, 2eps, width, area; doublet is, qs,
        // width, area.
        const std::vector<double> p = { 1000.0, 0.05, -0.1, 6.0, 0.6, 0.1, 33.0, 0.12, 0.2, 0.5, 0.4, 0.8, 0.33, 0.3 };
        for (const std::vector<double>& velocity : { derivativeVelocities(), sineVelocities() }) {
            ModelLayout layout = modelLayout(model);
            expectDerivativesMatch(layout, p, velocity);
            // As the solver holds it: f t_a in the thickness's place.
            layout.thicknessTimesFraction = true;
            expectDerivativesMatch(layout, p, velocity);
        }
    }

    // The integral against the adaptive quadrature however the channels lie: on a lattice in either order, some left
    // out as the fold leaves out those where the shift wraps, several nodes per channel or one, off a lattice (a sine
    // drive's, or a linear drive's with one channel moved by 5e-4 of a step, 4e-5 mm/s, on a flank of the singlet);
    // a line near one end is seen from channels 18 mm/s away, which a transform too short folds onto nearer ones.
    // Down to lines of natural width at t_a 30, the source's weights summing its line to 1 hold it to 2e-6, where the
    // plain trapezoid at these nodes is off by 5e-6.
    TEST(ThickAbsorber, TransmissionHoldsWhereverTheChannelsLie)
    {
        const auto linear = [](double vmax, int channels) {
            std::vector<double> velocity;
            for (int k = 0; k < channels; ++k)
                velocity.push_back((k - 0.5 * (channels - 1)) * 2.0 * vmax / channels);
            return velocity;
        };
        std::vector<double> leftOut = linear(8.0, 256);
        leftOut.erase(leftOut.begin() + 100, leftOut.begin() + 137);
        std::vector<double> moved = linear(10.0, 256);
        std::reverse(moved.begin(), moved.end());
        moved[125] += 5e-4 * (moved[1] - moved[0]);
        struct Layout {
            const char* name;
            std::vector<double> velocity;
        };
        const Layout layouts[] = {
            { "10 mm/s, descending",
                [&] {
                    std::vector<double> v = linear(10.0, 256);
                    std::reverse(v.begin(), v.end());
                    return v;
                }() },
            { "8 mm/s, 37 channels left out", leftOut },
            { "5 mm/s over 512, one node a channel", linear(5.0, 512) },
            { "a sine drive's", sineVelocities() },
            { "one channel moved", moved },
        };
        const char* const sites[][2] = { { "singlet", "singlet:is=0.1,width=0.3" },
            { "sextet", "sextet:is=0,bhf=33,qs=0,width=0.097" }, { "singlet", "singlet:is=-8.5,width=0.3" } };
        for (const Layout& layout : layouts)
            for (const auto& [model, site] : sites)
                for (const double t : { 3.0, 30.0 }) {
                    SCOPED_TRACE(std::string(layout.name) + ", " + site + " t " + std::to_string(t));
                    const std::vector<SiteSpec> specs = absorberSites({ site });
                    const ModelLayout thick = modelLayout(thickModel(model, kNaturalLineWidth));
                    const std::vector<double> p = thickParameters(thick, specs, t);
                    const std::vector<double>& velocity = layout.velocity;
                    const std::vector<double> u(velocity.size(), 0.0);
                    std::vector<double> counts(velocity.size());
                    modelCounts(thick, p.data(), velocity.data(), u.data(), int(velocity.size()), counts.data());
                    const std::vector<ThickLine> lines = thickLines(specs, t);
                    for (std::size_t k = 0; k < velocity.size(); ++k) {
                        const double reference = referenceTransmission(lines, kNaturalLineWidth, velocity[k]);
                        ASSERT_LT(std::fabs(counts[k] - reference) / reference, 2e-6)
                            << "at " << velocity[k] << " mm/s: " << counts[k] << " against " << reference;
                    }
                }
    }

    // Ferric and ferrous doublets 0.60 : 0.40 with lines of 0.2 mm/s: the thin fit's share of the ferric site drifts
    // with t_a, the thick fit's shares, thickness and widths scatter about the truth like their sigmas over seeds.
    TEST(ThickAbsorber, FitRecoversSharesThicknessAndWidthsOfFerricAndFerrous)
    {
        const std::vector<SiteSpec> sites = test::sitesOf(
            { "doublet:is=0.35,qs=0.7,width=0.2,area=0.6", "doublet:is=1.1,qs=2.5,width=0.2,area=0.4" });
        constexpr int kSeeds = 30;
        std::printf(
            "%-4s %-24s %10s %10s %10s %10s\n", "t_a", "parameter", "thin", "thin pull", "mean pull", "sd pull");
        for (const double t : { 1.0, 4.0, 8.0 }) {
            const std::vector<double> mean = expectedFolded(sites, 4.0, 1'000'000'000, 0.2, t);
            const std::pair<std::string, double> truths[] = { { "site1.area", 0.6 }, { "absorber.thickness", t },
                { "site1.width", 0.2 }, { "site2.width", 0.2 } };
            std::vector<std::vector<double>> pulls(std::size(truths));
            double thinPull = 0.0;
            double thinShare = 0.0;
            for (int seed = 1; seed <= kSeeds; ++seed) {
                RandomStream random(4100 + std::uint64_t(seed));
                test::Folded folded;
                for (int k = 0; k < kHalf; ++k)
                    folded.counts[k] = poissonSample(random, mean[std::size_t(k)]);
                HyperfineFitOptions options;
                options.model = thickModel("doublet+doublet", kNaturalLineWidth);
                const HyperfineFit fit = fitSpectrum(folded.counts, test::trueCalibration(4.0), 0, options);
                ASSERT_TRUE(fit.ok) << fit.reason;
                EXPECT_LT(fit.chi2PerDegree, 1.4);
                for (std::size_t i = 0; i < std::size(truths); ++i) {
                    const FittedParameter& p = parameter(fit, truths[i].first);
                    pulls[i].push_back((p.value - truths[i].second) / p.sigma);
                    if (seed == 1) {
                        EXPECT_LT(std::fabs(pulls[i].back()), 3.0) << p.name << " at t_a " << t;
                    }
                }
                if (seed == 1) {
                    const HyperfineFit thin = fitModel(folded, "doublet+doublet", test::trueCalibration(4.0));
                    const FittedParameter& share = parameter(thin, "site1.area");
                    thinShare = share.value;
                    thinPull = (share.value - 0.6) / share.sigma;
                }
            }
            for (std::size_t i = 0; i < std::size(truths); ++i) {
                const auto [average, sd] = test::pullSpread(pulls[i]);
                if (i == 0)
                    std::printf("%-4.0f %-24s %10.4f %10.2f", t, truths[i].first.c_str(), thinShare, thinPull);
                else
                    std::printf("%-4.0f %-24s %10s %10s", t, truths[i].first.c_str(), "", "");
                std::printf(" %10.3f %10.3f\n", average, sd);
                EXPECT_GE(sd, 0.8) << truths[i].first << " at t_a " << t;
                EXPECT_LE(sd, 1.25) << truths[i].first << " at t_a " << t;
                EXPECT_LT(std::fabs(average), 3.0 / std::sqrt(double(kSeeds))) << truths[i].first << " at t_a " << t;
            }
            // Saturation flattens the stronger site's lines more: a thin fit gives it too little.
            if (t >= 4.0) {
                EXPECT_LT(thinPull, -3.0) << "at t_a " << t;
            }
        }
    }

} // namespace
} // namespace velofold
