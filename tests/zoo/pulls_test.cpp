#include "zoo.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace velofold::zoo {
namespace {

    double spread(const std::vector<double>& pulls)
    {
        double mean = 0.0;
        for (double pull : pulls)
            mean += pull / double(pulls.size());
        double variance = 0.0;
        for (double pull : pulls)
            variance += (pull - mean) * (pull - mean) / double(pulls.size() - 1);
        return std::sqrt(variance);
    }

    // Magnetite's two sextets at 1.9 10^6 to 1.2 10^7 counts (the zoo's cases 121, 193 and 175), each fitted from its
    // truth over 20 seeds. There chi2 held 2 sigmas off a parameter and refitted rises by 1 to 3 rather than
    // the parabola's 4, and the curvature's sigmas alone spread the fields' pulls to a standard deviation of 1.36 (2eps
    // 1.18), three fits landing more than 4 sigma from the truth with exit 0. 120 pulls a parameter put the standard
    // deviation within about 7 %.
    TEST(ZooPulls, MagnetiteAtLowCountsHasPullsAsWideAsItsSigmas)
    {
        const char* const columns[] = { "isomer-shift", "quadrupole-shift", "hyperfine-field" };
        std::vector<std::vector<double>> pulls(std::size(columns));
        int passed = 0;
        for (const int index : { 121, 193, 175 })
            for (std::uint64_t s = 0; s < 20; ++s) {
                Case c = zooCase(index);
                c.seed += s * 0x9e37'79b9'7f4a'7c15ull;
                SCOPED_TRACE("case " + std::to_string(index) + ", seed " + std::to_string(s));
                const HyperfineFit fit = fitCase(c, Starts::Own, truthStarts(c));
                const Score score = scoreFit(c, fit);
                EXPECT_NE(score.verdict, Verdict::Wrong) << score.detail;
                if (!fit.ok)
                    continue;
                ++passed;
                // The sites keep the truth's order: magnetite's A site has the higher field, as the labels' rule.
                for (std::size_t site = 0; site < 2; ++site)
                    for (std::size_t col = 0; col < std::size(columns); ++col) {
                        const Site& truth = c.sites[site];
                        const double value = col == 0 ? truth.isomerShift : col == 1 ? truth.splitting : truth.field;
                        const std::string name = "site" + std::to_string(site + 1) + "." + columns[col];
                        for (const FittedParameter& p : fit.parameters)
                            if (p.name == name)
                                pulls[col].push_back((p.value - value) / p.statisticalSigma);
                    }
            }
        EXPECT_GE(passed, 50) << "refusals must not stand in for honest sigmas";
        for (std::size_t col = 0; col < std::size(columns); ++col) {
            ASSERT_EQ(pulls[col].size(), 2u * std::size_t(passed)) << columns[col];
            const double sd = spread(pulls[col]);
            EXPECT_GE(sd, 0.8) << columns[col];
            EXPECT_LE(sd, 1.25) << columns[col];
        }
    }

} // namespace
} // namespace velofold::zoo
