#pragma once

// The pieces the labelled figures share: fonts and colours, number formats, axes with nice ticks, legends and
// caption wrapping. Internal to the plot room.

#include "plot/report.h"
#include "plot/reportcanvas.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace velofold::reportparts {

inline constexpr double kMargin = 36.0;
inline constexpr double kTickLength = 3.5;
inline constexpr double kLabelGap = 3.0;
// A tick mark this close to the frame's edge across it would only smudge that edge; its label stays.
inline constexpr double kEdgeRoom = 2.0;
// Points closer than this (in points) merge into a smear; a spectrum is drawn as a line instead.
inline constexpr double kMinPointSpacing = 1.0;

inline constexpr ReportFont kTickFont { 8.0, false };
inline constexpr ReportFont kTitleFont { 9.0, false };
inline constexpr ReportFont kLegendFont { 8.0, false };
inline constexpr ReportFont kCaptionFont { 8.0, false };
inline constexpr ReportFont kLeadFont { 8.0, true };
inline constexpr ReportFont kTagFont { 9.0, true };

inline constexpr Rgba kWhite { 255, 255, 255, 255 };
inline constexpr Rgba kBlack { 0, 0, 0, 255 };
inline constexpr Rgba kGrey { 110, 110, 110, 255 };
inline constexpr Rgba kPointColor { 16, 52, 140, 255 };
inline constexpr Rgba kErrorBarColor { 120, 150, 205, 255 };

// Tick labels take the typographic minus sign.
inline constexpr const char* kMinus = "\u2212";

// Locale-free: the program's locale may use a comma. Any value in any number of decimals comes out whole.
std::string fixed(double value, int decimals);
std::string integer(std::uint64_t value);
// The decimals a tick step needs.
int decimalsFor(double step);
std::string timesTenTo(int exponent);
// A number as a scaled mantissa of so many significant digits: 1.23×10⁶.
std::string scaled(double value, int digits = 3);
// So many significant digits, with a power of ten beside a value that would need many zeros without one.
std::string significant(double value, int digits);
// A value with an uncertainty of two significant digits, the value rounded to the same place.
std::string measured(const Measured& m, const std::string& unit);
// Three significant digits, plainly when that takes at most four figures before the point.
std::string plainOrScaled(double value);

std::size_t codePoints(const std::string& text);
// The first n code points of a UTF-8 text, or the last n with fromEnd.
std::string codePointSlice(const std::string& text, std::size_t n, bool fromEnd);

struct Labelled {
    ReportAxis axis;
    std::vector<std::string> labels;
    int exponent = 0; // labels show value / 10^exponent
};

// Ticks for an axis `length` points long: as many as fit with at least minSpacing between them and, along the
// axis, room for each label (its extent along the axis plus a gap).
Labelled makeAxis(ReportCanvas& canvas, double min, double max, double length, bool horizontal, double minSpacing,
    bool mayScale, std::string title);

double widestLabel(ReportCanvas& canvas, const std::vector<std::string>& labels);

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

// The words of a text in lines no wider than width; a word wider than a line (a long path) is broken between
// code points.
std::vector<std::string> wrap(ReportCanvas& canvas, const std::string& text, double width);

// The paragraph every figure's caption ends with: the program, its version and the date the figure was made.
Paragraph madeBy(const std::string& version, const std::string& date);

// A caption laid out `width` wide: each paragraph's bold lead in a column as wide as the widest lead, its text
// wrapped beside it.
struct Caption {
    std::vector<Paragraph> paragraphs;
    std::vector<std::vector<std::string>> wrapped; // one list of lines per paragraph
    double leadWidth = 0.0; // with the gap before the text
    double line = 0.0;
    double height = 0.0;
};
Caption layCaption(ReportCanvas& canvas, std::vector<Paragraph> paragraphs, double width);

// Draws the caption with its first line's top at top.
void drawCaption(ReportCanvas& canvas, const Caption& caption, double left, double top);

struct LegendEntry {
    enum class Sample { Point, Line, Dashed, Shade } sample;
    Rgba color;
    std::string text;
};

// The font made smaller, down to 5 points, until a text `width` wide at `font` fits `room`: only a page far
// smaller than A4 needs it.
ReportFont fitted(ReportFont font, double width, double room);

// The entries in rows no wider than room, in order.
std::vector<std::vector<LegendEntry>> legendRows(
    ReportCanvas& canvas, const std::vector<LegendEntry>& entries, double room);

// One row of entries from left to right, ending at `right`, its middle on y.
void drawLegendRow(ReportCanvas& canvas, const std::vector<LegendEntry>& entries, double left, double right, double y);

// Ticks along the frame's bottom edge; with labels, the labels and the axis's title beneath.
void drawXAxis(ReportCanvas& canvas, const Labelled& axis, const RectF& frame, double tickHeight, bool labels = true);

// Ticks and labels on the left (right = false) or right edge, the labels of values mapped by `map`.
void drawYAxis(
    ReportCanvas& canvas, const Labelled& axis, const RectF& frame, const Mapper& map, bool right, double titleX);

} // namespace velofold::reportparts
