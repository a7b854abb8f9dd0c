// The folded spectrum as a table for fitting programs: the rows' order, the numbers' text and the header's bytes.
#include "files/velocitytable.h"
#include "testutil.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace velofold {
namespace {

    // This table ends its lines in a single LF, and a CR anywhere is a failure. getline treats the
    // final LF as an end, so no empty last line is added.
    std::vector<std::string> lines(const std::string& text)
    {
        EXPECT_FALSE(text.empty());
        EXPECT_EQ(text.back(), '\n');
        EXPECT_EQ(text.find('\r'), std::string::npos);
        std::vector<std::string> made;
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);)
            made.push_back(line);
        return made;
    }

    TEST(VelocityTable, WithoutCalibrationTheChannelsInOrder)
    {
        auto store = test::makeStore();
        store->FoldedSpectrum[0] = 2;
        store->FoldedSpectrum[1] = 100;
        // 2^32 does not fit 32 bits and has the exact root 65536, so a truncated count would show
        // in both columns.
        store->FoldedSpectrum[511] = 4294967296ull;
        const std::vector<std::string> table = lines(formatVelocityTable(*store, {}, { "run.big" }));
        // Each header string given adds one line, followed by the columns and order lines; channel
        // k is here at index 3 + k.
        ASSERT_EQ(table.size(), 3u + kHalf);
        EXPECT_EQ(table[0], "# run.big");
        EXPECT_EQ(table[1], "# columns: channel counts sigma (sqrt(counts))");
        EXPECT_EQ(table[2], "# order: increasing channel (no calibration)");
        EXPECT_EQ(table[3], "0 2 1.4142");
        EXPECT_EQ(table[4], "1 100 10.0000");
        EXPECT_EQ(table[5], "2 0 0.0000");
        EXPECT_EQ(table[3 + 511], "511 4294967296 65536.0000");
    }

    TEST(VelocityTable, HeaderLinesArePlainAsciiOnOneLine)
    {
        struct Case {
            std::string line;
            std::string written;
        };
        // Bytes outside the range from space to tilde each become one question mark, so a two-byte
        // UTF-8 letter gives two. 0x1f and 0x7f lie just outside the two ends of that range.
        const Case cases[] = {
            { "space ~ tilde", "# space ~ tilde" },
            { "tab\tand\nnew line", "# tab?and?new line" },
            { "unit separator \x1f and DEL \x7f", "# unit separator ? and DEL ?" },
            { "\xd0\xb6.big", "# ??.big" },
            { "", "# " },
        };
        auto store = test::makeStore();
        for (const Case& c : cases) {
            const std::vector<std::string> table = lines(formatVelocityTable(*store, {}, { c.line }));
            // The unchanged line count shows that a newline inside a header string cannot start an
            // uncommented line.
            ASSERT_EQ(table.size(), 3u + kHalf);
            EXPECT_EQ(table[0], c.written);
        }
    }

    TEST(VelocityTable, CalibratedRowsRunByIncreasingVelocity)
    {
        auto store = test::makeStore();
        for (int k = 0; k < kHalf; ++k)
            store->FoldedSpectrum[k] = std::uint64_t(1000 + k);
        // A drive falling with the channel: channel 511 comes first.
        std::vector<double> falling(kHalf);
        // Runs from 10.22 at channel 0 to -10.22 at channel 511, so row n holds channel 511 - n:
        // row 255 is channel 256, at -0.5 * 0.04 = -0.02.
        for (int k = 0; k < kHalf; ++k)
            falling[std::size_t(k)] = (255.5 - k) * 0.04;
        std::vector<std::string> table = lines(formatVelocityTable(*store, falling, { "a", "b" }));
        ASSERT_EQ(table.size(), 4u + kHalf);
        EXPECT_EQ(
            table[2], "# columns: velocity (mm/s, relative to the alpha-iron centroid) counts sigma (sqrt(counts))");
        EXPECT_EQ(table[3], "# order: increasing velocity");
        EXPECT_EQ(table[4], "-10.2200 1511 38.8716");
        EXPECT_EQ(table[4 + 255], "-0.0200 1256 35.4401");
        EXPECT_EQ(table[4 + 256], "0.0200 1255 35.4260");
        EXPECT_EQ(table[4 + 511], "10.2200 1000 31.6228");

        // Equal velocities keep the channels' order, and a velocity that rounds to zero is written without a sign.
        std::vector<double> flat(kHalf, -0.00004);
        flat[3] = -1.0;
        // Prints as 0.0000 like its neighbours but must still come last, which shows that rows are
        // sorted by the unrounded velocity.
        flat[7] = 0.00004;
        table = lines(formatVelocityTable(*store, flat, {}));
        // Without header strings just the columns and order lines precede the data.
        ASSERT_EQ(table.size(), 2u + kHalf);
        EXPECT_EQ(table[2], "-1.0000 1003 31.6702");
        for (int n = 0; n < kHalf - 2; ++n) {
            // Skips channel 3, sorted to the front, and channel 7, sorted to the end: n = 3 is
            // channel 4, and n = 6 is channel 8.
            const int channel = n < 3 ? n : n < 6 ? n + 1 : n + 2;
            // Eleven characters cover "0.0000 " and the four-digit count, leaving sigma out. A
            // minus sign before the zero would shift the text and fail.
            ASSERT_EQ(table[3 + std::size_t(n)].substr(0, 11), "0.0000 " + std::to_string(1000 + channel)) << n;
        }
        EXPECT_EQ(table.back(), "0.0000 1007 31.7333");
    }

} // namespace
} // namespace velofold
