#include "hyperfine/globalsearch.h"
#include "hyperfine/hyperfinefit.h"
#include "hyperfine/residualstructure.h"
#include "simulatedfold.h"

#include <gtest/gtest.h>

#include <cmath>

namespace velofold {
namespace {

    // 64 channels 0.1 mm/s apart from -3.2 mm/s: windows of 0.4 mm/s are 4 channels, 16 of them.
    std::vector<double> spacedVelocities(int channels)
    {
        std::vector<double> velocity;
        for (int k = 0; k < channels; ++k)
            velocity.push_back(-3.2 + 0.1 * k);
        return velocity;
    }

    std::vector<double> withBlock(int channels, int first, double each)
    {
        std::vector<double> r(std::size_t(channels), 0.0);
        for (int k = first; k < first + 4; ++k)
            r[std::size_t(k)] = each;
        return r;
    }

    // The chances are 1 - (1 - erfc(|z| / sqrt 2))^N, computed apart with mpmath at 30 digits.
    TEST(ResidualStructure, TheFarthestWindowIsNamedWithItsChanceOverTheWindowsLookedAt)
    {
        struct Case {
            const char* name;
            std::vector<std::vector<double>> residuals;
            std::vector<std::vector<double>> velocities;
            bool found;
            int spectrum;
            double velocity;
            double sigmas;
            double chance;
            int windows;
        };
        const std::vector<double> v64 = spacedVelocities(64);
        const std::vector<double> v32 = spacedVelocities(32);
        const Case cases[] = {
            { "a dip the model lacks", { withBlock(64, 20, -3.0) }, { v64 }, true, 0, -1.05, -6.0, 3.157080417e-8, 16 },
            { "a bump below the limit", { withBlock(64, 40, 1.25) }, { v64 }, false, 0, 0.95, 2.5, 0.1812311923, 16 },
            { "just above the limit", { withBlock(64, 40, 2.0) }, { v64 }, false, 0, 0.95, 4.0, 0.001012998409, 16 },
            { "just below it", { withBlock(64, 40, 2.05) }, { v64 }, true, 0, 0.95, 4.1, 0.000660835429, 16 },
            { "in the second spectrum", { std::vector<double>(64, 0.0), withBlock(32, 8, -2.5) }, { v64, v32 }, true, 1,
                -2.25, -5.0, 1.375918474e-5, 24 },
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            const ResidualStructure found = residualStructure(c.residuals, c.velocities, 0.4);
            EXPECT_EQ(found.found, c.found);
            EXPECT_EQ(found.spectrum, c.spectrum);
            EXPECT_NEAR(found.velocity, c.velocity, 1e-12);
            EXPECT_NEAR(found.sigmas, c.sigmas, 1e-12);
            EXPECT_NEAR(found.chance, c.chance, 1e-9 * c.chance);
            EXPECT_EQ(found.windows, c.windows);
            EXPECT_EQ(found.channels, 4);
        }
        // A window narrower than two channels would be one channel's noise: two at least.
        EXPECT_EQ(residualStructure({ withBlock(64, 20, -3.0) }, { v64 }, 0.01).channels, 2);
    }

    HyperfineFit searched(const test::Folded& folded, const std::string& model, double vmax,
        const std::vector<ParameterSetting>& settings = {})
    {
        std::string error;
        HyperfineFitOptions options;
        options.model = *parseSiteModel(model, error);
        options.settings = settings;
        return searchSpectrum(folded.counts, test::trueCalibration(vmax), 0, options);
    }

    // The nearer of the doublet's two lines to where the structure was found.
    double offLines(const ResidualStructure& found, double isomerShift, double splitting)
    {
        return std::min(std::fabs(found.velocity - (isomerShift - 0.5 * splitting)),
            std::fabs(found.velocity - (isomerShift + 0.5 * splitting)));
    }

    // The two misses, each over three seeds. Hematite with a 5 % superparamagnetic doublet at 3e8 counts,
    // fitted as one sextet, passed every check with chi2 per degree of freedom above 1.5 and no word. A 10 % doublet
    // beside a sextet put on a sextet line (its isomer shift held at 3.99 mm/s, the truth's 0.9) fits with chi2 per
    // degree of freedom near 1.3. Either way the doublet's true lines are left in the residuals as dips.
    TEST(ResidualStructure, AMissingOrMisplacedDoubletIsNamedAtItsLines)
    {
        struct Case {
            const char* name;
            std::string sextet;
            std::string doublet;
            double isomerShift, splitting; // the doublet's
            std::uint64_t counts;
            std::string model;
            std::vector<ParameterSetting> settings;
            double within; // mm/s of one of the doublet's lines
        };
        const Case cases[] = {
            { "a 5 % doublet fitted as one sextet", "sextet:is=0.37,qs=-0.2,bhf=51.5,width=0.3,area=0.95",
                "doublet:is=0.35,qs=0.7,width=0.35", 0.35, 0.7, 300'000'000, "sextet", {}, 0.2 },
            { "a 10 % doublet held on a sextet line", "sextet:is=0.37,qs=-0.2,bhf=51.5,width=0.3,area=0.9",
                "doublet:is=0.9,qs=0.8,width=0.35", 0.9, 0.8, 30'000'000, "sextet+doublet",
                { { "site2.isomer-shift", 3.99, true } }, 0.25 },
        };
        for (const Case& c : cases)
            for (std::uint64_t seed = 1; seed <= 3; ++seed) {
                SCOPED_TRACE(std::string(c.name) + ", seed " + std::to_string(seed));
                const test::Folded folded
                    = test::foldedRun(test::sitesOf({ c.sextet, c.doublet }), seed, 11.0, 0, c.counts);
                const HyperfineFit fit = searched(folded, c.model, 11.0, c.settings);
                ASSERT_TRUE(fit.ok) << fit.reason;
                EXPECT_TRUE(fit.structure.found);
                EXPECT_LT(fit.structure.sigmas, 0.0) << "a dip the model lacks";
                EXPECT_LT(offLines(fit.structure, c.isomerShift, c.splitting), c.within) << fit.structure.velocity;
            }
    }

    // Right fits of one site over seeds and counts from 1e6 to 1e9: none reaches the limit, and the chance is spread
    // as a chance should be (below 0.1 in about a tenth: 3 binomial sigmas either side over 150 fits).
    TEST(ResidualStructure, RightFitsOverSeedsAreSilentAndTheirChanceIsUniform)
    {
        const char* sites[] = { "singlet:is=0.3,width=0.3", "doublet:is=0.4,qs=0.9,width=0.35",
            "sextet:is=0.3,bhf=45,qs=-0.1,width=0.3" };
        const char* models[] = { "singlet", "doublet", "sextet" };
        int fits = 0, below = 0;
        for (std::uint64_t seed = 1; seed <= 150; ++seed) {
            const std::size_t kind = seed % 3;
            const std::uint64_t counts = std::uint64_t(1e6 * std::pow(10.0, double(seed % 4)));
            const test::Folded folded = test::foldedRun(test::sitesOf({ sites[kind] }), seed, 10.0, 0, counts);
            std::string error;
            HyperfineFitOptions options;
            options.model = *parseSiteModel(models[kind], error);
            const HyperfineFit fit = fitSpectrum(folded.counts, test::trueCalibration(10.0), 0, options);
            ASSERT_TRUE(fit.ok) << fit.reason;
            EXPECT_FALSE(fit.structure.found) << "seed " << seed << " at " << fit.structure.velocity;
            ++fits;
            below += fit.structure.chance < 0.1 ? 1 : 0;
        }
        EXPECT_GE(below, 4);
        EXPECT_LE(below, 26);
    }

} // namespace
} // namespace velofold
