#pragma once

#include "plot/rastercanvas.h"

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

// Texts in a font as QPainter draws them without antialiasing, on a device of the given one's resolution. Each
// text is drawn once per font and kept as its advance and the pixels of its glyphs, in a cache all faces share;
// without antialiasing those are exactly the pixels QPainter would paint. Where the font is shown to lay its digits
// out one by one (no kerning, no glyph drawn otherwise than alone), a text of digits is put together from its
// glyphs instead: a plot's labels are numbers that change from run to run. Safe to use from several threads.
class QtTextFace final : public TextFace {
public:
    QtTextFace(const QFont& font, const QPaintDevice& device);

    int height() const override;
    std::shared_ptr<const TextShape> shape(const std::string& text) override;
    // Whether texts of digits, '-' and '.' are put together from their glyphs.
    bool composes() const { return m_glyphs != nullptr; }

    struct Glyphs;

private:
    QFont m_font;
    QFontMetrics m_metrics;
    std::string m_key;
    int m_height; // kept: a font's metrics look up its engine in a cache of the thread asking
    std::shared_ptr<const Glyphs> m_glyphs;
};

namespace detail {
    // Made before the canvas, which draws its texts in it.
    struct FaceOf {
        QtTextFace face;
    };
}

// A RasterCanvas onto a QImage, in its text face. Nothing is antialiased: every pixel is either untouched or one of
// the colours set. 32-bit images are written in place, others through QImage::setPixelColor. The image must
// outlive the canvas.
class QtCanvas final : private detail::FaceOf, public RasterCanvas {
public:
    QtCanvas(QImage& image, const QFont& font);

private:
    std::uint32_t valueOf(Color color) override;
    void plot(int x, int y, std::uint32_t value) override;
    void fillRow(int y, int left, int right, std::uint32_t value) override;

    QImage& m_image;
    uchar* m_bits = nullptr; // the pixels, when they are 32-bit and can be written in place
    qsizetype m_bytesPerLine = 0;
};

} // namespace velofold
