#pragma once

#include "plot/canvas.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace velofold {

// A text as a font draws it: how far it advances, and the pixels its glyphs cover, relative to the top-left
// corner of its cell (they may lie outside the cell).
struct TextShape {
    struct Ink {
        int x = 0;
        int y = 0;
    };
    int advance = 0;
    std::vector<Ink> ink;
};

// Where a raster canvas gets its texts' shapes: a font at one size, without antialiasing.
class TextFace {
public:
    virtual ~TextFace() = default;
    // The height of a text cell.
    virtual int height() const = 0;
    virtual std::shared_ptr<const TextShape> shape(const std::string& text) = 0;
};

// A Canvas rasterised pixel by pixel with the meanings Canvas states (end pixel of a line left out, dotted gaps
// in the brush colour, outlines on columns x1 and x2 - 1), onto whatever pixels a subclass keeps: the subclass
// turns a colour into its pixel value once, when the colour is set, and writes values. Texts come from a face, in
// the window text colour (black).
class RasterCanvas : public Canvas {
public:
    RasterCanvas(int width, int height, TextFace& face);

    int Width() const final { return m_width; }
    int Height() const final { return m_height; }

    void SetPenColor(Color color) final;
    void SetPenStyle(PenStyle style) final;
    void SetBrushColor(Color color) final;
    void SetBrushStyle(BrushStyle style) final;
    void SetColor(Color color) final;
    // The colour last set with SetColor, white at first: the window fills its plot surface with it.
    Color color() const { return m_surfaceColor; }

    void FillRect(const Rect& rect) final;
    void MoveTo(int x, int y) final;
    void LineTo(int x, int y) final;
    TextSize TextExtent(const std::string& text) final;
    void TextOut(int x, int y, const std::string& text) final;
    void Rectangle(int x1, int y1, int x2, int y2) final;

protected:
    // Called by a subclass's constructor, once its pixels can take values.
    void start();
    virtual std::uint32_t valueOf(Color color) = 0;
    // (x, y) lies on the surface.
    virtual void plot(int x, int y, std::uint32_t value) = 0;
    // Columns left..right-1 of row y, all on the surface, left < right.
    virtual void fillRow(int y, int left, int right, std::uint32_t value) = 0;

private:
    void drawSegment(int x1, int y1, int x2, int y2);
    void fill(std::int64_t left, std::int64_t top, std::int64_t right, std::int64_t bottom, std::uint32_t value);

    int m_width;
    int m_height;
    TextFace& m_face;
    std::uint32_t m_pen = 0;
    std::uint32_t m_brush = 0;
    std::uint32_t m_ink = 0;
    Color m_penColor = clBlack;
    Color m_brushColor = clWhite;
    PenStyle m_penStyle = PenStyle::psSolid;
    BrushStyle m_brushStyle = BrushStyle::bsSolid;
    Color m_surfaceColor = clWhite;
    int m_x = 0;
    int m_y = 0;
};

// A plot's picture as palette indices: a plot holds a handful of colours.
struct PaletteImage {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> pixels; // width indices a row, rows from the top
    std::vector<Color> palette; // at most 256
};

// A RasterCanvas onto a PaletteImage, white at first. A colour is given its index when it is first set; past 256
// colours the canvas stops painting and says it is full.
class PaletteCanvas final : public RasterCanvas {
public:
    PaletteCanvas(int width, int height, TextFace& face);

    bool full() const { return m_full; }
    const PaletteImage& image() const { return m_image; }
    PaletteImage take() { return std::move(m_image); }

private:
    std::uint32_t valueOf(Color color) override;
    void plot(int x, int y, std::uint32_t value) override;
    void fillRow(int y, int left, int right, std::uint32_t value) override;

    PaletteImage m_image;
    bool m_full = false;
};

} // namespace velofold
