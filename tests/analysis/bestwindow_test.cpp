/*
 * Checks the search for the row window with the most significant absorption, first on simulated
 * runs and then on hand-made row values. The simulated test sends a run through the reduction,
 * whose row areas and baselines the search then reads, and recomputes the significance from those
 * same rows. The table test writes areas and baselines straight into a store without reducing, so
 * ties and rows with no baseline can be set exactly.
 */
#include "analysis/bestwindow.h"
#include "simulatedstore.h"
#include "store/reduction.h"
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

    TEST(BestWindow, LiesOnTheResonantBand)
    {
        for (LinePattern lines : { LinePattern::Sextet, LinePattern::Doublet, LinePattern::Singlet }) {
            SCOPED_TRACE(int(lines));
            SimulationSettings settings;
            settings.lines = lines;
            settings.shift = -7;
            const auto store = simulatedStore(settings);
            // The text has to match settings.shift. The reduction must come before the search,
            // because it fills the RowArea and RowBaseline values read below.
            Reduce(*store, "-7");
            const BestWindow best = findBestWindow(*store);
            ASSERT_TRUE(best.found);
            EXPECT_LE(best.low, std::uint32_t(kResonantRow));
            EXPECT_GE(best.high, std::uint32_t(kResonantRow));
            EXPECT_GE(best.low, std::uint32_t(kResonantRow - 3 * kResonantSigma));
            EXPECT_LE(best.high, std::uint32_t(kResonantRow + 3 * kResonantSigma));

            double area = 0.0;
            double baseline = 0.0;
            // The sums run over the window's rows with both ends included, and the sign of the
            // area is dropped only after summing, so rows of opposite sign cancel.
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
        const double single = 5.0 / std::sqrt(512.0);
        // A window scores |sum of area| / sqrt(512 * sum of baseline). Four rows of area 3 and
        // baseline 1 give 12 / sqrt(2048) = 0.265, against 3 / sqrt(512) = 0.133 for one of them.
        // In the last case row 70 has no baseline of its own, so its area counts only once row 71
        // joins, and L = 1 ties with L = 70.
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
            { "the first measured row is a candidate", 1.0f, { { 1, 1.0f, 9.0f } }, true, 1, 1,
                9.0 / std::sqrt(512.0) },
            { "the last measured row is a candidate", 1.0f, { { 127, 1.0f, 9.0f } }, true, 127, 127,
                9.0 / std::sqrt(512.0) },
            { "a band ending on the last measured row", 1.0f, { { 126, 1.0f, 6.0f }, { 127, 1.0f, 6.0f } }, true, 126,
                127, 12.0 / std::sqrt(1024.0) },
            { "rows without baseline join the window from the smallest L", 0.0f,
                { { 70, 0.0f, 100.0f }, { 71, 1.0f, 0.0f } }, true, 1, 71, 100.0 / std::sqrt(512.0) },
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            auto store = test::makeStore();
            // The common baseline goes in first so that the listed rows can override it, as row 11
            // does with 0 in the smallest R case.
            for (int i = 1; i <= kMeasuredRows; ++i)
                store->RowBaseline[i] = c.baselineEverywhere;
            for (const Row& row : c.rows) {
                store->RowBaseline[row.row] = row.baseline;
                store->RowArea[row.row] = row.area;
            }
            const BestWindow best = findBestWindow(*store);
            EXPECT_EQ(best.found, c.found);
            // Without a window the bounds and significance in the table are mere fillers and are
            // not compared.
            if (!c.found)
                continue;
            EXPECT_EQ(best.low, c.low);
            EXPECT_EQ(best.high, c.high);
            EXPECT_DOUBLE_EQ(best.significance, c.significance);
        }
    }

} // namespace
} // namespace velofold
