/*
 * Checks the palette PNG encoder by taking its output apart with zlib and comparing size, palette
 * and pixels with the image that went in. The images are generated by fixed formulas, so every run
 * encodes the same data, and each is shaped to strain a different part of the compression. A
 * second test alters a valid image in one respect at a time and expects the encoder to return
 * nothing.
 */
#include "plot/palettepng.h"
#include "plot/rastercanvas.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velofold {
namespace {

    std::uint32_t bigEndian(std::string_view bytes, std::size_t at)
    {
        std::uint32_t value = 0;
        // The cast matters where char is signed: a byte from 0x80 up would otherwise be
        // sign-extended and set all the higher bits. Bytes 0, 0, 1, 44 give 256 + 44 = 300.
        for (std::size_t k = 0; k < 4; ++k)
            value = value << 8 | static_cast<unsigned char>(bytes[at + k]);
        return value;
    }

    // The PNG taken apart with zlib, which owes nothing to the encoder: chunk CRCs, the header, the palette, and
    // the pixels inflated and unfiltered. Nothing (with a failure) when any part is wrong.
    std::optional<PaletteImage> decoded(const std::string& png)
    {
        if (png.compare(0, 8, std::string("\x89PNG\r\n\x1a\n", 8)) != 0) {
            ADD_FAILURE() << "no signature";
            return std::nullopt;
        }
        PaletteImage image;
        std::string stream;
        for (std::size_t at = 8; at < png.size();) {
            const std::size_t size = bigEndian(png, at);
            const std::string type = png.substr(at + 4, 4);
            const std::string data = png.substr(at + 8, size);
            // The CRC covers the four type bytes and the data but not the length field, hence the
            // start at 4 and size + 4 bytes.
            const auto crc
                = std::uint32_t(crc32(0, reinterpret_cast<const Bytef*>(png.data() + at + 4), uInt(size + 4)));
            EXPECT_EQ(bigEndian(png, at + 8 + size), crc) << type;
            if (type == "IHDR") {
                image.width = int(bigEndian(data, 0));
                image.height = int(bigEndian(data, 4));
                // The length is passed because the literal contains zero bytes, where a plain C
                // string would end.
                EXPECT_EQ(data.substr(8), std::string("\x08\x03\x00\x00\x00", 5));
            } else if (type == "PLTE") {
                for (std::size_t k = 0; k + 2 < data.size(); k += 3)
                    image.palette.push_back(
                        { std::uint8_t(data[k]), std::uint8_t(data[k + 1]), std::uint8_t(data[k + 2]) });
            } else if (type == "IDAT") {
                // The IDAT chunks together hold one zlib stream, so they are joined before
                // inflating and cannot be inflated one by one.
                stream += data;
            }
            // Four bytes each of length, type and CRC surround the data.
            at += 12 + size;
        }
        const std::size_t stride = std::size_t(image.width) + 1;
        // Each row has a filter byte before its pixels. The spare byte at the end makes a stream
        // one byte too long show as a wrong size; zlib itself reports a longer one as an error.
        std::vector<unsigned char> rows(stride * std::size_t(image.height) + 1);
        uLongf size = uLongf(rows.size());
        const int inflated
            = uncompress(rows.data(), &size, reinterpret_cast<const Bytef*>(stream.data()), uLong(stream.size()));
        if (inflated != Z_OK || size != rows.size() - 1) {
            ADD_FAILURE() << "zlib: " << inflated << ", " << size << " bytes of " << rows.size() - 1;
            return std::nullopt;
        }
        for (int y = 0; y < image.height; ++y) {
            const unsigned char* row = rows.data() + stride * std::size_t(y);
            EXPECT_EQ(row[0], 2) << "filter of row " << y;
            for (std::size_t x = 0; x < std::size_t(image.width); ++x) {
                // The pixel one width back from the end of the list is the one directly above, as
                // pixels are appended row by row. Filter 2 stores differences modulo 256, so the
                // sum must wrap: 250 + 10 becomes 4.
                const std::uint8_t above = y == 0 ? 0 : image.pixels[image.pixels.size() - std::size_t(image.width)];
                image.pixels.push_back(std::uint8_t(row[1 + x] + above));
            }
        }
        return image;
    }

    // The first component is k itself, so up to 256 palette entries are all distinct and a swapped
    // or lost entry shows. The third wraps: k = 40 gives 280 - 256 = 24.
    PaletteImage imageOf(int width, int height, int colours, std::uint8_t (*pixel)(int x, int y))
    {
        PaletteImage image { width, height, {}, {} };
        for (int k = 0; k < colours; ++k)
            image.palette.push_back({ std::uint8_t(k), std::uint8_t(255 - k), std::uint8_t(k * 7) });
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x)
                image.pixels.push_back(pixel(x, y));
        return image;
    }

    // Scrambles a number by shifts and wrapping unsigned products. It keeps no state, so the noise
    // and the shuffle are the same on every run.
    std::uint64_t mix(std::uint64_t z)
    {
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
        return z ^ (z >> 31);
    }

    // Symbol counts as skewed as Fibonacci numbers, so that a plain Huffman code of them would be 24 bits deep,
    // more than deflate allows: values 1..24, value k fib(k) times, in a scrambled order.
    PaletteImage skewed()
    {
        std::vector<std::uint8_t> values;
        std::uint64_t a = 1, b = 1;
        for (int k = 1; k <= 24; ++k) {
            values.insert(values.end(), std::size_t(a), std::uint8_t(k));
            // The sum is computed before either variable changes, so a takes the old b: (1, 2)
            // becomes (2, 3).
            a = std::exchange(b, a + b);
        }
        // Shuffles from the last element down to index 1, swapping each with one at or below it,
        // so the counts stay exactly as built.
        for (std::size_t k = values.size(); k-- > 1;)
            std::swap(values[k], values[mix(k) % (k + 1)]);
        // A single row has nothing above it, so filtering leaves the values, and with them their
        // skewed counts, unchanged. The 25 palette entries make index 24 valid.
        PaletteImage image { int(values.size()), 1, values, {} };
        image.palette.resize(25);
        return image;
    }

    // Whatever the pixels, the PNG decodes to them: long runs across rows and past the longest repeat, runs of a
    // colour other than the row above's, noise in every one of 256 colours, skewed counts, a single pixel.
    TEST(PalettePng, DecodesToItsPixelsWithZlib)
    {
        struct Case {
            const char* name;
            PaletteImage image;
        };
        // What gets compressed is the difference to the row above. In the two-row case both rows
        // hold 2 at x = 9000, so the second row is stored as ones with a single 0 there.
        const Case cases[] = {
            { "1x1", imageOf(1, 1, 1, [](int, int) { return std::uint8_t(0); }) },
            { "one colour, 1000 wide", imageOf(1000, 7, 2, [](int, int) { return std::uint8_t(1); }) },
            { "16384 wide, two rows",
                imageOf(16384, 2, 3, [](int x, int y) { return std::uint8_t(x == 9000 ? 2 : y); }) },
            { "stripes of 3..700",
                imageOf(997, 5, 4, [](int x, int y) { return std::uint8_t((x * x / 700 + y) % 4); }) },
            { "noise, 256 colours",
                imageOf(301, 203, 256,
                    [](int x, int y) { return std::uint8_t(mix(std::uint64_t(y) << 32 | unsigned(x))); }) },
            { "a dotted row", imageOf(64, 3, 2, [](int x, int y) { return std::uint8_t(y == 1 && x % 2); }) },
            // 1.2 million bytes, nearly all zero runs of thousands: the checksum's sums are reduced on the way, some
            // of them inside a run.
            { "zero runs past a reduction of the sums",
                imageOf(4099, 300, 3, [](int x, int y) { return std::uint8_t(x == y * 37 % 4099 ? 1 + y % 2 : 0); }) },
            { "skewed counts", skewed() },
            // Bytes 0, 2 (the filter) and 14: exactly 11 unused symbols between two used ones.
            { "11 unused bytes", imageOf(40, 1, 15, [](int x, int) { return std::uint8_t(x % 2 * 14); }) },
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            const std::optional<std::string> png = encodePalettePng(c.image, { 3780, 3780 });
            ASSERT_TRUE(png);
            const std::optional<PaletteImage> back = decoded(*png);
            ASSERT_TRUE(back);
            EXPECT_EQ(back->width, c.image.width);
            EXPECT_EQ(back->height, c.image.height);
            EXPECT_EQ(back->palette, c.image.palette);
            // Compared inside EXPECT_TRUE, which keeps pixel values out of the failure message.
            EXPECT_TRUE(back->pixels == c.image.pixels);
        }
    }

    TEST(PalettePng, RefusesWhatNoPaletteImageCanBe)
    {
        const PaletteImage good = imageOf(4, 3, 2, [](int x, int) { return std::uint8_t(x % 2); });
        // The unaltered image must encode, otherwise the refusals below would prove nothing about
        // the changes.
        ASSERT_TRUE(encodePalettePng(good));
        const auto changed = [&](auto change) {
            PaletteImage image = good;
            change(image);
            return image;
        };
        struct Case {
            const char* name;
            PaletteImage image;
        };
        // Each case breaks one rule at its edge where it can: with two colours, index 2 is the
        // first invalid one, and 257 entries are one more than a byte can address.
        const Case cases[] = {
            { "no pixels", PaletteImage { 0, 0, {}, { clWhite } } },
            { "no palette", changed([](PaletteImage& i) { i.palette.clear(); }) },
            { "257 colours", changed([](PaletteImage& i) { i.palette.resize(257); }) },
            { "an index past the palette", changed([](PaletteImage& i) { i.pixels[5] = 2; }) },
            { "pixels short of the size", changed([](PaletteImage& i) { i.pixels.pop_back(); }) },
            { "negative width", changed([](PaletteImage& i) { i.width = -4; }) },
        };
        for (const Case& c : cases)
            EXPECT_FALSE(encodePalettePng(c.image)) << c.name;
    }

} // namespace
} // namespace velofold
