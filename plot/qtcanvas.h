#pragma once

#include "plot/canvas.h"

#include <QColor>
#include <QFont>
#include <QFontMetrics>
#include <QImage>

#include <cstdint>
#include <memory>
#include <string>

namespace velofold {

// The window's font for the plot labels: "MS Sans Serif" (or the sans serif standing in for it), regular, with a
// character height of 11 pixels.
QFont plotFont();

// Paints into a QImage with the pixel meanings of Canvas (end pixel of a line excluded, dotted gaps in the
// brush colour, ...). Nothing is antialiased: every pixel is either untouched or one of the colours set.
// Lines, fills and outlines are rasterised here, pixel by pixel, because QPainter's own lines keep their end
// pixel and place rectangle edges differently; text is drawn by QPainter once per text and font and then copied
// from a cache shared by all canvases. The image must outlive the canvas.
class QtCanvas final : public Canvas {
public:
    QtCanvas(QImage& image, const QFont& font);
    ~QtCanvas() override;

    int Width() const override;
    int Height() const override;

    void SetPenColor(Color color) override;
    void SetPenStyle(PenStyle style) override;
    void SetBrushColor(Color color) override;
    void SetBrushStyle(BrushStyle style) override;
    void SetColor(Color color) override;
    // The colour last set with SetColor, white at first: the window fills its plot surface with it.
    QColor color() const { return m_surfaceColor; }

    void FillRect(const Rect& rect) override;
    void MoveTo(int x, int y) override;
    void LineTo(int x, int y) override;
    TextSize TextExtent(const std::string& text) override;
    void TextOut(int x, int y, const std::string& text) override;
    void Rectangle(int x1, int y1, int x2, int y2) override;

    struct RenderedText;

private:
    std::shared_ptr<const RenderedText> rendered(const std::string& text);
    void drawSegment(int x1, int y1, int x2, int y2);
    void fill(std::int64_t left, std::int64_t top, std::int64_t right, std::int64_t bottom, QRgb rgb);
    void plot(int x, int y, QRgb rgb);
    void plotConverted(int x, int y, QRgb rgb);
    void takeBits();

    QImage& m_image;
    QFont m_font;
    QFontMetrics m_metrics;
    std::string m_fontKey;
    uchar* m_bits = nullptr; // the pixels, when they are 32-bit and can be written in place
    qsizetype m_bytesPerLine = 0;
    QRgb m_pen;
    PenStyle m_penStyle = PenStyle::psSolid;
    QRgb m_brush;
    BrushStyle m_brushStyle = BrushStyle::bsSolid;
    QColor m_surfaceColor = Qt::white;
    int m_x = 0;
    int m_y = 0;
};

} // namespace velofold
