/*
 * Turns a TrendFigure into one page: a grid of framed panels holding points, error bars and
 * curves, with a caption along the bottom. Each input panel is first gathered into finite points
 * and a padded y range. The page is then planned as a whole from the caption upward, because the
 * height left above the caption sets the size of the cells. Drawing comes last and reads its
 * positions from that plan. The panels share one x axis, while each has a y axis of its own; the
 * frames, axes and point counts go back to the caller.
 */
#include "plot/trendreport.h"

#include "plot/reportparts.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

namespace velofold {

using namespace reportparts;

namespace {

    constexpr double kColumnGap = 22.0;
    constexpr double kRowGap = 8.0;
    constexpr double kCaptionGap = 12.0;
    constexpr double kDiscRadius = 2.0;
    constexpr double kCapHalf = 2.0; // half the width of an error bar's ends

    // Serves measured points and curve vertices alike; a vertex carries sigma 0.
    struct Point {
        double x;
        double value;
        double sigma; // 0: no error bar
    };

    // A panel after gather: finite data only, its y range already padded. The default range 0 to 1
    // stays when nothing is left to draw, so that the y axis and its Mapper still have a width to
    // divide by.
    struct Panel {
        std::vector<Point> points;
        std::vector<Point> curve;
        std::size_t leftOut = 0;
        double low = 0.0;
        double high = 1.0;
    };

    // gather reads value and sigma by the index of x, so a shorter list would be read past its
    // end. The curve's two lists are not checked here, since gather stops at the shorter one.
    void checkLength(const TrendFigure::Panel& panel)
    {
        if (panel.value.size() != panel.x.size() || panel.sigma.size() != panel.x.size())
            throw std::invalid_argument("the trend's panel " + panel.title + " has " + std::to_string(panel.x.size())
                + " x for " + std::to_string(panel.value.size()) + " values and " + std::to_string(panel.sigma.size())
                + " sigmas");
    }

    // A range with air about [low, high], and a width even when the two are one number.
    void padRange(double& low, double& high, double share, double least)
    {
        // Two equal values of 5 with least 1e-9 get a half-width of 0.005, so the range becomes
        // 4.995 to 5.005. At 0 the relative part vanishes and least alone keeps the width above
        // zero.
        if (!(high > low)) {
            const double half = std::max(least, 1e-3 * std::fabs(low));
            low -= half;
            high += half;
            return;
        }
        // With a share of 0.08, a range of 0 to 10 becomes -0.8 to 10.8.
        const double air = std::max(share * (high - low), 0.0);
        low -= air;
        high += air;
    }

    Panel gather(const TrendFigure::Panel& figure)
    {
        checkLength(figure);
        Panel panel;
        double low = INFINITY;
        double high = -INFINITY;
        for (std::size_t i = 0; i < figure.x.size(); ++i) {
            if (!std::isfinite(figure.x[i]) || !std::isfinite(figure.value[i])) {
                ++panel.leftOut;
                continue;
            }
            // An unusable sigma costs the point only its bar. Setting it to 0 also keeps NaN and
            // infinity out of the range below.
            const double sigma = std::isfinite(figure.sigma[i]) && figure.sigma[i] > 0.0 ? figure.sigma[i] : 0.0;
            panel.points.push_back({ figure.x[i], figure.value[i], sigma });
            // The range covers the ends of the bar: a value of 10 with sigma 2 asks for 8 to 12.
            low = std::min(low, figure.value[i] - sigma);
            high = std::max(high, figure.value[i] + sigma);
        }
        // A vertex dropped here leaves no gap, as its neighbours become adjacent and are joined.
        // It is not added to leftOut, so the caption's count speaks of points only.
        for (std::size_t i = 0; i < figure.curveX.size() && i < figure.curveY.size(); ++i)
            if (std::isfinite(figure.curveX[i]) && std::isfinite(figure.curveY[i])) {
                panel.curve.push_back({ figure.curveX[i], figure.curveY[i], 0.0 });
                low = std::min(low, figure.curveY[i]);
                high = std::max(high, figure.curveY[i]);
            }
        // Leaving here keeps the infinite starting values of low and high out of the panel.
        if (panel.points.empty() && panel.curve.empty())
            return panel;
        padRange(low, high, 0.08, 1e-9);
        panel.low = low;
        panel.high = high;
        return panel;
    }

    // frames, cellLefts and x hold at least one entry, y exactly one per panel. A figure without
    // panels thus has a frame but no y axis to index.
    struct Plan {
        Caption caption;
        double captionTop = 0.0;
        double tickHeight = 0.0;
        std::vector<RectF> frames;
        std::vector<double> cellLefts; // where a title may start, over the y labels
        std::vector<Labelled> x;
        std::vector<Labelled> y;
    };

    std::vector<Paragraph> captionParagraphs(const TrendFigure& figure, const std::vector<Panel>& panels)
    {
        std::string text = "Each panel: one quantity against the x beneath it, a point per run with its \u00b11\u03c3 "
                           "error bar.";
        // Summed over the panels, so a run without a finite value in two panels counts twice.
        std::size_t leftOut = 0;
        for (const Panel& panel : panels)
            leftOut += panel.leftOut;
        if (figure.panels.empty())
            text += " The figure holds no quantity.";
        if (leftOut > 0)
            text += " " + integer(leftOut)
                + (leftOut == 1 ? " point without a finite position or value is"
                                : " points without a finite position or value are")
                + " left out.";
        std::vector<Paragraph> paragraphs { { "Figure", text } };
        for (const std::string& paragraph : figure.caption)
            paragraphs.push_back({ "", paragraph });
        paragraphs.push_back(madeBy(figure.version, figure.date));
        return paragraphs;
    }

    // The x axis all panels share; with wholeX its ticks stand on whole numbers only.
    Labelled xAxis(ReportCanvas& canvas, const TrendFigure& figure, const std::vector<Panel>& panels, double width)
    {
        // The range spans the points and curves of all panels, so that one x stands at the same
        // place in each frame.
        double low = INFINITY;
        double high = -INFINITY;
        for (const Panel& panel : panels)
            for (const std::vector<Point>* points : { &panel.points, &panel.curve })
                for (const Point& point : *points) {
                    low = std::min(low, point.x);
                    high = std::max(high, point.x);
                }
        // Still inverted means that no panel has anything finite to draw.
        if (!(low <= high)) {
            low = 0.0;
            high = 1.0;
        }
        padRange(low, high, 0.06, 0.5);
        if (figure.wholeX) {
            // Moves both ends out to half-integers, so the outermost whole numbers stand clear of
            // the frame. Runs 1 to 5 are padded to 0.76 and 5.24, which become 0.5 and 5.5.
            low = std::min(low, std::floor(low + 0.5) - 0.5);
            high = std::max(high, std::ceil(high - 0.5) + 0.5);
        }
        Labelled axis = makeAxis(canvas, low, high, width, true, 34.0, false, figure.xTitle);
        // A step below 1 would put ticks between whole numbers. Asking for wider spacing, 47.6
        // points, then about 66.6, leaves room for fewer ticks until the step reaches 1; the bound
        // of four widths ends the search in any case.
        for (double spacing = 34.0 * 1.4; figure.wholeX && axis.axis.step < 1.0 && spacing < 4 * width; spacing *= 1.4)
            axis = makeAxis(canvas, low, high, width, true, spacing, false, figure.xTitle);
        return axis;
    }

    Plan plan(ReportCanvas& canvas, const TrendFigure& figure, const std::vector<Panel>& panels)
    {
        Plan made;
        const double contentLeft = kMargin;
        const double contentRight = canvas.Width() - kMargin;
        // Laid out first, because its height depends on how the text wraps at the page's width and
        // fixes what is left for the grid.
        made.caption = layCaption(canvas, captionParagraphs(figure, panels), contentRight - contentLeft);
        made.captionTop = canvas.Height() - kMargin - made.caption.height;

        // A cell per panel: its title, the frame, the x labels and title beneath.
        const std::size_t count = std::max<std::size_t>(1, panels.size());
        // The row count is rounded up: 5 panels in 3 columns make (5 + 3 - 1) / 3 = 2 rows.
        const std::size_t columns = count == 1 ? 1 : count <= 4 ? 2 : count <= 9 ? 3 : 4;
        const std::size_t rows = (count + columns - 1) / columns;
        made.tickHeight = canvas.MeasureText("0", kTickFont).height;
        const double titleHeight = canvas.MeasureText("Ag", kTitleFont).height;
        // Y labels are centred on their ticks, so one at a corner reaches half its height beyond
        // the frame. The heading above and the x labels beneath start clear of that.
        const double labelReach = made.tickHeight / 2 + kLabelGap;
        const double above = titleHeight + labelReach;
        const double below = labelReach + made.tickHeight + kLabelGap + titleHeight;
        const double cellHeight = (made.captionTop - kCaptionGap - kMargin - double(rows - 1) * kRowGap) / double(rows);
        const double frameHeight = std::max(30.0, cellHeight - above - below);
        const double cellWidth = (contentRight - contentLeft - double(columns - 1) * kColumnGap) / double(columns);

        // The y axes need the frame's height only, but their labels take from its width, so they
        // must be made before the x axis.
        for (const Panel& panel : panels)
            made.y.push_back(makeAxis(canvas, panel.low, panel.high, frameHeight, false, 18.0, true, ""));
        // The widest label of all panels counts, not of each column, which gives the frames one
        // width and lets a single x axis fit them.
        double leftLabels = 0.0;
        for (const Labelled& axis : made.y)
            leftLabels = std::max(leftLabels, widestLabel(canvas, axis.labels));
        // Room for half the last x label, so that it keeps out of the next cell.
        const double rightAir = canvas.MeasureText("00.0", kTickFont).width / 2;
        const double frameWidth = std::max(30.0, cellWidth - leftLabels - kLabelGap - rightAir);
        const Labelled x = xAxis(canvas, figure, panels, frameWidth);
        // Cells fill row by row: with 3 columns, k = 4 falls in column 1 of row 1, both counted
        // from 0.
        for (std::size_t k = 0; k < count; ++k) {
            const double cellLeft = contentLeft + double(k % columns) * (cellWidth + kColumnGap);
            const double top = kMargin + double(k / columns) * (cellHeight + kRowGap) + above;
            const double left = cellLeft + leftLabels + kLabelGap;
            made.frames.push_back({ left, top, left + frameWidth, top + frameHeight });
            made.cellLefts.push_back(cellLeft);
            made.x.push_back(x);
        }
        return made;
    }

    // Marks run inward from the left edge, two points to a mark, and are stroked in one call. The
    // labels are read by the tick's index, so there must be one for each tick.
    void drawYTicks(ReportCanvas& canvas, const Labelled& axis, const RectF& frame, const Mapper& map)
    {
        std::vector<PointF> marks;
        for (std::size_t i = 0; i < axis.axis.ticks.size(); ++i) {
            const double y = map(axis.axis.ticks[i]);
            if (y - frame.top > kEdgeRoom && frame.bottom - y > kEdgeRoom) {
                marks.push_back({ frame.left, y });
                marks.push_back({ frame.left + kTickLength, y });
            }
            canvas.DrawText({ frame.left - kLabelGap, y }, axis.labels[i], kTickFont, HAlign::Right, VAlign::Middle,
                TextTurn::None, kBlack);
        }
        canvas.DrawSegments(marks, { kBlack, 0.5, LineDash::Solid });
    }

    void drawPanel(ReportCanvas& canvas, const Plan& page, std::size_t k, const std::string& title, const Panel& panel)
    {
        const RectF& frame = page.frames[k];
        const Labelled& xAxis = page.x[k];
        const Labelled& yAxis = page.y[k];
        const Mapper x { xAxis.axis.min, xAxis.axis.max, frame.left, frame.right };
        // Page coordinates grow downwards, so the smallest value maps to the frame's bottom.
        const Mapper y { yAxis.axis.min, yAxis.axis.max, frame.bottom, frame.top };
        std::vector<PointF> bars;
        std::vector<PointF> centres;
        for (const Point& point : panel.points) {
            const double px = x(point.x);
            if (point.sigma > 0.0) {
                const double top = y(point.value + point.sigma);
                const double bottom = y(point.value - point.sigma);
                // Three segments per bar: the stem, then a cap across each end.
                bars.insert(bars.end(),
                    { { px, bottom }, { px, top }, { px - kCapHalf, top }, { px + kCapHalf, top },
                        { px - kCapHalf, bottom }, { px + kCapHalf, bottom } });
            }
            centres.push_back({ px, y(point.value) });
        }
        // Painted from back to front, bars, curve, discs and then the frame, so that the points
        // stay visible on top of their bars and the line.
        if (!bars.empty())
            canvas.DrawSegments(bars, { kErrorBarColor, 0.8, LineDash::Solid });
        std::vector<PointF> line;
        // DrawSegments takes separate pairs, so inner vertices are entered twice: 3 vertices give
        // 2 segments and 4 points. A single vertex draws nothing.
        for (std::size_t i = 1; i < panel.curve.size(); ++i)
            line.insert(line.end(),
                { { x(panel.curve[i - 1].x), y(panel.curve[i - 1].value) },
                    { x(panel.curve[i].x), y(panel.curve[i].value) } });
        if (!line.empty())
            canvas.DrawSegments(line, { kPointColor, 1.0, LineDash::Solid });
        if (!centres.empty())
            canvas.FillDiscs(centres, kDiscRadius, kPointColor);
        else if (line.empty())
            canvas.DrawText({ (frame.left + frame.right) / 2, (frame.top + frame.bottom) / 2 }, "No points", kTitleFont,
                HAlign::Center, VAlign::Middle, TextTurn::None, kGrey);
        canvas.StrokeRect(frame, { kBlack, 0.6 });
        drawXAxis(canvas, xAxis, frame, page.tickHeight);
        drawYTicks(canvas, yAxis, frame, y);
        // The title and the power of ten of the y labels, above the frame.
        const std::string heading = yAxis.exponent != 0 ? title + " (" + timesTenTo(yAxis.exponent) + ")" : title;
        const double left = page.cellLefts[k];
        // The heading starts over the y labels and may reach the frame's right edge; a wider one
        // gets smaller type to keep out of the next cell.
        const ReportFont font = fitted(kTitleFont, canvas.MeasureText(heading, kTitleFont).width, frame.right - left);
        canvas.DrawText({ left, frame.top - page.tickHeight / 2 - kLabelGap }, heading, font, HAlign::Left,
            VAlign::Bottom, TextTurn::None, kBlack);
    }

} // namespace

TrendReportLayout drawTrendReport(const TrendFigure& figure, ReportCanvas& canvas)
{
    // Gathering all panels before the first drawing call means that a length mismatch throws with
    // nothing painted.
    std::vector<Panel> panels;
    for (const TrendFigure::Panel& panel : figure.panels)
        panels.push_back(gather(panel));
    const Plan page = plan(canvas, figure, panels);
    canvas.FillRect({ 0.0, 0.0, canvas.Width(), canvas.Height() }, kWhite);
    TrendReportLayout layout;
    for (std::size_t k = 0; k < panels.size(); ++k) {
        drawPanel(canvas, page, k, figure.panels[k].title, panels[k]);
        // Curve vertices are not part of the point count.
        layout.panels.push_back({ page.frames[k], page.x[k].axis, page.y[k].axis, panels[k].points.size() });
    }
    if (panels.empty()) {
        // plan makes one frame even without panels, so front() has an element to return.
        const RectF& frame = page.frames.front();
        canvas.StrokeRect(frame, { kBlack, 0.6 });
        canvas.DrawText({ (frame.left + frame.right) / 2, (frame.top + frame.bottom) / 2 }, "No quantity to draw",
            kTitleFont, HAlign::Center, VAlign::Middle, TextTurn::None, kGrey);
    }
    drawCaption(canvas, page.caption, kMargin, page.captionTop);
    return layout;
}

} // namespace velofold
