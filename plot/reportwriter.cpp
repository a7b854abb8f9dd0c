/*
 * Turns a drawing made in points into the bytes of a PDF or an SVG. The three public functions
 * supply a title, a description, a version, a date and a drawing function; render opens a buffer
 * in memory, sets up the writer, runs the drawing and then dates a finished PDF. The canvas
 * multiplies positions and lengths by its scale on their way to the painter and divides measured
 * text by it on the way back. That scale and both writers' resolution come from kUnitsPerPoint and
 * must stay in step, or text would no longer fit the lines around it.
 */
#include "reportwriter.h"

#include "guiapplication.h"

#include <QBuffer>
#include <QByteArray>
#include <QFontMetricsF>
#include <QPageLayout>
#include <QPageSize>
#include <QPdfWriter>
#include <QSvgGenerator>

#include <functional>
#include <memory>
#include <string_view>
#include <vector>

namespace velofold {

namespace {

    // Device units to the point: fine enough that the writers' integer font sizes and page sizes lose nothing.
    constexpr double kUnitsPerPoint = 10.0;

    QColor qcolor(Rgba color) { return QColor(color.r, color.g, color.b, color.a); }

    // The report's date, "YYYY-MM-DD HH:MM UTC", as the 14 digits of a PDF date; nothing when it is not of that form.
    std::optional<std::string> pdfDigits(const std::string& date)
    {
        // A zero in the form stands for a digit, and every other character stands for itself.
        constexpr std::string_view form = "0000-00-00 00:00 UTC";
        if (date.size() != form.size())
            return std::nullopt;
        std::string digits;
        for (std::size_t i = 0; i < form.size(); ++i) {
            const bool digit = date[i] >= '0' && date[i] <= '9';
            // The first half wants digits exactly where the form has zeros; the second compares
            // the separators, so that a slash cannot pass for a hyphen.
            if ((form[i] == '0') != digit || (!digit && date[i] != form[i]))
                return std::nullopt;
            if (digit)
                digits.push_back(date[i]);
        }
        // The form has no seconds: its 12 digits and "00" make the 14.
        return digits + "00";
    }

    // QPdfWriter stamps the document with the local time of the moment. The report's own date replaces it (fold
    // takes that from SOURCE_DATE_EPOCH when it is set, so that a report is made again byte for byte), in as many
    // bytes, so that the cross-reference table's offsets still hold.
    void stampCreationDate(QByteArray& pdf, const std::string& date)
    {
        const std::optional<std::string> digits = pdfDigits(date);
        const QByteArray key = QByteArrayLiteral("/CreationDate (D:");
        const qsizetype at = pdf.indexOf(key);
        if (!digits || at < 0)
            return;
        const qsizetype from = at + key.size();
        // Without a closing bracket end is -1 and the length below means nothing, so the test for
        // end < 0 has to stay beside it.
        const qsizetype end = pdf.indexOf(')', from);
        // 14 digits, then Z or an offset +HH'mm'.
        const qsizetype zone = end - from - 14;
        if (end < 0 || (zone != 1 && zone != 7))
            return;
        // The old zone's length picks the new one's spelling: 14 + 1 = 15 bytes with Z, 14 + 7 =
        // 21 with an offset. Both mean UTC.
        const std::string stamp = *digits + (zone == 1 ? "Z" : "+00'00'");
        pdf.replace(from, end - from, QByteArray::fromStdString(stamp));
    }

    // An A4 page in landscape drawn by draw(canvas) into a PDF or an SVG; nothing when the writer makes nothing.
    std::optional<std::string> render(ReportFormat format, const QString& title, const QString& description,
        const std::string& version, const std::string& date, const std::function<void(ReportCanvas&)>& draw)
    {
        // Qt's fonts need a GUI application, so this comes before the first painter or font.
        ensureGuiApplication();
        QByteArray bytes;
        QBuffer buffer(&bytes);
        if (!buffer.open(QIODevice::WriteOnly))
            return std::nullopt;
        // The painter lives only inside this lambda. Its end makes the writer complete the
        // document, which has to happen before the buffer is closed and its bytes are read.
        const auto paint = [&](QPaintDevice& device) {
            QPainter painter(&device);
            painter.setRenderHint(QPainter::Antialiasing, true);
            PainterReportCanvas canvas(painter, kReportPageWidth, kReportPageHeight, kUnitsPerPoint);
            draw(canvas);
        };
        if (format == ReportFormat::Pdf) {
            QPdfWriter writer(&buffer);
            // 72 × 10 = 720 units to the inch, which makes one point ten units. Resolution and
            // page are set before painting starts, since a running painter would not take them up.
            writer.setResolution(int(72 * kUnitsPerPoint));
            // Without margins the painter's origin is the corner of the paper, as the canvas
            // expects; with them the whole drawing would be shifted.
            writer.setPageLayout(QPageLayout(
                QPageSize(QPageSize::A4), QPageLayout::Landscape, QMarginsF(0, 0, 0, 0), QPageLayout::Point));
            writer.setTitle(title);
            writer.setCreator(QStringLiteral("Velofold ") + QString::fromStdString(version));
            paint(writer);
        } else {
            QSvgGenerator generator;
            generator.setOutputDevice(&buffer);
            generator.setResolution(int(72 * kUnitsPerPoint));
            // Qt takes whole units here; at ten to the point, rounding moves an edge by at most
            // 0.05 points.
            const QSize size(qRound(kReportPageWidth * kUnitsPerPoint), qRound(kReportPageHeight * kUnitsPerPoint));
            generator.setSize(size);
            // A view box as large as the size in units lets the canvas's coordinates stand in the
            // SVG as they are.
            generator.setViewBox(QRect(QPoint(0, 0), size));
            generator.setTitle(title);
            generator.setDescription(description);
            paint(generator);
        }
        buffer.close();
        if (bytes.isEmpty())
            return std::nullopt;
        if (format == ReportFormat::Pdf)
            stampCreationDate(bytes, date);
        return bytes.toStdString();
    }

} // namespace

// Width and height are in points and are handed back unscaled. The painter is held by reference
// and must outlive the canvas.
PainterReportCanvas::PainterReportCanvas(QPainter& painter, double width, double height, double unitsPerPoint)
    : m_painter(painter)
    , m_width(width)
    , m_height(height)
    , m_scale(unitsPerPoint)
{
}

QFont PainterReportCanvas::font(const ReportFont& font) const
{
    // DejaVu Sans carries every sign the report writes (±, √, χ², superscripts); fontconfig stands in another
    // sans serif where it is missing.
    QFont made(QStringLiteral("DejaVu Sans"));
    made.setStyleHint(QFont::SansSerif);
    // The size stays in points, without m_scale: Qt converts it by the device's resolution, and
    // scaling it here too would make the text ten times too large.
    made.setPointSizeF(font.size);
    made.setBold(font.bold);
    return made;
}

QPen PainterReportCanvas::pen(const LinePen& pen) const
{
    QPen made(qcolor(pen.color), pen.width * m_scale);
    made.setJoinStyle(Qt::RoundJoin);
    // Flat caps end a line at its last point; others would lengthen the dashes and close up the
    // gaps. In the patterns below, a dashed pen 0.5 wide gets 3.0 / 0.5 = 6 widths, which is 3
    // points again. The width of a dashed or dotted pen must therefore not be zero.
    made.setCapStyle(Qt::FlatCap);
    // Dash patterns are in pen widths; these keep the dashes the same length in points whatever the width.
    if (pen.dash == LineDash::Dashed)
        made.setDashPattern({ 3.0 / pen.width, 2.0 / pen.width });
    else if (pen.dash == LineDash::Dotted)
        made.setDashPattern({ 0.8 / pen.width, 1.6 / pen.width });
    return made;
}

TextExtentF PainterReportCanvas::MeasureText(const std::string& text, const ReportFont& reportFont)
{
    // Metrics taken for the painter's device come in its units, so dividing by the scale gives
    // points. The height is the font's, the same for every text in it.
    const QFontMetricsF metrics(font(reportFont), m_painter.device());
    return { metrics.horizontalAdvance(QString::fromStdString(text)) / m_scale, metrics.height() / m_scale };
}

void PainterReportCanvas::DrawText(
    PointF anchor, const std::string& text, const ReportFont& reportFont, HAlign h, VAlign v, TextTurn turn, Rgba color)
{
    // The box on the page already allows for the turn, but extent does not. Moving the origin to
    // the box's middle and rotating there lets one unturned rectangle serve both cases; save and
    // restore keep the move from reaching later drawing.
    const TextExtentF extent = MeasureText(text, reportFont);
    const RectF box = AlignedTextBox(anchor, extent, h, v, turn);
    m_painter.save();
    m_painter.setFont(font(reportFont));
    m_painter.setPen(qcolor(color));
    m_painter.translate(at({ (box.left + box.right) / 2, (box.top + box.bottom) / 2 }));
    if (turn == TextTurn::Left)
        m_painter.rotate(-90.0);
    const double w = extent.width * m_scale;
    const double hgt = extent.height * m_scale;
    m_painter.drawText(
        QRectF(-w / 2, -hgt / 2, w, hgt), Qt::AlignCenter | Qt::TextDontClip, QString::fromStdString(text));
    m_painter.restore();
}

void PainterReportCanvas::DrawPolyline(const std::vector<PointF>& points, const LinePen& linePen)
{
    std::vector<QPointF> scaled;
    scaled.reserve(points.size());
    for (const PointF& point : points)
        scaled.push_back(at(point));
    m_painter.setPen(pen(linePen));
    m_painter.setBrush(Qt::NoBrush);
    m_painter.drawPolyline(scaled.data(), int(scaled.size()));
}

void PainterReportCanvas::DrawSegments(const std::vector<PointF>& points, const LinePen& linePen)
{
    std::vector<QLineF> lines;
    lines.reserve(points.size() / 2);
    // Points are taken in pairs, each a line of its own; an odd one at the end is dropped, so five
    // points give two lines.
    for (std::size_t i = 0; i + 1 < points.size(); i += 2)
        lines.emplace_back(at(points[i]), at(points[i + 1]));
    m_painter.setPen(pen(linePen));
    m_painter.drawLines(lines.data(), int(lines.size()));
}

void PainterReportCanvas::FillRect(const RectF& rect, Rgba color)
{
    m_painter.fillRect(QRectF(at({ rect.left, rect.top }), at({ rect.right, rect.bottom })), qcolor(color));
}

void PainterReportCanvas::StrokeRect(const RectF& rect, const LinePen& linePen)
{
    QPen made = pen(linePen);
    // Mitred joins keep the corners of a frame square, where pen() would round them.
    made.setJoinStyle(Qt::MiterJoin);
    m_painter.setPen(made);
    m_painter.setBrush(Qt::NoBrush);
    m_painter.drawRect(QRectF(at({ rect.left, rect.top }), at({ rect.right, rect.bottom })));
}

void PainterReportCanvas::FillDiscs(const std::vector<PointF>& centres, double radius, Rgba color)
{
    // An outline would add half its width to the radius.
    m_painter.setPen(Qt::NoPen);
    m_painter.setBrush(qcolor(color));
    const double r = radius * m_scale;
    for (const PointF& centre : centres)
        m_painter.drawEllipse(at(centre), r, r);
}

std::optional<std::string> renderReport(const SpectrumStore& store, const ReportInfo& info, ReportFormat format)
{
    return render(format, QStringLiteral("Velofold report"),
        QStringLiteral("Folded spectrum, amplitude curves and how they were made"), info.version, info.date,
        [&](ReportCanvas& canvas) { drawReport(store, info, canvas); });
}

std::optional<std::string> renderFitReport(const FitFigure& figure, ReportFormat format)
{
    // An exception from the drawing passes through render: the painter ends as the stack unwinds
    // and no bytes are returned.
    return render(format, QStringLiteral("Velofold fit report"),
        QStringLiteral("Spectrum with the fitted curve and each site, normalised residuals and the parameters"),
        figure.version, figure.date, [&](ReportCanvas& canvas) { drawFitReport(figure, canvas); });
}

std::optional<std::string> renderTrendReport(const TrendFigure& figure, ReportFormat format)
{
    return render(format, QStringLiteral("Velofold trend report"),
        QStringLiteral("Every fitted parameter of a series of runs with its uncertainty against the runs"),
        figure.version, figure.date, [&](ReportCanvas& canvas) { drawTrendReport(figure, canvas); });
}

} // namespace velofold
