#include "plot/reportparts.h"

#include "text/numbers.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

namespace velofold::reportparts {

namespace {

    constexpr double kSampleWidth = 16.0;

    std::string superscript(int value)
    {
        static const char* const digits[]
            = { "\u2070", "\u00b9", "\u00b2", "\u00b3", "\u2074", "\u2075", "\u2076", "\u2077", "\u2078", "\u2079" };
        std::string made = value < 0 ? "\u207b" : "";
        for (const char c : std::to_string(value < 0 ? -value : value))
            made += digits[c - '0'];
        return made;
    }

    int powerOfTen(double value) { return int(std::floor(std::log10(std::fabs(value)))); }

    double legendWidth(ReportCanvas& canvas, const std::vector<LegendEntry>& entries, const ReportFont& font)
    {
        double width = 0.0;
        for (const LegendEntry& entry : entries)
            width += kSampleWidth + 4.0 + canvas.MeasureText(entry.text, font).width + 12.0;
        return entries.empty() ? 0.0 : width - 12.0;
    }

} // namespace

// Locale-free: the program's locale may use a comma. Any value in any number of decimals comes out whole.
std::string fixed(double value, int decimals)
{
    if (!std::isfinite(value))
        return "n/a";
    return formatDecimal(value, decimals);
}

std::string integer(std::uint64_t value) { return std::to_string(value); }

int decimalsFor(double step)
{
    if (!(step > 0.0) || !std::isfinite(step))
        return 0;
    return std::max(0, -int(std::floor(std::log10(step) + 1e-9)));
}

std::string timesTenTo(int exponent) { return "\u00d710" + superscript(exponent); }

// A number as a scaled mantissa of so many significant digits: 1.23×10⁶.
std::string scaled(double value, int digits)
{
    if (value == 0.0 || !std::isfinite(value))
        return fixed(value, 0);
    const int exponent = powerOfTen(value);
    const double mantissa = value / std::pow(10.0, exponent);
    return fixed(mantissa, digits - 1) + timesTenTo(exponent);
}

// So many significant digits, with a power of ten beside a value that would need many zeros without one.
std::string significant(double value, int digits)
{
    if (!std::isfinite(value))
        return "n/a";
    if (value == 0.0)
        return "0";
    const int magnitude = powerOfTen(value);
    if (magnitude < -4 || magnitude >= 9)
        return scaled(value, digits);
    return fixed(value, std::clamp(digits - 1 - magnitude, 0, 12));
}

// A value with an uncertainty of two significant digits, the value rounded to the same place. Figures so large
// or so fine that this would take more than a few characters each take a power of ten of their own.
std::string measured(const Measured& m, const std::string& unit)
{
    std::string made;
    if (m.sigma > 0.0 && std::isfinite(m.sigma)) {
        const int decimals = 1 - powerOfTen(m.sigma);
        if (decimals >= 0 && decimals <= 9 && std::fabs(m.value) < 1e9)
            made = fixed(m.value, decimals) + " \u00b1 " + fixed(m.sigma, decimals);
        else
            made = significant(m.value, 6) + " \u00b1 " + scaled(m.sigma, 2);
    } else {
        made = significant(m.value, 6) + " (uncertainty not given)";
    }
    return unit.empty() ? made : made + " " + unit;
}

// Three significant digits, plainly when that takes at most four figures before the point.
std::string plainOrScaled(double value)
{
    if (value == 0.0 || !std::isfinite(value))
        return fixed(value, 0);
    const int exponent = powerOfTen(value);
    return exponent >= -2 && exponent < 4 ? significant(value, 3) : scaled(value, 3);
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

// Ticks for an axis `length` points long: as many as fit with at least minSpacing between them and, along the
// axis, room for each label (its extent along the axis plus a gap).
Labelled makeAxis(ReportCanvas& canvas, double min, double max, double length, bool horizontal, double minSpacing,
    bool mayScale, std::string title)
{
    Labelled made;
    made.axis.min = min;
    made.axis.max = max;
    const double largest = std::max(std::fabs(min), std::fabs(max));
    // Labels of values far from 1 would need many figures; the axis takes a power of ten instead.
    if (mayScale && largest > 0.0 && (largest >= 1e5 || largest < 1e-3))
        made.exponent = int(std::floor(std::log10(largest)));
    const double unit = std::pow(10.0, made.exponent);
    made.axis.title = made.exponent != 0 ? title + " (" + timesTenTo(made.exponent) + ")" : title;
    const double perValue = length / (max - min);
    for (int count = std::max(2, int(length / minSpacing) + 1); count >= 2; --count) {
        double step = 0.0;
        const std::vector<double> ticks = niceTicks(min, max, count, &step);
        std::vector<std::string> labels;
        std::vector<double> along;
        for (const double tick : ticks) {
            std::string label = fixed(tick / unit, decimalsFor(step / unit));
            if (label[0] == '-')
                label.replace(0, 1, kMinus);
            labels.push_back(label);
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

// The words of a text in lines no wider than width; a word wider than a line (a long path) is broken between
// code points.
std::vector<std::string> wrap(ReportCanvas& canvas, const std::string& text, double width)
{
    std::vector<std::string> words;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find(' ', start);
        if (end == std::string::npos)
            end = text.size();
        std::string word = text.substr(start, end - start);
        while (codePoints(word) > 1 && canvas.MeasureText(word, kCaptionFont).width > width) {
            std::size_t fits = 1;
            while (fits + 1 < codePoints(word)
                && canvas.MeasureText(codePointSlice(word, fits + 1, false), kCaptionFont).width <= width)
                ++fits;
            const std::string head = codePointSlice(word, fits, false);
            words.push_back(head);
            word.erase(0, head.size());
        }
        words.push_back(word);
        start = end + 1;
    }
    std::vector<std::string> lines;
    std::string line;
    for (const std::string& word : words) {
        const std::string tried = line.empty() ? word : line + " " + word;
        if (!line.empty() && canvas.MeasureText(tried, kCaptionFont).width > width) {
            lines.push_back(line);
            line = word;
        } else {
            line = tried;
        }
    }
    if (!line.empty())
        lines.push_back(line);
    return lines;
}

// The font made smaller, down to 5 points, until a text `width` wide at `font` fits `room`: only a page far
// smaller than A4 needs it.
ReportFont fitted(ReportFont font, double width, double room)
{
    if (width > room && width > 0.0)
        font.size = std::max(5.0, std::floor(font.size * room / width * 10.0) / 10.0);
    return font;
}

// The entries in rows no wider than room, in order.
std::vector<std::vector<LegendEntry>> legendRows(
    ReportCanvas& canvas, const std::vector<LegendEntry>& entries, double room)
{
    std::vector<std::vector<LegendEntry>> rows(1);
    for (const LegendEntry& entry : entries) {
        rows.back().push_back(entry);
        if (rows.back().size() > 1 && legendWidth(canvas, rows.back(), kLegendFont) > room) {
            rows.back().pop_back();
            rows.push_back({ entry });
        }
    }
    return rows;
}

// One row of entries from left to right, ending at `right`, its middle on y.
void drawLegendRow(ReportCanvas& canvas, const std::vector<LegendEntry>& entries, double left, double right, double y)
{
    const ReportFont font = fitted(kLegendFont, legendWidth(canvas, entries, kLegendFont), right - left);
    double x = right - legendWidth(canvas, entries, font);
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
        canvas.DrawText({ x, y }, entry.text, font, HAlign::Left, VAlign::Middle, TextTurn::None, kBlack);
        x += canvas.MeasureText(entry.text, font).width + 12.0;
    }
}

void drawXAxis(ReportCanvas& canvas, const Labelled& axis, const RectF& frame, double tickHeight, bool labels)
{
    const Mapper map { axis.axis.min, axis.axis.max, frame.left, frame.right };
    std::vector<PointF> marks;
    // Below the half-height of a left label standing on the bottom edge, so the two never meet.
    const double labelTop = frame.bottom + tickHeight / 2 + kLabelGap;
    for (std::size_t i = 0; i < axis.axis.ticks.size(); ++i) {
        const double x = map(axis.axis.ticks[i]);
        if (x - frame.left > kEdgeRoom && frame.right - x > kEdgeRoom) {
            marks.push_back({ x, frame.bottom });
            marks.push_back({ x, frame.bottom - kTickLength });
        }
        if (labels)
            canvas.DrawText(
                { x, labelTop }, axis.labels[i], kTickFont, HAlign::Center, VAlign::Top, TextTurn::None, kBlack);
    }
    canvas.DrawSegments(marks, { kBlack, 0.5, LineDash::Solid });
    if (!labels)
        return;
    const ReportFont font = fitted(kTitleFont, canvas.MeasureText(axis.axis.title, kTitleFont).width, frame.width());
    canvas.DrawText({ (frame.left + frame.right) / 2, labelTop + tickHeight + kLabelGap }, axis.axis.title, font,
        HAlign::Center, VAlign::Top, TextTurn::None, kBlack);
}

// Ticks and labels on the left (right = false) or right edge, the labels of values mapped by `map`.
void drawYAxis(
    ReportCanvas& canvas, const Labelled& axis, const RectF& frame, const Mapper& map, bool right, double titleX)
{
    std::vector<PointF> marks;
    const double edge = right ? frame.right : frame.left;
    const double inward = right ? -kTickLength : kTickLength;
    for (std::size_t i = 0; i < axis.axis.ticks.size(); ++i) {
        const double y = map(axis.axis.ticks[i]);
        if (y - frame.top > kEdgeRoom && frame.bottom - y > kEdgeRoom) {
            marks.push_back({ edge, y });
            marks.push_back({ edge + inward, y });
        }
        canvas.DrawText({ right ? edge + kLabelGap : edge - kLabelGap, y }, axis.labels[i], kTickFont,
            right ? HAlign::Left : HAlign::Right, VAlign::Middle, TextTurn::None, kBlack);
    }
    canvas.DrawSegments(marks, { kBlack, 0.5, LineDash::Solid });
    const ReportFont font = fitted(kTitleFont, canvas.MeasureText(axis.axis.title, kTitleFont).width, frame.height());
    canvas.DrawText({ titleX, (frame.top + frame.bottom) / 2 }, axis.axis.title, font,
        right ? HAlign::Right : HAlign::Left, VAlign::Middle, TextTurn::Left, kBlack);
}

Paragraph madeBy(const std::string& version, const std::string& date)
{
    return { "Made by",
        "Velofold " + (version.empty() ? std::string("(version unknown)") : version) + (date.empty() ? "" : ", " + date)
            + "." };
}

namespace {
    constexpr double kLeadGap = 8.0;
    constexpr double kParagraphGap = 1.5;
} // namespace

Caption layCaption(ReportCanvas& canvas, std::vector<Paragraph> paragraphs, double width)
{
    Caption caption;
    caption.paragraphs = std::move(paragraphs);
    for (const Paragraph& paragraph : caption.paragraphs)
        caption.leadWidth = std::max(caption.leadWidth, canvas.MeasureText(paragraph.lead, kLeadFont).width);
    caption.leadWidth += kLeadGap;
    caption.line = canvas.MeasureText("Ag", kCaptionFont).height;
    std::size_t lines = 0;
    for (const Paragraph& paragraph : caption.paragraphs) {
        caption.wrapped.push_back(wrap(canvas, paragraph.text, width - caption.leadWidth));
        lines += caption.wrapped.back().size();
    }
    caption.height = double(lines) * caption.line + double(caption.paragraphs.size() - 1) * kParagraphGap;
    return caption;
}

void drawCaption(ReportCanvas& canvas, const Caption& caption, double left, double top)
{
    double y = top;
    for (std::size_t p = 0; p < caption.paragraphs.size(); ++p) {
        if (!caption.paragraphs[p].lead.empty())
            canvas.DrawText(
                { left, y }, caption.paragraphs[p].lead, kLeadFont, HAlign::Left, VAlign::Top, TextTurn::None, kBlack);
        for (const std::string& line : caption.wrapped[p]) {
            canvas.DrawText(
                { left + caption.leadWidth, y }, line, kCaptionFont, HAlign::Left, VAlign::Top, TextTurn::None, kBlack);
            y += caption.line;
        }
        y += kParagraphGap;
    }
}

} // namespace velofold::reportparts
