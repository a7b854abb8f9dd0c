#include "plot/qtcanvas.h"

#include <QPainter>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace velofold {

namespace {

    __extension__ using Wide = __int128; // k * |dy| of a line across the whole int range needs more than 64 bits

    QRgb rgbOf(Color color) { return qRgb(color.r, color.g, color.b); }

    bool isDirect(QImage::Format format)
    {
        return format == QImage::Format_RGB32 || format == QImage::Format_ARGB32
            || format == QImage::Format_ARGB32_Premultiplied;
    }

    QFont aliased(QFont font)
    {
        font.setStyleStrategy(QFont::NoAntialias);
        return font;
    }

} // namespace

// Shaping and drawing a label through QPainter costs several microseconds, and a plot has some forty labels
// that mostly repeat from one redraw to the next. Each text is therefore drawn once per font into a scratch
// image and kept as its width and the cell-relative pixels of its glyphs; without antialiasing those pixels are
// exactly the ones QPainter would paint.
struct QtCanvas::RenderedText {
    int advance = 0;
    std::vector<QPoint> ink;
};

namespace {

    class TextCache {
    public:
        std::shared_ptr<const QtCanvas::RenderedText> get(
            const std::string& key, const QFont& font, const QFontMetrics& metrics, const std::string& text)
        {
            std::lock_guard lock(m_mutex);
            if (const auto found = m_entries.find(key); found != m_entries.end())
                return found->second;
            if (m_entries.size() >= kLimit)
                m_entries.clear();
            return m_entries.emplace(key, render(font, metrics, text)).first->second;
        }

    private:
        std::shared_ptr<const QtCanvas::RenderedText> render(
            const QFont& font, const QFontMetrics& metrics, const std::string& text)
        {
            auto made = std::make_shared<QtCanvas::RenderedText>();
            const QString string = QString::fromStdString(text);
            made->advance = metrics.horizontalAdvance(string);
            // Room on every side for glyphs that overhang their cell.
            const int pad = metrics.height();
            const int width = made->advance + 2 * pad;
            const int height = 3 * pad;
            // One scratch image for all texts: a new image would need a new paint engine every time.
            if (m_scratch.width() < width || m_scratch.height() < height)
                m_scratch = QImage(std::max(width, m_scratch.width()), std::max(height, m_scratch.height()),
                    QImage::Format_ARGB32_Premultiplied);
            m_scratch.fill(Qt::transparent);
            {
                QPainter painter(&m_scratch);
                painter.setRenderHint(QPainter::Antialiasing, false);
                painter.setRenderHint(QPainter::TextAntialiasing, false);
                painter.setFont(font);
                painter.setPen(QColor(Qt::black));
                painter.drawText(pad, pad + metrics.ascent(), string);
            }
            for (int y = 0; y < height; ++y) {
                const QRgb* line = reinterpret_cast<const QRgb*>(m_scratch.constScanLine(y));
                for (int x = 0; x < width; ++x)
                    if (qAlpha(line[x]) != 0)
                        made->ink.push_back({ x - pad, y - pad });
            }
            return made;
        }

        static constexpr std::size_t kLimit = 4096;
        std::mutex m_mutex;
        std::unordered_map<std::string, std::shared_ptr<const QtCanvas::RenderedText>> m_entries;
        QImage m_scratch;
    };

    TextCache& textCache()
    {
        static TextCache cache;
        return cache;
    }

} // namespace

QFont plotFont()
{
    // Where that family is missing, fontconfig falls back to a sans serif of the same pixel height.
    QFont font(QStringLiteral("MS Sans Serif"));
    font.setStyleHint(QFont::SansSerif);
    font.setPixelSize(11);
    font.setWeight(QFont::Normal);
    return font;
}

QtCanvas::QtCanvas(QImage& image, const QFont& font)
    : m_image(image)
    , m_font(aliased(font))
    , m_metrics(m_font, &image)
    , m_fontKey(m_font.key().toStdString() + '/' + std::to_string(image.logicalDpiY()) + '/')
    , m_pen(rgbOf(clBlack))
    , m_brush(rgbOf(clWhite))
{
    takeBits();
}

QtCanvas::~QtCanvas() = default;

// Writing through the image's own buffer: QImage::scanLine would check for sharing at every pixel.
void QtCanvas::takeBits()
{
    m_bits = isDirect(m_image.format()) ? m_image.bits() : nullptr;
    m_bytesPerLine = m_image.bytesPerLine();
}

int QtCanvas::Width() const { return m_image.width(); }

int QtCanvas::Height() const { return m_image.height(); }

void QtCanvas::SetPenColor(Color color) { m_pen = rgbOf(color); }

void QtCanvas::SetPenStyle(PenStyle style) { m_penStyle = style; }

void QtCanvas::SetBrushColor(Color color)
{
    m_brush = rgbOf(color);
    m_brushStyle = BrushStyle::bsSolid;
}

void QtCanvas::SetBrushStyle(BrushStyle style) { m_brushStyle = style; }

void QtCanvas::SetColor(Color color) { m_surfaceColor = QColor(color.r, color.g, color.b); }

inline void QtCanvas::plot(int x, int y, QRgb rgb)
{
    if (m_bits)
        reinterpret_cast<QRgb*>(m_bits + std::ptrdiff_t(y) * m_bytesPerLine)[x] = rgb;
    else
        plotConverted(x, y, rgb);
}

void QtCanvas::plotConverted(int x, int y, QRgb rgb) { m_image.setPixelColor(x, y, QColor::fromRgb(rgb)); }

void QtCanvas::fill(std::int64_t left, std::int64_t top, std::int64_t right, std::int64_t bottom, QRgb rgb)
{
    left = std::max<std::int64_t>(left, 0);
    top = std::max<std::int64_t>(top, 0);
    right = std::min<std::int64_t>(right, Width());
    bottom = std::min<std::int64_t>(bottom, Height());
    if (left >= right)
        return;
    for (int y = int(top); y < bottom; ++y) {
        if (m_bits) {
            QRgb* line = reinterpret_cast<QRgb*>(m_bits + std::ptrdiff_t(y) * m_bytesPerLine);
            std::fill(line + left, line + right, rgb);
        } else {
            for (int x = int(left); x < right; ++x)
                plot(x, y, rgb);
        }
    }
}

void QtCanvas::FillRect(const Rect& rect)
{
    if (m_brushStyle == BrushStyle::bsSolid)
        fill(rect.left, rect.top, rect.right, rect.bottom, m_brush);
}

void QtCanvas::MoveTo(int x, int y)
{
    m_x = x;
    m_y = y;
}

void QtCanvas::LineTo(int x, int y)
{
    drawSegment(m_x, m_y, x, y);
    m_x = x;
    m_y = y;
}

// Pixel k (0 <= k < n, n the longer of |dx| and |dy|) steps k along the major axis and round(k * minor / major)
// along the minor one, an exact half staying on the start's side. The end pixel (k = n) is never painted. Only
// the steps whose major coordinate lies on the image are visited, so a line of any length costs at most one
// image side.
void QtCanvas::drawSegment(int x1, int y1, int x2, int y2)
{
    const std::int64_t dx = std::int64_t(x2) - x1;
    const std::int64_t dy = std::int64_t(y2) - y1;
    const std::int64_t adx = dx < 0 ? -dx : dx;
    const std::int64_t ady = dy < 0 ? -dy : dy;
    const bool xMajor = adx >= ady;
    const std::int64_t n = xMajor ? adx : ady;
    if (n == 0)
        return;
    const std::int64_t minor = xMajor ? ady : adx;
    const std::int64_t majorStart = xMajor ? x1 : y1;
    const std::int64_t minorStart = xMajor ? y1 : x1;
    const int majorStep = (xMajor ? dx : dy) < 0 ? -1 : 1;
    const int minorStep = (xMajor ? dy : dx) < 0 ? -1 : 1;
    const std::int64_t majorSize = xMajor ? Width() : Height();
    const std::int64_t minorSize = xMajor ? Height() : Width();

    // k range whose major coordinate majorStart + majorStep * k lies in [0, majorSize).
    std::int64_t kFirst = majorStep > 0 ? -majorStart : majorStart - (majorSize - 1);
    std::int64_t kLast = majorStep > 0 ? majorSize - 1 - majorStart : majorStart;
    kFirst = std::max<std::int64_t>(kFirst, 0);
    kLast = std::min<std::int64_t>(kLast, n - 1);

    if (kFirst > kLast)
        return;

    // offset(k) = (2 k minor + n - 1) div 2n, stepped incrementally from the first visible k.
    const std::int64_t twoN = 2 * n;
    const Wide start = Wide(2) * kFirst * minor + n - 1;
    std::int64_t offset = std::int64_t(start / twoN);
    std::int64_t remainder = std::int64_t(start % twoN);

    const bool dotted = m_penStyle == PenStyle::psDot;
    const bool gapsPainted = m_brushStyle == BrushStyle::bsSolid;
    for (std::int64_t k = kFirst; k <= kLast; ++k) {
        const std::int64_t minorPos = minorStart + minorStep * offset;
        remainder += 2 * minor;
        if (remainder >= twoN) {
            remainder -= twoN;
            ++offset;
        }
        if (minorPos < 0 || minorPos >= minorSize)
            continue;
        QRgb rgb = m_pen;
        if (dotted && (k & 1)) {
            if (!gapsPainted)
                continue;
            rgb = m_brush;
        }
        const std::int64_t majorPos = majorStart + majorStep * k;
        if (xMajor)
            plot(int(majorPos), int(minorPos), rgb);
        else
            plot(int(minorPos), int(majorPos), rgb);
    }
}

std::shared_ptr<const QtCanvas::RenderedText> QtCanvas::rendered(const std::string& text)
{
    return textCache().get(m_fontKey + text, m_font, m_metrics, text);
}

TextSize QtCanvas::TextExtent(const std::string& text) { return { rendered(text)->advance, m_metrics.height() }; }

void QtCanvas::TextOut(int x, int y, const std::string& text)
{
    const auto shape = rendered(text);
    if (m_brushStyle == BrushStyle::bsSolid)
        fill(x, y, std::int64_t(x) + shape->advance, std::int64_t(y) + m_metrics.height(), m_brush);
    const QRgb ink = qRgb(0, 0, 0); // the window text colour
    for (const QPoint& point : shape->ink) {
        const std::int64_t px = std::int64_t(x) + point.x();
        const std::int64_t py = std::int64_t(y) + point.y();
        if (px >= 0 && px < Width() && py >= 0 && py < Height())
            plot(int(px), int(py), ink);
    }
}

void QtCanvas::Rectangle(int x1, int y1, int x2, int y2)
{
    if (x2 < x1)
        std::swap(x1, x2);
    if (y2 < y1)
        std::swap(y1, y2);
    if (x1 == x2 || y1 == y2)
        return;
    if (m_brushStyle == BrushStyle::bsSolid)
        fill(std::int64_t(x1) + 1, std::int64_t(y1) + 1, std::int64_t(x2) - 1, std::int64_t(y2) - 1, m_brush);
    // Four segments round the outline, each without its end pixel: every outline pixel is painted once.
    const int right = x2 - 1;
    const int bottom = y2 - 1;
    if (right == x1 && bottom == y1) {
        if (x1 >= 0 && x1 < Width() && y1 >= 0 && y1 < Height())
            plot(x1, y1, m_pen);
        return;
    }
    drawSegment(x1, y1, right, y1);
    drawSegment(right, y1, right, bottom);
    drawSegment(right, bottom, x1, bottom);
    drawSegment(x1, bottom, x1, y1);
}

} // namespace velofold
