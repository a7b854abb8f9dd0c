/*
 * Checks simulateRun, which fills a matrix with random counts, and expectedRun, which gives the
 * expected count of every cell as doubles, with cell (i, c) at i * kColumns + c. The first test
 * pins down reproducibility through hashes of whole matrices. The others work on expectedRun,
 * where there is no sampling noise, so they can compare cells exactly or within tight tolerances.
 * The second half of a row mirrors the first, which is why the tests of line positions read only
 * the first half.
 */
#include "sim/simulate.h"
#include "testutil.h"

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

    // Hashes the matrix as it lies in memory, so the result depends on the byte order of the
    // counts as well as on their values and positions.
    std::uint64_t fnv1a(const Matrix& matrix)
    {
        std::uint64_t hash = 0xcbf29ce484222325ULL;
        const auto* bytes = reinterpret_cast<const unsigned char*>(matrix);
        for (std::size_t n = 0; n < sizeof(Matrix); ++n)
            hash = (hash ^ bytes[n]) * 0x100000001b3ULL;
        return hash;
    }

    TEST(Simulate, SameSettingsGiveTheSameMatrixOnEveryMachine)
    {
        struct Case {
            SimulationSettings settings;
            std::uint64_t hash; // recorded once; a change means runs no longer reproduce
        };
        const Case cases[] = {
            { { 1, 0, 1'000'000'000, LinePattern::Sextet }, 13438514256027992016ULL },
            { { 42, -7, 12345, LinePattern::Doublet }, 16413448095857869332ULL },
            { { UINT64_MAX, 255, kMaxSimulatedCounts, LinePattern::Singlet }, 4828968379551824669ULL },
        };
        auto store = test::makeStore();
        for (const Case& c : cases) {
            SCOPED_TRACE(c.settings.seed);
            simulateRun(c.settings, store->WorkMatrix);
            // From the second case on, WorkMatrix still holds the previous run, so the hash also
            // shows that simulateRun replaces old counts and does not add to them.
            EXPECT_EQ(fnv1a(store->WorkMatrix), c.hash);
            simulateRun(c.settings, store->SumMatrix);
            EXPECT_EQ(std::memcmp(store->WorkMatrix, store->SumMatrix, sizeof(Matrix)), 0);

            std::uint64_t total = 0;
            for (const auto& row : store->WorkMatrix)
                for (std::uint32_t count : row)
                    total += count;
            const double expected = double(c.settings.counts);
            // The total of independent Poisson cells is itself Poisson, with a standard deviation
            // of sqrt(counts). For 12345 counts the bound is 5 * 111.1 + 1, about 557.
            EXPECT_NEAR(double(total), expected, 5.0 * std::sqrt(expected) + 1.0);
            for (int c2 = 0; c2 < kColumns; ++c2) {
                EXPECT_EQ(store->WorkMatrix[0][c2], 0u);
                EXPECT_EQ(store->WorkMatrix[128][c2], 0u);
            }
        }
        // Only the seed differs from the first case, so any difference between the two matrices
        // comes from the random stream.
        SimulationSettings other = cases[0].settings;
        other.seed = 2;
        simulateRun(other, store->SumMatrix);
        simulateRun(cases[0].settings, store->WorkMatrix);
        EXPECT_NE(std::memcmp(store->WorkMatrix, store->SumMatrix, sizeof(Matrix)), 0);
    }

    TEST(Simulate, SecondHalfMirrorsTheFirstRotatedByTheShift)
    {
        for (std::int32_t shift : { 0, 3, -7, 100, 255, -256, 1000 }) {
            SCOPED_TRACE(shift);
            SimulationSettings settings;
            settings.shift = shift;
            const std::vector<double> expected = expectedRun(settings);
            // The mask reduces the shift modulo 512, for negative values too: -7 becomes 505, -256
            // becomes 256 and 1000 becomes 488.
            const std::uint32_t s = std::uint32_t(shift) & (kHalf - 1);
            double total = 0.0;
            int mismatches = 0;
            for (int i = 0; i < kRows; ++i) {
                const double* row = &expected[std::size_t(i) * kColumns];
                for (int c = 0; c < kColumns; ++c)
                    total += row[c];
                // The edge rows count towards the total but are left out of the mirror check.
                if (i == 0 || i == 128)
                    continue;
                // Column 511 - k must equal its rotated partner exactly. With s = 3, column 511
                // pairs with 515, and k = 509 wraps round to column 512.
                for (int k = 0; k < kHalf; ++k)
                    mismatches += int(row[511 - k] != row[512 + ((k + s) & (kHalf - 1))]);
            }
            EXPECT_EQ(mismatches, 0);
            EXPECT_NEAR(total, double(settings.counts), 1e-6 * double(settings.counts));
        }
    }

    TEST(Simulate, ADriftIsTheMeanOfTheRotationsItPassesThrough)
    {
        // A steady slip from the shift over `drift` channels: the trapezoid mean of the whole rotations passed.
        struct Case {
            std::int32_t shift;
            std::int32_t drift;
        };
        // The cases cover a rising drift, a falling one, and one that steps from shift 255 to 256,
        // where the signed form of the rotation changes sign.
        for (const Case c : { Case { 5, 4 }, Case { -3, -2 }, Case { 255, 1 } }) {
            SCOPED_TRACE(c.drift);
            SimulationSettings settings;
            settings.shift = c.shift;
            settings.drift = c.drift;
            const std::vector<double> drifted = expectedRun(settings);
            const int steps = std::abs(c.drift);
            std::vector<std::vector<double>> passed;
            // Both ends are included, so a drift of 4 from shift 5 needs five runs, at shifts 5 to
            // 9. They are weighted 1/2, 1, 1, 1, 1/2 and divided by 4.
            for (int u = 0; u <= steps; ++u) {
                settings.drift = 0;
                settings.shift = c.shift + (c.drift < 0 ? -u : u);
                passed.push_back(expectedRun(settings));
            }
            double worst = 0.0;
            for (std::size_t cell = 0; cell < drifted.size(); ++cell) {
                double mean = 0.5 * (passed.front()[cell] + passed.back()[cell]);
                for (int u = 1; u < steps; ++u)
                    mean += passed[std::size_t(u)][cell];
                mean /= double(steps);
                // A relative error has no meaning for a cell expected to be empty, so such a cell
                // must be exactly zero.
                if (mean > 0.0)
                    worst = std::max(worst, std::fabs(drifted[cell] - mean) / mean);
                else
                    EXPECT_EQ(drifted[cell], 0.0);
            }
            // The normalisation to the expected total rounds differently: equal to a few units in the last place.
            EXPECT_LT(worst, 1e-12);
        }
    }

    TEST(Simulate, AGainMovesThePulseHeightSpectrum)
    {
        // The 14.4 keV peak is the highest between the iron and rhodium X-rays: it follows the gain.
        for (const double gain : { 1.0, 0.9, 1.25 }) {
            SCOPED_TRACE(gain);
            SimulationSettings settings;
            settings.gain = gain;
            const std::vector<double> expected = expectedRun(settings);
            // The search keeps to rows 40 to 75 so that other peaks of the spectrum cannot win. On
            // a tie the lowest row stays.
            int peak = 40;
            double highest = 0.0;
            for (int i = 40; i <= 75; ++i) {
                double row = 0.0;
                for (int c = 0; c < kColumns; ++c)
                    row += expected[std::size_t(i) * kColumns + std::size_t(c)];
                if (row > highest) {
                    highest = row;
                    peak = i;
                }
            }
            EXPECT_EQ(peak, int(std::lround(kResonantRow * gain)));
        }
    }

    TEST(Simulate, SextetDipsSitAtTheAlphaIronLines)
    {
        // Velocities relative to the source: alpha-iron at -0.11 mm/s, outer lines 10.657 mm/s apart.
        const double lines[] = { -5.4385, -3.1935, -0.9485, 0.7285, 2.9735, 5.2185 };
        const std::vector<double> expected = expectedRun({});
        const double* row = &expected[std::size_t(kResonantRow) * kColumns];
        std::vector<double> dips;
        // A dip is a column strictly below both neighbours, so the end columns are skipped. Column
        // c has its centre at -10 + (c + 0.5) * 20 / 512: column 116 lies at -5.449, within one
        // column width of the line at -5.4385.
        for (int c = 1; c + 1 < kHalf; ++c)
            if (row[c] < row[c - 1] && row[c] < row[c + 1])
                dips.push_back(-10.0 + (c + 0.5) * 20.0 / 512.0);
        // Stopping here on a wrong number of dips keeps the loop below from reading past the end
        // of lines.
        ASSERT_EQ(dips.size(), std::size(lines));
        for (std::size_t n = 0; n < dips.size(); ++n)
            EXPECT_NEAR(dips[n], lines[n], 20.0 / 512.0) << n;
    }

    // A run of sites is the thin-absorber spectrum of their lines on the source's scale, alpha-iron's centroid at
    // -0.11 mm/s: every resonant-row cell of the first half lies on a straight line against the absorption worked
    // out here from the sites' own numbers.
    TEST(Simulate, SitesAbsorbAtTheirLinesWithTheirAreas)
    {
        SimulationSettings settings;
        settings.vmax = 4.0;
        settings.depth = 0.3;
        std::string error;
        // The doublet's lines lie at 0.5 -/+ 1.2 / 2, that is -0.1 and 1.1, and share its area of
        // 0.75. The singlet names no area; the calculation below takes it to have the remaining
        // 0.25, so settleAreas has to run before expectedRun.
        settings.sites = { *parseSiteSpec("doublet:is=0.5,qs=1.2,width=0.3,area=0.75", error),
            *parseSiteSpec("singlet:is=-1.5,width=0.4", error) };
        ASSERT_TRUE(settleAreas(settings.sites, error)) << error;
        const std::vector<double> expected = expectedRun(settings);
        const double* row = &expected[std::size_t(kResonantRow) * kColumns];
        // A Lorentz curve of height 1 whose width is the full width at half maximum: at half a
        // width from the centre x is 1 and the value 0.5.
        const auto lorentz = [](double v, double centre, double width) {
            const double x = 2.0 * (v - centre) / width;
            return 1.0 / (1.0 + x * x);
        };
        // Peak depths per unit area: 0.375 / (pi 0.3 / 2) for each doublet line, 0.25 / (pi 0.4 / 2) for the singlet.
        const double pi = 3.141592653589793;
        const double doubletDepth = 0.375 / (0.5 * pi * 0.3);
        const double singletDepth = 0.25 / (0.5 * pi * 0.4);
        double sx = 0.0, sy = 0.0, sxx = 0.0, sxy = 0.0;
        std::vector<double> a(kHalf);
        for (int c = 0; c < kHalf; ++c) {
            // The column centres span -4 to 4 on the source's scale; adding 0.11 moves them to the
            // scale of the sites' shifts, where alpha-iron's centroid is zero.
            const double v = -4.0 + (c + 0.5) * 8.0 / kHalf + 0.11;
            a[std::size_t(c)]
                = doubletDepth * (lorentz(v, -0.1, 0.3) + lorentz(v, 1.1, 0.3)) + singletDepth * lorentz(v, -1.5, 0.4);
            sx += a[std::size_t(c)];
            sy += row[c];
            sxx += a[std::size_t(c)] * a[std::size_t(c)];
            sxy += a[std::size_t(c)] * row[c];
        }
        // Least-squares line through the points (absorption, counts). The intercept is the count
        // without absorption, and the slope is negative because absorption removes counts.
        const double slope = (kHalf * sxy - sx * sy) / (kHalf * sxx - sx * sx);
        const double intercept = (sy - slope * sx) / kHalf;
        EXPECT_LT(slope, 0.0);
        for (int c = 0; c < kHalf; ++c)
            ASSERT_NEAR(row[c], intercept + slope * a[std::size_t(c)], 1e-9 * intercept) << c;
        // The deepest line centre absorbs the depth asked for of the resonant photons, which are some 94 % of the
        // resonant row's counts (the continuum and the rhodium line's tail make the rest).
        const double deepest = std::max(doubletDepth, singletDepth);
        // The ratio is the share of the row's counts lost at the deepest line: a depth of 0.3 on
        // 94 % of the counts gives about 0.282, between the two bounds.
        EXPECT_LT(-slope * deepest / intercept, 0.3);
        EXPECT_GT(-slope * deepest / intercept, 0.27);
    }

    TEST(Simulate, LargestRunStaysFarFromThe32BitLimit)
    {
        for (LinePattern lines : { LinePattern::Sextet, LinePattern::Doublet, LinePattern::Singlet }) {
            SimulationSettings settings;
            settings.lines = lines;
            settings.counts = kMaxSimulatedCounts;
            const std::vector<double> expected = expectedRun(settings);
            // 2^26 is a sixty-fourth of the 32-bit range. A Poisson count with that mean has a
            // standard deviation of 8192, so random draws stay far from overflow as well.
            EXPECT_LT(*std::max_element(expected.begin(), expected.end()), std::ldexp(1.0, 26)) << int(lines);
        }
    }

} // namespace
} // namespace velofold
