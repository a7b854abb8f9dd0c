#pragma once

#include "plot/canvas.h"

#include <string>
#include <vector>

namespace velofold {

// A canvas that draws nothing and logs every call with the pen and brush in force, for tests. Text extents are
// fixed and font-free: cx = charWidth per character, cy = textHeight.
class RecordingCanvas final : public Canvas {
public:
    enum class Op {
        SetPenColor,
        SetPenStyle,
        SetBrushColor,
        SetBrushStyle,
        SetColor,
        FillRect,
        MoveTo,
        LineTo,
        TextExtent,
        TextOut,
        Rectangle
    };

    struct Call {
        Op op = Op::MoveTo;
        int x1 = 0; // FillRect and Rectangle: left, top, right, bottom; MoveTo, LineTo, TextOut: x, y
        int y1 = 0;
        int x2 = 0;
        int y2 = 0;
        std::string text; // TextExtent, TextOut
        Color color {}; // SetPenColor, SetBrushColor, SetColor
        // The state after the call.
        Color penColor {};
        PenStyle penStyle = PenStyle::psSolid;
        Color brushColor {};
        BrushStyle brushStyle = BrushStyle::bsSolid;
        int currentX = 0; // MoveTo and LineTo: where the line started (the current point before the call)
        int currentY = 0;
    };

    // A drawn segment with the pen that drew it.
    struct Segment {
        int x1, y1, x2, y2;
        Color penColor;
        PenStyle penStyle;
    };

    RecordingCanvas(int width, int height, int charWidth = 6, int textHeight = 13);

    int Width() const override { return m_width; }
    int Height() const override { return m_height; }

    void SetPenColor(Color color) override;
    void SetPenStyle(PenStyle style) override;
    void SetBrushColor(Color color) override;
    void SetBrushStyle(BrushStyle style) override;
    void SetColor(Color color) override;
    void FillRect(const Rect& rect) override;
    void MoveTo(int x, int y) override;
    void LineTo(int x, int y) override;
    TextSize TextExtent(const std::string& text) override;
    void TextOut(int x, int y, const std::string& text) override;
    void Rectangle(int x1, int y1, int x2, int y2) override;

    const std::vector<Call>& calls() const { return m_calls; }
    std::vector<Call> calls(Op op) const;
    // Every LineTo as a segment from the point before it.
    std::vector<Segment> segments() const;
    // The polylines drawn: each MoveTo followed by its LineTos, as the list of points (the MoveTo's first).
    std::vector<std::vector<Call>> polylines() const;
    void clear() { m_calls.clear(); }

private:
    Call& record(Op op);

    int m_width;
    int m_height;
    int m_charWidth;
    int m_textHeight;
    Color m_penColor = clBlack;
    PenStyle m_penStyle = PenStyle::psSolid;
    Color m_brushColor = clWhite;
    BrushStyle m_brushStyle = BrushStyle::bsSolid;
    int m_x = 0;
    int m_y = 0;
    std::vector<Call> m_calls;
};

} // namespace velofold
