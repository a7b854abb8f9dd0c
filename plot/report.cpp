#include "plot/report.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace velofold {

namespace {

    constexpr double kMargin = 36.0;
    constexpr double kTickLength = 3.5;
    constexpr double kLabelGap = 3.0;
    // Points closer than this (in points) merge into a smear; the spectrum is drawn as a line instead.
    constexpr double kMinPointSpacing = 1.0;

    constexpr ReportFont kTickFont { 8.0, false };
    constexpr ReportFont kTitleFont { 9.0, false };
    constexpr ReportFont kLegendFont { 8.0, false };
    constexpr ReportFont kCaptionFont { 8.0, false };
    constexpr ReportFont kLeadFont { 8.0, true };
    constexpr ReportFont kTagFont { 9.0, true };

    constexpr Rgba kWhite { 255, 255, 255, 255 };
    constexpr Rgba kBlack { 0, 0, 0, 255 };
    constexpr Rgba kGrey { 110, 110, 110, 255 };
    constexpr Rgba kPointColor { 16, 52, 140, 255 };
    constexpr Rgba kErrorBarColor { 120, 150, 205, 255 };
    constexpr Rgba kTotalColor { 0, 0, 0, 255 };
    constexpr Rgba kAreaColor { 213, 94, 0, 255 };
    constexpr Rgba kEffectColor { 0, 140, 100, 255 };
    constexpr Rgba kWindowShade { 230, 159, 0, 70 };

    const std::string kMinus = "\u2212";

    // Locale-free: the program's locale may use a comma.
    std::string fixed(double value, int decimals)
    {
        if (!std::isfinite(value))
            return "n/a";
        if (value == 0.0)
            value = 0.0; // no "-0"
        char text[64];
        const auto result = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, decimals);
        std::string made(text, result.ptr);
        if (made.size() > 1 && made[0] == '-' && made.find_first_not_of("-0.") == std::string::npos)
            made.erase(0, 1);
        return made;
    }

    std::string integer(std::uint64_t value) { return std::to_string(value); }

    int decimalsFor(double step)
    {
        if (!(step > 0.0) || !std::isfinite(step))
            return 0;
        return std::max(0, -int(std::floor(std::log10(step) + 1e-9)));
    }

    std::string significant(double value, int digits)
    {
        if (!std::isfinite(value))
            return "n/a";
        if (value == 0.0)
            return "0";
        const int magnitude = int(std::floor(std::log10(std::fabs(value))));
        return fixed(value, std::clamp(digits - 1 - magnitude, 0, 12));
    }

    std::string superscript(int value)
    {
        static const char* const digits[]
            = { "\u2070", "\u00b9", "\u00b2", "\u00b3", "\u2074", "\u2075", "\u2076", "\u2077", "\u2078", "\u2079" };
        std::string made = value < 0 ? "\u207b" : "";
        for (const char c : std::to_string(value < 0 ? -value : value))
            made += digits[c - '0'];
        return made;
    }

    std::string timesTenTo(int exponent) { return "\u00d710" + superscript(exponent); }

    // A value with an uncertainty of two significant digits, the value rounded to the same place.
    std::string measured(const Measured& m, const std::string& unit)
    {
        std::string made;
        if (m.sigma > 0.0 && std::isfinite(m.sigma)) {
            const int decimals = std::max(0, 1 - int(std::floor(std::log10(m.sigma))));
            made = fixed(m.value, decimals) + " \u00b1 " + fixed(m.sigma, decimals);
        } else {
            made = significant(m.value, 6) + " (uncertainty not given)";
        }
        return unit.empty() ? made : made + " " + unit;
    }

    // A number as a scaled mantissa: 1.23×10⁶.
    std::string scaled(double value)
    {
        if (value == 0.0 || !std::isfinite(value))
            return fixed(value, 0);
        const int exponent = int(std::floor(std::log10(std::fabs(value))));
        if (exponent >= -2 && exponent < 4)
            return significant(value, 3);
        return fixed(value / std::pow(10.0, exponent), 2) + timesTenTo(exponent);
    }

    std::size_t codePoints(const std::string& text)
    {
        std::size_t n = 0;
        for (const char c : text)
            if ((static_cast<unsigned char>(c) & 0xC0) != 0x80)
                ++n;
        return n;
    }

    // The first n code points of a UTF-8 text, or the last n with fromEnd.
    std::string codePointSlice(const std::string& text, std::size_t n, bool fromEnd)
    {
        std::vector<std::size_t> starts;
        for (std::size_t i = 0; i < text.size(); ++i)
            if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80)
                starts.push_back(i);
        if (n >= starts.size())
            return text;
        return fromEnd ? text.substr(starts[starts.size() - n]) : text.substr(0, starts[n]);
    }

    std::string shortName(const std::string& path)
    {
        constexpr std::size_t kLongest = 40;
        const std::size_t slash = path.find_last_of("/\\");
        const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
        if (codePoints(name) <= kLongest)
            return name;
        return codePointSlice(name, kLongest / 2 - 1, false) + "\u2026" + codePointSlice(name, kLongest / 2 - 1, true);
    }

    std::string fileList(const std::vector<std::string>& files)
    {
        constexpr std::size_t kShown = 8;
        std::string made = files.size() == 1 ? "1 file: " : std::to_string(files.size()) + " files: ";
        for (std::size_t i = 0; i < files.size(); ++i) {
            // Many runs: the first few and the last two stand for the rest.
            if (files.size() > kShown && i >= kShown - 3 && i < files.size() - 2) {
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

std::optional<ReportFormat> ReportFormatOf(const std::string& path)
{
    const std::size_t dot = path.find_last_of('.');
    const std::size_t slash = path.find_last_of("/\\");
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash))
        return std::nullopt;
    std::string extension = path.substr(dot + 1);
    for (char& c : extension)
        c = (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
    if (extension == "pdf")
        return ReportFormat::Pdf;
    if (extension == "svg")
        return ReportFormat::Svg;
    return std::nullopt;
}

std::vector<double> NiceTicks(double min, double max, int maxCount, double* stepOut)
{
    if (min > max)
        std::swap(min, max);
    maxCount = std::max(maxCount, 2);
    double span = max - min;
    if (!(span > 0.0))
        span = std::max(std::fabs(max), 1.0);
    static constexpr double kMantissas[] = { 1.0, 2.0, 5.0 };
    double step = 0.0;
    std::vector<double> ticks;
    for (int exponent = int(std::floor(std::log10(span / maxCount))) - 1; step == 0.0; ++exponent) {
        for (const double mantissa : kMantissas) {
            const double candidate = mantissa * std::pow(10.0, exponent);
            const double first = std::ceil(min / candidate - 1e-9);
            const double last = std::floor(max / candidate + 1e-9);
            if (last - first + 1 <= maxCount) {
                step = candidate;
                ticks.clear();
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

    struct Labelled {
        ReportAxis axis;
        std::vector<std::string> labels;
        int exponent = 0; // labels show value / 10^exponent
    };

    // Ticks for an axis `length` points long: as many as fit with at least minSpacing between them and, along the
    // axis, room for each label (its extent along the axis plus a gap).
    Labelled makeAxis(ReportCanvas& canvas, double min, double max, double length, bool horizontal,
        double minSpacing, bool mayScale, std::string title)
    {
        Labelled made;
        made.axis.min = min;
        made.axis.max = max;
        const double largest = std::max(std::fabs(min), std::fabs(max));
        if (mayScale && largest >= 1e5)
            made.exponent = int(std::floor(std::log10(largest)));
        const double unit = std::pow(10.0, made.exponent);
        made.axis.title = made.exponent != 0 ? title + " (" + timesTenTo(made.exponent) + ")" : title;
        const double perValue = length / (max - min);
        for (int count = std::max(2, int(length / minSpacing) + 1); count >= 2; --count) {
            double step = 0.0;
            const std::vector<double> ticks = NiceTicks(min, max, count, &step);
            std::vector<std::string> labels;
            std::vector<double> along;
            for (const double tick : ticks) {
                labels.push_back(fixed(tick / unit, decimalsFor(step / unit)));
                const TextExtentF extent = canvas.MeasureText(labels.back(), kTickFont);
                along.push_back(horizontal ? extent.width : extent.height);
            }
            bool fits = true;
            for (std::size_t i = 1; i < ticks.size(); ++i)
                fits = fits && step * perValue >= (along[i - 1] + along[i]) / 2 + 4.0;
            made.axis.step = step;
            made.axis.ticks = ticks;
            made.labels = labels;
            if (fits)
                break;
        }
        return made;
    }

    double widestLabel(ReportCanvas& canvas, const std::vector<std::string>& labels)
    {
        double widest = 0.0;
        for (const std::string& label : labels)
            widest = std::max(widest, canvas.MeasureText(label, kTickFont).width);
        return widest;
    }

    // Maps values onto a frame's edges.
    struct Mapper {
        double min;
        double max;
        double from; // the position of min
        double to; // the position of max
        double operator()(double value) const { return from + (value - min) * (to - from) / (max - min); }
    };

    struct Paragraph {
        std::string lead;
        std::string text;
    };

    std::vector<std::string> wrap(ReportCanvas& canvas, const std::string& text, double width)
    {
        std::vector<std::string> lines;
        std::string line;
        std::size_t start = 0;
        while (start <= text.size()) {
            std::size_t end = text.find(' ', start);
            if (end == std::string::npos)
                end = text.size();
            const std::string word = text.substr(start, end - start);
            const std::string tried = line.empty() ? word : line + " " + word;
            if (!line.empty() && canvas.MeasureText(tried, kCaptionFont).width > width) {
                lines.push_back(line);
                line = word;
            } else {
                line = tried;
            }
            start = end + 1;
        }
        if (!line.empty())
            lines.push_back(line);
        return lines;
    }

    struct LegendEntry {
        enum class Sample { Point, Line, Dashed, Shade } sample;
        Rgba color;
        std::string text;
    };

    constexpr double kSampleWidth = 16.0;

    double legendWidth(ReportCanvas& canvas, const std::vector<LegendEntry>& entries)
    {
        double width = 0.0;
        for (const LegendEntry& entry : entries)
            width += kSampleWidth + 4.0 + canvas.MeasureText(entry.text, kLegendFont).width + 12.0;
        return entries.empty() ? 0.0 : width - 12.0;
    }

    // One row of entries ending at the frame's right edge, its middle on y.
    void drawLegend(ReportCanvas& canvas, const std::vector<LegendEntry>& entries, double right, double y)
    {
        double x = right - legendWidth(canvas, entries);
        for (const LegendEntry& entry : entries) {
            const double end = x + kSampleWidth;
            switch (entry.sample) {
            case LegendEntry::Sample::Point:
                canvas.DrawSegments({ { x + kSampleWidth / 2, y - 3.5 }, { x + kSampleWidth / 2, y + 3.5 } },
                    { kErrorBarColor, 0.5, LineDash::Solid });
                canvas.FillDiscs({ { x + kSampleWidth / 2, y } }, 1.3, entry.color);
                break;
            case LegendEntry::Sample::Line:
                canvas.DrawPolyline({ { x, y }, { end, y } }, { entry.color, 1.0, LineDash::Solid });
                break;
            case LegendEntry::Sample::Dashed:
                canvas.DrawPolyline({ { x, y }, { end, y } }, { entry.color, 0.8, LineDash::Dashed });
                break;
            case LegendEntry::Sample::Shade:
                canvas.FillRect({ x, y - 4.0, end, y + 4.0 }, entry.color);
                break;
            }
            x = end + 4.0;
            canvas.DrawText({ x, y }, entry.text, kLegendFont, HAlign::Left, VAlign::Middle, TextTurn::None, kBlack);
            x += canvas.MeasureText(entry.text, kLegendFont).width + 12.0;
        }
    }

    void drawXAxis(ReportCanvas& canvas, const Labelled& axis, const RectF& frame, double tickHeight)
    {
        const Mapper map { axis.axis.min, axis.axis.max, frame.left, frame.right };
        std::vector<PointF> marks;
        // Below the half-height of a left label standing on the bottom edge, so the two never meet.
        const double labelTop = frame.bottom + tickHeight / 2 + kLabelGap;
        for (std::size_t i = 0; i < axis.axis.ticks.size(); ++i) {
            const double x = map(axis.axis.ticks[i]);
            marks.push_back({ x, frame.bottom });
            marks.push_back({ x, frame.bottom - kTickLength });
            canvas.DrawText(
                { x, labelTop }, axis.labels[i], kTickFont, HAlign::Center, VAlign::Top, TextTurn::None, kBlack);
        }
        canvas.DrawSegments(marks, { kBlack, 0.5, LineDash::Solid });
        canvas.DrawText({ (frame.left + frame.right) / 2, labelTop + tickHeight + kLabelGap }, axis.axis.title,
            kTitleFont, HAlign::Center, VAlign::Top, TextTurn::None, kBlack);
    }

    // Ticks and labels on the left (right = false) or right edge, the labels of values mapped by `map`.
    void drawYAxis(ReportCanvas& canvas, const Labelled& axis, const RectF& frame, const Mapper& map, bool right,
        double titleX)
    {
        std::vector<PointF> marks;
        const double edge = right ? frame.right : frame.left;
        const double inward = right ? -kTickLength : kTickLength;
        for (std::size_t i = 0; i < axis.axis.ticks.size(); ++i) {
            const double y = map(axis.axis.ticks[i]);
            marks.push_back({ edge, y });
            marks.push_back({ edge + inward, y });
            canvas.DrawText({ right ? edge + kLabelGap : edge - kLabelGap, y }, axis.labels[i], kTickFont,
                right ? HAlign::Left : HAlign::Right, VAlign::Middle, TextTurn::None, kBlack);
        }
        canvas.DrawSegments(marks, { kBlack, 0.5, LineDash::Solid });
        canvas.DrawText({ titleX, (frame.top + frame.bottom) / 2 }, axis.axis.title, kTitleFont,
            right ? HAlign::Right : HAlign::Left, VAlign::Middle, TextTurn::Left, kBlack);
    }

    struct Curve {
        std::vector<double> values; // rows 1..127
        double scale = 0.0; // the largest magnitude; 0 when all are zero
    };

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

} // namespace

ReportLayout DrawReport(const SpectrumStore& store, const ReportInfo& info, ReportCanvas& canvas)
{
    ReportLayout layout;
    const double pageWidth = canvas.Width();
    const double pageHeight = canvas.Height();

    // The data.
    std::vector<double> counts(kHalf);
    std::uint64_t foldedTotal = 0;
    for (int k = 0; k < kHalf; ++k) {
        counts[k] = double(store.FoldedSpectrum[k]);
        foldedTotal += store.FoldedSpectrum[k];
    }
    std::uint64_t rowsTotal = 0;
    for (int i = 1; i <= kMeasuredRows; ++i)
        rowsTotal += store.AmplitudeSpectrum[i];
    {
        double sum = 0.0;
        for (int k = 0; k < kBaselineEndChannels; ++k)
            sum += counts[k] + counts[kHalf - 1 - k];
        layout.baseline = sum / (2 * kBaselineEndChannels);
        layout.baselineSigma = std::sqrt(sum) / (2 * kBaselineEndChannels);
    }
    const bool transmission = layout.baseline > 0.0;

    const ReportCalibration* calibration = info.calibration ? &*info.calibration : nullptr;
    const bool velocity = calibration && calibration->velocityPerChannel && calibration->zeroChannel
        && std::isfinite(calibration->velocityPerChannel->value) && calibration->velocityPerChannel->value != 0.0
        && std::isfinite(calibration->zeroChannel->value);
    layout.velocityAxis = velocity;
    const double perChannel = velocity ? calibration->velocityPerChannel->value : 1.0;
    const double zero = velocity ? calibration->zeroChannel->value : 0.0;
    for (int k = 0; k < kHalf; ++k)
        layout.spectrumXs.push_back((k - zero) * perChannel);

    const std::uint32_t low = std::min(store.AmpLow, store.AmpHigh);
    const std::uint32_t high = std::max(store.AmpLow, store.AmpHigh);
    const std::string window = std::to_string(low) + "\u2013" + std::to_string(high);

    // The caption comes first: its height decides how much is left for the panels.
    std::vector<Paragraph> paragraphs;
    paragraphs.push_back({ "Figure",
        std::string("(a) Folded spectrum of amplitude channels ") + window
            + ": counts per folded channel, "
              "each with its \u00b1\u221aN counting error"
            + (transmission ? "; right axis: relative transmission, counts / baseline." : ".")
            + " (b) Total counts, area and effect of every amplitude channel, each divided by its largest "
              "magnitude; shaded: the amplitude window." });
    paragraphs.push_back({ "Input", info.files.empty() ? "none" : fileList(info.files) });
    paragraphs.push_back({ "Counts",
        integer(foldedTotal) + " in the folded spectrum (amplitude channels " + window + "); " + integer(rowsTotal)
            + " in amplitude channels 1\u2013127." });
    {
        std::string text = "amplitude channels " + window + ", ";
        if (info.windowChoice == WindowChoice::Best)
            text += "the best window: significance " + fixed(info.significance, 2)
                + " (|area| / \u221a(512 \u00b7 baseline), summed over its channels).";
        else if (info.windowChoice == WindowChoice::BestNotFound)
            text += "typed; no best window (no amplitude window has a positive baseline).";
        else
            text += "typed.";
        paragraphs.push_back({ "Window", text });
    }
    {
        std::string text = std::to_string(store.FoldShift) + " channels, ";
        if (info.shiftChoice == ShiftChoice::Automatic)
            text += "automatic: the best alignment of the two halves, \u03c7\u00b2 per degree of freedom "
                + fixed(info.chi2PerDegree, 3) + ", fold offset " + fixed(info.foldOffset, 2) + " channels.";
        else
            text += "typed.";
        paragraphs.push_back({ "Shift", text });
    }
    {
        const std::string ends = "the mean of the " + std::to_string(2 * kBaselineEndChannels)
            + " folded channels at the two ends (0\u2013" + std::to_string(kBaselineEndChannels - 1) + " and "
            + std::to_string(kHalf - kBaselineEndChannels) + "\u2013" + std::to_string(kHalf - 1)
            + "), where the drive's speed is largest";
        if (transmission)
            paragraphs.push_back({ "Baseline",
                measured({ layout.baseline, layout.baselineSigma }, "counts per channel") + ": " + ends + "." });
        else
            paragraphs.push_back({ "Baseline", "none: " + ends + " hold no counts; no transmission scale." });
    }
    if (calibration) {
        std::string text = calibration->source.empty() ? "" : calibration->source + ": ";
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
        text += velocity ? "; velocity v = (channel \u2212 zero) \u00d7 mm/s per channel."
                         : "; without a velocity per channel and a zero channel, the axis stays in channels.";
        paragraphs.push_back({ "Calibration", text });
    } else {
        paragraphs.push_back({ "Calibration", "none; the spectrum's axis is in folded channels." });
    }
    paragraphs.push_back({ "Made by",
        "Velofold " + (info.version.empty() ? std::string("(version unknown)") : info.version)
            + (info.date.empty() ? "" : ", " + info.date) + "." });

    const double contentLeft = kMargin;
    const double contentRight = pageWidth - kMargin;
    double leadWidth = 0.0;
    for (const Paragraph& paragraph : paragraphs)
        leadWidth = std::max(leadWidth, canvas.MeasureText(paragraph.lead, kLeadFont).width);
    leadWidth += 8.0;
    const double captionLine = canvas.MeasureText("Ag", kCaptionFont).height;
    std::vector<std::vector<std::string>> wrapped;
    std::size_t captionLines = 0;
    for (const Paragraph& paragraph : paragraphs) {
        wrapped.push_back(wrap(canvas, paragraph.text, contentRight - contentLeft - leadWidth));
        captionLines += wrapped.back().size();
    }
    const double captionHeight = double(captionLines) * captionLine + double(paragraphs.size() - 1) * 1.5;

    // Vertical layout: for each panel a legend row, the frame, the tick labels and the axis title.
    const double tickHeight = canvas.MeasureText("0", kTickFont).height;
    const double titleHeight = canvas.MeasureText("Ag", kTitleFont).height;
    const double legendHeight = std::max(canvas.MeasureText("Ag", kLegendFont).height, 9.0);
    const double above = legendHeight + tickHeight / 2 + kLabelGap;
    const double below = tickHeight / 2 + kLabelGap + tickHeight + kLabelGap + titleHeight;
    const double panelGap = 10.0;
    const double captionGap = 14.0;
    const double framesHeight = std::max(
        40.0, pageHeight - 2 * kMargin - captionHeight - captionGap - 2 * (above + below) - panelGap);
    const double spectrumHeight = 0.66 * framesHeight;
    const double amplitudeHeight = framesHeight - spectrumHeight;
    const double spectrumTop = kMargin + above;
    const double amplitudeTop = spectrumTop + spectrumHeight + below + panelGap + above;

    // Value ranges: every point with its error bar inside, with a little air.
    double lowest = counts[0];
    double highest = counts[0];
    for (const double n : counts) {
        lowest = std::min(lowest, n - std::sqrt(n));
        highest = std::max(highest, n + std::sqrt(n));
    }
    {
        const double air = highest > lowest ? 0.04 * (highest - lowest) : std::max(1.0, std::sqrt(highest));
        lowest -= air;
        highest += air;
    }
    const Curve total = [&] {
        Curve made;
        for (int i = 1; i <= kMeasuredRows; ++i) {
            made.values.push_back(double(store.AmplitudeSpectrum[i]));
            made.scale = std::max(made.scale, made.values.back());
        }
        return made;
    }();
    const Curve area = curve(store.RowArea);
    const Curve effect = curve(store.RowEffect);
    double amplitudeLow = 0.0;
    double amplitudeHigh = 0.0;
    for (const Curve* c : { &total, &area, &effect })
        if (c->scale > 0.0)
            for (const double value : c->values)
                if (std::isfinite(value)) {
                    amplitudeLow = std::min(amplitudeLow, value / c->scale);
                    amplitudeHigh = std::max(amplitudeHigh, value / c->scale);
                }
    if (!(amplitudeHigh > amplitudeLow))
        amplitudeHigh = 1.0;
    {
        const double air = 0.05 * (amplitudeHigh - amplitudeLow);
        amplitudeLow -= amplitudeLow < 0.0 ? air : 0.0;
        amplitudeHigh += air;
    }

    const Labelled countsAxis = makeAxis(
        canvas, lowest, highest, spectrumHeight, false, 24.0, true, "Counts per channel");
    std::optional<Labelled> transmissionAxis;
    if (transmission)
        transmissionAxis = makeAxis(canvas, lowest / layout.baseline, highest / layout.baseline, spectrumHeight,
            false, 24.0, false, "Relative transmission");
    const Labelled amplitudeYAxis
        = makeAxis(canvas, amplitudeLow, amplitudeHigh, amplitudeHeight, false, 20.0, false, "Scaled value");

    // Horizontal layout: the widest labels on either side decide the frames' edges, the same for both panels.
    const double leftLabels = std::max(widestLabel(canvas, countsAxis.labels), widestLabel(canvas, amplitudeYAxis.labels));
    const double rightLabels = transmissionAxis ? widestLabel(canvas, transmissionAxis->labels) : 0.0;
    const double frameLeft = contentLeft + titleHeight + 2 * kLabelGap + leftLabels;
    const double frameRight
        = contentRight - (transmissionAxis ? titleHeight + 2 * kLabelGap + rightLabels : 12.0);
    layout.spectrumFrame = { frameLeft, spectrumTop, frameRight, spectrumTop + spectrumHeight };
    layout.amplitudeFrame = { frameLeft, amplitudeTop, frameRight, amplitudeTop + amplitudeHeight };
    const RectF& top = layout.spectrumFrame;
    const RectF& bottom = layout.amplitudeFrame;

    const double xLow = *std::min_element(layout.spectrumXs.begin(), layout.spectrumXs.end());
    const double xHigh = *std::max_element(layout.spectrumXs.begin(), layout.spectrumXs.end());
    const double halfChannel = std::fabs(perChannel) / 2;
    const Labelled spectrumXAxis = makeAxis(canvas, xLow - halfChannel, xHigh + halfChannel, top.width(), true,
        40.0, false, velocity ? "Velocity (mm/s)" : "Folded channel");
    const Labelled amplitudeXAxis
        = makeAxis(canvas, 0.0, double(kRows - 1), bottom.width(), true, 40.0, false, "Amplitude channel");

    layout.spectrumX = spectrumXAxis.axis;
    layout.counts = countsAxis.axis;
    if (transmissionAxis)
        layout.transmission = transmissionAxis->axis;
    layout.amplitudeX = amplitudeXAxis.axis;
    layout.amplitudeY = amplitudeYAxis.axis;

    canvas.FillRect({ 0.0, 0.0, pageWidth, pageHeight }, kWhite);

    // (a) The folded spectrum.
    const Mapper spectrumX { spectrumXAxis.axis.min, spectrumXAxis.axis.max, top.left, top.right };
    const Mapper countsY { countsAxis.axis.min, countsAxis.axis.max, top.bottom, top.top };
    const double spacing = std::fabs(spectrumX(layout.spectrumXs[1]) - spectrumX(layout.spectrumXs[0]));
    layout.points = spacing >= kMinPointSpacing;
    if (transmission) {
        const double y = countsY(layout.baseline);
        canvas.DrawPolyline({ { top.left, y }, { top.right, y } }, { kGrey, 0.6, LineDash::Dashed });
    }
    if (layout.points) {
        std::vector<PointF> bars;
        std::vector<PointF> centres;
        for (int k = 0; k < kHalf; ++k) {
            const double x = spectrumX(layout.spectrumXs[k]);
            const double error = std::sqrt(counts[k]);
            bars.push_back({ x, countsY(counts[k] - error) });
            bars.push_back({ x, countsY(counts[k] + error) });
            centres.push_back({ x, countsY(counts[k]) });
        }
        canvas.DrawSegments(bars, { kErrorBarColor, std::min(0.5, 0.4 * spacing), LineDash::Solid });
        canvas.FillDiscs(centres, std::min(1.5, 0.42 * spacing), kPointColor);
    } else {
        std::vector<PointF> line;
        for (int k = 0; k < kHalf; ++k)
            line.push_back({ spectrumX(layout.spectrumXs[k]), countsY(counts[k]) });
        // Drawn in order of x, so a falling velocity scale does not draw the line backwards.
        std::sort(line.begin(), line.end(), [](PointF a, PointF b) { return a.x < b.x; });
        canvas.DrawPolyline(line, { kPointColor, 0.6, LineDash::Solid });
    }
    canvas.StrokeRect(top, { kBlack, 0.6, LineDash::Solid });
    drawXAxis(canvas, spectrumXAxis, top, tickHeight);
    drawYAxis(canvas, countsAxis, top, countsY, false, contentLeft);
    if (transmissionAxis) {
        const Mapper transmissionY { countsAxis.axis.min / layout.baseline, countsAxis.axis.max / layout.baseline,
            top.bottom, top.top };
        drawYAxis(canvas, *transmissionAxis, top, transmissionY, true, contentRight);
    }
    const double legendY = top.top - tickHeight / 2 - kLabelGap - legendHeight / 2;
    canvas.DrawText({ contentLeft, legendY }, "(a)", kTagFont, HAlign::Left, VAlign::Middle, TextTurn::None, kBlack);
    {
        std::vector<LegendEntry> entries;
        entries.push_back({ layout.points ? LegendEntry::Sample::Point : LegendEntry::Sample::Line, kPointColor,
            layout.points ? "Folded spectrum, \u00b1\u221aN" : "Folded spectrum (too dense for error bars)" });
        if (transmission)
            entries.push_back({ LegendEntry::Sample::Dashed, kGrey, "Baseline " + fixed(layout.baseline, 0) });
        drawLegend(canvas, entries, top.right, legendY);
    }

    // (b) The amplitude curves.
    const Mapper amplitudeX { amplitudeXAxis.axis.min, amplitudeXAxis.axis.max, bottom.left, bottom.right };
    const Mapper amplitudeY { amplitudeYAxis.axis.min, amplitudeYAxis.axis.max, bottom.bottom, bottom.top };
    {
        const double from = std::max(amplitudeX.min, double(low) - 0.5);
        const double to = std::min(amplitudeX.max, double(high) + 0.5);
        canvas.FillRect({ amplitudeX(from), bottom.top, amplitudeX(to), bottom.bottom }, kWindowShade);
    }
    if (amplitudeY.min < 0.0)
        canvas.DrawPolyline({ { bottom.left, amplitudeY(0.0) }, { bottom.right, amplitudeY(0.0) } },
            { kGrey, 0.4, LineDash::Dotted });
    std::vector<LegendEntry> curveEntries;
    const std::pair<const Curve*, std::pair<Rgba, std::string>> curves[]
        = { { &total, { kTotalColor, "Total" } }, { &area, { kAreaColor, "Area" } },
              { &effect, { kEffectColor, "Effect" } } };
    for (const auto& [c, look] : curves) {
        if (c->scale > 0.0) {
            std::vector<PointF> line;
            for (std::size_t i = 0; i < c->values.size(); ++i)
                if (std::isfinite(c->values[i]))
                    line.push_back({ amplitudeX(double(i + 1)), amplitudeY(c->values[i] / c->scale) });
            canvas.DrawPolyline(line, { look.first, 0.9, LineDash::Solid });
        }
        const std::string unit = c == &effect ? "" : " counts";
        curveEntries.push_back({ LegendEntry::Sample::Line, look.first,
            c->scale > 0.0 ? look.second + " \u00f7 " + scaled(c->scale) + unit : look.second + " (all 0)" });
    }
    curveEntries.push_back({ LegendEntry::Sample::Shade, kWindowShade, "Window " + window });
    canvas.StrokeRect(bottom, { kBlack, 0.6, LineDash::Solid });
    drawXAxis(canvas, amplitudeXAxis, bottom, tickHeight);
    drawYAxis(canvas, amplitudeYAxis, bottom, amplitudeY, false, contentLeft);
    const double curveLegendY = bottom.top - tickHeight / 2 - kLabelGap - legendHeight / 2;
    canvas.DrawText(
        { contentLeft, curveLegendY }, "(b)", kTagFont, HAlign::Left, VAlign::Middle, TextTurn::None, kBlack);
    drawLegend(canvas, curveEntries, bottom.right, curveLegendY);

    // The caption: a bold lead, then the paragraph wrapped beside it.
    double y = bottom.bottom + below + captionGap;
    for (std::size_t p = 0; p < paragraphs.size(); ++p) {
        canvas.DrawText(
            { contentLeft, y }, paragraphs[p].lead, kLeadFont, HAlign::Left, VAlign::Top, TextTurn::None, kBlack);
        for (const std::string& line : wrapped[p]) {
            canvas.DrawText(
                { contentLeft + leadWidth, y }, line, kCaptionFont, HAlign::Left, VAlign::Top, TextTurn::None, kBlack);
            y += captionLine;
        }
        y += 1.5;
    }
    return layout;
}

} // namespace velofold
