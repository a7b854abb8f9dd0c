// The trend figure's layout on the recording canvas: every point where its x and value put it, error bars of two
// sigmas, panels and texts that keep to the page and out of each other's way.
#include "reportchecks.h"

#include "plot/recordingreportcanvas.h"
#include "plot/trendreport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace velofold {
namespace {

    // Undoes the axis mapping with the range the layout reports: the frame's left edge stands for
    // x.min and its right edge for x.max. With a frame from 100 to 300 and a range of 0 to 400, a
    // point at 150 reads as 50 / 200 * 400 = 100.
    double xValue(PointF p, const TrendReportLayout::Panel& panel)
    {
        return panel.x.min + (p.x - panel.frame.left) / panel.frame.width() * (panel.x.max - panel.x.min);
    }

    // The value a height stands for, read from the y tick labels drawn left of the panel: what a reader of the figure
    // goes by, not the ranges the layout reports.
    double yFromLabels(double y, const RecordingReportCanvas& canvas, const TrendReportLayout::Panel& panel)
    {
        std::vector<std::pair<double, double>> ticks; // height, value
        for (const auto& text : canvas.texts()) {
            const double middle = (text.box.top + text.box.bottom) / 2;
            // Only a text that ends at most 20 units left of the frame, with its middle between
            // the frame's top and bottom, can be a y label. This keeps out the labels under the
            // panel and those of neighbours farther off.
            if (text.box.right > panel.frame.left || text.box.right < panel.frame.left - 20.0
                || middle < panel.frame.top || middle > panel.frame.bottom)
                continue;
            double value = NAN;
            const char* end = text.text.data() + text.text.size();
            const auto read = std::from_chars(text.text.data(), end, value);
            // The whole text must be a number. from_chars stops at the first character it can't
            // use, so without the check of ptr a text such as "2 sigmas" would pass as the value
            // 2.
            if (read.ec == std::errc() && read.ptr == end)
                ticks.emplace_back(middle, value);
        }
        EXPECT_GE(ticks.size(), 2u) << "the y axis has labels to read";
        // ASSERT_GE can't be used in a function that returns a value, so the failure is recorded
        // above and NaN goes back. EXPECT_NEAR fails on NaN, so a caller can't pass by accident.
        if (ticks.size() < 2)
            return NAN;
        // The line through the first and last label found gives the value, also for heights beyond
        // them. With 52 at height 100 and 50 at height 200, height 150 reads as 51. The result is
        // in the labels' own units, without a power of ten a title may carry.
        const auto& [y0, v0] = ticks.front();
        const auto& [y1, v1] = ticks.back();
        return v0 + (y - y0) / (y1 - y0) * (v1 - v0);
    }

    // A field falling with temperature and four more quantities, the second run's field without a value.
    TrendFigure temperatureFigure(std::size_t panels)
    {
        TrendFigure figure;
        figure.xTitle = "Number in the run's name";
        const std::vector<double> x = { 80.0, 200.0, 300.0, 400.0 };
        // The NaN keeps its place and its sigma, so x, values and sigmas stay equally long. The
        // last point has a value but sigma 0, the case of a point drawn without a bar.
        figure.panels.push_back(
            { "site1.hyperfine-field (T)", x, { 52.5, NAN, 49.5, 47.0 }, { 0.01, 0.01, 0.2, 0.0 } });
        // Panel k stays within 3 of k * 10^5, so its labels have to tell small differences between
        // large numbers apart.
        for (std::size_t k = 1; k < panels; ++k)
            figure.panels.push_back({ "quantity " + std::to_string(k), x,
                { 1e5 * double(k), 1e5 * double(k) + 3.0, 1e5 * double(k) - 2.0, 1e5 * double(k) + 1.0 },
                { 1.0, 1.0, 1.0, 1.0 } });
        // The 300 letters hold no blank to wrap at, which puts the caption's line breaking to the
        // test along with the ordinary words before them.
        figure.caption = { "Model sextet fitted to each run. A long paragraph that wraps: " + std::string(40, 'w') + " "
            + std::string(300, 'x') };
        figure.version = "1.0.0";
        figure.date = "2026-01-01 00:00 UTC";
        return figure;
    }

    TEST(TrendReport, EachPointWhereItsXAndValuePutItWithABarOfTwoSigmas)
    {
        const TrendFigure figure = temperatureFigure(5);
        RecordingReportCanvas canvas(842.0, 595.0);
        const TrendReportLayout layout = drawTrendReport(figure, canvas);
        ASSERT_EQ(layout.panels.size(), 5u);
        const TrendReportLayout::Panel& field = layout.panels[0];
        EXPECT_EQ(field.points, 3u) << "the point without a value is left out";
        // The canvas records the discs of all five panels together, so a disc is assigned to the
        // field's panel by its position.
        std::vector<PointF> centres;
        for (const auto& discs : canvas.discs())
            for (const PointF& centre : discs.centres)
                if (test::inside(centre, field.frame))
                    centres.push_back(centre);
        ASSERT_EQ(centres.size(), 3u);
        // The order is that of the data, so the check also relies on the discs being recorded from
        // the first point to the last, with 200 missing.
        const double wanted[][2] = { { 80.0, 52.5 }, { 300.0, 49.5 }, { 400.0, 47.0 } };
        for (std::size_t i = 0; i < 3; ++i) {
            EXPECT_NEAR(xValue(centres[i], field), wanted[i][0], 1e-9);
            EXPECT_NEAR(yFromLabels(centres[i].y, canvas, field), wanted[i][1], 1e-6);
        }
        // The bars of the field's panel: a vertical stroke from value - sigma to value + sigma, and a cap at each end;
        // the point of sigma 0 has none.
        std::vector<double> lengths;
        // The bars are picked out of all recorded strokes by this colour alone, so it has to equal
        // the one the figure draws them with.
        constexpr Rgba kBarColor { 120, 150, 205, 255 };
        // Strokes that aren't joined hold their ends in pairs, hence the step of two: points 0 and
        // 1 are one stroke, 2 and 3 the next.
        for (const auto& lines : canvas.lines())
            if (!lines.joined && lines.pen.color == kBarColor)
                for (std::size_t i = 0; i + 1 < lines.points.size(); i += 2) {
                    const PointF a = lines.points[i];
                    const PointF b = lines.points[i + 1];
                    // Equal x picks the vertical strokes and drops the horizontal caps. Heights
                    // grow down the page, so the smaller y is the bar's upper end and has the
                    // larger value, which makes the length positive.
                    if (a.x == b.x && test::inside(a, field.frame) && test::inside(b, field.frame))
                        lengths.push_back(yFromLabels(std::min(a.y, b.y), canvas, field)
                            - yFromLabels(std::max(a.y, b.y), canvas, field));
                }
        // Sorted, the lengths don't depend on the drawing order: sigma 0.01 gives 0.02 and sigma
        // 0.2 gives 0.4.
        std::sort(lengths.begin(), lengths.end());
        ASSERT_EQ(lengths.size(), 2u);
        EXPECT_NEAR(lengths[0], 0.02, 1e-6);
        EXPECT_NEAR(lengths[1], 0.4, 1e-6);
        for (std::size_t k = 0; k < 5; ++k)
            EXPECT_LE(layout.panels[k].y.min, layout.panels[k].y.max);
        EXPECT_NE(std::find_if(canvas.texts().begin(), canvas.texts().end(),
                      [](const auto& text) { return text.text.find("1 point without") != std::string::npos; }),
            canvas.texts().end())
            << "the caption says a point was left out";
    }

    // A law's curve over a panel's points, and a value every run shares as a line alone: drawn point to point where
    // their x and y put them, the y range holding a curve that rises above every point.
    TEST(TrendReport, ACurveIsDrawnThroughItsPointsAndALineAloneNeedsNoPoints)
    {
        TrendFigure figure = temperatureFigure(2);
        figure.panels[0].curveX = { 80.0, 240.0, 400.0 };
        figure.panels[0].curveY = { 53.5, 50.0, 47.0 };
        // The three empty lists are x, values and sigmas; the last two are the curve's x and y, so
        // this panel has a line and no points.
        figure.panels[1] = { "site1.width (mm/s)", {}, {}, {}, { 80.0, 400.0 }, { 0.3, 0.3 } };
        RecordingReportCanvas canvas(842.0, 595.0);
        const TrendReportLayout layout = drawTrendReport(figure, canvas);
        ASSERT_EQ(layout.panels.size(), 2u);
        constexpr Rgba kLineColor { 16, 52, 140, 255 };
        std::vector<std::vector<PointF>> drawn(2);
        for (const auto& lines : canvas.lines())
            if (!lines.joined && lines.pen.color == kLineColor)
                for (const PointF& point : lines.points)
                    for (std::size_t k = 0; k < 2; ++k)
                        if (test::inside(point, layout.panels[k].frame))
                            drawn[k].push_back(point);
        // Two segments of the curve (four ends), one of the line.
        ASSERT_EQ(drawn[0].size(), 4u);
        ASSERT_EQ(drawn[1].size(), 2u);
        // The inner point at 240 comes twice, since it ends the first segment and starts the
        // second.
        const double wanted[][2] = { { 80.0, 53.5 }, { 240.0, 50.0 }, { 240.0, 50.0 }, { 400.0, 47.0 } };
        for (std::size_t i = 0; i < 4; ++i) {
            EXPECT_NEAR(xValue(drawn[0][i], layout.panels[0]), wanted[i][0], 1e-9);
            EXPECT_NEAR(yFromLabels(drawn[0][i].y, canvas, layout.panels[0]), wanted[i][1], 1e-6);
        }
        // The highest point is 52.5, so a range taken from the points alone could end below the
        // curve's top.
        EXPECT_GE(layout.panels[0].y.max, 53.5) << "the curve's top inside the frame";
        EXPECT_EQ(layout.panels[1].points, 0u);
        // The line is level and spans no range of its own, yet the axis still needs two labels
        // with different heights for this to read 0.3.
        EXPECT_NEAR(yFromLabels(drawn[1][0].y, canvas, layout.panels[1]), 0.3, 1e-6);
        EXPECT_EQ(std::find_if(canvas.texts().begin(), canvas.texts().end(),
                      [](const auto& text) { return text.text == "No points"; }),
            canvas.texts().end());
    }

    TEST(TrendReport, PanelsAndTextsKeepToThePageAndOutOfEachOthersWay)
    {
        for (const std::size_t panels : { std::size_t(1), std::size_t(2), std::size_t(5), std::size_t(11) }) {
            SCOPED_TRACE(std::to_string(panels) + " panels");
            const TrendFigure figure = temperatureFigure(panels);
            RecordingReportCanvas canvas(842.0, 595.0);
            const TrendReportLayout layout = drawTrendReport(figure, canvas);
            ASSERT_EQ(layout.panels.size(), panels);
            const RectF page { 0.0, 0.0, 842.0, 595.0 };
            for (std::size_t k = 0; k < panels; ++k) {
                EXPECT_GT(layout.panels[k].frame.height(), 40.0);
                EXPECT_GT(layout.panels[k].frame.width(), 80.0);
                // With j below k each pair of panels is compared once and no panel with itself.
                for (std::size_t j = 0; j < k; ++j)
                    EXPECT_FALSE(test::overlaps(layout.panels[k].frame, layout.panels[j].frame)) << k << " and " << j;
            }
            const auto& texts = canvas.texts();
            for (std::size_t i = 0; i < texts.size(); ++i) {
                const RectF& box = texts[i].box;
                EXPECT_TRUE(box.left >= 0.0 && box.top >= 0.0 && box.right <= page.right && box.bottom <= page.bottom)
                    << texts[i].text;
                for (const auto& panel : layout.panels)
                    EXPECT_FALSE(test::overlaps(box, panel.frame)) << texts[i].text;
                for (std::size_t j = 0; j < i; ++j)
                    EXPECT_FALSE(test::overlaps(box, texts[j].box)) << texts[i].text << " on " << texts[j].text;
            }
            // The values of 10^5 and more take a power of ten beside their panel's title.
            if (panels > 1) {
                // rfind with start 0 matches at the very beginning or not at all, so this asks for
                // a title that starts this way. With one panel there is no "quantity 1" to look
                // for.
                EXPECT_NE(std::find_if(texts.begin(), texts.end(),
                              [](const auto& text) { return text.text.rfind("quantity 1 (\u00d710", 0) == 0; }),
                    texts.end());
            }
        }
    }

    TEST(TrendReport, PlacesInTheListTakeWholeTicks)
    {
        TrendFigure figure;
        figure.xTitle = "Place of the run in the list";
        figure.wholeX = true;
        figure.panels.push_back({ "a", { 1.0, 2.0, 3.0 }, { 0.1, 0.2, 0.3 }, { 0.01, 0.01, 0.01 } });
        figure.panels.push_back({ "b", { 1.0, 2.0, 3.0 }, { 1.0, 2.0, 3.0 }, { 0.1, 0.1, 0.1 } });
        RecordingReportCanvas canvas(842.0, 595.0);
        const TrendReportLayout layout = drawTrendReport(figure, canvas);
        ASSERT_EQ(layout.panels.size(), 2u);
        const ReportAxis& x = layout.panels[0].x;
        // The range reaches past the first and last place, so neither point sits on the frame's
        // edge.
        EXPECT_LT(x.min, 1.0);
        EXPECT_GT(x.max, 3.0);
        // Without this check the loop below would pass on an axis that has no ticks.
        ASSERT_FALSE(x.ticks.empty());
        for (const double tick : x.ticks)
            EXPECT_EQ(tick, std::round(tick));
    }

    TEST(TrendReport, PanelsOfUnevenLengthAreACallersFault)
    {
        TrendFigure figure;
        // Two x and two sigmas stand against one value.
        figure.panels.push_back({ "a", { 1.0, 2.0 }, { 0.1 }, { 0.01, 0.01 } });
        RecordingReportCanvas canvas(842.0, 595.0);
        EXPECT_THROW(drawTrendReport(figure, canvas), std::invalid_argument);
        // No panels at all is valid input, unlike uneven ones: the call returns an empty layout
        // instead of throwing.
        figure.panels.clear();
        const TrendReportLayout layout = drawTrendReport(figure, canvas);
        EXPECT_TRUE(layout.panels.empty());
    }

} // namespace
} // namespace velofold
