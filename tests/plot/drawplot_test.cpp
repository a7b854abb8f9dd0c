/*
 * Draws a hand-filled spectrum store onto a canvas that records its calls, and compares positions,
 * colours and order with figures worked out beforehand. A draw also leaves its scales, margins and
 * plot rectangle in the store, so the tests read the recording and the store side by side. The
 * curves are picked out by their place among the recorded polylines and the labels by their place
 * among the text calls, so both lookups depend on the drawing order. Each test starts from a new
 * store, but draws within one test share it, and margins can carry over from one to the next.
 */
#include "plot/drawplot.h"
#include "plot/recordingcanvas.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace velofold {
namespace {

    using Op = RecordingCanvas::Op;
    using Call = RecordingCanvas::Call;

    struct Point {
        int x;
        int y;
        friend bool operator==(const Point&, const Point&) = default;
    };

    // A curve is a MoveTo followed by LineTo calls, and each holds its target in x1 and y1, so
    // point i belongs to entry i of the drawn array.
    std::vector<Point> points(const std::vector<Call>& polyline)
    {
        std::vector<Point> result;
        for (const Call& call : polyline)
            result.push_back({ call.x1, call.y1 });
        return result;
    }

    // The fields stand in drawing order, because curves() fills them by position.
    struct Curves {
        std::vector<Call> folded, amplitude, area, effect;
    };

    // The four curves are the last four polylines: the grid lines come first.
    Curves curves(const RecordingCanvas& canvas)
    {
        const auto polylines = canvas.polylines();
        EXPECT_GE(polylines.size(), 4u);
        // An ASSERT cannot be used in a function that returns a value, so the check is repeated:
        // with fewer than four polylines n - 4 would wrap round and index far outside.
        if (polylines.size() < 4)
            return {};
        const std::size_t n = polylines.size();
        return { polylines[n - 4], polylines[n - 3], polylines[n - 2], polylines[n - 1] };
    }

    // The texts of count labels taken every second call from first: one row of labels.
    std::vector<std::string> labelRow(const std::vector<Call>& textOuts, std::size_t first, std::size_t count)
    {
        // Labels are written in pairs, one for each of two opposite sides, hence the step of two.
        // With nine labels a side, 0 starts the left row, 1 the right, 18 the bottom and 19 the
        // top.
        std::vector<std::string> result;
        for (std::size_t i = first; i < textOuts.size() && result.size() < count; i += 2)
            result.push_back(textOuts[i].text);
        return result;
    }

    // Text extents of 8 pixels a character and 13 high. A 5-digit FoldMax and the 4-digit AmpMax 1000 give margins
    // of 50 and 42, so a 692 x 540 box has the plot area of the worked example: 50..650 by 20..520.
    constexpr int kCharWidth = 8;
    // Each side margin is the width of its widest number plus 10: 5 * 8 + 10 = 50 on the left and
    // 4 * 8 + 10 = 42 on the right. Together with 20 above and below, 692 - 42 = 650 and 540 - 20
    // = 520.
    constexpr int kTextHeight = 13;

    class DrawPlotTest : public testing::Test {
    protected:
        void SetUp() override
        {
            store = std::make_unique<SpectrumStore>();
            store->FilesOpened = 1;
            store->AmpLow = 1;
            store->AmpHigh = 128;
            // The ramp is divided in integers and ends exactly on 20000, since 511 * 10000 / 511
            // leaves no remainder; in between it is cut off, as in entry 100 with 11956.
            for (int k = 0; k < kHalf; ++k)
                store->FoldedSpectrum[k] = 10000 + std::uint64_t(k) * 10000 / 511;
            // Entries not set here stay zero, and the expected values rely on it: zero is the
            // least amplitude, and a row without area lies a quarter of the way up from -50 to
            // 150.
            store->AmplitudeSpectrum[1] = 500;
            store->AmplitudeSpectrum[2] = 333;
            store->AmplitudeSpectrum[3] = 1000;
            store->RowArea[5] = -50;
            store->RowArea[6] = 150;
            store->RowEffect[7] = 0.2f;
            store->RowEffect[8] = -0.05f;
        }

        // The canvas is new for each call but the store is not, so a second draw sees the margins
        // and scales the first one left.
        RecordingCanvas draw(int width = 692, int height = 540)
        {
            RecordingCanvas canvas(width, height, kCharWidth, kTextHeight);
            DrawPlot(*store, canvas);
            return canvas;
        }

        std::unique_ptr<SpectrumStore> store;
    };

    TEST_F(DrawPlotTest, WorkedLayoutGridAndLabelLines)
    {
        const RecordingCanvas canvas = draw();
        // The positions below are worked out from this rectangle, so a wrong one ends the test
        // instead of failing line after line.
        ASSERT_EQ(store->PlotLeft, 50);
        ASSERT_EQ(store->PlotRight, 650);
        ASSERT_EQ(store->PlotTop, 20);
        ASSERT_EQ(store->PlotBottom, 520);

        std::vector<int> horizontal, vertical;
        for (const auto& segment : canvas.segments()) {
            // The dotted pen is what marks a grid line; the curves are drawn with a solid one.
            if (segment.penStyle != PenStyle::psDot)
                continue;
            EXPECT_EQ(segment.penColor, clNavy);
            if (segment.y1 == segment.y2) {
                EXPECT_EQ(segment.x1, 50);
                EXPECT_EQ(segment.x2, 650);
                horizontal.push_back(segment.y1);
            } else {
                EXPECT_EQ(segment.x1, segment.x2);
                EXPECT_EQ(segment.y1, 20);
                EXPECT_EQ(segment.y2, 520);
                vertical.push_back(segment.x1);
            }
        }
        // Eight divisions of 500 pixels are 62.5 each, with seven lines inside the frame. The
        // first falls on 457.5 and is expected at 458, the third on 332.5 and is expected at 333.
        EXPECT_EQ(horizontal, (std::vector<int> { 458, 395, 333, 270, 208, 145, 83 }));
        EXPECT_EQ(vertical, (std::vector<int> { 125, 200, 275, 350, 425, 500, 575 }));

        // Labels come in pairs from the bottom up (left, right), then from the left (bottom, top).
        const auto outs = canvas.calls(Op::TextOut);
        ASSERT_EQ(outs.size(), 2u * 9 + 2u * 9);
        // The side labels are spread over a range 5 pixels shorter at each end, from 515 to 25, so
        // they do not sit quite on the grid lines: one step is 490 / 8 = 61.25, which puts the
        // second at 454 beside the line at 458.
        const std::vector<int> centreLines { 515, 454, 393, 332, 270, 209, 148, 87, 25 };
        const std::vector<int> centres { 50, 125, 200, 275, 350, 425, 500, 575, 650 };
        for (int m = 0; m <= 8; ++m) {
            const Call& left = outs[2 * m];
            const Call& right = outs[2 * m + 1];
            const int leftWidth = kCharWidth * int(left.text.size());
            // Left labels are aligned to the right, ending 5 pixels before the frame, so their
            // start depends on the width of their own text; right labels simply start 5 pixels
            // after it.
            EXPECT_EQ(left.x1, 50 - leftWidth - 5) << left.text;
            EXPECT_EQ(right.x1, 650 + 5) << right.text;
            EXPECT_EQ(left.y1, centreLines[m] - kTextHeight / 2);
            EXPECT_EQ(right.y1, centreLines[m] - kTextHeight / 2);

            const Call& bottom = outs[18 + 2 * m];
            const Call& top = outs[18 + 2 * m + 1];
            EXPECT_EQ(bottom.x1, centres[m] - kCharWidth * int(bottom.text.size()) / 2) << bottom.text;
            EXPECT_EQ(top.x1, centres[m] - kCharWidth * int(top.text.size()) / 2) << top.text;
            EXPECT_EQ(bottom.y1, 520 + kTextHeight / 2 - 4);
            EXPECT_EQ(top.y1, 20 - 8 - kTextHeight / 2);
        }
        EXPECT_EQ(labelRow(outs, 18, 9),
            (std::vector<std::string> { "0", "64", "128", "192", "256", "320", "384", "448", "512" }));
        EXPECT_EQ(labelRow(outs, 19, 9),
            (std::vector<std::string> { "0", "16", "32", "48", "64", "80", "96", "112", "128" }));
        // The left scale runs from FoldMin to FoldMax in steps of 10000 / 8 = 1250, and the right
        // one from 0 to AmpMax in steps of 125.
        EXPECT_EQ(labelRow(outs, 0, 9),
            (std::vector<std::string> {
                "10000", "11250", "12500", "13750", "15000", "16250", "17500", "18750", "20000" }));
        EXPECT_EQ(labelRow(outs, 1, 9),
            (std::vector<std::string> { "0", "125", "250", "375", "500", "625", "750", "875", "1000" }));
        // Every label is measured on its own text right before it is written.
        const auto& all = canvas.calls();
        for (std::size_t i = 0; i < all.size(); ++i) {
            if (all[i].op != Op::TextOut)
                continue;
            // The first call has nothing before it, and i - 1 would wrap round for an unsigned
            // index.
            ASSERT_GT(i, 0u);
            EXPECT_EQ(all[i - 1].op, Op::TextExtent);
            EXPECT_EQ(all[i - 1].text, all[i].text);
        }
    }

    TEST_F(DrawPlotTest, WorkedFoldedSpectrumPoints)
    {
        const Curves c = curves(draw());
        const auto folded = points(c.folded);
        ASSERT_EQ(folded.size(), 512u);
        EXPECT_EQ(c.folded[0].op, Op::MoveTo);
        // The width is divided by the 512 channels and not by the 511 gaps: one step is 600 / 512
        // = 1.17 pixels, cut to whole ones, so the last point is at 648 and stops short of the
        // frame at 650.
        EXPECT_EQ(folded[0].x, 50);
        EXPECT_EQ(folded[1].x, 51);
        EXPECT_EQ(folded[2].x, 52);
        EXPECT_EQ(folded[511].x, 648);
        for (const Call& call : c.folded) {
            EXPECT_EQ(call.penColor, clBlue);
            EXPECT_EQ(call.penStyle, PenStyle::psSolid);
        }
        // FoldMin lies on PlotBottom - 1, FoldMax on PlotTop + 1; in between the height is truncated.
        EXPECT_EQ(folded[0].y, 519);
        EXPECT_EQ(folded[511].y, 21);
        const std::uint64_t v = store->FoldedSpectrum[100];
        // For entry 100 this is 1956 * 498 / 10000 = 97, the fraction dropped, which gives 422.
        // The height is cut before it is subtracted; cutting the final position instead would give
        // 421.
        EXPECT_EQ(folded[100].y, int(519 - (v - 10000) * 498 / 10000));
    }

    TEST_F(DrawPlotTest, WorkedAmplitudeCurves)
    {
        const Curves c = curves(draw());
        const auto amplitude = points(c.amplitude);
        const auto area = points(c.area);
        const auto effect = points(c.effect);
        ASSERT_EQ(amplitude.size(), 129u);
        ASSERT_EQ(area.size(), 129u);
        ASSERT_EQ(effect.size(), 129u);
        for (const auto* curve : { &amplitude, &area, &effect }) {
            // Here the width is divided by the 129 entries, 0 to 128: one step is 4.65 pixels, so
            // entry 128 is at 50 + 595 = 645.
            EXPECT_EQ((*curve)[0].x, 50);
            EXPECT_EQ((*curve)[1].x, 54);
            EXPECT_EQ((*curve)[127].x, 640);
            EXPECT_EQ((*curve)[128].x, 645);
        }
        // These curves start from Z = 518, two pixels above PlotBottom, and span 498. An amplitude
        // of 500 out of 1000 rises 249 and gives 269; 333 rises 165.8, cut to 165, and gives 353.
        EXPECT_EQ(amplitude[0].y, 269); // entry 0 is the copy of entry 1 (500)
        EXPECT_EQ(amplitude[1].y, 269);
        EXPECT_EQ(amplitude[2].y, 353);
        EXPECT_EQ(amplitude[3].y, 20); // AmpMax on PlotTop
        EXPECT_EQ(amplitude[128].y, 518); // entry 128 is 0: on Z
        // The area is scaled from its least value: zero is 50 above -50 in a range of 200, so it
        // rises 124.5. The final position is cut here, not the height.
        EXPECT_EQ(area[0].y, 393); // exact 393.5, truncated
        EXPECT_EQ(area[5].y, 518);
        EXPECT_EQ(area[6].y, 20);
        // The effect is scaled from zero and not from its least value, so a row without effect
        // lies on Z and a negative one goes below: -0.05 / 0.2 * 498 is 124.5 pixels down.
        EXPECT_EQ(effect[0].y, 518);
        EXPECT_EQ(effect[7].y, 20);
        EXPECT_EQ(effect[8].y, 642); // exact 642.5, below PlotBottom
        for (const Call& call : c.area)
            EXPECT_EQ(call.penColor, clBlack);
        for (const Call& call : c.effect)
            EXPECT_EQ(call.penColor, clYellow);
    }

    TEST_F(DrawPlotTest, LeavesGeometryAndExtremesInTheStore)
    {
        draw();
        // The fixture left entry 0 at zero; the draw itself copied entry 1 into it.
        EXPECT_EQ(store->AmplitudeSpectrum[0], 500u);
        EXPECT_EQ(store->LeftMargin, 50);
        EXPECT_EQ(store->RightMargin, 42);
        EXPECT_EQ(store->FoldMin, 10000u);
        EXPECT_EQ(store->FoldMax, 20000u);
        EXPECT_EQ(store->AmpMin, 0u);
        EXPECT_EQ(store->AmpMax, 1000u);
        EXPECT_EQ(store->AreaMin, -50.0f);
        EXPECT_EQ(store->AreaMax, 150.0f);
        // The extremes are entries taken over unchanged, so floats can be compared exactly.
        EXPECT_EQ(store->EffectMin, -0.05f);
        EXPECT_EQ(store->EffectMax, 0.2f);
    }

    TEST_F(DrawPlotTest, DrawsInTheStatedOrderAndLeavesBlackPenClearBrush)
    {
        const RecordingCanvas canvas = draw();
        const auto& calls = canvas.calls();
        ASSERT_GE(calls.size(), 8u);
        EXPECT_EQ(calls[0].op, Op::SetBrushColor);
        EXPECT_EQ(calls[0].color, clWhite);
        EXPECT_EQ(calls[1].op, Op::FillRect);
        // The background covers the whole box, margins included, and comes before any measuring.
        EXPECT_EQ((Rect { calls[1].x1, calls[1].y1, calls[1].x2, calls[1].y2 }), (Rect { 0, 0, 692, 540 }));
        EXPECT_EQ(calls[2].op, Op::SetColor);
        EXPECT_EQ(calls[2].color, clWhite);
        // The full window measures FoldMax, then AmpMax.
        EXPECT_EQ(calls[3].op, Op::TextExtent);
        EXPECT_EQ(calls[3].text, "20000");
        EXPECT_EQ(calls[4].op, Op::TextExtent);
        EXPECT_EQ(calls[4].text, "1000");

        const std::size_t n = calls.size();
        EXPECT_EQ(calls[n - 1].op, Op::Rectangle);
        EXPECT_EQ(
            (Rect { calls[n - 1].x1, calls[n - 1].y1, calls[n - 1].x2, calls[n - 1].y2 }), (Rect { 50, 20, 650, 520 }));
        EXPECT_EQ(calls[n - 1].penColor, clBlack);
        EXPECT_EQ(calls[n - 1].penStyle, PenStyle::psSolid);
        // The frame is the last call and goes over the finished curves, so the brush has to be
        // clear: a solid one would fill the rectangle and cover them.
        EXPECT_EQ(calls[n - 1].brushStyle, BrushStyle::bsClear);

        // The brush stays solid white from the background to the frame: label cells and dotted gaps are white.
        for (std::size_t i = 0; i + 1 < n; ++i) {
            EXPECT_EQ(calls[i].brushColor, clWhite);
            // The call that switches the style to clear is passed over, since it may already
            // record the new style.
            if (calls[i].op != Op::SetBrushStyle) {
                EXPECT_EQ(calls[i].brushStyle, BrushStyle::bsSolid) << i;
            }
        }
        // The curves come after every label and grid line, folded spectrum first.
        std::size_t lastText = 0, firstBlue = n;
        for (std::size_t i = 0; i < n; ++i) {
            if (calls[i].op == Op::TextOut)
                lastText = i;
            // firstBlue starts at n, which stands for not found, and the comparison with n keeps
            // the first match from being replaced by a later one.
            if (calls[i].op == Op::SetPenColor && calls[i].color == clBlue && firstBlue == n)
                firstBlue = i;
        }
        EXPECT_LT(lastText, firstBlue);
        // The grid leaves a dotted pen behind, so the style has to be set back before the first
        // curve is drawn.
        EXPECT_EQ(calls[firstBlue - 1].op, Op::SetPenStyle);
        EXPECT_EQ(calls[firstBlue - 1].penStyle, PenStyle::psSolid);
    }

    TEST_F(DrawPlotTest, ConstantSpectrumLabelsRoundHalfToEven)
    {
        for (auto& count : store->FoldedSpectrum)
            count = 100;
        const RecordingCanvas canvas = draw(692, 540);
        EXPECT_EQ(store->FoldMin, 100u);
        // With equal counts the upper end is raised by one, which keeps the range that the heights
        // are divided by from being zero.
        EXPECT_EQ(store->FoldMax, 101u);
        // The steps are an eighth of a count. The middle label is 100.5 and goes to the even 100;
        // the next, 100.625, is the first to become 101.
        EXPECT_EQ(labelRow(canvas.calls(Op::TextOut), 0, 9),
            (std::vector<std::string> { "100", "100", "100", "100", "100", "101", "101", "101", "101" }));
        for (const Point& point : points(curves(canvas).folded))
            EXPECT_EQ(point.y, store->PlotBottom - 1);
    }

    TEST_F(DrawPlotTest, ZeroFloorScalesFromZero)
    {
        store->FoldAutoMin = false;
        const RecordingCanvas canvas = draw();
        EXPECT_EQ(store->FoldMin, 0u);
        EXPECT_EQ(canvas.calls(Op::TextOut)[0].text, "0");
        const auto folded = points(curves(canvas).folded);
        const int h = store->PlotBottom - store->PlotTop;
        // The same integer formula as with the automatic floor, but with nothing subtracted: the
        // first channel holds 10000 of 20000, rises 249 and is drawn at 270 instead of on the
        // bottom.
        for (int k : { 0, 1, 255, 511 })
            EXPECT_EQ(folded[k].y, store->PlotBottom - 1 - int(store->FoldedSpectrum[k] * (h - 2) / store->FoldMax))
                << k;
    }

    TEST_F(DrawPlotTest, AllZeroDataGetsUnitScales)
    {
        std::memset(store->FoldedSpectrum, 0, sizeof store->FoldedSpectrum);
        std::memset(store->AmplitudeSpectrum, 0, sizeof store->AmplitudeSpectrum);
        std::memset(store->RowArea, 0, sizeof store->RowArea);
        std::memset(store->RowEffect, 0, sizeof store->RowEffect);
        const RecordingCanvas canvas = draw();
        // Each upper end is raised to 1, so that none of the four curves is divided by a zero
        // range.
        EXPECT_EQ(store->FoldMax, 1u);
        EXPECT_EQ(store->AmpMax, 1u);
        EXPECT_EQ(store->AreaMax, 1.0f);
        EXPECT_EQ(store->EffectMax, 1.0f);
        const Curves c = curves(canvas);
        for (const Point& point : points(c.folded))
            EXPECT_EQ(point.y, store->PlotBottom - 1);
        // The folded curve rests one pixel above PlotBottom and these three rest two pixels above
        // it.
        for (const auto* curve : { &c.amplitude, &c.area, &c.effect })
            for (const Point& point : points(*curve))
                EXPECT_EQ(point.y, store->PlotBottom - 2);
        const auto outs = canvas.calls(Op::TextOut);
        EXPECT_EQ(outs[0].text, "0");
        // Index 16 is the ninth left label, the one at the top, which shows the raised FoldMax.
        EXPECT_EQ(outs[16].text, "1");
    }

    TEST_F(DrawPlotTest, DivisionsSwitchAt512And400Pixels)
    {
        struct Case {
            int width, height, nx, ny;
        };
        // The margins are 50 + 42 wide and 40 high.
        for (const Case& c : { Case { 92 + 511, 40 + 399, 4, 4 }, Case { 92 + 512, 40 + 400, 8, 8 },
                 Case { 92 + 600, 40 + 399, 8, 4 }, Case { 92 + 511, 40 + 500, 4, 8 } }) {
            SCOPED_TRACE(testing::Message() << c.width << "x" << c.height);
            const RecordingCanvas canvas = draw(c.width, c.height);
            int horizontal = 0, vertical = 0;
            for (const auto& segment : canvas.segments()) {
                if (segment.penStyle != PenStyle::psDot)
                    continue;
                ++(segment.y1 == segment.y2 ? horizontal : vertical);
            }
            EXPECT_EQ(vertical, c.nx - 1);
            EXPECT_EQ(horizontal, c.ny - 1);
            const auto outs = canvas.calls(Op::TextOut);
            ASSERT_EQ(outs.size(), std::size_t(2 * (c.ny + 1) + 2 * (c.nx + 1)));
            // The side labels come first, 2 * (ny + 1) of them, and then the bottom and top labels
            // at zero. Two further on is the first inner bottom label, 512 / 8 = 64 or 512 / 4 =
            // 128, and after it the top one, 128 / 8 = 16 or 128 / 4 = 32.
            EXPECT_EQ(outs[2 * (c.ny + 1) + 2].text, c.nx == 8 ? "64" : "128");
            EXPECT_EQ(outs[2 * (c.ny + 1) + 3].text, c.nx == 8 ? "16" : "32");
        }
    }

    TEST_F(DrawPlotTest, MarginsFollowOnlyTheFullWindow)
    {
        struct Case {
            std::uint32_t low, high;
            bool recomputed;
        };
        // A window counts as full when its low bound is 0 or 1 and its high bound is 127 or 128.
        // The comparison is unsigned, so a low bound of 0xFFFFFFFF does not pass as being below 1.
        const Case cases[] = {
            { 1, 128, true }, { 0, 128, true }, { 1, 127, true }, { 0, 127, true }, { 2, 128, false },
            { 1, 126, false }, { 10, 20, false }, { 0xFFFFFFFFu, 128, false }, // a typed -1 is a large unsigned bound
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << c.low << ".." << c.high);
            store->AmpLow = c.low;
            store->AmpHigh = c.high;
            // 77 and 33 differ from the 50 and 42 that measuring gives here, so a margin left
            // alone can be told from one computed again.
            store->LeftMargin = 77;
            store->RightMargin = 33;
            const RecordingCanvas canvas = draw();
            EXPECT_EQ(store->LeftMargin, c.recomputed ? 50 : 77);
            EXPECT_EQ(store->RightMargin, c.recomputed ? 42 : 33);
            EXPECT_EQ(store->PlotLeft, store->LeftMargin);
            EXPECT_EQ(store->PlotRight, 692 - store->RightMargin);
        }
    }

    TEST_F(DrawPlotTest, NarrowedWindowKeepsMarginsOfLastFullDraw)
    {
        draw();
        for (auto& count : store->FoldedSpectrum)
            count = 7; // one digit: a full-window draw would narrow the left margin
        store->AmpLow = 10;
        store->AmpHigh = 20;
        draw();
        EXPECT_EQ(store->LeftMargin, 50);
        store->AmpLow = 1;
        store->AmpHigh = 127;
        draw();
        // Equal counts of 7 give a FoldMax of 8, still one digit, so the left margin shrinks to 18
        // once the window is full again.
        EXPECT_EQ(store->LeftMargin, 1 * kCharWidth + 10);
    }

    TEST_F(DrawPlotTest, AmplitudeSegmentsColouredByTheRowTheyEndAt)
    {
        struct Case {
            std::uint32_t low, high;
            int firstLime, lastLime; // rows whose incoming segment is lime; -1: none
        };
        // Both bounds belong to the window. In the last case only row 0 is inside, and as the
        // curve starts there no segment ends at it, so none is lime.
        for (const Case& c : { Case { 1, 128, 1, 128 }, Case { 10, 20, 10, 20 }, Case { 0, 0, -1, -1 } }) {
            SCOPED_TRACE(testing::Message() << c.low << ".." << c.high);
            store->AmpLow = c.low;
            store->AmpHigh = c.high;
            const auto amplitude = curves(draw()).amplitude;
            ASSERT_EQ(amplitude.size(), 129u);
            for (int i = 1; i <= 128; ++i) {
                const bool lime = c.firstLime <= i && i <= c.lastLime;
                EXPECT_EQ(amplitude[i].penColor, lime ? clLime : clRed) << "segment ending at row " << i;
            }
        }
    }

    TEST_F(DrawPlotTest, AmplitudeCurveSetsThePenBeforeEveryPoint)
    {
        const RecordingCanvas canvas = draw();
        const auto& calls = canvas.calls();
        int points = 0;
        for (std::size_t i = 0; i < calls.size(); ++i) {
            // Lime and red belong to the amplitude curve, so the colour set right before a point
            // tells its points from those of the other curves. The count of 129 includes the
            // starting MoveTo.
            if ((calls[i].op == Op::MoveTo || calls[i].op == Op::LineTo) && calls[i - 1].op == Op::SetPenColor
                && (calls[i - 1].color == clLime || calls[i - 1].color == clRed))
                ++points;
        }
        EXPECT_EQ(points, 129);
    }

    TEST_F(DrawPlotTest, NothingLoadedDrawsAndChangesNothing)
    {
        for (int opened : { 0, -1 }) {
            store->FilesOpened = opened;
            store->AmplitudeSpectrum[0] = 0;
            // The whole store is copied and compared byte by byte, so a write to any field shows,
            // including ones this test does not name.
            std::vector<unsigned char> before(sizeof(SpectrumStore));
            std::memcpy(before.data(), store.get(), sizeof(SpectrumStore));
            const RecordingCanvas canvas = draw();
            EXPECT_TRUE(canvas.calls().empty());
            EXPECT_EQ(std::memcmp(before.data(), store.get(), sizeof(SpectrumStore)), 0);
            EXPECT_EQ(store->AmplitudeSpectrum[0], 0u);
        }
    }

    TEST_F(DrawPlotTest, AmplitudeCurvesWriteNothingToTheStore)
    {
        // A full draw comes first, so that the scales, the rectangle and the copied entry 0 are in
        // place; drawing the curves again must then only read them.
        draw();
        std::vector<unsigned char> before(sizeof(SpectrumStore));
        std::memcpy(before.data(), store.get(), sizeof(SpectrumStore));
        RecordingCanvas canvas(692, 540);
        DrawAmplitudeCurves(*store, canvas);
        EXPECT_EQ(std::memcmp(before.data(), store.get(), sizeof(SpectrumStore)), 0);
        EXPECT_EQ(canvas.polylines().size(), 3u);
    }

    TEST_F(DrawPlotTest, PaintBoxSmallerThanTheMarginsGetsOnlyTheBackground)
    {
        struct Case {
            int width, height;
        };
        // Margins 92 wide, 40 high: a plot area of negative width, or less than 2 pixels high.
        for (const Case& c : { Case { 91, 540 }, Case { 692, 41 }, Case { 0, 0 }, Case { 30, 30 } }) {
            SCOPED_TRACE(testing::Message() << c.width << "x" << c.height);
            const RecordingCanvas canvas = draw(c.width, c.height);
            EXPECT_EQ(canvas.calls(Op::FillRect).size(), 1u);
            EXPECT_TRUE(canvas.calls(Op::LineTo).empty());
            EXPECT_TRUE(canvas.calls(Op::TextOut).empty());
            EXPECT_TRUE(canvas.calls(Op::Rectangle).empty());
            EXPECT_EQ(store->PlotLeft, 50);
            EXPECT_EQ(store->PlotRight, c.width - 42);
            EXPECT_EQ(store->PlotBottom, c.height - 20);
        }
        // The smallest boxes that still have an area draw everything, the curves inside the box's columns.
        for (const Case& c : { Case { 92, 540 }, Case { 692, 42 } }) {
            SCOPED_TRACE(testing::Message() << c.width << "x" << c.height);
            const RecordingCanvas canvas = draw(c.width, c.height);
            EXPECT_EQ(canvas.calls(Op::Rectangle).size(), 1u);
            for (const auto& segment : canvas.segments()) {
                EXPECT_GE(segment.x2, store->PlotLeft);
                EXPECT_LE(segment.x2, store->PlotRight);
            }
        }
    }

    TEST_F(DrawPlotTest, EffectCurveWithoutPositiveEffectUsesUnitScale)
    {
        std::memset(store->RowEffect, 0, sizeof store->RowEffect);
        store->RowEffect[8] = -0.05f;
        const auto effect = points(curves(draw()).effect);
        // The greatest effect is 0 and stays so in the store, because the least is below it and
        // the range is not empty. Dividing by it is what has to be avoided, so the curve uses 1
        // instead.
        EXPECT_EQ(store->EffectMax, 0.0f);
        EXPECT_EQ(effect[0].y, 518);
        EXPECT_EQ(effect[8].y, 542); // 518 + 0.05 * 498 = 542.9
    }

    TEST_F(DrawPlotTest, EffectBeyondThePixelRangeIsPinned)
    {
        std::memset(store->RowEffect, 0, sizeof store->RowEffect);
        // The ratio of the two effects is about -1e60, far beyond both float and int. Converting
        // such a value to int is undefined in C++, so it has to be limited first; y grows
        // downwards, which is why a negative effect ends at the largest int.
        store->RowEffect[7] = 1e-30f;
        store->RowEffect[8] = -1e30f;
        const auto effect = points(curves(draw()).effect);
        EXPECT_EQ(effect[7].y, 20);
        EXPECT_EQ(effect[8].y, INT_MAX);
    }

} // namespace
} // namespace velofold
