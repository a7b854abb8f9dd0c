/*
 * Lays out and draws a one-page report of a spectrum: the folded spectrum above, the amplitude
 * curves below it and a caption underneath. gather first reduces the store to a Data of plain
 * numbers, from which the captions, legends, axes and drawing all work. planPage then settles the
 * geometry, repeating the layout because caption, legends and frames depend on each other's size.
 * Only after that does drawReport paint, from the background upwards, and hand back the geometry
 * it used. File format detection and the choice of round axis ticks are here as well.
 */
#include "plot/report.h"

#include "plot/reportparts.h"

#include "text/escape.h"
#include "text/numbers.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace velofold {

using namespace reportparts;

namespace {

    constexpr Rgba kTotalColor { 0, 0, 0, 255 };
    constexpr Rgba kAreaColor { 213, 94, 0, 255 };
    constexpr Rgba kEffectColor { 0, 140, 100, 255 };
    constexpr Rgba kWindowShade { 230, 159, 0, 70 };

    // Keeps what follows the last slash or backslash. A name over 40 code points becomes two
    // slices of 19 with an ellipsis between them, 39 in all. The length is taken after escaping,
    // since the escaped text is what gets printed.
    std::string shortName(const std::string& path)
    {
        constexpr std::size_t kLongest = 40;
        const std::size_t slash = path.find_last_of("/\\");
        // Control bytes and broken UTF-8 in a name would reach the SVG raw and draw outside its line.
        const std::string name = escapeControls(slash == std::string::npos ? path : path.substr(slash + 1));
        if (codePoints(name) <= kLongest)
            return name;
        return codePointSlice(name, kLongest / 2 - 1, false) + "\u2026" + codePointSlice(name, kLongest / 2 - 1, true);
    }

    // Lists up to 8 names in full. Of 10 files, indices 0 to 4 and 8 to 9 are named and 5 to 7 are
    // left out, while the leading count still says 10.
    std::string fileList(const std::vector<std::string>& files)
    {
        constexpr std::size_t kShown = 8;
        std::string made = files.size() == 1 ? "1 file: " : std::to_string(files.size()) + " files: ";
        for (std::size_t i = 0; i < files.size(); ++i) {
            // Many runs: the first few and the last two stand for the rest.
            if (files.size() > kShown && i >= kShown - 3 && i < files.size() - 2) {
                // The first name left out puts in the ellipsis; the others add nothing.
                if (i == kShown - 3)
                    made += "\u2026, ";
                continue;
            }
            made += shortName(files[i]);
            made += i + 1 < files.size() ? ", " : "";
        }
        return made;
    }

} // namespace

// Decides by the extension alone, in either case, and gives nullopt for any other. A dot before
// the last separator belongs to a directory, so "out.pdf/report" has no format.
std::optional<ReportFormat> reportFormatOf(const std::string& path)
{
    const std::size_t dot = path.find_last_of('.');
    const std::size_t slash = path.find_last_of("/\\");
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash))
        return std::nullopt;
    std::string extension = path.substr(dot + 1);
    // Lowers ASCII letters by hand, so the result does not depend on the locale.
    for (char& c : extension)
        c = (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
    if (extension == "pdf")
        return ReportFormat::Pdf;
    if (extension == "svg")
        return ReportFormat::Svg;
    return std::nullopt;
}

// Finds the smallest step of the form 1, 2 or 5 times a power of ten that puts at most maxCount
// multiples into the range. For 0 to 10 and maxCount 5, step 2 would give 6 ticks, so step 5 is
// taken with ticks 0, 5 and 10. The ends may come in either order, and stepOut may be null.
std::vector<double> niceTicks(double min, double max, int maxCount, double* stepOut)
{
    if (min > max)
        std::swap(min, max);
    maxCount = std::max(maxCount, 2);
    double span = max - min;
    // A range without width borrows a span from its own magnitude, at least 1, so that the
    // logarithm below has a positive argument. The ticks still come from min and max, so there may
    // be one or none.
    if (!(span > 0.0))
        span = std::max(std::fabs(max), 1.0);
    static constexpr double kMantissas[] = { 1.0, 2.0, 5.0 };
    double step = 0.0;
    std::vector<double> ticks;
    // Starts a decade below the estimate, where the ticks are still too many for a range with
    // width, and climbs until a step fits; the first to fit is therefore the smallest.
    for (int exponent = int(std::floor(std::log10(span / maxCount))) - 1; step == 0.0; ++exponent) {
        for (const double mantissa : kMantissas) {
            const double candidate = mantissa * std::pow(10.0, exponent);
            // The tolerance keeps a tick that lies on an end of the range despite rounding: 0.3 /
            // 0.1 comes out just under 3 and would otherwise lose its last tick.
            const double first = std::ceil(min / candidate - 1e-9);
            const double last = std::floor(max / candidate + 1e-9);
            if (last - first + 1 <= maxCount) {
                step = candidate;
                ticks.clear();
                // Multiplied out for each tick rather than added up, so rounding errors do not
                // accumulate.
                for (double i = first; i <= last; ++i)
                    ticks.push_back(i * candidate);
                break;
            }
        }
    }
    if (stepOut)
        *stepOut = step;
    return ticks;
}

namespace {

    struct Curve {
        std::vector<double> values; // rows 1..127
        double scale = 0.0; // the largest magnitude; 0 when all are zero
    };

    // Values that are not finite stay in the list, so that index i keeps meaning row i + 1, but
    // they do not count towards the scale.
    Curve curve(const float* row)
    {
        Curve made;
        for (int i = 1; i <= kMeasuredRows; ++i) {
            made.values.push_back(row[i]);
            if (std::isfinite(row[i]))
                made.scale = std::max(made.scale, std::fabs(double(row[i])));
        }
        return made;
    }

    // What the figure shows, gathered once from the store.
    struct Data {
        std::vector<double> counts;
        std::uint64_t foldedTotal = 0;
        std::uint64_t rowsTotal = 0;
        double baseline = 0.0;
        double baselineSigma = 0.0;
        // Whether the baseline is positive. It guards the divisions by the baseline as well as the
        // right axis, the dashed line and its legend entry.
        bool transmission = false;
        // Points into the ReportInfo given to gather, which must outlive this Data; null without a
        // calibration.
        const ReportCalibration* calibration = nullptr;
        bool velocity = false;
        // Width of a channel on the x axis. It is negative when velocity falls with the channel
        // number, so lengths are taken from its magnitude.
        double perChannel = 1.0;
        // The x of each folded channel, in mm/s when velocity is set and in channels otherwise.
        std::vector<double> xs;
        // The amplitude window, both ends included, with low <= high whichever way round the store
        // holds them.
        std::uint32_t low = 0;
        std::uint32_t high = 0;
        std::string window;
        ChannelRange wrapped;
        double lowest = 0.0; // the counts' range, every error bar inside, with a little air
        double highest = 0.0;
        Curve total;
        Curve area;
        Curve effect;
        double amplitudeLow = 0.0; // the scaled curves' range
        double amplitudeHigh = 0.0;
    };

    Data gather(const SpectrumStore& store, const ReportInfo& info)
    {
        Data data;
        for (int k = 0; k < kHalf; ++k) {
            data.counts.push_back(double(store.FoldedSpectrum[k]));
            data.foldedTotal += store.FoldedSpectrum[k];
        }
        for (int i = 1; i <= kMeasuredRows; ++i)
            data.rowsTotal += store.AmplitudeSpectrum[i];
        // Mean of kBaselineEndChannels channels from each end, with the Poisson error of their
        // sum. If these were 20 channels of 1000 counts, the sum would be 20000, the baseline 1000
        // and its sigma 141.4 / 20 = 7.07.
        double sum = 0.0;
        for (int k = 0; k < kBaselineEndChannels; ++k)
            sum += data.counts[k] + data.counts[kHalf - 1 - k];
        data.baseline = sum / (2 * kBaselineEndChannels);
        data.baselineSigma = std::sqrt(sum) / (2 * kBaselineEndChannels);
        data.transmission = data.baseline > 0.0;

        data.calibration = info.calibration ? &*info.calibration : nullptr;
        const ReportCalibration* calibration = data.calibration;
        // The velocity axis needs both figures, finite, and a width other than 0, which would put
        // all channels on one point and leave the axis without a range.
        data.velocity = calibration && calibration->velocityPerChannel && calibration->zeroChannel
            && std::isfinite(calibration->velocityPerChannel->value) && calibration->velocityPerChannel->value != 0.0
            && std::isfinite(calibration->zeroChannel->value);
        data.perChannel = data.velocity ? calibration->velocityPerChannel->value : 1.0;
        // With zero 0 and width 1 the formula below yields the channel number itself, so both
        // kinds of axis share it. With zero 128 and -0.04 mm/s per channel, channel 0 lands at
        // 5.12 mm/s.
        const double zero = data.velocity ? calibration->zeroChannel->value : 0.0;
        for (int k = 0; k < kHalf; ++k)
            data.xs.push_back((k - zero) * data.perChannel);

        data.low = std::min(store.AmpLow, store.AmpHigh);
        data.high = std::max(store.AmpLow, store.AmpHigh);
        data.window = std::to_string(data.low) + "\u2013" + std::to_string(data.high);
        data.wrapped = wrappedChannels(store.FoldShift);

        data.lowest = data.counts[0];
        data.highest = data.counts[0];
        for (const double n : data.counts) {
            // Takes in the whole error bar: a count of 100 stretches the range to 90 and 110.
            data.lowest = std::min(data.lowest, n - std::sqrt(n));
            data.highest = std::max(data.highest, n + std::sqrt(n));
        }
        // Four per cent of the range on either side. Any count above 0 has an error bar and so a
        // spread; when all are 0 the air is 1 and the axis runs from -1 to 1 instead of having no
        // height.
        const double air
            = data.highest > data.lowest ? 0.04 * (data.highest - data.lowest) : std::max(1.0, std::sqrt(data.highest));
        data.lowest -= air;
        data.highest += air;

        for (int i = 1; i <= kMeasuredRows; ++i) {
            data.total.values.push_back(double(store.AmplitudeSpectrum[i]));
            data.total.scale = std::max(data.total.scale, data.total.values.back());
        }
        data.area = curve(store.RowArea);
        data.effect = curve(store.RowEffect);
        // The range starts as 0 to 0, so it contains zero whatever the curves hold. A curve of
        // scale 0 is passed over, as dividing by it would give no usable value.
        for (const Curve* c : { &data.total, &data.area, &data.effect })
            if (c->scale > 0.0)
                for (const double value : c->values)
                    if (std::isfinite(value)) {
                        data.amplitudeLow = std::min(data.amplitudeLow, value / c->scale);
                        data.amplitudeHigh = std::max(data.amplitudeHigh, value / c->scale);
                    }
        // Reached with no spread when there is nothing but zeros to show; the axis then still gets
        // a height.
        if (!(data.amplitudeHigh > data.amplitudeLow))
            data.amplitudeHigh = 1.0;
        const double curveAir = 0.05 * (data.amplitudeHigh - data.amplitudeLow);
        // Air goes below only if some value is negative, so curves without negative values stand
        // on zero. A range of -0.2 to 1 gets 0.06 of air and becomes -0.26 to 1.06.
        data.amplitudeLow -= data.amplitudeLow < 0.0 ? curveAir : 0.0;
        data.amplitudeHigh += curveAir;
        return data;
    }

    // Words the caption from the same Data the panels are drawn from. points changes the wording
    // of the first paragraph and with it possibly the caption's height, so the text has to be made
    // anew when the way of drawing changes.
    std::vector<Paragraph> captionParagraphs(
        const SpectrumStore& store, const ReportInfo& info, const Data& data, bool points)
    {
        std::vector<Paragraph> paragraphs;
        paragraphs.push_back({ "Figure",
            "(a) Folded spectrum of amplitude channels " + data.window + ": counts per folded channel"
                + (points ? ", each with its \u00b1\u221aN counting error"
                          : ", drawn as a line: the channels stand too close for points with error bars")
                + (data.transmission ? "; right axis: relative transmission, counts / baseline." : ".")
                + (data.wrapped.count > 0 ? " Grey: folded channels " + std::to_string(data.wrapped.first) + "\u2013"
                            + std::to_string(data.wrapped.first + data.wrapped.count - 1) + ", where shift "
                            + std::to_string(store.FoldShift) + " wraps (opposite velocities added): not for a fit."
                                          : std::string())
                + " (b) Total counts, area and effect of every amplitude channel, each divided by its largest "
                  "magnitude; shaded: the amplitude window." });
        paragraphs.push_back({ "Input", info.files.empty() ? "none" : fileList(info.files) });
        paragraphs.push_back({ "Counts",
            integer(data.foldedTotal) + " in the folded spectrum (amplitude channels " + data.window + "); "
                + integer(data.rowsTotal) + " in amplitude channels 1\u2013127." });

        std::string window = "amplitude channels " + data.window + ", ";
        // The significance is quoted only where the window was chosen by it; a search that found
        // no window is reported as such, next to the typed window in use.
        if (info.windowChoice == WindowChoice::Best)
            window += "the best window: significance " + fixed(info.significance, 2)
                + " (|area| / \u221a(512 \u00b7 baseline), summed over its channels).";
        else if (info.windowChoice == WindowChoice::BestNotFound)
            window += "typed; no best window (no amplitude window has a positive baseline).";
        else
            window += "typed.";
        paragraphs.push_back({ "Window", window });

        std::string shift = std::to_string(store.FoldShift) + " channels, ";
        if (info.shiftChoice == ShiftChoice::Automatic)
            shift += "automatic: the best alignment of the two halves, \u03c7\u00b2 per degree of freedom "
                + fixed(info.chi2PerDegree, 3) + ", fold offset " + fixed(info.foldOffset, 2) + " channels.";
        else
            shift += "typed.";
        paragraphs.push_back({ "Shift", shift });

        // Shared by both branches below, so the caption names the averaged channels even when they
        // hold no counts.
        const std::string ends = "the mean of the " + std::to_string(2 * kBaselineEndChannels)
            + " folded channels at the two ends (0\u2013" + std::to_string(kBaselineEndChannels - 1) + " and "
            + std::to_string(kHalf - kBaselineEndChannels) + "\u2013" + std::to_string(kHalf - 1)
            + "), where the drive's speed is largest";
        if (data.transmission)
            paragraphs.push_back({ "Baseline",
                measured({ data.baseline, data.baselineSigma }, "counts per channel") + ": " + ends + "." });
        else
            paragraphs.push_back({ "Baseline", "none: " + ends + " hold no counts; no transmission scale." });

        if (const ReportCalibration* calibration = data.calibration) {
            std::string text = calibration->source.empty() ? "" : escapeControls(calibration->source) + ": ";
            // Each figure is optional, so those present are collected first and then joined, which
            // puts commas only between them.
            std::vector<std::string> figures;
            if (calibration->velocityPerChannel)
                figures.push_back(measured(*calibration->velocityPerChannel, "mm/s per channel"));
            if (calibration->zeroChannel)
                figures.push_back("zero velocity at channel " + measured(*calibration->zeroChannel, ""));
            if (calibration->maxVelocity)
                figures.push_back("maximum velocity " + measured(*calibration->maxVelocity, "mm/s"));
            if (calibration->lineWidth)
                figures.push_back("line width " + measured(*calibration->lineWidth, "mm/s"));
            for (std::size_t i = 0; i < figures.size(); ++i)
                text += (i ? ", " : "") + figures[i];
            // Follows data.velocity and not the mere presence of the figures, so the text agrees
            // with the axis drawn.
            text += data.velocity ? "; velocity v = (channel \u2212 zero) \u00d7 mm/s per channel."
                                  : "; without a velocity per channel and a zero channel, the axis stays in channels.";
            paragraphs.push_back({ "Calibration", text });
        } else {
            paragraphs.push_back({ "Calibration", "none; the spectrum's axis is in folded channels." });
        }
        paragraphs.push_back(madeBy(info.version, info.date));
        return paragraphs;
    }

    // Must match drawSpectrumFrame: the sample is a point or a line as points says, and the
    // baseline is listed under the same condition that draws it.
    std::vector<LegendEntry> spectrumLegend(const Data& data, bool points)
    {
        std::vector<LegendEntry> entries;
        entries.push_back({ points ? LegendEntry::Sample::Point : LegendEntry::Sample::Line, kPointColor,
            points ? "Folded spectrum, \u00b1\u221aN" : "Folded spectrum" });
        if (data.transmission)
            entries.push_back({ LegendEntry::Sample::Dashed, kGrey, "Baseline " + fixed(data.baseline, 0) });
        return entries;
    }

    // Points into a Data, which must outlive it.
    struct CurveLook {
        const Curve* curve;
        Rgba color;
        const char* name;
        const char* unit;
    };

    // The one table behind both the legend and the drawing, so colours and names cannot drift
    // apart. Its order is the drawing order too: Effect is painted last, over the others.
    std::vector<CurveLook> curveLooks(const Data& data)
    {
        return { { &data.total, kTotalColor, "Total", " counts" }, { &data.area, kAreaColor, "Area", " counts" },
            { &data.effect, kEffectColor, "Effect", "" } };
    }

    // Gives each curve's divisor, from which a reader can get back to real values. A curve of
    // scale 0 is not drawn but is still named here, as all 0.
    std::vector<LegendEntry> curveLegend(const Data& data)
    {
        std::vector<LegendEntry> entries;
        for (const CurveLook& look : curveLooks(data))
            entries.push_back({ LegendEntry::Sample::Line, look.color,
                look.curve->scale > 0.0
                    ? std::string(look.name) + " \u00f7 " + plainOrScaled(look.curve->scale) + look.unit
                    : std::string(look.name) + " (all 0)" });
        entries.push_back({ LegendEntry::Sample::Shade, kWindowShade, "Window " + data.window });
        return entries;
    }

    // Everything decided before painting: frames, axes with their labels, legends already broken
    // into rows, and the caption already laid out. Positions and sizes are in the canvas's units.
    struct Plan {
        Caption caption;
        double contentLeft = 0.0;
        double contentRight = 0.0;
        double tickHeight = 0.0;
        double legendHeight = 0.0;
        double below = 0.0; // from a frame's bottom edge to the end of its axis title
        double captionGap = 14.0;
        RectF spectrumFrame;
        RectF amplitudeFrame;
        Labelled spectrumX;
        Labelled counts;
        // Empty without a positive baseline; the right side of the page then needs no room for
        // labels.
        std::optional<Labelled> transmission;
        Labelled amplitudeX;
        Labelled amplitudeY;
        double spacing = 0.0; // between neighbouring channels of the spectrum, in points
        double legendLeft = 0.0;
        std::vector<std::vector<LegendEntry>> spectrumLegend;
        std::vector<std::vector<LegendEntry>> curveLegend;
    };

    // The page's layout around a caption and legends of so many rows: the caption's height decides how much is
    // left for the panels.
    Plan plan(ReportCanvas& canvas, const Data& data, std::vector<Paragraph> paragraphs, bool points,
        std::size_t spectrumLegendRows, std::size_t curveLegendRows)
    {
        Plan made;
        made.contentLeft = kMargin;
        made.contentRight = canvas.Width() - kMargin;
        // Laid out first, as its height depends only on the page's width and is taken off what the
        // panels may use.
        made.caption = layCaption(canvas, std::move(paragraphs), made.contentRight - made.contentLeft);
        const double captionHeight = made.caption.height;

        // Vertical: for each panel a legend row, the frame, the tick labels and the axis title.
        made.tickHeight = canvas.MeasureText("0", kTickFont).height;
        const double titleHeight = canvas.MeasureText("Ag", kTitleFont).height;
        made.legendHeight = std::max(canvas.MeasureText("Ag", kLegendFont).height, 9.0);
        // Room over a frame: the legend rows assumed by the caller, plus half a tick label and a
        // gap, because a label at the frame's top edge reaches above it. drawLegend counts back up
        // by the same amounts.
        const double aboveSpectrum = double(spectrumLegendRows) * made.legendHeight + made.tickHeight / 2 + kLabelGap;
        const double aboveCurves = double(curveLegendRows) * made.legendHeight + made.tickHeight / 2 + kLabelGap;
        made.below = made.tickHeight / 2 + kLabelGap + made.tickHeight + kLabelGap + titleHeight;
        const double panelGap = 10.0;
        // However tall the caption is, the two frames share at least 40, which the split below
        // makes 26.4 and 13.6.
        const double framesHeight = std::max(40.0,
            canvas.Height() - 2 * kMargin - captionHeight - made.captionGap - aboveSpectrum - aboveCurves
                - 2 * made.below - panelGap);
        const double spectrumHeight = 0.66 * framesHeight;
        const double amplitudeHeight = framesHeight - spectrumHeight;
        const double spectrumTop = kMargin + aboveSpectrum;
        const double amplitudeTop = spectrumTop + spectrumHeight + made.below + panelGap + aboveCurves;

        // The vertical axes come before the frames' sides: they need only the heights, already
        // known, and the widths of their labels decide where the frames begin and end.
        made.counts
            = makeAxis(canvas, data.lowest, data.highest, spectrumHeight, false, 24.0, true, "Counts per channel");
        // The counts' range divided by the baseline, so that a height in the frame stands for the
        // same measurement on both axes.
        if (data.transmission)
            made.transmission = makeAxis(canvas, data.lowest / data.baseline, data.highest / data.baseline,
                spectrumHeight, false, 24.0, false, "Relative transmission");
        made.amplitudeY = makeAxis(
            canvas, data.amplitudeLow, data.amplitudeHigh, amplitudeHeight, false, 20.0, false, "Scaled value");

        // Horizontal: the widest labels on either side decide the frames' edges, the same for both panels.
        const double leftLabels
            = std::max(widestLabel(canvas, made.counts.labels), widestLabel(canvas, made.amplitudeY.labels));
        const double rightLabels = made.transmission ? widestLabel(canvas, made.transmission->labels) : 0.0;
        // From the page's edge inwards: the turned title, a gap, the widest label and another gap.
        // Using the wider labels of the two panels lines both frames up.
        const double frameLeft = made.contentLeft + titleHeight + 2 * kLabelGap + leftLabels;
        const double frameRight
            = made.contentRight - (made.transmission ? titleHeight + 2 * kLabelGap + rightLabels : 12.0);
        made.spectrumFrame = { frameLeft, spectrumTop, frameRight, spectrumTop + spectrumHeight };
        made.amplitudeFrame = { frameLeft, amplitudeTop, frameRight, amplitudeTop + amplitudeHeight };

        const auto [xLow, xHigh] = std::minmax_element(data.xs.begin(), data.xs.end());
        // Half a channel of room beyond the outermost ones. The magnitude is used, and the
        // smallest and largest x are searched for, because a negative width makes xs fall.
        const double halfChannel = std::fabs(data.perChannel) / 2;
        made.spectrumX = makeAxis(canvas, *xLow - halfChannel, *xHigh + halfChannel, made.spectrumFrame.width(), true,
            40.0, true, data.velocity ? "Velocity (mm/s)" : "Folded channel");
        made.amplitudeX = makeAxis(
            canvas, 0.0, double(kRows - 1), made.amplitudeFrame.width(), true, 40.0, false, "Amplitude channel");
        // Converts a channel's width into page units: a frame 480 wide with an axis of 9.6 mm/s
        // and 0.04 mm/s per channel gives a spacing of 2.
        made.spacing = made.spectrumFrame.width() * std::fabs(data.perChannel)
            / (made.spectrumX.axis.max - made.spectrumX.axis.min);

        made.legendLeft = made.contentLeft + canvas.MeasureText("(a)", kTagFont).width + 12.0;
        // Known only now that the frame's right edge is, although the number of legend rows was
        // assumed at the start. planPage compares the two and plans again if they disagree.
        const double room = made.spectrumFrame.right - made.legendLeft;
        made.spectrumLegend = legendRows(canvas, spectrumLegend(data, points), room);
        made.curveLegend = legendRows(canvas, curveLegend(data), room);
        return made;
    }

    // The legend's rows above the frame, the last just above the tick labels' reach; the panel's tag beside the
    // first.
    void drawLegend(ReportCanvas& canvas, const Plan& page, const std::vector<std::vector<LegendEntry>>& rows,
        const char* tag, const RectF& frame)
    {
        // Works upwards from the frame, so the last row keeps its distance however many there are.
        // rows must hold at least one, as its size less one is taken unsigned.
        const double lastY = frame.top - page.tickHeight / 2 - kLabelGap - page.legendHeight / 2;
        const double firstY = lastY - double(rows.size() - 1) * page.legendHeight;
        canvas.DrawText(
            { page.contentLeft, firstY }, tag, kTagFont, HAlign::Left, VAlign::Middle, TextTurn::None, kBlack);
        for (std::size_t i = 0; i < rows.size(); ++i)
            drawLegendRow(canvas, rows[i], page.legendLeft, frame.right, firstY + double(i) * page.legendHeight);
    }

} // namespace

namespace {

    // The page for the report: the caption and the legend say how the spectrum is drawn, and their heights decide
    // whether points fit; the legends take as many rows as the frames' width leaves them. points says which.
    Plan planPage(
        ReportCanvas& canvas, const SpectrumStore& store, const ReportInfo& info, const Data& data, bool& points)
    {
        // Plans with one row per legend and tries again with more when the legends turn out
        // longer, four times at most. Fuller legends shorten the frames, which can change labels
        // and widths, so one pass may not settle it.
        const auto planned = [&](bool withPoints) {
            std::size_t spectrumRows = 1;
            std::size_t curveRows = 1;
            Plan made;
            for (int attempt = 0; attempt < 4; ++attempt) {
                made = plan(canvas, data, captionParagraphs(store, info, data, withPoints), withPoints, spectrumRows,
                    curveRows);
                // Fewer rows than reserved are accepted too and just leave some space free.
                // Together with the maxima below, which never shrink, this keeps the attempts from
                // swinging to and fro.
                if (made.spectrumLegend.size() <= spectrumRows && made.curveLegend.size() <= curveRows)
                    break;
                spectrumRows = std::max(spectrumRows, made.spectrumLegend.size());
                curveRows = std::max(curveRows, made.curveLegend.size());
            }
            return made;
        };
        // Tried with points first, because the spacing that decides is itself a result of the
        // layout. The plan for a line is made afresh, as its caption and legend read differently,
        // and its spacing is not tested again, so the choice cannot flip back.
        Plan page = planned(true);
        points = page.spacing >= kMinPointSpacing;
        if (!points)
            page = planned(false);
        return page;
    }

    // Copies out the geometry and figures that were used, so the caller can tell where a value
    // lies on the page without repeating the layout. transmission stays empty when there was no
    // baseline to divide by.
    ReportLayout layoutOf(const Plan& page, const Data& data, bool points)
    {
        ReportLayout layout;
        layout.spectrumFrame = page.spectrumFrame;
        layout.amplitudeFrame = page.amplitudeFrame;
        layout.spectrumX = page.spectrumX.axis;
        layout.counts = page.counts.axis;
        if (page.transmission)
            layout.transmission = page.transmission->axis;
        layout.amplitudeX = page.amplitudeX.axis;
        layout.amplitudeY = page.amplitudeY.axis;
        layout.velocityAxis = data.velocity;
        layout.points = points;
        layout.baseline = data.baseline;
        layout.baselineSigma = data.baselineSigma;
        layout.spectrumXs = data.xs;
        layout.wrapped = data.wrapped;
        return layout;
    }

    // (a) The folded spectrum.
    void drawSpectrumFrame(ReportCanvas& canvas, const Plan& page, const Data& data, bool points)
    {
        const RectF& top = page.spectrumFrame;
        const std::vector<double>& counts = data.counts;
        const double spacing = page.spacing;
        const Mapper spectrumX { page.spectrumX.axis.min, page.spectrumX.axis.max, top.left, top.right };
        // Bottom is given before top, so larger counts lie higher on a page whose y grows
        // downwards.
        const Mapper countsY { page.counts.axis.min, page.counts.axis.max, top.bottom, top.top };
        // Drawn before the data, which then lie over it.
        if (data.transmission) {
            const double y = countsY(data.baseline);
            canvas.DrawPolyline({ { top.left, y }, { top.right, y } }, { kGrey, 0.6, LineDash::Dashed });
        }
        // Half open, so a count of 0 makes no channel wrapped.
        const auto isWrapped
            = [&](int k) { return k >= data.wrapped.first && k < data.wrapped.first + data.wrapped.count; };
        if (points) {
            // Holds two entries per channel, the lower and the upper end of its bar.
            std::vector<PointF> bars;
            std::vector<PointF> centres;
            std::vector<PointF> wrappedCentres;
            for (int k = 0; k < kHalf; ++k) {
                const double x = spectrumX(data.xs[k]);
                const double error = std::sqrt(counts[k]);
                bars.push_back({ x, countsY(counts[k] - error) });
                bars.push_back({ x, countsY(counts[k] + error) });
                centres.push_back({ x, countsY(counts[k]) });
                if (isWrapped(k))
                    wrappedCentres.push_back(centres.back());
            }
            // Marks shrink with the spacing so that crowded channels stay apart: at a spacing of 2
            // the bars keep their full 0.5 but the discs go down from 1.5 to 0.84.
            canvas.DrawSegments(bars, { kErrorBarColor, std::min(0.5, 0.4 * spacing), LineDash::Solid });
            canvas.FillDiscs(centres, std::min(1.5, 0.42 * spacing), kPointColor);
            // Painted over the coloured discs at the same places and in the same size, so the
            // wrapped channels end up grey.
            if (!wrappedCentres.empty())
                canvas.FillDiscs(wrappedCentres, std::min(1.5, 0.42 * spacing), kGrey);
        } else {
            std::vector<PointF> line;
            std::vector<PointF> wrappedLine;
            for (int k = 0; k < kHalf; ++k) {
                line.push_back({ spectrumX(data.xs[k]), countsY(counts[k]) });
                if (isWrapped(k))
                    wrappedLine.push_back(line.back());
            }
            // Drawn in order of x, so a falling velocity scale does not draw the line backwards.
            const auto byX = [](PointF a, PointF b) { return a.x < b.x; };
            std::sort(line.begin(), line.end(), byX);
            std::sort(wrappedLine.begin(), wrappedLine.end(), byX);
            canvas.DrawPolyline(line, { kPointColor, 0.6, LineDash::Solid });
            // Laid over the full line, so the wrapped stretch turns grey and the curve stays
            // connected on both sides of it.
            if (!wrappedLine.empty())
                canvas.DrawPolyline(wrappedLine, { kGrey, 0.6, LineDash::Solid });
        }
        // Frame and axes follow the data, so marks that touch the edge do not cover them.
        canvas.StrokeRect(top, { kBlack, 0.6, LineDash::Solid });
        drawXAxis(canvas, page.spectrumX, top, page.tickHeight);
        drawYAxis(canvas, page.counts, top, countsY, false, page.contentLeft);
        if (page.transmission) {
            // Uses its own range over the same frame height, which puts the baseline's 1 level
            // with the dashed line.
            const Mapper transmissionY { page.transmission->axis.min, page.transmission->axis.max, top.bottom,
                top.top };
            drawYAxis(canvas, *page.transmission, top, transmissionY, true, page.contentRight);
        }
        drawLegend(canvas, page, page.spectrumLegend, "(a)", top);
    }

    // (b) The amplitude curves.
    void drawAmplitudeFrame(ReportCanvas& canvas, const Plan& page, const Data& data)
    {
        const RectF& bottom = page.amplitudeFrame;
        const Mapper amplitudeX { page.amplitudeX.axis.min, page.amplitudeX.axis.max, bottom.left, bottom.right };
        const Mapper amplitudeY { page.amplitudeY.axis.min, page.amplitudeY.axis.max, bottom.bottom, bottom.top };
        {
            // A channel covers half a unit to each side of its number, so a window of 30 to 40 is
            // shaded from 29.5 to 40.5 and one of a single channel is still visible. The axis ends
            // cut it off, which keeps the shade inside the frame.
            const double from = std::max(amplitudeX.min, double(data.low) - 0.5);
            const double to = std::min(amplitudeX.max, double(data.high) + 0.5);
            canvas.FillRect({ amplitudeX(from), bottom.top, amplitudeX(to), bottom.bottom }, kWindowShade);
        }
        // The zero line is needed only where the axis goes below zero.
        if (amplitudeY.min < 0.0)
            canvas.DrawPolyline({ { bottom.left, amplitudeY(0.0) }, { bottom.right, amplitudeY(0.0) } },
                { kGrey, 0.4, LineDash::Dotted });
        for (const CurveLook& look : curveLooks(data)) {
            const Curve& c = *look.curve;
            // Skips a curve with nothing but zeros, which has no scale to divide by.
            if (c.scale > 0.0) {
                std::vector<PointF> line;
                for (std::size_t i = 0; i < c.values.size(); ++i)
                    if (std::isfinite(c.values[i]))
                        line.push_back({ amplitudeX(double(i + 1)), amplitudeY(c.values[i] / c.scale) });
                canvas.DrawPolyline(line, { look.color, 0.9, LineDash::Solid });
            }
        }
        canvas.StrokeRect(bottom, { kBlack, 0.6, LineDash::Solid });
        drawXAxis(canvas, page.amplitudeX, bottom, page.tickHeight);
        drawYAxis(canvas, page.amplitudeY, bottom, amplitudeY, false, page.contentLeft);
        drawLegend(canvas, page, page.curveLegend, "(b)", bottom);
    }

} // namespace

// Returns the layout it has drawn. The store and info must stay unchanged during the call, since
// the gathered Data refers to info's calibration.
ReportLayout drawReport(const SpectrumStore& store, const ReportInfo& info, ReportCanvas& canvas)
{
    const Data data = gather(store, info);
    bool points = true;
    // Also sets points, which the drawing and the returned layout below must share with the plan.
    const Plan page = planPage(canvas, store, info, data, points);
    // Painted first, as it covers the whole page.
    canvas.FillRect({ 0.0, 0.0, canvas.Width(), canvas.Height() }, kWhite);
    drawSpectrumFrame(canvas, page, data, points);
    drawAmplitudeFrame(canvas, page, data);
    // Starts below the lower panel's tick labels and axis title, where plan left exactly the
    // caption's height free unless the frames were held at their minimum.
    drawCaption(canvas, page.caption, page.contentLeft, page.amplitudeFrame.bottom + page.below + page.captionGap);
    return layoutOf(page, data, points);
}

} // namespace velofold
