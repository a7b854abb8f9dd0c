#pragma once

#include <cstdint>
#include <string>

namespace velofold {

struct Color {
    std::uint8_t r = 0;
    std::uint8_t g = 0;
    std::uint8_t b = 0;
    friend constexpr bool operator==(Color, Color) = default;
};

inline constexpr Color clWhite { 255, 255, 255 };
inline constexpr Color clBlack { 0, 0, 0 };
inline constexpr Color clNavy { 0, 0, 128 };
inline constexpr Color clBlue { 0, 0, 255 };
inline constexpr Color clLime { 0, 255, 0 };
inline constexpr Color clRed { 255, 0, 0 };
inline constexpr Color clYellow { 255, 255, 0 };

enum class PenStyle { psSolid, psDot };
enum class BrushStyle { bsSolid, bsClear };

// Pixel rectangle; right and bottom are one past the last column and row.
struct Rect {
    int left = 0;
    int top = 0;
    int right = 0;
    int bottom = 0;
    friend constexpr bool operator==(const Rect&, const Rect&) = default;
};

struct TextSize {
    int cx = 0;
    int cy = 0;
};

// The drawing surface the plot is painted on. Coordinates are pixels, origin top-left, y downwards; everything
// is clipped to the surface. The pen is always one pixel wide.
//
// Meanings the plot's pixel geometry rests on, which every implementation keeps:
// - LineTo draws from the current point to (x, y) without the end pixel, then moves the current point there;
//   so joined segments paint each joint once, in the colour of the segment that starts there.
// - A psDot line paints every other pixel; its gaps are painted in the brush colour while the brush is solid.
// - TextOut puts the top-left corner of the text cell (TextExtent wide and high) at (x, y) and, while the
//   brush is solid, fills that cell with the brush colour first. The text colour is the surface's own.
// - Rectangle outlines columns x1 and x2 - 1 and rows y1 and y2 - 1 with the pen, and fills the inside with
//   the brush only while the brush is solid.
// - FillRect fills with the brush, when it is solid.
// - Setting the brush colour makes a clear brush solid again.
class Canvas {
public:
    virtual ~Canvas() = default;

    virtual int Width() const = 0;
    virtual int Height() const = 0;
    Rect ClientRect() const { return { 0, 0, Width(), Height() }; }
    // The part that may be painted now: the whole surface.
    Rect ClipRect() const { return ClientRect(); }

    virtual void SetPenColor(Color color) = 0;
    virtual void SetPenStyle(PenStyle style) = 0;
    virtual void SetBrushColor(Color color) = 0;
    virtual void SetBrushStyle(BrushStyle style) = 0;
    // The surface's own background colour (the colour a window repaints it with before the plot is drawn).
    virtual void SetColor(Color color) = 0;

    virtual void FillRect(const Rect& rect) = 0;
    virtual void MoveTo(int x, int y) = 0;
    virtual void LineTo(int x, int y) = 0;
    virtual TextSize TextExtent(const std::string& text) = 0;
    virtual void TextOut(int x, int y, const std::string& text) = 0;
    virtual void Rectangle(int x1, int y1, int x2, int y2) = 0;
};

} // namespace velofold
