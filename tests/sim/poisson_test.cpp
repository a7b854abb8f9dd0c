/*
 * Holds portableExp and portableLog to the standard library, then checks poissonSample
 * statistically, first by its mean and variance and then by its whole distribution. Each sampling
 * test draws from one RandomStream with a fixed seed that carries on from one mean to the next, so
 * changing the number or order of draws changes all the later samples.
 */
#include "sim/poisson.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace velofold {
namespace {

    TEST(PortableMaths, ExpAndLogAgreeWithTheLibraryToAFewUnitsInTheLastPlace)
    {
        const double points[] = { -744.0, -300.5, -20.0, -1.0, -0.34657, -1e-9, 0.0, 1e-12, 0.5, 0.69314718, 1.0, 2.5,
            10.0, 88.7, 700.0 };
        for (double x : points) {
            SCOPED_TRACE(x);
            // The tolerance scales with the result. At -744 it underflows to zero, so the
            // subnormal value there has to match exactly.
            EXPECT_NEAR(portableExp(x), std::exp(x), 4e-16 * std::exp(x));
            const double y = std::exp(x);
            EXPECT_NEAR(portableLog(y), std::log(y), 4e-16 * std::max(1.0, std::fabs(std::log(y))));
        }
        EXPECT_EQ(portableExp(0.0), 1.0);
        EXPECT_EQ(portableLog(1.0), 0.0);
        EXPECT_EQ(portableExp(-800.0), 0.0);
        EXPECT_EQ(portableExp(800.0), std::numeric_limits<double>::infinity());
        EXPECT_EQ(portableLog(0.0), -std::numeric_limits<double>::infinity());
        EXPECT_TRUE(std::isnan(portableLog(-1.0)));
    }

    TEST(PoissonSample, MeanAndVarianceEqualTheRequestedMean)
    {
        constexpr int kDraws = 40000;
        // Both sides of the switch between the two methods, and far beyond it.
        const double means[] = { 0.3, 3.0, 9.99, 10.0, 47.5, 1000.0, 2.5e6 };
        RandomStream random(2024);
        for (double mean : means) {
            SCOPED_TRACE(mean);
            double sum = 0.0;
            double squares = 0.0;
            for (int n = 0; n < kDraws; ++n) {
                const double k = poissonSample(random, mean);
                sum += k;
                squares += k * k;
            }
            const double sampleMean = sum / kDraws;
            const double sampleVariance = squares / kDraws - sampleMean * sampleMean;
            EXPECT_NEAR(sampleMean, mean, 5.0 * std::sqrt(mean / kDraws));
            // The variance of a Poisson sample's variance is about (mean + 2 mean^2) / n; divided
            // by mean^2 that is (1 / mean + 2) / n. At mean 10 the bound is 5 * sqrt(2.1 / 40000),
            // about 0.036.
            EXPECT_NEAR(sampleVariance / mean, 1.0, 5.0 * std::sqrt((1.0 / mean + 2.0) / kDraws));
        }
        EXPECT_EQ(poissonSample(random, 0.0), 0u);
        EXPECT_EQ(poissonSample(random, -3.0), 0u);
    }

    TEST(PoissonSample, DistributionFollowsThePoissonLaw)
    {
        constexpr int kDraws = 100000;
        RandomStream random(7);
        for (double mean : { 4.0, 30.0 }) {
            SCOPED_TRACE(mean);
            // The last cell gathers every draw of 199 or more and stays out of the comparison
            // below.
            std::vector<double> histogram(200, 0.0);
            for (int n = 0; n < kDraws; ++n)
                histogram[std::min<std::uint32_t>(poissonSample(random, mean), 199)] += 1.0;
            double chi2 = 0.0;
            int bins = 0;
            for (int k = 0; k < 199; ++k) {
                // Working with logarithms keeps mean^k and k! from overflowing; lgamma(k + 1) is
                // log k!.
                const double expected = kDraws * std::exp(k * std::log(mean) - mean - std::lgamma(k + 1.0));
                if (expected < 20.0)
                    continue;
                chi2 += (histogram[k] - expected) * (histogram[k] - expected) / expected;
                ++bins;
            }
            // A chi-square sum over n bins has a mean near n and a variance near 2n, so this
            // allows five standard deviations.
            EXPECT_LT(chi2, bins + 5.0 * std::sqrt(2.0 * bins)) << bins << " bins";
        }
    }

} // namespace
} // namespace velofold
