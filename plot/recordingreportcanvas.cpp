/*
 * Stores every drawing call in a list per kind of shape, in call order, so tests can inspect a
 * page without a renderer. Text is the one kind that is worked on first: it is measured and stored
 * with the box it would cover.
 */
#include "plot/recordingreportcanvas.h"

namespace velofold {

// An empty measure is replaced here, because calling an empty std::function would throw.
RecordingReportCanvas::RecordingReportCanvas(double width, double height, Measure measure)
    : m_width(width)
    , m_height(height)
    , m_measure(measure ? std::move(measure) : Measure(&RecordingReportCanvas::FixedMeasure))
{
}

TextExtentF RecordingReportCanvas::FixedMeasure(const std::string& text, const ReportFont& font)
{
    // UTF-8 continuation bytes have the form 10xxxxxx and are skipped: "±5" is three bytes but two
    // code points, so at size 10 it measures 12 by 12.
    int codePoints = 0;
    for (const char c : text)
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80)
            ++codePoints;
    return { 0.6 * font.size * codePoints, 1.2 * font.size };
}

TextExtentF RecordingReportCanvas::MeasureText(const std::string& text, const ReportFont& font)
{
    return m_measure(text, font);
}

void RecordingReportCanvas::DrawText(
    PointF anchor, const std::string& text, const ReportFont& font, HAlign h, VAlign v, TextTurn turn, Rgba color)
{
    m_texts.push_back({ text, font, AlignedTextBox(anchor, MeasureText(text, font), h, v, turn), turn, color });
}

void RecordingReportCanvas::DrawPolyline(const std::vector<PointF>& points, const LinePen& pen)
{
    m_lines.push_back({ points, pen, true });
}

void RecordingReportCanvas::DrawSegments(const std::vector<PointF>& points, const LinePen& pen)
{
    m_lines.push_back({ points, pen, false });
}

void RecordingReportCanvas::FillRect(const RectF& rect, Rgba color) { m_fills.push_back({ rect, color }); }

void RecordingReportCanvas::StrokeRect(const RectF& rect, const LinePen& pen) { m_outlines.push_back({ rect, pen }); }

void RecordingReportCanvas::FillDiscs(const std::vector<PointF>& centres, double radius, Rgba color)
{
    m_discs.push_back({ centres, radius, color });
}

} // namespace velofold
