/*
 * Checks pixel by pixel what QtCanvas leaves in a QImage, and byte by byte what encodePlotPng
 * makes of one. The fixture tests draw on a small image filled with a marker colour, so a pixel
 * still in that colour was not painted. Text is held against what QPainter paints with the same
 * font, and whole plots drawn by DrawPlot are probed at computed positions or compared between
 * image formats. The PNG test decodes each file with Qt and also takes its chunks apart with a CRC
 * of its own and zlib's uncompress.
 */
#include "plot/drawplot.h"
#include "plot/plotimage.h"
#include "plot/qtcanvas.h"

#include <QGuiApplication>
#include <QImage>
#include <QPainter>

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace velofold {
namespace {

    // The alpha byte must be FF: pixel() on an RGB32 image returns opaque colours, and the checks
    // compare the whole 32-bit value.
    constexpr QRgb kPaper = 0xFF808080; // a colour no drawing uses: shows which pixels were left alone
    const QRgb kPen = qRgb(255, 0, 0);
    const QRgb kBrush = qRgb(0, 255, 0);

    // RGB32 keeps 8 bits per channel, so a painted colour reads back exactly and can be compared
    // with ==. The image is small enough for a test to look at all 1200 pixels.
    class QtCanvasTest : public testing::Test {
    protected:
        QtCanvasTest()
            : image(40, 30, QImage::Format_RGB32)
        {
            // A QImage made from a size starts with undefined pixels, so without this fill an
            // untouched pixel could not be recognised.
            image.fill(kPaper);
        }
        // The position must lie inside the image, since QImage::pixel gives no usable colour for
        // one outside.
        QRgb at(int x, int y) const { return image.pixel(x, y); }

        // Tests that need more room assign a larger image, and do so before they make a canvas on
        // it.
        QImage image;
    };

    // A line paints its start but not its end: (2, 5) to (8, 5) covers x = 2 to 7, six pixels.
    TEST_F(QtCanvasTest, LineToLeavesTheEndPixel)
    {
        QtCanvas canvas(image, plotFont());
        canvas.SetPenColor(clRed);
        struct Case {
            int x1, y1, x2, y2;
        };
        // Horizontal lines in both directions, a vertical, a 45 degree diagonal going up, a
        // shallow line (15 across, 6 down) and a steep one (4 across, 16 up), so that either axis
        // gets to be the longer one.
        for (const Case& c : { Case { 2, 5, 8, 5 }, Case { 8, 7, 2, 7 }, Case { 3, 10, 3, 20 }, Case { 10, 20, 20, 10 },
                 Case { 20, 2, 35, 8 }, Case { 30, 28, 26, 12 } }) {
            SCOPED_TRACE(testing::Message() << c.x1 << "," << c.y1 << " -> " << c.x2 << "," << c.y2);
            // The canvas and its pen carry over from case to case; the image is cleared so that
            // the count below sees this line alone.
            image.fill(kPaper);
            canvas.MoveTo(c.x1, c.y1);
            canvas.LineTo(c.x2, c.y2);
            EXPECT_EQ(at(c.x1, c.y1), kPen);
            EXPECT_EQ(at(c.x2, c.y2), kPaper);
            // One pixel per step along the longer axis, end excluded, each step moving one unit.
            const int steps = std::max(std::abs(c.x2 - c.x1), std::abs(c.y2 - c.y1));
            int painted = 0;
            for (int y = 0; y < image.height(); ++y)
                for (int x = 0; x < image.width(); ++x)
                    painted += at(x, y) == kPen;
            // For (30, 28) to (26, 12) the longer axis gives 16 pixels. A gap would lower the
            // count, and a doubled pixel at a step would raise it.
            EXPECT_EQ(painted, steps);
        }
    }

    // Follows from the excluded end pixel: the red segment stops at x = 9, so the corner (10, 4)
    // is first painted by the lime one, as its start.
    TEST_F(QtCanvasTest, PolylineJointTakesTheColourOfTheNextSegment)
    {
        QtCanvas canvas(image, plotFont());
        canvas.SetPenColor(clRed);
        canvas.MoveTo(2, 4);
        canvas.LineTo(10, 4);
        canvas.SetPenColor(clLime);
        // There is no MoveTo before this, so the segment has to begin where the previous LineTo
        // ended.
        canvas.LineTo(10, 12);
        EXPECT_EQ(at(9, 4), kPen);
        EXPECT_EQ(at(10, 4), qRgb(0, 255, 0));
        EXPECT_EQ(at(10, 11), qRgb(0, 255, 0));
        EXPECT_EQ(at(10, 12), kPaper);
    }

    // A dotted line alternates one pen pixel and one gap pixel, beginning with the pen. A gap is
    // painted in the brush colour while the brush is solid and left untouched while it is clear.
    TEST_F(QtCanvasTest, DottedGapsTakeTheBrushOnlyWhileItIsSolid)
    {
        QtCanvas canvas(image, plotFont());
        canvas.SetPenColor(clRed);
        canvas.SetPenStyle(PenStyle::psDot);
        canvas.SetBrushColor(clLime);
        canvas.MoveTo(0, 3);
        canvas.LineTo(20, 3);
        // Pen style and colour stay as they are, so the second line differs from the first in its
        // gaps alone.
        canvas.SetBrushStyle(BrushStyle::bsClear);
        canvas.MoveTo(0, 6);
        canvas.LineTo(20, 6);
        // Both lines start at x = 0, so the parity of x is also the parity of the step.
        for (int x = 0; x < 20; ++x) {
            EXPECT_EQ(at(x, 3), x % 2 == 0 ? kPen : kBrush) << x;
            EXPECT_EQ(at(x, 6), x % 2 == 0 ? kPen : kPaper) << x;
        }
        // Step 20 is even and would be a pen pixel if it were painted, so paper here shows that
        // the end is excluded for dotted lines too.
        EXPECT_EQ(at(20, 3), kPaper);
        // Setting the brush colour makes the brush solid again.
        canvas.SetBrushColor(clLime);
        canvas.MoveTo(5, 9);
        canvas.LineTo(5, 12);
        // The line starts at an odd y and still begins with the pen: the pattern goes by the
        // distance from the start, not by the parity of y.
        EXPECT_EQ(at(5, 9), kPen);
        EXPECT_EQ(at(5, 10), kBrush);
        EXPECT_EQ(at(5, 11), kPen);
        EXPECT_EQ(at(5, 12), kPaper);
    }

    // The right and bottom arguments are exclusive: Rectangle(5, 4, 15, 10) has its outline on
    // columns 5 and 14 and on rows 4 and 9.
    TEST_F(QtCanvasTest, RectangleOutlinesColumnsX1AndX2Minus1)
    {
        QtCanvas canvas(image, plotFont());
        canvas.SetPenColor(clRed);
        // With a clear brush the inside keeps the paper colour, which lets the loop tell the
        // outline from a filled interior.
        canvas.SetBrushStyle(BrushStyle::bsClear);
        canvas.Rectangle(5, 4, 15, 10);
        for (int y = 0; y < image.height(); ++y) {
            for (int x = 0; x < image.width(); ++x) {
                const bool inside = x >= 5 && x <= 14 && y >= 4 && y <= 9;
                const bool outline = inside && (x == 5 || x == 14 || y == 4 || y == 9);
                EXPECT_EQ(at(x, y), outline ? kPen : kPaper) << x << "," << y;
            }
        }
    }

    // ClipRect and FillRect must agree on whether the right and bottom edges belong to a
    // rectangle; otherwise the last column or row, 39 or 29, would keep the paper colour.
    TEST_F(QtCanvasTest, FillRectCoversTheClipRect)
    {
        QtCanvas canvas(image, plotFont());
        canvas.SetBrushColor(clLime);
        canvas.FillRect(canvas.ClipRect());
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x)
                ASSERT_EQ(at(x, y), kBrush) << x << "," << y;
    }

    TEST_F(QtCanvasTest, TextCellFilledWithSolidBrushOnly)
    {
        // The cell starts at (10, 8) and needs paper around it on all sides, which the fixture's
        // 40 by 30 pixels might not leave.
        image = QImage(80, 40, QImage::Format_RGB32);
        for (bool solid : { true, false }) {
            SCOPED_TRACE(solid ? "solid brush" : "clear brush");
            image.fill(kPaper);
            QtCanvas canvas(image, plotFont());
            // The colour has to be set before the style, because setting the colour makes the
            // brush solid again and would undo bsClear.
            canvas.SetBrushColor(clLime);
            if (!solid)
                canvas.SetBrushStyle(BrushStyle::bsClear);
            // The cell is taken from the canvas's own measurement, so this also ties TextExtent to
            // the area TextOut fills.
            const TextSize size = canvas.TextExtent("128");
            // An empty cell would turn each painted pixel below into a failure outside the cell,
            // so the test stops here instead.
            ASSERT_GT(size.cx, 0);
            ASSERT_GT(size.cy, 0);
            canvas.TextOut(10, 8, "128");
            int black = 0;
            for (int y = 0; y < image.height(); ++y) {
                for (int x = 0; x < image.width(); ++x) {
                    // The cell is half open: with cx = 21, for instance, it covers x = 10 to 30.
                    // Glyph pixels that reach past it fail the paper check.
                    const bool cell = x >= 10 && x < 10 + size.cx && y >= 8 && y < 8 + size.cy;
                    const QRgb pixel = at(x, y);
                    black += pixel == qRgb(0, 0, 0);
                    if (!cell)
                        EXPECT_EQ(pixel, kPaper) << x << "," << y;
                    else if (solid)
                        EXPECT_TRUE(pixel == kBrush || pixel == qRgb(0, 0, 0)) << x << "," << y;
                    else
                        EXPECT_TRUE(pixel == kPaper || pixel == qRgb(0, 0, 0)) << x << "," << y;
                }
            }
            // Without this count a TextOut that drew no glyphs would pass, since the loop accepts
            // plain background across the whole cell.
            EXPECT_GT(black, 10); // the glyphs, in the window text colour, not antialiased
        }
    }

    TEST_F(QtCanvasTest, TextMatchesQPainterAndItsCachedCopy)
    {
        image = QImage(120, 40, QImage::Format_RGB32);
        QImage direct(image.size(), QImage::Format_RGB32);
        direct.fill(kPaper);
        QFont font = plotFont();
        // Antialiased text would have grey edge pixels, and the comparison below is exact.
        font.setStyleStrategy(QFont::NoAntialias);
        {
            // The inner block ends the painter, so the image is finished before it is compared.
            QPainter painter(&direct);
            painter.setFont(font);
            painter.setPen(Qt::black);
            // drawText places the baseline while TextOut places the top of the cell, so the ascent
            // is added to y = 9.
            painter.drawText(7, 9 + QFontMetrics(font, &direct).ascent(), QStringLiteral("1284096 -7"));
        }
        for (int pass = 0; pass < 2; ++pass) { // the second pass draws from the cache
            image.fill(kPaper);
            // Each pass makes its own canvas, so whatever the second one reuses has to outlive the
            // first.
            QtCanvas canvas(image, plotFont());
            canvas.SetBrushStyle(BrushStyle::bsClear);
            canvas.TextOut(7, 9, "1284096 -7");
            EXPECT_EQ(image, direct) << "pass " << pass;
        }
    }

    // The pixels QPainter paints for text at (0, 0) of its cell, in the font without antialiasing.
    TextShape paintedBy(const QFont& font, const std::string& text)
    {
        QFont aliased = font;
        aliased.setStyleStrategy(QFont::NoAntialias);
        // At first this image only lends its resolution to the metrics; it is replaced once the
        // text's size is known.
        QImage image(1, 1, QImage::Format_RGB32);
        const QFontMetrics metrics(aliased, &image);
        const QString string = QString::fromStdString(text);
        TextShape shape;
        shape.advance = metrics.horizontalAdvance(string);
        // Glyphs may reach outside their cell, so there is room on each side. With a height of 15
        // the pad is 30 and the image 90 rows high, the cell taking rows 30 to 44.
        const int pad = 2 * metrics.height();
        image = QImage(shape.advance + 2 * pad, 3 * pad, QImage::Format_RGB32);
        image.fill(Qt::white);
        {
            QPainter painter(&image);
            painter.setFont(aliased);
            painter.setPen(Qt::black);
            painter.drawText(pad, pad + metrics.ascent(), string);
        }
        // Subtracting the pad makes positions relative to the cell, so ink left of it or above it
        // gets negative coordinates instead of being lost.
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x)
                if (image.pixel(x, y) != qRgb(255, 255, 255))
                    shape.ink.push_back({ x - pad, y - pad });
        return shape;
    }

    // As a set, the ink compares equal whatever order the points were collected in, and a point
    // listed twice counts once.
    std::set<std::pair<int, int>> inkOf(const TextShape& shape)
    {
        std::set<std::pair<int, int>> ink;
        for (const TextShape::Ink& point : shape.ink)
            ink.insert({ point.x, point.y });
        return ink;
    }

    // Labels are put together from their glyphs only where that gives QPainter's own pixels: in the plot font, at
    // other sizes and unhinted (the pen moving by fractions of a pixel), but not in a font that spaces its letters
    // by a fraction no glyph's advance shows.
    TEST(QtTextFace, TextsArePaintedAsQPainterPaintsThemWhetherComposedOrNot)
    {
        QFont unhinted = plotFont();
        unhinted.setHintingPreference(QFont::PreferNoHinting);
        unhinted.setPixelSize(13);
        QFont spaced = plotFont();
        // For glyphs of a whole width w, one alone measures w + 0.4, rounded to w, but three take
        // 3w + 1.2, rounded to 3w + 1. Adding up single advances would miss that pixel.
        spaced.setLetterSpacing(QFont::AbsoluteSpacing, 0.4);
        QFont large = plotFont();
        large.setPixelSize(23);
        struct Case {
            const char* name;
            QFont font;
            bool composes;
        };
        // Gives the face a device to measure for, of the same size and format as the one paintedBy
        // measures on.
        const QImage device(1, 1, QImage::Format_RGB32);
        for (const Case& c : { Case { "plot font", plotFont(), true }, Case { "23 pixels", large, true },
                 Case { "unhinted", unhinted, true }, Case { "spaced by 0.4", spaced, false } }) {
            SCOPED_TRACE(c.name);
            QtTextFace face(c.font, device);
            // The pixel checks below hold for either answer, so without this a face that never
            // composed, or composed where it must not, would go unnoticed.
            EXPECT_EQ(face.composes(), c.composes);
            for (const std::string text :
                { "0", "7", "11", "512", "1284096", "18446744073709551616", "-40.25", "-", "100 -7", "Wx" }) {
                SCOPED_TRACE(text);
                const TextShape expected = paintedBy(c.font, text);
                const std::shared_ptr<const TextShape> shape = face.shape(text);
                EXPECT_EQ(shape->advance, expected.advance);
                EXPECT_EQ(inkOf(*shape), inkOf(expected));
                // If the font painted nothing, both ink sets would be empty and equal, and the
                // comparison above would prove nothing.
                EXPECT_FALSE(expected.ink.empty());
            }
        }
    }

    // The distance from INT_MIN to INT_MAX is 4294967295, which does not fit in an int, so
    // clipping has to work in a wider type. The picture must still come out as if the whole line
    // had been walked.
    TEST_F(QtCanvasTest, LinesFarOutsideTheImageAreClipped)
    {
        QtCanvas canvas(image, plotFont());
        canvas.SetPenColor(clRed);
        canvas.MoveTo(INT_MIN, 5);
        canvas.LineTo(INT_MAX, 5);
        canvas.MoveTo(7, INT_MAX);
        canvas.LineTo(7, INT_MIN);
        // The diagonal uses the same pen, so where it meets row 5 and column 7 it cannot disturb
        // the checks below.
        canvas.MoveTo(INT_MIN, INT_MIN);
        canvas.LineTo(INT_MAX, INT_MAX);
        for (int x = 0; x < image.width(); ++x)
            EXPECT_EQ(at(x, 5), kPen) << x;
        for (int y = 0; y < image.height(); ++y)
            EXPECT_EQ(at(7, y), kPen) << y;

        // Outlines and texts at the ends of the range are clipped too.
        image.fill(kPaper);
        // This also makes the brush solid, so the rectangle fills the image while its outline lies
        // mostly far outside.
        canvas.SetBrushColor(clLime);
        canvas.Rectangle(INT_MIN, INT_MIN, INT_MAX, INT_MAX);
        // The cell starts two pixels below the top of the int range, so adding the text's width to
        // x would overflow an int.
        canvas.TextOut(INT_MAX - 2, INT_MAX - 2, "512");
        canvas.TextOut(INT_MIN, 3, "512");
        EXPECT_EQ(at(0, 0), kBrush);
        EXPECT_EQ(at(39, 29), kBrush);
    }

    TEST(QtCanvasPlot, FrameAndCurvesLandOnTheirPixels)
    {
        auto store = std::make_unique<SpectrumStore>();
        store->FilesOpened = 1;
        store->AmpLow = 1;
        store->AmpHigh = 128;
        // A straight ramp makes a curve's height easy to predict: channel k lies k steps above the
        // minimum.
        for (int k = 0; k < kHalf; ++k)
            store->FoldedSpectrum[k] = 1000 + k;
        for (int i = 1; i < 128; ++i)
            store->AmplitudeSpectrum[i] = 50;
        QImage image(800, 500, QImage::Format_RGB32);
        image.fill(kPaper);
        QtCanvas canvas(image, plotFont());
        DrawPlot(*store, canvas);

        // DrawPlot leaves the frame it used in the store, so these can be read only after the
        // drawing.
        const int left = store->PlotLeft, right = store->PlotRight, top = store->PlotTop, bottom = store->PlotBottom;
        // The frame keeps 20 rows free at the top and at the bottom: 500 - 20 = 480.
        EXPECT_EQ(top, 20);
        EXPECT_EQ(bottom, 480);
        EXPECT_GT(left, 10);
        const QRgb black = qRgb(0, 0, 0);
        EXPECT_EQ(image.pixel(left, 300), black);
        EXPECT_EQ(image.pixel(right - 1, 300), black);
        EXPECT_EQ(image.pixel(right, 300), qRgb(255, 255, 255)); // the frame stops at PlotRight - 1
        EXPECT_EQ(image.pixel(400, bottom - 1), black);
        EXPECT_EQ(image.pixel(400, bottom), qRgb(255, 255, 255));
        // Folded channel 256 starts its segment on its own pixel, over the middle grid line.
        const int w = right - left;
        // With top 20 and bottom 480 the curve has 458 rows to rise through. 256 * 458 / 511 is
        // 229 in whole numbers, so the pixel is in row 479 - 229 = 250.
        EXPECT_EQ(image.pixel(left + 256 * w / 512, bottom - 1 - 256 * (bottom - top - 2) / 511), qRgb(0, 0, 255));
        // Area and effect are all 0, so both lie on Z; the effect curve comes last and stays on top.
        EXPECT_EQ(image.pixel(left + 100, bottom - 2), qRgb(255, 255, 0));
        // Only the plot's colours, the paper nowhere: the background covered everything.
        const std::set<QRgb> allowed { qRgb(255, 255, 255), black, qRgb(0, 0, 128), qRgb(0, 0, 255), qRgb(0, 255, 0),
            qRgb(255, 0, 0), qRgb(255, 255, 0) };
        // A blended pixel, from an antialiased line or glyph, would have a colour outside the set
        // and fail here as well.
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x)
                ASSERT_TRUE(allowed.count(image.pixel(x, y))) << x << "," << y << " " << std::hex << image.pixel(x, y);
    }

    // A format whose pixels the canvas cannot write directly (RGB888) takes the painter's path and must give the
    // picture RGB32 gets. The window is narrowed before any full-window draw, so the margins stay 0 and the left
    // labels lie wholly left of the image: both paths must clip them alike.
    TEST(QtCanvasPlot, ImageFormatsWithoutDirectPixelsGetTheSamePicture)
    {
        auto store = std::make_unique<SpectrumStore>();
        store->FilesOpened = 1;
        store->AmpLow = 10;
        store->AmpHigh = 20;
        // Neighbouring channels differ by +37 or -64 within 5000 to 5100, so the curve is jagged
        // and has many steep segments.
        for (int k = 0; k < kHalf; ++k)
            store->FoldedSpectrum[k] = 5000 + (k * 37) % 101;
        for (int i = 1; i < 128; ++i) {
            // The amplitudes form a hump, 127 at the ends and 4096 at row 64. Area (-3 to 3) and
            // effect (-0.015 to 0.025) take both signs, so their curves cross zero.
            store->AmplitudeSpectrum[i] = std::uint64_t(i * (128 - i));
            store->RowArea[i] = float(i % 7) - 3.0f;
            store->RowEffect[i] = float(i % 5) * 0.01f - 0.015f;
        }
        QImage direct(640, 420, QImage::Format_RGB32);
        QImage converted(640, 420, QImage::Format_RGB888);
        // Both drawings use one store, so what DrawPlot leaves in it after the first must not
        // change the second picture.
        for (QImage* image : { &direct, &converted }) {
            QtCanvas canvas(*image, plotFont());
            DrawPlot(*store, canvas);
        }
        // Both formats hold 8 bits per channel, so the conversion loses nothing and the comparison
        // can be exact.
        EXPECT_TRUE(converted.convertToFormat(QImage::Format_RGB32) == direct);
    }

    // CRC-32 of the PNG chunks, bit by bit: a check that owes nothing to the encoder's zlib.
    std::uint32_t crcOf(std::string_view bytes)
    {
        std::uint32_t crc = 0xFFFFFFFFu;
        for (const char b : bytes) {
            // Without the cast a byte above 0x7F could be negative, and its sign bits would spread
            // over the upper 24 bits of the CRC.
            crc ^= static_cast<unsigned char>(b);
            // 0u - (crc & 1u) is all ones when the low bit is set and 0 otherwise, so the
            // polynomial is mixed in only for a set bit, without a branch.
            for (int k = 0; k < 8; ++k)
                crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
        }
        return ~crc;
    }

    // The caller must make sure that four bytes are left at this position, as the index is not
    // checked. The bytes 00 00 01 2C give 300.
    std::uint32_t bigEndianAt(std::string_view bytes, std::size_t at)
    {
        std::uint32_t value = 0;
        for (std::size_t k = 0; k < 4; ++k)
            value = value << 8 | static_cast<unsigned char>(bytes[at + k]);
        return value;
    }

    // Both strings are copies, without the chunk's length and CRC, so they stay valid when the PNG
    // bytes are gone.
    struct Chunk {
        std::string type;
        std::string data;
    };

    // The chunks of a PNG, each one's CRC checked: a failure for a wrong CRC, a short file or bytes after IEND.
    std::vector<Chunk> chunksOf(std::string_view png)
    {
        std::vector<Chunk> chunks;
        // A shorter input yields a shorter substr and simply compares unequal, so an empty file
        // ends here too.
        if (png.substr(0, 8) != std::string_view("\x89PNG\r\n\x1a\n", 8)) {
            ADD_FAILURE() << "no PNG signature";
            return chunks;
        }
        std::size_t at = 8;
        while (at < png.size()) {
            // Even an empty chunk takes 12 bytes: 4 for the length, 4 for the type and 4 for the
            // CRC.
            if (png.size() - at < 12) {
                ADD_FAILURE() << "a chunk cut short at " << at;
                return chunks;
            }
            const std::size_t size = bigEndianAt(png, at);
            // At least 12 bytes remain at this point, so the subtraction cannot wrap below zero,
            // and a huge length read from the file is never added to a position before it is
            // checked.
            if (png.size() - at - 12 < size) {
                ADD_FAILURE() << "a chunk longer than the file at " << at;
                return chunks;
            }
            const std::string_view typeAndData = png.substr(at + 4, 4 + size);
            chunks.push_back({ std::string(typeAndData.substr(0, 4)), std::string(typeAndData.substr(4)) });
            // The CRC covers type and data but not the length, and follows the data. A mismatch is
            // recorded and the walk goes on.
            EXPECT_EQ(bigEndianAt(png, at + 8 + size), crcOf(typeAndData)) << chunks.back().type << " at " << at;
            // IHDR, with 13 bytes of data at position 8, leads on to position 33.
            at += 12 + size;
            if (chunks.back().type == "IEND")
                break;
        }
        EXPECT_EQ(at, png.size()) << "bytes after IEND";
        EXPECT_TRUE(!chunks.empty() && chunks.back().type == "IEND");
        return chunks;
    }

    // The PNG of a plot is a palette image; decoded, every pixel is the drawn one. Images of more colours than a
    // palette holds keep them all.
    TEST(PlotPng, DecodesToTheDrawnPixels)
    {
        auto store = std::make_unique<SpectrumStore>();
        store->FilesOpened = 1;
        store->AmpLow = 30;
        store->AmpHigh = 60;
        for (int k = 0; k < kHalf; ++k)
            store->FoldedSpectrum[k] = 5000 + (k * 37) % 101;
        for (int i = 1; i < 128; ++i) {
            store->AmplitudeSpectrum[i] = std::uint64_t(i * (128 - i));
            store->RowArea[i] = float(i % 7) - 3.0f;
            store->RowEffect[i] = float(i % 5) * 0.01f - 0.015f;
        }
        // Not filled first: DrawPlot is relied on to paint the whole image, background included.
        QImage plot(700, 450, QImage::Format_RGB32);
        QtCanvas canvas(plot, plotFont());
        DrawPlot(*store, canvas);
        QImage oddPlot(801, 333, QImage::Format_RGB32);
        QtCanvas oddCanvas(oddPlot, plotFont());
        DrawPlot(*store, oddCanvas);
        // n distinct colours, each pixel's from its position, which no row repeats.
        const auto colours = [](int n, int width = 64, int height = 48) {
            QImage image(width, height, QImage::Format_RGB32);
            for (int y = 0; y < image.height(); ++y)
                for (int x = 0; x < image.width(); ++x) {
                    // At 64 by 48 the sum reaches 47 * 7 + 63 = 392, so up to 257 colours all
                    // occur. At 1 by 9 with n = 3 the rows cycle through 0, 1, 2.
                    const int c = (y * 7 + x) % n;
                    // The green part keeps colour 256 apart from colour 0: (0, 40, 255) against
                    // (0, 0, 255).
                    image.setPixel(x, y, qRgb(c % 256, c / 256 * 40, 255 - c % 256));
                }
            return image;
        };
        QImage onePixel(1, 1, QImage::Format_RGB32);
        onePixel.fill(qRgb(12, 34, 56));
        struct Case {
            const char* name;
            QImage image;
            int colours; // in the palette; 0: a palette, -1: true colour
        };
        // 256 and 257 colours lie on either side of what a palette can hold. The odd and one-pixel
        // widths try rows whose length is not a multiple of four.
        const Case cases[] = {
            { "plot", plot, 0 },
            { "plot of odd sizes", oddPlot, 0 },
            { "1x1", onePixel, 1 },
            { "256 colours", colours(256), 256 },
            { "256 colours, odd width", colours(256, 257, 3), 256 },
            { "3 colours, 1 wide", colours(3, 1, 9), 3 },
            { "257 colours", colours(257), -1 },
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            const std::optional<std::string> png = encodePlotPng(c.image);
            ASSERT_TRUE(png);
            const QImage decoded = QImage::fromData(QByteArray::fromStdString(*png), "PNG");
            EXPECT_FALSE(decoded.isNull());
            // A file that does not decode has already failed in the line above, so it passes here,
            // and the chunk checks still run to show what is wrong with it.
            EXPECT_TRUE(decoded.isNull() || decoded.convertToFormat(QImage::Format_RGB32) == c.image);

            const std::vector<Chunk> chunks = chunksOf(*png);
            ASSERT_FALSE(chunks.empty());
            ASSERT_EQ(chunks.front().type, "IHDR");
            const std::string& header = chunks.front().data;
            ASSERT_EQ(header.size(), 13u);
            EXPECT_EQ(bigEndianAt(header, 0), std::uint32_t(c.image.width()));
            EXPECT_EQ(bigEndianAt(header, 4), std::uint32_t(c.image.height()));
            // A count of 0 still asks for a palette; it only leaves the palette's size unchecked.
            const bool palette = c.colours >= 0;
            // 8 bits, colour type 3 (palette) or 2 (true colour), deflate, adaptive filters, no interlace.
            EXPECT_EQ(header.substr(8), std::string(palette ? "\x08\x03" : "\x08\x02") + std::string(3, '\0'));
            if (!palette)
                continue;

            // The palette before the pixels, the pixels in one run of IDATs.
            std::string stream;
            // One letter per chunk: IHDR, PLTE, two IDATs and IEND give "xPIIx".
            std::string order;
            for (const Chunk& chunk : chunks) {
                if (chunk.type == "PLTE") {
                    EXPECT_TRUE(stream.empty()) << "PLTE after IDAT";
                    if (c.colours > 0) // the plots' colours are counted by the decoded pixels above
                        EXPECT_EQ(chunk.data.size(), 3u * std::size_t(c.colours));
                }
                // The IDATs are pieces of a single zlib stream that may be cut anywhere, so they
                // are joined before unpacking.
                if (chunk.type == "IDAT")
                    stream += chunk.data;
                order += chunk.type == "IDAT" ? 'I' : chunk.type == "PLTE" ? 'P' : 'x';
            }
            EXPECT_EQ(std::count(order.begin(), order.end(), 'P'), 1);
            const std::size_t firstIdat = order.find('I');
            ASSERT_NE(firstIdat, std::string::npos);
            // In "xPIIx" the first chunk after the run and the one after the last IDAT are both 4.
            // In "xPIxIx" they would be 3 and 5.
            EXPECT_EQ(order.find_first_not_of('I', firstIdat), order.rfind('I') + 1) << "IDATs apart: " << order;

            // Every row a filter byte and the width's indices, nothing more.
            const std::size_t rows = std::size_t(c.image.height()) * (std::size_t(c.image.width()) + 1);
            // The spare byte lets a stream that is one byte too long show up as a wrong size
            // instead of just filling the buffer.
            std::vector<unsigned char> raw(rows + 1);
            // uncompress reads this as the room available and overwrites it with the number of
            // bytes it produced.
            uLongf size = uLongf(raw.size());
            ASSERT_EQ(
                uncompress(raw.data(), &size, reinterpret_cast<const Bytef*>(stream.data()), uLong(stream.size())),
                Z_OK);
            ASSERT_EQ(size, rows);
            // Row y starts at y * (width + 1), so at width 257 row 2 starts at byte 516. PNG
            // defines the filter types 0 to 4, and a larger value would also hint that the rows
            // are out of step.
            for (int y = 0; y < c.image.height(); ++y)
                EXPECT_LE(raw[std::size_t(y) * (std::size_t(c.image.width()) + 1)], 4) << "filter of row " << y;
        }
    }

} // namespace
} // namespace velofold
