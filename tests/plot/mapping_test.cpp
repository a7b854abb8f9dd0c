/*
 * Checks the conversions between mouse x, pixel and channel, and the rule for which windows let
 * the margins follow the labels. The tests set only the store fields a function reads, then
 * compare its result. Since channelAt takes the store by reference and can write PlotRight back,
 * each case starts from a fresh store. One test feeds the pixel from pointX into channelAt, so a
 * change to the rounding of either function shows up there.
 */
#include "plot/mapping.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>

namespace velofold {
namespace {

    TEST(channelAt, RoundsHalfUpAndRaisesAnEmptyWidth)
    {
        struct Case {
            const char* name;
            int leftMargin, plotLeft, plotRight, x;
            std::int64_t channel;
            int plotRightAfter;
        };
        // The expected channel is (x - left) * 128 / width + 0.5, cut toward zero. With width 256,
        // x 51 gives 0.5 + 0.5 = 1, and x 0 gives -25 + 0.5 = -24.5, hence -24 and not -25.
        const Case cases[] = {
            { "x 50: channel 0", 50, 50, 306, 50, 0, 306 },
            { "x 51: a half goes up", 50, 50, 306, 51, 1, 306 },
            { "x 52", 50, 50, 306, 52, 1, 306 },
            { "x 305: 127.5 goes up", 50, 50, 306, 305, 128, 306 },
            { "x 306", 50, 50, 306, 306, 128, 306 },
            { "x 400: beyond the plot", 50, 50, 306, 400, 175, 306 },
            { "x 49: -0.5 + 0.5", 50, 50, 306, 49, 0, 306 },
            { "x 0: toward zero", 50, 50, 306, 0, -24, 306 },
            { "no draw yet: width raised to 1", 0, 0, 0, 1, 128, 1 },
            { "no draw yet, x 0", 0, 0, 0, 0, 0, 1 },
            { "inverted plot: width raised to 1", 40, 40, 30, 41, 128, 41 },
            { "a third of a channel", 10, 10, 394, 11, 0, 394 },
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            auto store = std::make_unique<SpectrumStore>();
            store->LeftMargin = c.leftMargin;
            store->PlotLeft = c.plotLeft;
            store->PlotRight = c.plotRight;
            EXPECT_EQ(channelAt(*store, c.x), c.channel);
            EXPECT_EQ(store->PlotRight, c.plotRightAfter);
        }
    }

    // Every amplitude point drawn at pointX maps back to its own channel under the mouse, once the plot is at least
    // two pixels a channel wide (narrower, several channels share a pixel).
    TEST(PlotMapping, PointXAndChannelAtRoundTrip)
    {
        struct Case {
            int left;
            int width;
        };
        const Case cases[] = { { 0, 256 }, { 50, 256 }, { 50, 600 }, { 37, 1021 }, { 8, 3800 } };
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << "left " << c.left << ", width " << c.width);
            auto store = std::make_unique<SpectrumStore>();
            store->LeftMargin = c.left;
            store->PlotLeft = c.left;
            store->PlotRight = c.left + c.width;
            // Both ends count: 128 steps have 129 points, the last of them on PlotRight.
            for (std::uint32_t channel = 0; channel <= 128; ++channel)
                ASSERT_EQ(channelAt(*store, pointX(c.left, c.width, channel, 128)), channel);
        }
    }

    TEST(PlotMapping, PointXIsAnUnsignedProductThenQuotient)
    {
        // The product comes before the division: 600 * 128 / 129 is 76800 / 129 = 595, so the
        // point lies at 605. Dividing first would give 4 * 128 = 512.
        EXPECT_EQ(pointX(10, 600, 0, 129), 10);
        EXPECT_EQ(pointX(10, 600, 128, 129), 10 + 600 * 128 / 129);
        EXPECT_EQ(pointX(0, 512, 511, 512), 511);
        // A negative width (a plot narrower than its margins) wraps as unsigned, as the drawing does.
        EXPECT_EQ(pointX(0, -1, 1, 2), int((0xFFFFFFFFu) / 2));
    }

    TEST(PlotMapping, MarginsFollowTheLabelsOfTheFullWindowOnly)
    {
        struct Case {
            std::uint32_t low, high;
            bool follows;
        };
        // The window may miss the outermost row at either end and still count as full: 1 to 127
        // follows, 2 to 128 does not.
        const Case cases[] = { { 1, 128, true }, { 0, 127, true }, { 1, 127, true }, { 2, 128, false },
            { 1, 126, false }, { 20, 70, false } };
        for (const Case& c : cases) {
            auto store = std::make_unique<SpectrumStore>();
            store->AmpLow = c.low;
            store->AmpHigh = c.high;
            EXPECT_EQ(marginsFollowLabels(*store), c.follows) << c.low << ":" << c.high;
        }
    }

} // namespace
} // namespace velofold
