/*
 * Tests the chain from simulated counts to a folded spectrum: random sampling, simulated runs, the
 * search for the fold shift, the choice of an amplitude window, and the commands that join them.
 * The first half of a row is read backwards from column 511 (a_k) and the second forwards from
 * column 512 (b_k); a shift s pairs a_k with b_(k+s), wrapping at 512. A store carries the state
 * between steps: findFoldShift reads SumMatrix within AmpLow to AmpHigh, and findBestWindow reads
 * the row baselines and areas, which Reduce must have filled first. Random input comes from fixed
 * seeds, so a failure repeats.
 */
#include "files/bigfile.h"
#include "files/textexport.h"
#include "store/autoshift.h"
#include "store/bestwindow.h"
#include "store/poisson.h"
#include "store/reduction.h"
#include "store/simulate.h"
#include "testutil.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace velofold {
namespace {

    // Maps a shift to the form in which findFoldShift reports it: modulo kHalf, with the upper
    // half counted as negative. -7 becomes 505 under the mask and then 505 - 512 = -7; 255 stays,
    // while 256 and -256 both give -256. The mask works as a modulo only because kHalf is a power
    // of two.
    std::int32_t reported(std::int32_t shift)
    {
        const std::int32_t s = std::int32_t(std::uint32_t(shift) & (kHalf - 1));
        return s > 255 ? s - kHalf : s;
    }

    // Puts a run straight into SumMatrix, with no file involved, and opens the window from row 1
    // to row 128. RowBaseline and RowArea are not computed here, so a test that needs them calls
    // Reduce on the result.
    std::unique_ptr<SpectrumStore> simulatedStore(const SimulationSettings& settings)
    {
        auto store = test::makeStore();
        simulateRun(settings, store->SumMatrix);
        store->AmpLow = 1;
        store->AmpHigh = 128;
        return store;
    }

    // --- Portable maths and the Poisson sampler ---------------------------------------------------------------------

    TEST(PortableMaths, ExpAndLogAgreeWithTheLibraryToAFewUnitsInTheLastPlace)
    {
        const double points[] = { -744.0, -300.5, -20.0, -1.0, -0.34657, -1e-9, 0.0, 1e-12, 0.5, 0.69314718, 1.0, 2.5,
            10.0, 88.7, 700.0 };
        for (double x : points) {
            SCOPED_TRACE(x);
            // The tolerance is relative. At -744 the result is subnormal and the tolerance itself
            // rounds to zero, so there the two functions must agree exactly.
            EXPECT_NEAR(portableExp(x), std::exp(x), 4e-16 * std::exp(x));
            const double y = std::exp(x);
            // Below a logarithm of 1 in size the tolerance becomes absolute; a relative one would
            // shrink to nothing as the logarithm nears zero.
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
        // One stream serves all the means in turn, so adding, removing or reordering a mean
        // changes the draws of those after it.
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
            // Five standard errors of the mean: the variance of one Poisson draw equals its mean,
            // so for a mean of 10 the allowance is 5 * sqrt(10 / 40000), about 0.079.
            EXPECT_NEAR(sampleMean, mean, 5.0 * std::sqrt(mean / kDraws));
            // The variance of a Poisson sample variance is about (mean + 2 * mean^2) / n. Divided
            // by mean^2 this gives the (1 / mean + 2) / n under the root.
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
            std::vector<double> histogram(200, 0.0);
            // Draws of 199 and more are gathered in the last bin to keep the index in range. The
            // comparison below stops at 198, so this mixed bin is not held against a single
            // probability.
            for (int n = 0; n < kDraws; ++n)
                histogram[std::min<std::uint32_t>(poissonSample(random, mean), 199)] += 1.0;
            double chi2 = 0.0;
            int bins = 0;
            for (int k = 0; k < 199; ++k) {
                // The probability is formed from logarithms because mean^k and k! would overflow a
                // double long before k reaches 198.
                const double expected = kDraws * std::exp(k * std::log(mean) - mean - std::lgamma(k + 1.0));
                // Chi-square is a fair measure only where a bin expects enough draws. For a mean
                // of 4 this keeps k = 0 to 12, as k = 13 expects about 19.7.
                if (expected < 20.0)
                    continue;
                chi2 += (histogram[k] - expected) * (histogram[k] - expected) / expected;
                ++bins;
            }
            // Chi-square has a mean of bins and a variance of 2 * bins, so the limit lies five
            // standard deviations up: for 13 bins, 13 + 5 * sqrt(26), about 38.5.
            EXPECT_LT(chi2, bins + 5.0 * std::sqrt(2.0 * bins)) << bins << " bins";
        }
    }

    // --- Automatic fold shift ---------------------------------------------------------------------------------------

    class AutoShiftOnSimulatedRuns : public testing::TestWithParam<std::int32_t> { };

    TEST_P(AutoShiftOnSimulatedRuns, RecoversTheShiftOfTheRun)
    {
        SimulationSettings settings;
        settings.shift = GetParam();
        // Gives each shift noise of its own. The sum is unsigned and wraps, so -7 yields seed 93.
        settings.seed = 100 + std::uint32_t(GetParam());
        const auto store = simulatedStore(settings);
        const FoldShiftFit fit = findFoldShift(*store);
        EXPECT_EQ(fit.shift, reported(GetParam()));
        // The offset refines the whole-channel shift by interpolation, so it may not move further
        // than half a channel from it.
        EXPECT_NEAR(fit.foldOffset, fit.shift, 0.5);
        // One degree of freedom per pair of channels that holds counts; at this count none of the
        // kHalf pairs is empty.
        EXPECT_EQ(fit.degreesOfFreedom, kHalf);
        // Matched halves differ by counting noise alone.
        EXPECT_NEAR(fit.chi2PerDegree, 1.0, 0.25);

        store->AmpLow = 44;
        store->AmpHigh = 68;
        EXPECT_EQ(findFoldShift(*store).shift, reported(GetParam())) << "on the resonant band alone";
    }

    // The suffix becomes part of the test name, where googletest takes only letters, digits and
    // underscores, so a minus sign is spelled out: -7 becomes minus7.
    INSTANTIATE_TEST_SUITE_P(Shifts, AutoShiftOnSimulatedRuns, testing::Values(0, 3, -7, 100, 255, -256),
        [](const testing::TestParamInfo<std::int32_t>& shiftInfo) {
            return shiftInfo.param < 0 ? "minus" + std::to_string(-shiftInfo.param) : std::to_string(shiftInfo.param);
        });

    // 20 seeds at a few times the smallest count that still recovers the shift in 19 of 20.
    TEST(AutoShift, RecoversTheShiftAtLowCounts)
    {
        for (LinePattern lines : { LinePattern::Sextet, LinePattern::Doublet, LinePattern::Singlet }) {
            SimulationSettings settings;
            settings.lines = lines;
            settings.counts = 200'000'000;
            settings.shift = 37;
            int recovered = 0;
            for (std::uint64_t seed = 1; seed <= 20; ++seed) {
                settings.seed = seed;
                recovered += int(findFoldShift(*simulatedStore(settings)).shift == 37);
            }
            // One miss in 20 seeds is allowed, as noise may now and then favour another shift at a
            // fifth of the default counts.
            EXPECT_GE(recovered, 19) << "pattern " << int(lines);
        }
    }

    // Hand-made sums: cell (row, column) += count.
    struct Cell {
        int row;
        int column;
        std::uint32_t count;
    };

    // Chi-square sums (a - b)^2 / (a + b) over the pairs that hold counts. In the first tie,
    // shifts 5 and 300 each match a_0 exactly and leave one lone cell of 10, so both score 10. The
    // smallest is meant before the change of sign: of 300 and 400 the winner is 300, reported as
    // 300 - 512 = -212, though 400 would be reported as -112.
    TEST(AutoShift, TiesEmptyWindowsAndRowSelection)
    {
        struct Case {
            const char* name;
            std::vector<Cell> cells;
            std::uint32_t low;
            std::uint32_t high;
            std::int32_t shift;
        };
        // a_0 is column 511; b_m is column 512 + m.
        const Case cases[] = {
            { "no counts", {}, 1, 128, 0 },
            { "window on row 0 only", { { 0, 511, 10 }, { 0, 520, 10 } }, 0, 0, 0 },
            { "window on row 128 only", { { 5, 511, 10 }, { 5, 520, 10 } }, 128, 128, 0 },
            { "window without counts", { { 5, 511, 10 }, { 5, 520, 10 } }, 10, 20, 0 },
            { "tie goes to the smallest shift", { { 1, 511, 10 }, { 1, 512 + 300, 10 }, { 1, 512 + 5, 10 } }, 1, 128,
                5 },
            { "tie above 255 is reported negative", { { 1, 511, 10 }, { 1, 512 + 400, 10 }, { 1, 512 + 300, 10 } }, 1,
                128, -212 },
            { "255 stays positive", { { 2, 511, 10 }, { 2, 512 + 255, 10 } }, 1, 128, 255 },
            { "256 is reported as -256", { { 2, 511, 10 }, { 2, 512 + 256, 10 } }, 1, 128, -256 },
            { "rows outside the window are ignored",
                { { 30, 511, 10 }, { 30, 512 + 7, 10 }, { 60, 511, 10 }, { 60, 512 + 20, 10 } }, 60, 60, 20 },
            { "reversed window is put in order",
                { { 30, 511, 10 }, { 30, 512 + 7, 10 }, { 60, 511, 10 }, { 60, 512 + 20, 10 } }, 40, 20, 7 },
            { "window past 128 is clamped",
                { { 30, 511, 10 }, { 30, 512 + 7, 10 }, { 127, 511, 10 }, { 127, 512 + 20, 10 } }, 300, 100, 20 },
            { "negative bound counts as beyond 128",
                { { 30, 511, 10 }, { 30, 512 + 7, 10 }, { 127, 511, 10 }, { 127, 512 + 20, 10 } }, std::uint32_t(-1),
                100, 20 },
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            auto store = test::makeStore();
            for (const Cell& cell : c.cells)
                store->SumMatrix[cell.row][cell.column] += cell.count;
            store->AmpLow = c.low;
            store->AmpHigh = c.high;
            const FoldShiftFit fit = findFoldShift(*store);
            EXPECT_EQ(fit.shift, c.shift);
            EXPECT_EQ(store->AmpLow, c.low) << "the store is only read";
            // The cases with shift 0 are those whose usable window holds no counts, and there the
            // whole fit must stay zero. A new case with counts and a true shift of 0 would not fit
            // this branch.
            if (c.shift == 0) {
                EXPECT_EQ(fit.chi2, 0.0);
                EXPECT_EQ(fit.degreesOfFreedom, 0);
                EXPECT_EQ(fit.foldOffset, 0.0);
            }
        }

        // Flat rows fit every shift equally well: the smallest wins.
        auto flat = test::makeStore();
        // The end pointer is exclusive, so rows 1 to 127 are filled and row 128 stays empty. The
        // window is the one makeStore leaves.
        std::fill(&flat->SumMatrix[1][0], &flat->SumMatrix[128][0], 7u);
        const FoldShiftFit fit = findFoldShift(*flat);
        EXPECT_EQ(fit.shift, 0);
        EXPECT_EQ(fit.chi2, 0.0);
        EXPECT_EQ(fit.degreesOfFreedom, kHalf);
    }

    TEST(AutoShift, Chi2PerDegreeAndFoldOffsetFromTheParabola)
    {
        // a_0 = 100 against b = 60 at one rotation and 40 at the next: chi2 is 200 one channel before the first,
        // 10 + 40 = 50 at it and (60^2 / 140) + 60 after it.
        const double before = 200.0;
        const double at = 50.0;
        const double after = 3600.0 / 140.0 + 60.0;
        // The lowest point of a parabola through the three chi-square values, measured from the
        // middle one. It leans towards the lower neighbour: with 200, 50 and about 85.7 it is
        // about +0.308.
        const double vertex = 0.5 * (before - after) / (before - 2.0 * at + after);
        struct Case {
            const char* name;
            int heavy; // column offset of b = 60
            int light; // of b = 40
            std::int32_t shift;
            double offset;
        };
        // With the lighter cell one channel later, the offset is 5 + 0.308. With it one channel
        // earlier, the neighbours swap and the sign turns: 6 - 0.308. In the last case the earlier
        // neighbour of shift 0 is shift 511, so the search must wrap, and the offset is -0.308
        // rather than a value near 511.
        const Case cases[] = {
            { "heavier side first", 5, 6, 5, 5.0 + vertex },
            { "heavier side second", 6, 5, 6, 6.0 - vertex },
            { "across the wrap", 0, 511, 0, -vertex },
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            auto store = test::makeStore();
            store->SumMatrix[9][511] = 100;
            store->SumMatrix[9][512 + c.heavy] = 60;
            store->SumMatrix[9][512 + c.light] = 40;
            store->AmpLow = 1;
            store->AmpHigh = 128;
            const FoldShiftFit fit = findFoldShift(*store);
            EXPECT_EQ(fit.shift, c.shift);
            EXPECT_DOUBLE_EQ(fit.chi2, at);
            // Only two pairs hold counts at the best shift, 100 against 60 and nothing against 40;
            // empty pairs add no degree of freedom.
            EXPECT_EQ(fit.degreesOfFreedom, 2);
            EXPECT_DOUBLE_EQ(fit.chi2PerDegree, at / 2.0);
            EXPECT_NEAR(fit.foldOffset, c.offset, 1e-12);
        }
    }

    // --- Best amplitude window --------------------------------------------------------------------------------------

    TEST(BestWindow, LiesOnTheResonantBand)
    {
        for (LinePattern lines : { LinePattern::Sextet, LinePattern::Doublet, LinePattern::Singlet }) {
            SCOPED_TRACE(int(lines));
            SimulationSettings settings;
            settings.lines = lines;
            settings.shift = -7;
            const auto store = simulatedStore(settings);
            // Fills RowBaseline and RowArea for the search. The shift text must match the run's
            // shift, or the halves would be folded out of step and the dips smeared.
            Reduce(*store, "-7");
            const BestWindow best = findBestWindow(*store);
            ASSERT_TRUE(best.found);
            EXPECT_LE(best.low, std::uint32_t(kResonantRow));
            EXPECT_GE(best.high, std::uint32_t(kResonantRow));
            EXPECT_GE(best.low, std::uint32_t(kResonantRow - 3 * kResonantSigma));
            EXPECT_LE(best.high, std::uint32_t(kResonantRow + 3 * kResonantSigma));

            double area = 0.0;
            double baseline = 0.0;
            // Both ends of the window are inclusive. Summing in double from the stored rows
            // repeats the search's own measure, so the significance can be compared almost bit for
            // bit.
            for (std::uint32_t i = best.low; i <= best.high; ++i) {
                area += store->RowArea[i];
                baseline += store->RowBaseline[i];
            }
            EXPECT_DOUBLE_EQ(best.significance, std::fabs(area) / std::sqrt(512.0 * baseline));
        }
    }

    TEST(BestWindow, TiesAndWindowsWithoutBaseline)
    {
        struct Row {
            int row;
            float baseline;
            float area;
        };
        struct Case {
            const char* name;
            float baselineEverywhere;
            std::vector<Row> rows;
            bool found;
            std::uint32_t low;
            std::uint32_t high;
            double significance;
        };
        // Significance is |area| / sqrt(512 * baseline), summed over the window. One row with area
        // 5 and baseline 1 gives about 0.221; widening it over rows with baseline but no area only
        // lowers the value, which is why the ties stay one row wide.
        const double single = 5.0 / std::sqrt(512.0);
        // In the wide band four rows give 12 / sqrt(2048), about 0.265, against 0.133 for one. In
        // the last case row 70 has area but no baseline, so it needs row 71 to count at all; rows
        // 1 to 69 change neither sum, and the tie rule moves the low end to 1.
        const Case cases[] = {
            { "no baseline anywhere", 0.0f, { { 20, 0.0f, 40.0f } }, false, 0, 0, 0.0 },
            { "edge rows are not candidates", 0.0f, { { 0, 1.0f, 50.0f }, { 128, 1.0f, 50.0f } }, false, 0, 0, 0.0 },
            { "tie goes to the smallest L", 1.0f, { { 10, 1.0f, 5.0f }, { 20, 1.0f, 5.0f } }, true, 10, 10, single },
            { "tie goes to the smallest R", 1.0f, { { 10, 1.0f, 5.0f }, { 11, 0.0f, 0.0f } }, true, 10, 10, single },
            { "the size of the area counts, not its sign", 1.0f, { { 10, 1.0f, 5.0f }, { 30, 1.0f, -8.0f } }, true, 30,
                30, 8.0 / std::sqrt(512.0) },
            { "a wide band beats its single rows", 1.0f,
                { { 40, 1.0f, 3.0f }, { 41, 1.0f, 3.0f }, { 42, 1.0f, 3.0f }, { 43, 1.0f, 3.0f } }, true, 40, 43,
                12.0 / std::sqrt(2048.0) },
            { "rows without baseline join the window from the smallest L", 0.0f,
                { { 70, 0.0f, 100.0f }, { 71, 1.0f, 0.0f } }, true, 1, 71, 100.0 / std::sqrt(512.0) },
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            auto store = test::makeStore();
            // The common baseline goes in first, so that the rows listed in the case can overwrite
            // it, also with zero.
            for (int i = 1; i <= kMeasuredRows; ++i)
                store->RowBaseline[i] = c.baselineEverywhere;
            for (const Row& row : c.rows) {
                store->RowBaseline[row.row] = row.baseline;
                store->RowArea[row.row] = row.area;
            }
            const BestWindow best = findBestWindow(*store);
            EXPECT_EQ(best.found, c.found);
            // Without a candidate window only the found flag is checked; bounds and significance
            // are left open.
            if (!c.found)
                continue;
            EXPECT_EQ(best.low, c.low);
            EXPECT_EQ(best.high, c.high);
            EXPECT_DOUBLE_EQ(best.significance, c.significance);
        }
    }

    // --- Simulated runs ---------------------------------------------------------------------------------------------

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
            EXPECT_EQ(fnv1a(store->WorkMatrix), c.hash);
            // From the second case on, both matrices still hold the run before. Equal bytes
            // therefore also show that simulateRun overwrites its target and does not add to it.
            simulateRun(c.settings, store->SumMatrix);
            EXPECT_EQ(std::memcmp(store->WorkMatrix, store->SumMatrix, sizeof(Matrix)), 0);

            std::uint64_t total = 0;
            for (const auto& row : store->WorkMatrix)
                for (std::uint32_t count : row)
                    total += count;
            const double expected = double(c.settings.counts);
            // The total scatters by the square root of its expected value. Five times that, plus
            // one, allows about 557 either way for 12345 counts.
            EXPECT_NEAR(double(total), expected, 5.0 * std::sqrt(expected) + 1.0);
            for (int c2 = 0; c2 < kColumns; ++c2) {
                EXPECT_EQ(store->WorkMatrix[0][c2], 0u);
                EXPECT_EQ(store->WorkMatrix[128][c2], 0u);
            }
        }
        SimulationSettings other = cases[0].settings;
        other.seed = 2;
        simulateRun(other, store->SumMatrix);
        // WorkMatrix holds the last case by now, so the first is run again to compare two runs
        // that differ in nothing but the seed.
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
            // The same modulo as the fold uses: -7 becomes 505 and 1000 becomes 488, so shifts
            // outside one turn must work as well.
            const std::uint32_t s = std::uint32_t(shift) & (kHalf - 1);
            double total = 0.0;
            int mismatches = 0;
            for (int i = 0; i < kRows; ++i) {
                const double* row = &expected[std::size_t(i) * kColumns];
                for (int c = 0; c < kColumns; ++c)
                    total += row[c];
                if (i == 0 || i == 128)
                    continue;
                // Compared without tolerance, since the matching cells must be the very same value
                // before noise is added. With a shift of 3, column 511 must equal column 515; with
                // 255, k = 257 wraps round to column 512.
                for (int k = 0; k < kHalf; ++k)
                    mismatches += int(row[511 - k] != row[512 + ((k + s) & (kHalf - 1))]);
            }
            EXPECT_EQ(mismatches, 0);
            EXPECT_NEAR(total, double(settings.counts), 1e-6 * double(settings.counts));
        }
    }

    TEST(Simulate, SextetDipsSitAtTheAlphaIronLines)
    {
        // Velocities relative to the source: alpha-iron at -0.11 mm/s, outer lines 10.657 mm/s apart.
        const double lines[] = { -5.4385, -3.1935, -0.9485, 0.7285, 2.9735, 5.2185 };
        const std::vector<double> expected = expectedRun({});
        const double* row = &expected[std::size_t(kResonantRow) * kColumns];
        std::vector<double> dips;
        // These are expected values without noise, so a plain search for cells below both
        // neighbours finds the lines. It covers the first half only and leaves out its end
        // columns, which lack a neighbour inside that half.
        for (int c = 1; c + 1 < kHalf; ++c)
            if (row[c] < row[c - 1] && row[c] < row[c + 1])
                dips.push_back(-10.0 + (c + 0.5) * 20.0 / 512.0);
        // Must stop the test on a mismatch, because the loop below uses the number of dips to
        // index the lines.
        ASSERT_EQ(dips.size(), std::size(lines));
        for (std::size_t n = 0; n < dips.size(); ++n)
            EXPECT_NEAR(dips[n], lines[n], 20.0 / 512.0) << n;
    }

    TEST(Simulate, LargestRunStaysFarFromThe32BitLimit)
    {
        for (LinePattern lines : { LinePattern::Sextet, LinePattern::Doublet, LinePattern::Singlet }) {
            SimulationSettings settings;
            settings.lines = lines;
            settings.counts = kMaxSimulatedCounts;
            const std::vector<double> expected = expectedRun(settings);
            // 2^26 is one 64th of the 32-bit range, so counting noise on top of the largest
            // expected cell cannot come near an overflow.
            EXPECT_LT(*std::max_element(expected.begin(), expected.end()), std::ldexp(1.0, 26)) << int(lines);
        }
    }

    // --- Command line -----------------------------------------------------------------------------------------------

    using test::CliRun;
    using test::runCli;

    // googletest builds a new fixture for each test, so each has its own directory and equal file
    // names in different tests do not meet.
    class AnalysisCommands : public testing::Test {
    protected:
        std::string path(const std::string& name) const { return (m_dir / name).string(); }
        test::TempDir m_dir;
    };

    TEST_F(AnalysisCommands, SimulateWritesTheCoreRun)
    {
        const CliRun run = runCli(m_dir,
            { "simulate", "--seed", "9", "--shift", "-7", "--counts", "5000000", "--lines", "doublet", "-o",
                path("a.big") });
        ASSERT_EQ(run.code, 0) << run.err;
        EXPECT_EQ(run.out, "");
        auto store = test::makeStore();
        // The file must hold the bytes of the matrix as it lies in memory, with nothing before or
        // after them, so a direct run with equal settings serves as the reference.
        simulateRun({ 9, -7, 5'000'000, LinePattern::Doublet }, store->WorkMatrix);
        EXPECT_EQ(test::readBytes(m_dir / "a.big"),
            std::string(reinterpret_cast<const char*>(store->WorkMatrix), kMatrixBytes));

        ASSERT_EQ(runCli(m_dir, { "simulate", "-o", path("b.big") }).code, 0);
        simulateRun({}, store->WorkMatrix);
        EXPECT_EQ(test::readBytes(m_dir / "b.big"),
            std::string(reinterpret_cast<const char*>(store->WorkMatrix), kMatrixBytes))
            << "defaults: seed 1, shift 0, 10^9 counts, sextet";
    }

    TEST_F(AnalysisCommands, SimulateRejectsBadValues)
    {
        struct Case {
            const char* name;
            std::vector<std::string> args;
            int code;
            std::string inError;
        };
        // A bad command line exits with 2 and a failed write with 1. The numbers sit just past
        // their limits: 18446744073709551616 is 2^64, one more than a 64-bit seed can hold.
        const Case cases[] = {
            { "unknown pattern", { "simulate", "--lines", "quartet", "-o", path("x.big") }, 2, "quartet" },
            { "negative seed", { "simulate", "--seed=-1", "-o", path("x.big") }, 2, "--seed" },
            { "seed beyond 64 bits", { "simulate", "--seed", "18446744073709551616", "-o", path("x.big") }, 2,
                "--seed" },
            { "too many counts", { "simulate", "--counts", "1000000000001", "-o", path("x.big") }, 2, "--counts" },
            { "counts not a number", { "simulate", "--counts", "1e9", "-o", path("x.big") }, 2, "--counts" },
            { "bad shift", { "simulate", "--shift", "x", "-o", path("x.big") }, 2, "'x' is not a valid integer value" },
            { "no output", { "simulate" }, 2, "" },
            { "unwritable output", { "simulate", "-o", path("no/such/x.big") }, 1, path("no/such/x.big") },
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            const CliRun run = runCli(m_dir, c.args);
            EXPECT_EQ(run.code, c.code) << run.err;
            EXPECT_NE(run.err.find(c.inError), std::string::npos) << run.err;
        }
        // The refused values share this output name, so one look after the loop shows that none of
        // them left a file behind.
        EXPECT_FALSE(std::filesystem::exists(m_dir / "x.big"));
    }

    TEST_F(AnalysisCommands, FoldWithAutoShiftAndBestWindow)
    {
        ASSERT_EQ(runCli(m_dir, { "simulate", "--seed", "3", "--shift", "100", "-o", path("a.big") }).code, 0);
        ASSERT_EQ(runCli(m_dir, { "simulate", "--seed", "4", "--shift", "100", "-o", path("b.big") }).code, 0);
        const CliRun run = runCli(m_dir,
            { "fold", "--shift", "auto", "--best-window", "--spc", path("o.spc"), path("a.big"), path("b.big") });
        ASSERT_EQ(run.code, 0) << run.err;

        auto store = test::makeStore();
        ASSERT_TRUE(LoadMatrixFiles(*store, { path("a.big"), path("b.big") }));
        // The shift is fitted while the window is still the one set by loading. The command has to
        // print this fit's chi2 and offset, so it too must fit before it narrows the window.
        const FoldShiftFit fit = findFoldShift(*store);
        ASSERT_EQ(fit.shift, 100);
        Reduce(*store, "100");
        const BestWindow best = findBestWindow(*store);
        store->AmpLow = best.low;
        store->AmpHigh = best.high;
        // The first Reduce supplies the row values that findBestWindow needs, the second folds
        // again within the window found. Without it the text would still describe the old window.
        Reduce(*store, "100");
        EXPECT_EQ(test::readBytes(m_dir / "o.spc"), FormatSpectrumText(*store));

        char expected[256];
        std::snprintf(expected, sizeof expected,
            "files: 2\nwindow: %u %u\nsignificance: %.3f\nshift: 100\nchi2: %.3f\nfold-offset: %.2f\n", best.low,
            best.high, best.significance, fit.chi2PerDegree, fit.foldOffset);
        // Matches the start of the output only, as more lines follow these six.
        EXPECT_EQ(run.out.rfind(expected, 0), 0u) << run.out;
    }

    // A run without counts is no error: the exit code is 0 and the shift and its figures are zero.
    // With no window to choose, the requested 5 to 9 stays in force, and a note goes to the error
    // stream.
    TEST_F(AnalysisCommands, FoldAutoShiftAndBestWindowOnAnEmptyRun)
    {
        auto store = test::makeStore();
        test::writeMatrix(m_dir / "zero.big", store->WorkMatrix);
        const CliRun run
            = runCli(m_dir, { "fold", "--shift", "auto", "--best-window", "--window=5:9", path("zero.big") });
        ASSERT_EQ(run.code, 0) << run.err;
        EXPECT_EQ(run.out,
            "files: 1\nwindow: 5 9\nsignificance: none\nshift: 0\nchi2: 0.000\nfold-offset: 0.00\nfolded-counts: 0\n");
        EXPECT_NE(run.err.find("no amplitude window has a positive baseline"), std::string::npos) << run.err;
    }

} // namespace
} // namespace velofold
