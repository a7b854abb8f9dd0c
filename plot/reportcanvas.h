#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace velofold {

// The surface a labelled vector figure is drawn on. Unlike Canvas, which keeps the window's pixel meanings,
// coordinates here are points (1/72 inch) as doubles, origin top-left, y downwards; lines have a width and a
// dash, fills an alpha, and text is placed by alignment and measured in the surface's own font.

struct PointF {
    double x = 0.0;
    double y = 0.0;
};

struct RectF {
    double left = 0.0;
    double top = 0.0;
    double right = 0.0;
    double bottom = 0.0;
    double width() const { return right - left; }
    double height() const { return bottom - top; }
};

struct Rgba {
    std::uint8_t r = 0;
    std::uint8_t g = 0;
    std::uint8_t b = 0;
    std::uint8_t a = 255;
    friend constexpr bool operator==(Rgba, Rgba) = default;
};

enum class LineDash { Solid, Dashed, Dotted };

struct LinePen {
    Rgba color {};
    double width = 0.5;
    LineDash dash = LineDash::Solid;
};

struct ReportFont {
    double size = 9.0; // points
    bool bold = false;
    friend constexpr bool operator==(ReportFont, ReportFont) = default;
};

enum class HAlign { Left, Center, Right };
enum class VAlign { Top, Middle, Bottom };

struct TextExtentF {
    double width = 0.0; // the advance of the text
    double height = 0.0; // the line height: ascent plus descent
};

// Text turned a quarter to the left reads upwards, as the title of a vertical axis.
enum class TextTurn { None, Left };

// The box a text occupies once its anchor and alignment are applied; for turned text the box is the rotated one,
// extent.height wide and extent.width high, aligned the same way about the anchor.
RectF AlignedTextBox(PointF anchor, TextExtentF extent, HAlign h, VAlign v, TextTurn turn);

class ReportCanvas {
public:
    virtual ~ReportCanvas() = default;

    virtual double Width() const = 0;
    virtual double Height() const = 0;

    // UTF-8 text.
    virtual TextExtentF MeasureText(const std::string& text, const ReportFont& font) = 0;
    // Draws the text inside AlignedTextBox(anchor, MeasureText(text, font), h, v, turn).
    virtual void DrawText(
        PointF anchor, const std::string& text, const ReportFont& font, HAlign h, VAlign v, TextTurn turn, Rgba color)
        = 0;

    virtual void DrawPolyline(const std::vector<PointF>& points, const LinePen& pen) = 0;
    // Separate straight segments, each from points[2i] to points[2i + 1]: error bars, tick marks.
    virtual void DrawSegments(const std::vector<PointF>& points, const LinePen& pen) = 0;
    virtual void FillRect(const RectF& rect, Rgba color) = 0;
    virtual void StrokeRect(const RectF& rect, const LinePen& pen) = 0;
    // Filled discs of one radius: the markers of a data series.
    virtual void FillDiscs(const std::vector<PointF>& centres, double radius, Rgba color) = 0;
};

} // namespace velofold
