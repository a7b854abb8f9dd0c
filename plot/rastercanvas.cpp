/*
 * Turns lines, rectangles and texts into single pixel and row writes, clipped to the surface
 * before they reach a subclass's plot and fillRow. Colours pass through valueOf when they are set,
 * so the drawing code handles ready pixel values only. Lines and outlines share drawSegment;
 * filled areas and text backgrounds share fill. PaletteCanvas is one such subclass: it keeps one
 * byte per pixel and builds its palette as colours arrive.
 */
#include "plot/rastercanvas.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <utility>

namespace velofold {

namespace {

    __extension__ using Wide = __int128; // k * |dy| of a line across the whole int range needs more than 64 bits

} // namespace

RasterCanvas::RasterCanvas(int width, int height, TextFace& face)
    : m_width(std::max(width, 0))
    , m_height(std::max(height, 0))
    , m_face(face)
{
}

// Left to the subclass's constructor because a virtual call made while the base is under
// construction would not reach the subclass's valueOf. On a PaletteCanvas, whose white is already
// index 0, this gives black index 1.
void RasterCanvas::start()
{
    m_pen = valueOf(m_penColor);
    m_brush = valueOf(m_brushColor);
    m_ink = valueOf(clBlack); // the window text colour
}

void RasterCanvas::SetPenColor(Color color)
{
    m_penColor = color;
    m_pen = valueOf(color);
}

void RasterCanvas::SetPenStyle(PenStyle style) { m_penStyle = style; }

// Also brings back the solid style, so a caller who wants no fill must set the style after the
// colour.
void RasterCanvas::SetBrushColor(Color color)
{
    m_brushColor = color;
    m_brush = valueOf(color);
    m_brushStyle = BrushStyle::bsSolid;
}

void RasterCanvas::SetBrushStyle(BrushStyle style) { m_brushStyle = style; }

void RasterCanvas::SetColor(Color color) { m_surfaceColor = color; }

// Takes 64-bit edges so that callers can offset int coordinates without overflow. right and bottom
// are exclusive, and an area that is empty or off the surface paints nothing.
void RasterCanvas::fill(
    std::int64_t left, std::int64_t top, std::int64_t right, std::int64_t bottom, std::uint32_t value)
{
    left = std::max<std::int64_t>(left, 0);
    top = std::max<std::int64_t>(top, 0);
    right = std::min<std::int64_t>(right, m_width);
    bottom = std::min<std::int64_t>(bottom, m_height);
    if (left >= right)
        return;
    for (std::int64_t y = top; y < bottom; ++y)
        fillRow(int(y), int(left), int(right), value);
}

void RasterCanvas::FillRect(const Rect& rect)
{
    if (m_brushStyle == BrushStyle::bsSolid)
        fill(rect.left, rect.top, rect.right, rect.bottom, m_brush);
}

void RasterCanvas::MoveTo(int x, int y)
{
    m_x = x;
    m_y = y;
}

void RasterCanvas::LineTo(int x, int y)
{
    drawSegment(m_x, m_y, x, y);
    m_x = x;
    m_y = y;
}

// Pixel k (0 <= k < n, n the longer of |dx| and |dy|) steps k along the major axis and round(k * minor / major)
// along the minor one, an exact half staying on the start's side. The end pixel (k = n) is never painted. Only
// the steps whose major coordinate lies on the surface are visited, so a line of any length costs at most one
// surface side.
void RasterCanvas::drawSegment(int x1, int y1, int x2, int y2)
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
    const std::int64_t majorSize = xMajor ? m_width : m_height;
    const std::int64_t minorSize = xMajor ? m_height : m_width;

    // k range whose major coordinate majorStart + majorStep * k lies in [0, majorSize).
    std::int64_t kFirst = majorStep > 0 ? -majorStart : majorStart - (majorSize - 1);
    std::int64_t kLast = majorStep > 0 ? majorSize - 1 - majorStart : majorStart;
    // The bound n - 1 leaves out the end pixel. A line of n = 50 from -5 rightwards on a surface
    // 100 wide has k = 5..104 on it, cut here to 5..49.
    kFirst = std::max<std::int64_t>(kFirst, 0);
    kLast = std::min<std::int64_t>(kLast, n - 1);

    if (kFirst > kLast)
        return;

    // offset(k) = (2 k minor + n - 1) div 2n, stepped incrementally from the first visible k.
    const std::int64_t twoN = 2 * n;
    // For dx = 4, dy = 2 the offsets are (4k + 3) div 8 = 0, 0, 1, 1: at k = 1 the exact offset is
    // one half, and it stays at 0.
    const Wide first = Wide(2) * kFirst * minor + n - 1;
    std::int64_t offset = std::int64_t(first / twoN);
    std::int64_t remainder = std::int64_t(first % twoN);

    const bool dotted = m_penStyle == PenStyle::psDot;
    const bool gapsPainted = m_brushStyle == BrushStyle::bsSolid;
    for (std::int64_t k = kFirst; k <= kLast; ++k) {
        const std::int64_t minorPos = minorStart + minorStep * offset;
        // Advanced before any pixel is skipped, or the line would bend at the surface's edge. As
        // minor <= n, one subtraction brings the remainder back below twoN.
        remainder += 2 * minor;
        if (remainder >= twoN) {
            remainder -= twoN;
            ++offset;
        }
        if (minorPos < 0 || minorPos >= minorSize)
            continue;
        std::uint32_t value = m_pen;
        // k counts from the line's start, not from the first visible pixel, so clipping does not
        // shift the dots.
        if (dotted && (k & 1)) {
            if (!gapsPainted)
                continue;
            value = m_brush;
        }
        const std::int64_t majorPos = majorStart + majorStep * k;
        if (xMajor)
            plot(int(majorPos), int(minorPos), value);
        else
            plot(int(minorPos), int(majorPos), value);
    }
}

TextSize RasterCanvas::TextExtent(const std::string& text) { return { m_face.shape(text)->advance, m_face.height() }; }

void RasterCanvas::TextOut(int x, int y, const std::string& text)
{
    const std::shared_ptr<const TextShape> shape = m_face.shape(text);
    // Filled before the ink, which would otherwise be wiped out; ink outside the cell gets no
    // background.
    if (m_brushStyle == BrushStyle::bsSolid)
        fill(x, y, std::int64_t(x) + shape->advance, std::int64_t(y) + m_face.height(), m_brush);
    for (const TextShape::Ink& point : shape->ink) {
        const std::int64_t px = std::int64_t(x) + point.x;
        const std::int64_t py = std::int64_t(y) + point.y;
        if (px >= 0 && px < m_width && py >= 0 && py < m_height)
            plot(int(px), int(py), m_ink);
    }
}

void RasterCanvas::Rectangle(int x1, int y1, int x2, int y2)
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
    // A single pixel needs its own plot, since all four segments would have length 0 and paint
    // nothing.
    if (right == x1 && bottom == y1) {
        if (x1 >= 0 && x1 < m_width && y1 >= 0 && y1 < m_height)
            plot(x1, y1, m_pen);
        return;
    }
    // For (0, 0, 4, 3) the segments paint 3, 2, 3 and 2 pixels, which are the 10 of the outline;
    // each corner belongs to the segment that starts there.
    drawSegment(x1, y1, right, y1);
    drawSegment(right, y1, right, bottom);
    drawSegment(right, bottom, x1, bottom);
    drawSegment(x1, bottom, x1, y1);
}

PaletteCanvas::PaletteCanvas(int width, int height, TextFace& face)
    : RasterCanvas(width, height, face)
{
    m_image.width = Width();
    m_image.height = Height();
    // White must come first: the pixels are filled with 0, which is its index.
    m_image.palette.push_back(clWhite);
    m_image.pixels.assign(std::size_t(Width()) * std::size_t(Height()), 0);
    start();
}

std::uint32_t PaletteCanvas::valueOf(Color color)
{
    std::vector<Color>& palette = m_image.palette;
    const auto found = std::find(palette.begin(), palette.end(), color);
    if (found != palette.end())
        return std::uint32_t(found - palette.begin());
    // An index has to fit in a byte. The 257th colour sets m_full for good, and from then on plot
    // and fillRow write nothing, even in colours already in the palette.
    if (palette.size() == 256) {
        m_full = true;
        return 0;
    }
    palette.push_back(color);
    return std::uint32_t(palette.size() - 1);
}

void PaletteCanvas::plot(int x, int y, std::uint32_t value)
{
    if (!m_full)
        m_image.pixels[std::size_t(y) * std::size_t(m_image.width) + std::size_t(x)] = std::uint8_t(value);
}

void PaletteCanvas::fillRow(int y, int left, int right, std::uint32_t value)
{
    if (!m_full)
        std::memset(m_image.pixels.data() + std::size_t(y) * std::size_t(m_image.width) + std::size_t(left), int(value),
            std::size_t(right - left));
}

} // namespace velofold
