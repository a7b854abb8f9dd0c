/*
 * Draws a fitted spectrum as a one-page figure: the spectrum with its fit and site curves, the
 * normalised residuals beneath, an optional panel of distributions beside them, and a caption. The
 * work runs in three stages: gather checks and sorts the input and finds the ranges, planPage
 * settles every frame, axis and legend, and the draw functions then paint from that Plan without
 * changing it. The choice between markers and a line is made while planning and must reach the
 * legends, the caption and the drawing alike. drawFitReport runs the stages and returns the frames
 * and axes it used.
 */
#include "plot/fitreport.h"

#include "plot/reportparts.h"
#include "text/escape.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <stdexcept>
#include <string>
#include <vector>

namespace velofold {

using namespace reportparts;

namespace {

    constexpr Rgba kFitColor { 200, 30, 30, 255 };
    // Told apart by colour-blind readers too, none of them near the fit's red.
    constexpr Rgba kSiteColors[] = { { 0, 158, 115, 255 }, { 230, 159, 0, 255 }, { 204, 121, 167, 255 },
        { 86, 180, 233, 255 }, { 140, 100, 40, 255 } };
    // The dashed guides of the residual panel, at plus and minus this many standard deviations.
    constexpr double kGuide = 2.0;

    // One point of the figure, in order of velocity.
    struct Point {
        double velocity;
        double counts;
        double model; // NaN where the fit gave none
        double residual; // NaN where the model is not positive
        // Needed because points are left out and sorted: the site curves keep the figure's order
        // and are read through this index.
        std::size_t index; // in the figure's vectors
        double scale = 1.0; // what the spectrum's frame draws the counts times: 1 / baseline for a transmission
    };

    // The initial values are also the ranges of an empty figure: gather returns them untouched
    // when no point is left, and the axes still get a width above zero.
    struct Data {
        std::vector<Point> points;
        std::size_t leftOut = 0; // points without a finite velocity or count
        std::size_t withoutResidual = 0;
        double velocityLow = -1.0;
        double velocityHigh = 1.0;
        double step = 0.0; // the mean distance between neighbouring points
        double lowest = 0.0;
        double highest = 1.0;
        // At least one standard deviation beyond the guides, so the dashed lines always lie inside
        // the frame.
        double residualReach = kGuide + 1.0;
    };

    void checkLength(const std::vector<double>& values, std::size_t wanted, const std::string& what)
    {
        // Throws instead of returning, and runs before the vectors are indexed, as the loops take
        // the length of one vector for all of them.
        if (values.size() != wanted)
            throw std::invalid_argument("the fit's figure has " + std::to_string(values.size()) + " " + what + " for "
                + std::to_string(wanted) + " velocities");
    }

    Data gather(const FitFigure& figure)
    {
        const std::size_t n = figure.velocity.size();
        checkLength(figure.counts, n, "counts");
        checkLength(figure.model, n, "model values");
        for (const FitFigure::Site& site : figure.sites)
            checkLength(site.curve, n, "values of " + escapeControls(site.label));
        // The baseline is read for a transmission alone; otherwise its length does not matter.
        if (figure.transmission)
            checkLength(figure.baseline, n, "baselines");

        Data data;
        for (std::size_t i = 0; i < n; ++i) {
            // A NaN velocity would break the ordering that the sort needs, and a point without a
            // count has nothing to draw, so both are dropped and counted for the caption.
            if (!std::isfinite(figure.velocity[i]) || !std::isfinite(figure.counts[i])) {
                ++data.leftOut;
                continue;
            }
            // Counts, errors, fit and site curves all keep their units here and are multiplied by
            // scale when drawn. With 9500 counts over a baseline of 10000 the point is drawn at
            // 0.95.
            Point point { figure.velocity[i], figure.counts[i], figure.model[i], NAN, i,
                figure.transmission ? 1.0 / figure.baseline[i] : 1.0 };
            // An infinite model becomes NaN too, so that it fails the test below and breaks the
            // curve instead of stretching it.
            if (!std::isfinite(point.model))
                point.model = NAN;
            // False for NaN as well as for zero and negative values. A count of 9900 against a
            // model of 10000 gives -100 / 100 = -1.
            if (point.model > 0.0)
                point.residual = (point.counts - point.model) / std::sqrt(point.model);
            else
                ++data.withoutResidual;
            data.points.push_back(point);
        }
        // Points of equal velocity keep the order they had in the figure.
        std::stable_sort(data.points.begin(), data.points.end(),
            [](const Point& a, const Point& b) { return a.velocity < b.velocity; });
        if (data.points.empty())
            return data;

        // Half a step of air at either end, so that the outermost points sit inside the frame.
        const double first = data.points.front().velocity;
        const double last = data.points.back().velocity;
        data.step = data.points.size() > 1 ? (last - first) / double(data.points.size() - 1) : 0.0;
        // Five points from -4 to 4 have a step of 2 and give a range of -5 to 5. A single point,
        // or points all at one velocity, have no step and get 0.5 on either side, so the range is
        // never empty.
        const double half = data.step > 0.0 ? data.step / 2 : 0.5;
        data.velocityLow = first - half;
        data.velocityHigh = last + half;

        double lowest = INFINITY;
        double highest = -INFINITY;
        // Skips what is not finite, so a missing model value does not spoil the range.
        const auto take = [&](double value) {
            if (std::isfinite(value)) {
                lowest = std::min(lowest, value);
                highest = std::max(highest, value);
            }
        };
        double reach = 0.0;
        for (const Point& point : data.points) {
            // The range has to hold the ends of the error bars and every curve, not just the
            // counts. A count that is not positive has no bar.
            const double error = point.counts > 0.0 ? std::sqrt(point.counts) : 0.0;
            take((point.counts - error) * point.scale);
            take((point.counts + error) * point.scale);
            take(point.model * point.scale);
            for (const FitFigure::Site& site : figure.sites)
                take(site.curve[point.index] * point.scale);
            if (std::isfinite(point.residual))
                reach = std::max(reach, std::fabs(point.residual));
        }
        // Normally 4% of the range at either end: a lone count of 10000 without curves spans 9900
        // to 10100 and gets 8 more each way. A flat range needs a width of its own; with
        // everything at zero counts the axis runs from -1 to 1.
        const double air = highest > lowest ? 0.04 * (highest - lowest)
            : figure.transmission           ? 0.01
                                            : std::max(1.0, std::sqrt(std::fabs(highest)));
        data.lowest = lowest - air;
        data.highest = highest + air;
        // A largest residual of 5 gives 5.4; anything below about 2.8 leaves the reach at 3.
        data.residualReach = std::max(kGuide + 1.0, 1.08 * reach);
        return data;
    }

    std::vector<Paragraph> captionParagraphs(const FitFigure& figure, const Data& data, bool points)
    {
        // The text is put together from what this figure holds, so it mentions sites,
        // distributions and points left out only when there are some. points must be the choice
        // the page is drawn with, or the caption describes another picture.
        std::string text
            = std::string(figure.transmission ? "(a) Relative transmission, the counts over the fitted baseline,"
                                              : "(a) Counts per channel")
            + " against the velocity relative to alpha-iron (the centroid of its sextet)";
        text += points ? ", each with its \u00b1\u221aN counting error"
                       : ", drawn as a line: the points stand too close";
        text += "; red: the fitted spectrum";
        if (!figure.sites.empty())
            text += "; coloured: each site's subspectrum, the baseline less that site's absorption alone";
        text += ". (b) Normalised residuals (counts \u2212 fit) / \u221afit; dashed: \u00b1" + fixed(kGuide, 0) + ".";
        if (!figure.distributions.empty())
            text += " (c) Each distribution's probability per bin, with its 1-sigma error bars.";
        if (data.points.empty())
            text += " The figure holds no points.";
        if (data.leftOut > 0)
            text.append(" ")
                .append(integer(data.leftOut))
                .append(" points without a finite velocity or count are left out.");
        if (data.withoutResidual > 0)
            text.append(" ")
                .append(integer(data.withoutResidual))
                .append(" points without a positive fitted value have no residual.");
        std::vector<Paragraph> paragraphs { { "Figure", text } };
        for (const std::string& paragraph : figure.caption)
            paragraphs.push_back({ "", paragraph });
        paragraphs.push_back(madeBy(figure.version, figure.date));
        return paragraphs;
    }

    // Colours repeat after the fifth: site 5, counted from 0, has the colour of site 0.
    Rgba siteColor(std::size_t site) { return kSiteColors[site % std::size(kSiteColors)]; }

    std::vector<LegendEntry> spectrumLegend(const FitFigure& figure, bool points)
    {
        std::vector<LegendEntry> entries;
        entries.push_back({ points ? LegendEntry::Sample::Point : LegendEntry::Sample::Line, kPointColor,
            points ? "Spectrum, \u00b1\u221aN" : "Spectrum" });
        entries.push_back({ LegendEntry::Sample::Line, kFitColor, "Fit" });
        // The colours come from siteColor by the same index as in drawSpectrumFrame, which keeps
        // the legend and the curves in step.
        for (std::size_t s = 0; s < figure.sites.size(); ++s)
            entries.push_back({ LegendEntry::Sample::Line, siteColor(s), escapeControls(figure.sites[s].label) });
        return entries;
    }

    std::vector<LegendEntry> residualLegend(bool points)
    {
        return { { points ? LegendEntry::Sample::Point : LegendEntry::Sample::Line, kPointColor,
                     "(counts \u2212 fit) / \u221afit" },
            { LegendEntry::Sample::Dashed, kGrey, "\u00b1" + fixed(kGuide, 0) } };
    }

    // Everything measured before painting starts, in the canvas's own units. The legends are kept
    // here as rows because their number decides how much height the frames lose.
    struct Plan {
        Caption caption;
        double captionGap = 14.0;
        double contentLeft = 0.0;
        double contentRight = 0.0;
        double tickHeight = 0.0;
        double legendHeight = 0.0;
        double legendLeft = 0.0;
        double below = 0.0; // from the residual frame's bottom edge to the end of the velocity axis's title
        RectF spectrumFrame;
        RectF residualFrame;
        Labelled velocity;
        Labelled counts;
        Labelled residuals;
        RectF distributionFrame;
        Labelled distributionValues;
        Labelled probability;
        double spacing = 0.0; // between neighbouring points, in points
        std::vector<std::vector<LegendEntry>> spectrumLegend;
        std::vector<std::vector<LegendEntry>> residualLegend;
    };

    // The panel beside both frames, as tall as they are together: the values' range over every distribution, the
    // probabilities from zero to the highest with its sigma.
    void planDistributions(ReportCanvas& canvas, const FitFigure& figure, Plan& made, double titleHeight)
    {
        // Works from the two frames and contentRight already in made, so plan calls it only after
        // setting them.
        double low = INFINITY, high = -INFINITY, top = 0.0;
        for (const FitFigure::Distribution& d : figure.distributions) {
            checkLength(d.probability, d.value.size(), "probabilities");
            checkLength(d.sigma, d.value.size(), "probability sigmas");
            for (std::size_t k = 0; k < d.value.size(); ++k) {
                low = std::min(low, d.value[k]);
                high = std::max(high, d.value[k]);
                top = std::max(top, d.probability[k] + d.sigma[k]);
            }
        }
        // Written this way round to catch the case of no bins as well as that of a single value:
        // no bins give 0 to 2, and a lone value of 30 gives 29 to 31.
        if (!(high > low)) {
            low = std::isfinite(low) ? low - 1.0 : 0.0;
            high = low + 2.0;
        }
        const double frameTop = made.spectrumFrame.top;
        const double frameBottom = made.residualFrame.bottom;
        // This axis comes first because the width of its labels decides where the frame starts;
        // the axis of values needs the frame's width and comes last.
        made.probability = makeAxis(canvas, 0.0, top > 0.0 ? 1.08 * top : 1.0, frameBottom - frameTop, false, 24.0,
            false, "Probability per bin");
        // The 18 points are the gap to the spectrum's frame. drawDistributionFrame uses the same
        // number for the axis title and the tag, so the two must change together.
        const double left = made.spectrumFrame.right + 18.0 + titleHeight + 2 * kLabelGap
            + widestLabel(canvas, made.probability.labels);
        made.distributionFrame = { left, frameTop, made.contentRight - 12.0, frameBottom };
        made.distributionValues
            = makeAxis(canvas, low, high, made.distributionFrame.width(), true, 30.0, false, figure.distributionAxis);
    }

    Plan plan(ReportCanvas& canvas, const FitFigure& figure, const Data& data, bool points, std::size_t spectrumRows,
        std::size_t residualRows)
    {
        Plan made;
        made.contentLeft = kMargin;
        made.contentRight = canvas.Width() - kMargin;
        // The caption is laid out first: its height is taken off what the frames can have.
        made.caption
            = layCaption(canvas, captionParagraphs(figure, data, points), made.contentRight - made.contentLeft);
        const double captionHeight = made.caption.height;

        // Vertical: the spectrum's legend, its frame (ticks only beneath: the axis is the residuals'), the residuals'
        // legend, their frame, the velocity's labels and title, the caption.
        made.tickHeight = canvas.MeasureText("0", kTickFont).height;
        const double titleHeight = canvas.MeasureText("Ag", kTitleFont).height;
        made.legendHeight = std::max(canvas.MeasureText("Ag", kLegendFont).height, 9.0);
        const double labelReach = made.tickHeight / 2 + kLabelGap; // a y label's half beyond its frame
        const double aboveSpectrum = double(spectrumRows) * made.legendHeight + labelReach;
        // Room for half a tick label below the upper frame, the residuals' legend rows, and half a
        // label above the lower frame.
        const double between = labelReach + double(residualRows) * made.legendHeight + labelReach;
        made.below = labelReach + made.tickHeight + kLabelGap + titleHeight;
        // The frames share what is left, but never less than 60 points: 43.2 for the spectrum and
        // 16.8 for the residuals.
        const double framesHeight = std::max(60.0,
            canvas.Height() - 2 * kMargin - captionHeight - made.captionGap - aboveSpectrum - between - made.below);
        const double spectrumHeight = 0.72 * framesHeight;
        const double residualHeight = framesHeight - spectrumHeight;
        const double spectrumTop = kMargin + aboveSpectrum;
        const double residualTop = spectrumTop + spectrumHeight + between;

        // The order matters: the heights give the vertical axes, their labels give the frames'
        // left edge, and only then is the width known that the velocity axis needs.
        made.counts = makeAxis(canvas, data.lowest, data.highest, spectrumHeight, false, 24.0, !figure.transmission,
            figure.transmission ? "Relative transmission" : "Counts per channel");
        made.residuals = makeAxis(
            canvas, -data.residualReach, data.residualReach, residualHeight, false, 16.0, false, "Residual (\u03c3)");
        // Both frames start at the same left edge, set by the wider labels of the two, so that a
        // residual stands right beneath its point.
        const double leftLabels
            = std::max(widestLabel(canvas, made.counts.labels), widestLabel(canvas, made.residuals.labels));
        const double frameLeft = made.contentLeft + titleHeight + 2 * kLabelGap + leftLabels;
        // With distributions the two frames end at 64% of the content's width and leave the rest
        // to the third panel.
        const double frameRight = figure.distributions.empty()
            ? made.contentRight - 12.0
            : made.contentLeft + 0.64 * (made.contentRight - made.contentLeft);
        made.spectrumFrame = { frameLeft, spectrumTop, frameRight, spectrumTop + spectrumHeight };
        made.residualFrame = { frameLeft, residualTop, frameRight, residualTop + residualHeight };
        if (!figure.distributions.empty())
            planDistributions(canvas, figure, made, titleHeight);

        made.velocity = makeAxis(canvas, data.velocityLow, data.velocityHigh, made.residualFrame.width(), true, 40.0,
            false, "Velocity relative to alpha-iron (mm/s)");
        // The mean step's share of the data's range, over the frame's width: with a step of 2 in a
        // range of 10, a frame 400 points wide gives 80. planPage compares this with
        // kMinPointSpacing.
        made.spacing = made.residualFrame.width() * data.step / (data.velocityHigh - data.velocityLow);

        made.legendLeft = made.contentLeft + canvas.MeasureText("(a)", kTagFont).width + 12.0;
        const double room = made.spectrumFrame.right - made.legendLeft;
        // The rows the legends really take, which may be more than the numbers passed in; planPage
        // compares the two and plans again.
        made.spectrumLegend = legendRows(canvas, spectrumLegend(figure, points), room);
        made.residualLegend = legendRows(canvas, residualLegend(points), room);
        return made;
    }

    // Points when they stand far enough apart; the legends take as many rows as the frames' width leaves them.
    Plan planPage(ReportCanvas& canvas, const FitFigure& figure, const Data& data, bool& points)
    {
        const auto planned = [&](bool withPoints) {
            std::size_t spectrumRows = 1;
            std::size_t residualRows = 1;
            Plan made;
            // How many rows a legend needs is known only once a plan is made. The first attempt
            // allows one row each; a legend that comes out in two gets a second attempt with
            // height for two. The numbers only grow, so attempts cannot swing back and forth, and
            // the fourth plan is taken as it is.
            for (int attempt = 0; attempt < 4; ++attempt) {
                made = plan(canvas, figure, data, withPoints, spectrumRows, residualRows);
                if (made.spectrumLegend.size() <= spectrumRows && made.residualLegend.size() <= residualRows)
                    break;
                spectrumRows = std::max(spectrumRows, made.spectrumLegend.size());
                residualRows = std::max(residualRows, made.residualLegend.size());
            }
            return made;
        };
        // The spacing comes out of a plan, so the page is first planned with markers. If they
        // stand too close it is planned afresh, because the legend and the caption have other
        // words for a line and may take other room.
        Plan page = planned(true);
        // Fewer than two points have no spacing to judge and could not form a line, so they stay
        // markers.
        points = data.points.size() < 2 || page.spacing >= kMinPointSpacing;
        if (!points)
            page = planned(false);
        return page;
    }

    void drawLegend(ReportCanvas& canvas, const Plan& page, const std::vector<std::vector<LegendEntry>>& rows,
        const char* tag, const RectF& frame)
    {
        // The last row sits just above the frame and the others stack upwards from it, the tag
        // beside the first. rows must hold at least one row, as size() - 1 is unsigned.
        const double lastY = frame.top - page.tickHeight / 2 - kLabelGap - page.legendHeight / 2;
        const double firstY = lastY - double(rows.size() - 1) * page.legendHeight;
        canvas.DrawText(
            { page.contentLeft, firstY }, tag, kTagFont, HAlign::Left, VAlign::Middle, TextTurn::None, kBlack);
        for (std::size_t i = 0; i < rows.size(); ++i)
            drawLegendRow(canvas, rows[i], page.legendLeft, frame.right, firstY + double(i) * page.legendHeight);
    }

    // A curve through the points in order of velocity, broken where it has no value.
    void drawCurve(ReportCanvas& canvas, const std::vector<Point>& points, const Mapper& x, const Mapper& y,
        const auto& valueOf, const LinePen& pen)
    {
        std::vector<PointF> line;
        // Ends the current stretch. With values at the first, second and fourth points but none at
        // the third, a line joins the first two, and the fourth, alone in its stretch, draws
        // nothing.
        const auto flush = [&] {
            if (line.size() > 1)
                canvas.DrawPolyline(line, pen);
            line.clear();
        };
        for (const Point& point : points) {
            const double value = valueOf(point);
            if (std::isfinite(value))
                line.push_back({ x(point.velocity), y(value) });
            else
                flush();
        }
        // The last stretch has no gap after it to end it.
        flush();
    }

    // Points with error bars of the given half-lengths (none when zero), or a line when they stand too close. A
    // marker's radius is its share of the spacing, at most 1.5 points: markers without error bars may take more.
    void drawSeries(ReportCanvas& canvas, const std::vector<Point>& points, const Mapper& x, const Mapper& y,
        const auto& valueOf, const auto& errorOf, bool asPoints, double spacing, double share)
    {
        // A line carries no error bars, so errorOf is not asked in this case.
        if (!asPoints) {
            drawCurve(canvas, points, x, y, valueOf, { kPointColor, 0.6, LineDash::Solid });
            return;
        }
        // With a share of 0.42, a spacing of 2 gives a radius of 0.84 and a spacing of 80 the full
        // 1.5. A spacing of zero, as for a single point, also takes 1.5.
        const double radius = spacing > 0.0 ? std::min(1.5, share * spacing) : 1.5;
        std::vector<PointF> bars;
        std::vector<PointF> centres;
        for (const Point& point : points) {
            const double value = valueOf(point);
            if (!std::isfinite(value))
                continue;
            const double error = errorOf(point);
            if (error > 0.0) {
                // Each bar is two entries in a row, its lower end and its upper end, so they must
                // be added in pairs.
                bars.push_back({ x(point.velocity), y(value - error) });
                bars.push_back({ x(point.velocity), y(value + error) });
            }
            centres.push_back({ x(point.velocity), y(value) });
        }
        // The bars go first so that the markers lie on top of them. Their width shrinks with the
        // spacing too: 0.4 at a spacing of 1.
        if (!bars.empty())
            canvas.DrawSegments(bars, { kErrorBarColor, spacing > 0.0 ? std::min(0.5, 0.4 * spacing) : 0.5 });
        if (!centres.empty())
            canvas.FillDiscs(centres, radius, kPointColor);
    }

    void drawSpectrumFrame(
        ReportCanvas& canvas, const Plan& page, const FitFigure& figure, const Data& data, bool points)
    {
        const RectF& frame = page.spectrumFrame;
        const Mapper x { page.velocity.axis.min, page.velocity.axis.max, frame.left, frame.right };
        // The axis minimum maps to the bottom edge because y grows downwards on the page.
        const Mapper y { page.counts.axis.min, page.counts.axis.max, frame.bottom, frame.top };
        drawSeries(
            canvas, data.points, x, y, [](const Point& p) { return p.counts * p.scale; },
            [](const Point& p) { return p.counts > 0.0 ? std::sqrt(p.counts) * p.scale : 0.0; }, points, page.spacing,
            0.42);
        // The site curves are drawn over the data and under the fit, so the red line stays whole
        // where they meet.
        for (std::size_t s = 0; s < figure.sites.size(); ++s) {
            const std::vector<double>& curve = figure.sites[s].curve;
            drawCurve(canvas, data.points, x, y, [&](const Point& p) { return curve[p.index] * p.scale; },
                { siteColor(s), 0.9, LineDash::Solid });
        }
        drawCurve(canvas, data.points, x, y, [](const Point& p) { return p.model * p.scale; }, { kFitColor, 1.0 });
        if (data.points.empty())
            canvas.DrawText({ (frame.left + frame.right) / 2, (frame.top + frame.bottom) / 2 }, "No points", kTitleFont,
                HAlign::Center, VAlign::Middle, TextTurn::None, kGrey);
        // Stroked after the curves, so that nothing drawn inside covers the border.
        canvas.StrokeRect(frame, { kBlack, 0.6 });
        drawXAxis(canvas, page.velocity, frame, page.tickHeight, false);
        drawYAxis(canvas, page.counts, frame, y, false, page.contentLeft);
        drawLegend(canvas, page, page.spectrumLegend, "(a)", frame);
    }

    void drawResidualFrame(ReportCanvas& canvas, const Plan& page, const Data& data, bool points)
    {
        const RectF& frame = page.residualFrame;
        // The same velocity axis and the same left and right edges as in the spectrum's frame,
        // which is what lets that frame go without labels of its own.
        const Mapper x { page.velocity.axis.min, page.velocity.axis.max, frame.left, frame.right };
        const Mapper y { page.residuals.axis.min, page.residuals.axis.max, frame.bottom, frame.top };
        // The zero line and the guides come before the residuals and so lie beneath them.
        canvas.DrawPolyline({ { frame.left, y(0.0) }, { frame.right, y(0.0) } }, { kGrey, 0.5 });
        for (const double guide : { -kGuide, kGuide })
            canvas.DrawPolyline(
                { { frame.left, y(guide) }, { frame.right, y(guide) } }, { kGrey, 0.6, LineDash::Dashed });
        // An error of zero means no bars, which leaves room for larger markers: a share of 0.65
        // instead of 0.42. Points whose residual is NaN are skipped, and in a line they leave a
        // gap.
        drawSeries(
            canvas, data.points, x, y, [](const Point& p) { return p.residual; }, [](const Point&) { return 0.0; },
            points, page.spacing, 0.65);
        canvas.StrokeRect(frame, { kBlack, 0.6 });
        drawXAxis(canvas, page.velocity, frame, page.tickHeight);
        drawYAxis(canvas, page.residuals, frame, y, false, page.contentLeft);
        drawLegend(canvas, page, page.residualLegend, "(b)", frame);
    }

    // Each histogram as steps about its bins with the probabilities' error bars, in its site's colour.
    void drawDistributionFrame(ReportCanvas& canvas, const Plan& page, const FitFigure& figure)
    {
        const RectF& frame = page.distributionFrame;
        const Mapper x { page.distributionValues.axis.min, page.distributionValues.axis.max, frame.left, frame.right };
        const Mapper y { page.probability.axis.min, page.probability.axis.max, frame.bottom, frame.top };
        for (std::size_t i = 0; i < figure.distributions.size(); ++i) {
            const FitFigure::Distribution& d = figure.distributions[i];
            // A distribution with a negative site takes a colour after those of the sites: with
            // two sites, the distribution at index 1 gets colour 3.
            const Rgba color = siteColor(d.site >= 0 ? std::size_t(d.site) : figure.sites.size() + i);
            std::vector<PointF> steps;
            std::vector<PointF> bars;
            for (std::size_t k = 0; k < d.value.size(); ++k) {
                // A step runs between the midpoints to its neighbours, and the outermost bins stop
                // at their own value. Values of 10, 20 and 30 give steps from 10 to 15, 15 to 25
                // and 25 to 30. Neighbouring steps meet at the same x, so the polyline draws the
                // riser between them.
                const double before = k > 0 ? 0.5 * (d.value[k - 1] + d.value[k]) : d.value[k];
                const double after = k + 1 < d.value.size() ? 0.5 * (d.value[k] + d.value[k + 1]) : d.value[k];
                steps.push_back({ x(before), y(d.probability[k]) });
                steps.push_back({ x(after), y(d.probability[k]) });
                // Cut off at zero, where the probability axis starts: 0.02 with a sigma of 0.05 is
                // drawn from 0 to 0.07.
                bars.push_back({ x(d.value[k]), y(std::max(0.0, d.probability[k] - d.sigma[k])) });
                bars.push_back({ x(d.value[k]), y(d.probability[k] + d.sigma[k]) });
            }
            if (steps.size() > 1)
                canvas.DrawPolyline(steps, { color, 1.0, LineDash::Solid });
            if (!bars.empty())
                canvas.DrawSegments(bars, { kErrorBarColor, 0.5 });
            // The labels stand inside the frame's top left corner, one line every 11 points, each
            // in its histogram's colour in place of a legend.
            canvas.DrawText({ frame.left + 4.0, frame.top + 6.0 + 11.0 * double(i) }, escapeControls(d.label),
                kLegendFont, HAlign::Left, VAlign::Middle, TextTurn::None, color);
        }
        canvas.StrokeRect(frame, { kBlack, 0.6 });
        drawXAxis(canvas, page.distributionValues, frame, page.tickHeight);
        drawYAxis(canvas, page.probability, frame, y, false, page.spectrumFrame.right + 18.0);
        canvas.DrawText(
            { page.spectrumFrame.right + 18.0, frame.top - page.tickHeight / 2 - kLabelGap - page.legendHeight / 2 },
            "(c)", kTagFont, HAlign::Left, VAlign::Middle, TextTurn::None, kBlack);
    }

} // namespace

FitReportLayout drawFitReport(const FitFigure& figure, ReportCanvas& canvas)
{
    // Gathering and planning do all the length checks, so a figure with vectors that do not match
    // throws before anything is painted.
    const Data data = gather(figure);
    bool points = true;
    const Plan page = planPage(canvas, figure, data, points);
    // The background has to be first, as it covers the whole page.
    canvas.FillRect({ 0.0, 0.0, canvas.Width(), canvas.Height() }, kWhite);
    drawSpectrumFrame(canvas, page, figure, data, points);
    drawResidualFrame(canvas, page, data, points);
    if (!figure.distributions.empty())
        drawDistributionFrame(canvas, page, figure);
    // The caption starts below the velocity axis's title, using the same distances that plan took
    // off the height of the frames.
    drawCaption(canvas, page.caption, page.contentLeft, page.residualFrame.bottom + page.below + page.captionGap);
    FitReportLayout layout;
    layout.spectrumFrame = page.spectrumFrame;
    layout.residualFrame = page.residualFrame;
    layout.velocityAxis = page.velocity.axis;
    layout.counts = page.counts.axis;
    layout.residuals = page.residuals.axis;
    layout.points = points;
    // Without distributions the frame and the two axes of the third panel keep the defaults they
    // have in Plan.
    layout.distributionFrame = page.distributionFrame;
    layout.distributionValues = page.distributionValues.axis;
    layout.probability = page.probability.axis;
    return layout;
}

} // namespace velofold
