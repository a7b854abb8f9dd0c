#include "analysis/autoshift.h"
#include "analysis/bandshift.h"
#include "simulatedstore.h"
#include "testutil.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace velofold {
namespace {

    std::int32_t reported(std::int32_t shift)
    {
        const std::int32_t s = std::int32_t(std::uint32_t(shift) & (kHalf - 1));
        return s > 255 ? s - kHalf : s;
    }

    class AutoShiftOnSimulatedRuns : public testing::TestWithParam<std::int32_t> { };

    TEST_P(AutoShiftOnSimulatedRuns, RecoversTheShiftOfTheRun)
    {
        SimulationSettings settings;
        settings.shift = GetParam();
        settings.seed = 100 + std::uint32_t(GetParam());
        const auto store = simulatedStore(settings);
        const FoldShiftFit fit = findFoldShift(*store);
        EXPECT_EQ(fit.shift, reported(GetParam()));
        EXPECT_NEAR(fit.foldOffset, fit.shift, 0.5);
        EXPECT_EQ(fit.degreesOfFreedom, kHalf);
        // Matched halves differ by counting noise alone.
        EXPECT_NEAR(fit.chi2PerDegree, 1.0, 0.25);

        store->AmpLow = 44;
        store->AmpHigh = 68;
        EXPECT_EQ(findFoldShift(*store).shift, reported(GetParam())) << "on the resonant band alone";
    }

    INSTANTIATE_TEST_SUITE_P(Shifts, AutoShiftOnSimulatedRuns, testing::Values(0, 3, -7, 100, 255, -256),
        [](const testing::TestParamInfo<std::int32_t>& shiftInfo) {
            return shiftInfo.param < 0 ? "minus" + std::to_string(-shiftInfo.param) : std::to_string(shiftInfo.param);
        });

    // A drive slipping from rotation 255 to 256 folds halfway: the shift and its rival are the two, each written in
    // -256..255 whichever way the halves lean.
    TEST(AutoShift, TheRivalShiftWrapsAroundTheHalf)
    {
        for (const std::int32_t from : { 255, -257 }) {
            SCOPED_TRACE(from);
            SimulationSettings settings;
            settings.shift = from;
            settings.drift = 1;
            const FoldShiftFit fit = findFoldShift(*simulatedStore(settings));
            EXPECT_EQ(std::min(fit.shift, fit.rivalShift), -256);
            EXPECT_EQ(std::max(fit.shift, fit.rivalShift), 255);
        }
    }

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
            EXPECT_GE(recovered, 19) << "pattern " << int(lines);
        }
    }

    // Hand-made sums: cell (row, column) += count.
    struct Cell {
        int row;
        int column;
        std::uint32_t count;
    };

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
            if (c.shift == 0) {
                EXPECT_EQ(fit.chi2, 0.0);
                EXPECT_EQ(fit.degreesOfFreedom, 0);
                EXPECT_EQ(fit.foldOffset, 0.0);
            }
        }

        // Flat rows fit every shift equally well: the smallest wins.
        auto flat = test::makeStore();
        std::fill(&flat->SumMatrix[1][0], &flat->SumMatrix[128][0], 7u);
        const FoldShiftFit fit = findFoldShift(*flat);
        EXPECT_EQ(fit.shift, 0);
        EXPECT_EQ(fit.chi2, 0.0);
        EXPECT_EQ(fit.degreesOfFreedom, kHalf);
        EXPECT_EQ(fit.chi2PerDegree, 0.0);
        // No curvature at the minimum: the offset is the shift itself, not a parabola's 0 / 0.
        EXPECT_EQ(fit.foldOffset, 0.0);
    }

    // foldMismatch is the halves' chi2 at one shift, summed here straight from the store's columns over the window's
    // rows, and findFoldShift's least to the bit.
    TEST(AutoShift, FoldMismatchIsTheHalvesChi2AtOneShift)
    {
        SimulationSettings settings;
        settings.shift = 3;
        settings.seed = 7;
        settings.counts = 10'000'000;
        auto store = simulatedStore(settings);
        store->AmpLow = 40;
        store->AmpHigh = 72;
        for (const std::int32_t shift : { 0, 3, -5, 200 }) {
            SCOPED_TRACE(shift);
            double chi2 = 0.0;
            for (int k = 0; k < kHalf; ++k) {
                double a = 0.0;
                double b = 0.0;
                for (int r = 40; r <= 72; ++r) {
                    a += store->SumMatrix[r][kHalf - 1 - k];
                    b += store->SumMatrix[r][kHalf + (k + shift + kHalf) % kHalf];
                }
                if (a + b > 0.0)
                    chi2 += (a - b) * (a - b) / (a + b);
            }
            EXPECT_NEAR(foldMismatch(*store, shift), chi2, 1e-9 * chi2);
        }
        const FoldShiftFit fit = findFoldShift(*store);
        EXPECT_EQ(fit.shift, 3);
        EXPECT_EQ(foldMismatch(*store, fit.shift), fit.chi2);
        store->AmpLow = store->AmpHigh = 0;
        EXPECT_EQ(foldMismatch(*store, 3), 0.0) << "no measured rows";
    }

    TEST(AutoShift, Chi2PerDegreeAndFoldOffsetFromTheParabola)
    {
        // a_0 = 100 against b = 60 at one rotation and 40 at the next: chi2 is 200 one channel before the first,
        // 10 + 40 = 50 at it and (60^2 / 140) + 60 after it.
        const double before = 200.0;
        const double at = 50.0;
        const double after = 3600.0 / 140.0 + 60.0;
        const double vertex = 0.5 * (before - after) / (before - 2.0 * at + after);
        struct Case {
            const char* name;
            int heavy; // column offset of b = 60
            int light; // of b = 40
            std::int32_t shift;
            double offset;
        };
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
            EXPECT_EQ(fit.degreesOfFreedom, 2);
            EXPECT_DOUBLE_EQ(fit.chi2PerDegree, at / 2.0);
            EXPECT_NEAR(fit.foldOffset, c.offset, 1e-12);
        }
    }

    // At 10^7 counts the shift over rows 1..127 was off by one in 5 to 10 of 20 seeds: rows without resonance add
    // only noise. Over the best window it is the simulated shift, or the fit says it cannot decide; never a
    // confident wrong shift. At 10^7 counts most seeds cannot decide (their minimum is off by one in a third of
    // them); at 10^8 every one decides.
    TEST(ShiftOverBestWindow, LowCountsGiveTheTrueShiftOrSayTheyCannotDecide)
    {
        auto store = test::makeStore();
        for (const auto& [counts, fewestDecided] :
            { std::pair { 10'000'000ull, 1 }, std::pair { 100'000'000ull, 20 } }) {
            SCOPED_TRACE(counts);
            int decided = 0;
            for (std::uint64_t seed = 1; seed <= 20; ++seed) {
                SCOPED_TRACE(seed);
                SimulationSettings settings;
                settings.seed = seed;
                settings.shift = 37;
                settings.counts = counts;
                simulateRun(settings, store->SumMatrix);
                const BandShift band = findShiftOverBestWindow(*store);
                ASSERT_TRUE(band.best.found);
                EXPECT_EQ(store->FoldShift, band.fit.shift);
                EXPECT_EQ(store->AmpLow, band.best.low);
                EXPECT_GT(band.fit.foldOffsetSigma, 0.0);
                if (band.fit.decided) {
                    ++decided;
                    EXPECT_EQ(band.fit.shift, settings.shift);
                    // The simulated drive folds exactly at its shift.
                    EXPECT_LT(std::fabs(band.fit.foldOffset - settings.shift), 3.0 * band.fit.foldOffsetSigma);
                } else {
                    EXPECT_TRUE(band.fit.shift == settings.shift || band.fit.rivalShift == settings.shift);
                    EXPECT_NE(shiftUndecided(band.fit).find("cannot decide between shift"), std::string::npos);
                }
            }
            EXPECT_GE(decided, fewestDecided);
        }
    }

} // namespace
} // namespace velofold
