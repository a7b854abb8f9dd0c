/*
 * Keeps a page's drawing calls as plain data, one vector per kind of shape, so tests can check
 * positions, pens and colours without a renderer. Order is kept within a kind but not between
 * kinds: the lists cannot tell whether a disc was drawn before or after a line. Polylines and
 * separate segments share one list and differ in a flag.
 */
#pragma once

#include "plot/reportcanvas.h"

#include <functional>
#include <string>
#include <vector>

namespace velofold {

// A ReportCanvas that draws nothing and keeps what was drawn, for tests. Text is measured by the function given,
// by default font-free: 0.6 em a character (a UTF-8 code point) and 1.2 em high.
class RecordingReportCanvas final : public ReportCanvas {
public:
    using Measure = std::function<TextExtentF(const std::string&, const ReportFont&)>;

    // The anchor and alignments given to DrawText are not kept, only the box they lead to with the
    // measured size and the turn.
    struct Text {
        std::string text;
        ReportFont font;
        RectF box;
        TextTurn turn = TextTurn::None;
        Rgba color {};
    };
    struct Lines {
        std::vector<PointF> points;
        LinePen pen;
        bool joined = true; // a polyline; else separate segments, points taken in pairs
    };
    struct Fill {
        RectF rect;
        Rgba color {};
    };
    struct Outline {
        RectF rect;
        LinePen pen;
    };
    struct Discs {
        std::vector<PointF> centres;
        double radius = 0.0;
        Rgba color {};
    };

    RecordingReportCanvas(double width, double height, Measure measure = {});

    static TextExtentF FixedMeasure(const std::string& text, const ReportFont& font);

    double Width() const override { return m_width; }
    double Height() const override { return m_height; }
    TextExtentF MeasureText(const std::string& text, const ReportFont& font) override;
    void DrawText(PointF anchor, const std::string& text, const ReportFont& font, HAlign h, VAlign v, TextTurn turn,
        Rgba color) override;
    void DrawPolyline(const std::vector<PointF>& points, const LinePen& pen) override;
    void DrawSegments(const std::vector<PointF>& points, const LinePen& pen) override;
    void FillRect(const RectF& rect, Rgba color) override;
    void StrokeRect(const RectF& rect, const LinePen& pen) override;
    void FillDiscs(const std::vector<PointF>& centres, double radius, Rgba color) override;

    // The lists only grow, so a second page drawn on the same canvas is appended to the first. A
    // later drawing call may invalidate references to their elements.
    const std::vector<Text>& texts() const { return m_texts; }
    const std::vector<Lines>& lines() const { return m_lines; }
    const std::vector<Fill>& fills() const { return m_fills; }
    const std::vector<Outline>& outlines() const { return m_outlines; }
    const std::vector<Discs>& discs() const { return m_discs; }

private:
    double m_width;
    double m_height;
    Measure m_measure;
    std::vector<Text> m_texts;
    std::vector<Lines> m_lines;
    std::vector<Fill> m_fills;
    std::vector<Outline> m_outlines;
    std::vector<Discs> m_discs;
};

} // namespace velofold
