/*
 * Turns each drawing or state call into a Call record, so that a test can read back what was drawn
 * and with which pen and brush. Setters update the remembered state first and then record, so a
 * record holds the new colour or style; the two moving calls record first and move afterwards, so
 * theirs holds the point they left. Segments and polylines are rebuilt from that log alone.
 */
#include "plot/recordingcanvas.h"

namespace velofold {

RecordingCanvas::RecordingCanvas(int width, int height, int charWidth, int textHeight)
    : m_width(width)
    , m_height(height)
    , m_charWidth(charWidth)
    , m_textHeight(textHeight)
{
}

// Snapshots the state as it stands and returns the stored entry for the caller to fill in. The
// reference lasts only until the next record, since the vector may reallocate.
RecordingCanvas::Call& RecordingCanvas::record(Op op)
{
    Call call;
    call.op = op;
    call.currentX = m_x;
    call.currentY = m_y;
    call.penColor = m_penColor;
    call.penStyle = m_penStyle;
    call.brushColor = m_brushColor;
    call.brushStyle = m_brushStyle;
    return m_calls.emplace_back(std::move(call));
}

void RecordingCanvas::SetPenColor(Color color)
{
    m_penColor = color;
    record(Op::SetPenColor).color = color;
}

void RecordingCanvas::SetPenStyle(PenStyle style)
{
    m_penStyle = style;
    record(Op::SetPenStyle);
}

void RecordingCanvas::SetBrushColor(Color color)
{
    m_brushColor = color;
    // Choosing a colour also makes the brush solid, as in QtCanvas, so any other style has to be
    // set again afterwards.
    m_brushStyle = BrushStyle::bsSolid;
    record(Op::SetBrushColor).color = color;
}

void RecordingCanvas::SetBrushStyle(BrushStyle style)
{
    m_brushStyle = style;
    record(Op::SetBrushStyle);
}

void RecordingCanvas::SetColor(Color color) { record(Op::SetColor).color = color; }

void RecordingCanvas::FillRect(const Rect& rect)
{
    Call& call = record(Op::FillRect);
    call.x1 = rect.left;
    call.y1 = rect.top;
    call.x2 = rect.right;
    call.y2 = rect.bottom;
}

void RecordingCanvas::MoveTo(int x, int y)
{
    Call& call = record(Op::MoveTo);
    call.x1 = x;
    call.y1 = y;
    m_x = x;
    m_y = y;
}

void RecordingCanvas::LineTo(int x, int y)
{
    Call& call = record(Op::LineTo);
    call.x1 = x;
    call.y1 = y;
    m_x = x;
    m_y = y;
}

TextSize RecordingCanvas::TextExtent(const std::string& text)
{
    record(Op::TextExtent).text = text;
    // The length is counted in bytes: with the default 6 by 13 cell, "100" measures 18 by 13.
    return { m_charWidth * static_cast<int>(text.size()), m_textHeight };
}

void RecordingCanvas::TextOut(int x, int y, const std::string& text)
{
    Call& call = record(Op::TextOut);
    call.x1 = x;
    call.y1 = y;
    call.text = text;
}

void RecordingCanvas::Rectangle(int x1, int y1, int x2, int y2)
{
    Call& call = record(Op::Rectangle);
    call.x1 = x1;
    call.y1 = y1;
    call.x2 = x2;
    call.y2 = y2;
}

std::vector<RecordingCanvas::Call> RecordingCanvas::calls(Op op) const
{
    std::vector<Call> found;
    for (const Call& call : m_calls)
        if (call.op == op)
            found.push_back(call);
    return found;
}

std::vector<RecordingCanvas::Segment> RecordingCanvas::segments() const
{
    std::vector<Segment> found;
    for (const Call& call : m_calls)
        if (call.op == Op::LineTo)
            found.push_back({ call.currentX, call.currentY, call.x1, call.y1, call.penColor, call.penStyle });
    return found;
}

std::vector<std::vector<RecordingCanvas::Call>> RecordingCanvas::polylines() const
{
    std::vector<std::vector<Call>> found;
    for (const Call& call : m_calls) {
        // A MoveTo starts a new list even when no LineTo follows. A LineTo before the first MoveTo
        // has no list to join and is left out here, though segments still reports it.
        if (call.op == Op::MoveTo)
            found.push_back({ call });
        else if (call.op == Op::LineTo && !found.empty())
            found.back().push_back(call);
    }
    return found;
}

} // namespace velofold
