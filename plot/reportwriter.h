#pragma once

#include "plot/fitreport.h"
#include "plot/report.h"
#include "plot/reportcanvas.h"
#include "plot/trendreport.h"
#include "store/store.h"

#include <QFont>
#include <QPainter>

#include <optional>
#include <string>

namespace velofold {

// The report of the store (drawReport on an A4 page in landscape) as the bytes of a PDF or an SVG file, made with
// Qt's own writers. Starts an offscreen Qt GUI application for the fonts, kept for the process, if none is running.
// Nothing when the writer fails.
std::optional<std::string> renderReport(const SpectrumStore& store, const ReportInfo& info, ReportFormat format);

// The figure of a fit (drawFitReport) on the same page, as renderReport makes it; the PDF's date is the figure's.
// Throws what drawFitReport throws.
std::optional<std::string> renderFitReport(const FitFigure& figure, ReportFormat format);

// The figure of a series' fitted parameters (drawTrendReport) on the same page, as renderFitReport makes it.
// Throws what drawTrendReport throws.
std::optional<std::string> renderTrendReport(const TrendFigure& figure, ReportFormat format);

// A ReportCanvas on any QPainter whose device has unitsPerPoint device units to the point (its resolution over 72
// dpi), with the report's sans serif font.
class PainterReportCanvas final : public ReportCanvas {
public:
    PainterReportCanvas(QPainter& painter, double width, double height, double unitsPerPoint);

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

private:
    QFont font(const ReportFont& font) const;
    QPointF at(PointF point) const { return { point.x * m_scale, point.y * m_scale }; }
    QPen pen(const LinePen& pen) const;

    QPainter& m_painter;
    double m_width;
    double m_height;
    double m_scale;
};

} // namespace velofold
