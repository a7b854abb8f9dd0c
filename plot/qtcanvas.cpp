#include "plot/qtcanvas.h"

#include <QFontMetricsF>
#include <QPainter>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

namespace velofold {

namespace {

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

    // What a plot's labels are made of.
    constexpr std::string_view kComposed = "0123456789-.";

    bool composable(const std::string& text)
    {
        return !text.empty() && text.find_first_not_of(kComposed) == std::string::npos;
    }

    bool sameInk(const TextShape& a, const TextShape& b)
    {
        const auto order
            = [](const TextShape::Ink& p, const TextShape::Ink& q) { return p.y != q.y ? p.y < q.y : p.x < q.x; };
        const auto same = [](const TextShape::Ink& p, const TextShape::Ink& q) { return p.x == q.x && p.y == q.y; };
        std::vector<TextShape::Ink> left = a.ink;
        std::vector<TextShape::Ink> right = b.ink;
        for (auto* ink : { &left, &right }) {
            std::sort(ink->begin(), ink->end(), order);
            ink->erase(std::unique(ink->begin(), ink->end(), same), ink->end());
        }
        return a.advance == b.advance && std::equal(left.begin(), left.end(), right.begin(), right.end(), same);
    }

} // namespace

// A font's glyphs drawn alone, and their advances in 64ths of a pixel, as Qt lays a text out: a text's pen moves
// by the exact advances, each glyph is drawn at the whole pixel the pen is in, and the text advances by the pen's
// end rounded to a whole pixel.
struct QtTextFace::Glyphs {
    std::shared_ptr<const TextShape> of[128];
    int advance64[128] = {};

    std::shared_ptr<const TextShape> compose(const std::string& text) const
    {
        auto made = std::make_shared<TextShape>();
        std::int64_t pen = 0;
        for (const char c : text) {
            const auto k = static_cast<unsigned char>(c);
            const int origin = int(pen >> 6);
            for (const TextShape::Ink& point : of[k]->ink)
                made->ink.push_back({ origin + point.x, point.y });
            pen += advance64[k];
        }
        made->advance = int((pen + 32) >> 6);
        return made;
    }
};

namespace {

    // Shaping and drawing a label through QPainter costs several microseconds, and a plot has some forty labels
    // that mostly repeat from one redraw to the next.
    class TextCache {
    public:
        std::shared_ptr<const TextShape> get(
            const std::string& key, const QFont& font, const QFontMetrics& metrics, const std::string& text)
        {
            std::lock_guard lock(m_mutex);
            return cached(key, font, metrics, text);
        }

        // The font's glyphs, when its texts of them are the glyphs laid out one by one (Glyphs::compose): shown on a
        // text of every pair, whose pen passes through many 64ths of a pixel on its way. Nothing otherwise.
        std::shared_ptr<const QtTextFace::Glyphs> glyphs(
            const std::string& fontKey, const QFont& font, const QFontMetrics& metrics, const QPaintDevice& device)
        {
            std::lock_guard lock(m_mutex);
            if (const auto found = m_glyphs.find(fontKey); found != m_glyphs.end())
                return found->second;
            auto glyphs = std::make_shared<QtTextFace::Glyphs>();
            const QFontMetricsF exact(font, &device);
            bool exactAdvances = true;
            for (const char c : kComposed) {
                const auto k = static_cast<unsigned char>(c);
                const qreal advance64 = exact.horizontalAdvance(QChar(c)) * 64;
                glyphs->advance64[k] = int(std::lround(advance64));
                exactAdvances = exactAdvances && advance64 == qreal(glyphs->advance64[k]) && advance64 >= 0;
                glyphs->of[k] = cached(fontKey + c, font, metrics, std::string(1, c));
            }
            // Every pair once (a de Bruijn sequence: the Lyndon words of lengths 1 and 2 in order, closed by the
            // first): half the text of the pairs side by side.
            std::string pairs;
            for (std::size_t a = 0; a < kComposed.size(); ++a) {
                pairs += kComposed[a];
                for (std::size_t b = a + 1; b < kComposed.size(); ++b)
                    pairs += { kComposed[a], kComposed[b] };
            }
            pairs += kComposed[0];
            const bool composes = exactAdvances && sameInk(*render(font, metrics, pairs), *glyphs->compose(pairs));
            return m_glyphs.emplace(fontKey, composes ? std::move(glyphs) : nullptr).first->second;
        }

    private:
        std::shared_ptr<const TextShape> cached(
            const std::string& key, const QFont& font, const QFontMetrics& metrics, const std::string& text)
        {
            if (const auto found = m_entries.find(key); found != m_entries.end())
                return found->second;
            if (m_entries.size() >= kLimit)
                m_entries.clear();
            return m_entries.emplace(key, render(font, metrics, text)).first->second;
        }

        std::shared_ptr<const TextShape> render(const QFont& font, const QFontMetrics& metrics, const std::string& text)
        {
            auto made = std::make_shared<TextShape>();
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
        std::unordered_map<std::string, std::shared_ptr<const TextShape>> m_entries;
        std::unordered_map<std::string, std::shared_ptr<const QtTextFace::Glyphs>> m_glyphs;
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

QtTextFace::QtTextFace(const QFont& font, const QPaintDevice& device)
    : m_font(aliased(font))
    , m_metrics(m_font, &device)
    , m_key(m_font.key().toStdString() + '/' + std::to_string(device.logicalDpiY()) + '/')
    , m_height(m_metrics.height())
    , m_glyphs(textCache().glyphs(m_key, m_font, m_metrics, device))
{
}

int QtTextFace::height() const { return m_height; }

std::shared_ptr<const TextShape> QtTextFace::shape(const std::string& text)
{
    if (m_glyphs && composable(text))
        return m_glyphs->compose(text);
    return textCache().get(m_key + text, m_font, m_metrics, text);
}

QtCanvas::QtCanvas(QImage& image, const QFont& font)
    : FaceOf { QtTextFace(font, image) }
    , RasterCanvas(image.width(), image.height(), face)
    , m_image(image)
{
    // Writing through the image's own buffer: QImage::scanLine would check for sharing at every pixel.
    m_bits = isDirect(m_image.format()) ? m_image.bits() : nullptr;
    m_bytesPerLine = m_image.bytesPerLine();
    start();
}

std::uint32_t QtCanvas::valueOf(Color color) { return qRgb(color.r, color.g, color.b); }

void QtCanvas::plot(int x, int y, std::uint32_t value)
{
    if (m_bits)
        reinterpret_cast<QRgb*>(m_bits + std::ptrdiff_t(y) * m_bytesPerLine)[x] = value;
    else
        m_image.setPixelColor(x, y, QColor::fromRgb(value));
}

void QtCanvas::fillRow(int y, int left, int right, std::uint32_t value)
{
    if (m_bits) {
        QRgb* line = reinterpret_cast<QRgb*>(m_bits + std::ptrdiff_t(y) * m_bytesPerLine);
        std::fill(line + left, line + right, value);
        return;
    }
    for (int x = left; x < right; ++x)
        plot(x, y, value);
}

} // namespace velofold
