#include "plotimage.h"

#include "drawplot.h"
#include "guiapplication.h"
#include "mapping.h"
#include "qtcanvas.h"
#include "store/reduction.h"

#include <QBuffer>
#include <QByteArray>
#include <QImage>

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace velofold {

namespace {

    constexpr unsigned char kFilterUp = 2;
    // Z_RLE looks only for runs of the byte before, never through hash chains: the level changes nothing of its
    // output (measured: every level 1 to 9 gives the same bytes).
    constexpr int kDeflateLevel = 6;
    // Well under the 2^31 - 1 a chunk may hold.
    constexpr std::size_t kMaxIdat = std::size_t(1) << 30;

    // A palette image ready to compress: rows of one filter byte and the width's indices each.
    struct IndexedRows {
        std::vector<unsigned char> rows;
        std::vector<QRgb> palette;
    };

    // The image as palette indices, or nothing when it holds more than 256 colours.
    std::optional<IndexedRows> toIndexed(const QImage& image)
    {
        const std::size_t width = std::size_t(image.width());
        const int height = image.height();
        IndexedRows indexed;
        indexed.rows.assign((width + 1) * std::size_t(height), 0);
        std::vector<QRgb>& table = indexed.palette;
        QRgb last = 0;
        int lastIndex = -1;
        for (int y = 0; y < height; ++y) {
            const QRgb* from = reinterpret_cast<const QRgb*>(image.constScanLine(y));
            unsigned char* to = indexed.rows.data() + (width + 1) * std::size_t(y) + 1;
            for (std::size_t x = 0; x < width; ++x) {
                // Runs of one colour are the rule: the last pixel's index settles most.
                const QRgb rgb = from[x] | 0xFF000000u;
                if (rgb != last || lastIndex < 0) {
                    lastIndex = int(std::find(table.begin(), table.end(), rgb) - table.begin());
                    if (lastIndex == int(table.size())) {
                        if (table.size() == 256)
                            return std::nullopt;
                        table.push_back(rgb);
                    }
                    last = rgb;
                }
                to[x] = static_cast<unsigned char>(lastIndex);
            }
        }
        return indexed;
    }

    // Every row as its difference from the row above ("Up"): a plot's rows mostly repeat the one above, so they
    // become runs of zeros, which the run-length deflate below takes in long matches. Done from the bottom up, so
    // each row is still whole when the one below it is taken.
    void filterUp(std::vector<unsigned char>& rows, std::size_t stride)
    {
        const std::size_t height = stride == 0 ? 0 : rows.size() / stride;
        for (std::size_t y = height; y-- > 1;) {
            unsigned char* row = rows.data() + y * stride;
            const unsigned char* above = row - stride;
            for (std::size_t x = 1; x < stride; ++x)
                row[x] = static_cast<unsigned char>(row[x] - above[x]);
        }
        // The first row's "above" is all zeros: Up leaves it as it is.
        for (std::size_t y = 0; y < height; ++y)
            rows[y * stride] = kFilterUp;
    }

    void appendBigEndian(std::string& out, std::uint32_t value)
    {
        const char bytes[] = { char(value >> 24), char(value >> 16), char(value >> 8), char(value) };
        out.append(bytes, sizeof bytes);
    }

    void appendChunk(std::string& png, const char (&type)[5], const char* data, std::size_t size)
    {
        appendBigEndian(png, std::uint32_t(size));
        const std::size_t typeAt = png.size();
        png.append(type, 4);
        png.append(data, size);
        const auto* crcFrom = reinterpret_cast<const Bytef*>(png.data() + typeAt);
        appendBigEndian(png, std::uint32_t(crc32_z(0, crcFrom, size + 4)));
    }

    // The zlib stream of the rows, or nothing when zlib fails.
    std::optional<std::string> compressRows(std::vector<unsigned char>& rows)
    {
        z_stream stream {};
        if (deflateInit2(&stream, kDeflateLevel, Z_DEFLATED, 15, 8, Z_RLE) != Z_OK)
            return std::nullopt;
        std::string out(deflateBound(&stream, uLong(rows.size())), '\0');
        stream.next_in = rows.data();
        stream.avail_in = uInt(rows.size());
        stream.next_out = reinterpret_cast<Bytef*>(out.data());
        stream.avail_out = uInt(out.size());
        const bool done = deflate(&stream, Z_FINISH) == Z_STREAM_END;
        out.resize(stream.total_out);
        deflateEnd(&stream);
        if (!done)
            return std::nullopt;
        return out;
    }

    std::optional<std::string> encodeIndexedPng(const QImage& image, IndexedRows& indexed)
    {
        const std::size_t stride = std::size_t(image.width()) + 1;
        // One deflate call takes at most 4 GiB; no image the program draws comes near.
        if (indexed.rows.size() > std::numeric_limits<uInt>::max())
            return std::nullopt;
        filterUp(indexed.rows, stride);
        const std::optional<std::string> compressed = compressRows(indexed.rows);
        if (!compressed)
            return std::nullopt;

        std::string png("\x89PNG\r\n\x1a\n", 8);
        png.reserve(compressed->size() + 3 * 256 + 128);
        std::string header;
        appendBigEndian(header, std::uint32_t(image.width()));
        appendBigEndian(header, std::uint32_t(image.height()));
        // 8 bits an index, colour type 3 (palette), deflate, adaptive filtering, no interlace.
        header.append("\x08\x03\x00\x00\x00", 5);
        appendChunk(png, "IHDR", header.data(), header.size());

        std::string palette;
        for (const QRgb rgb : indexed.palette) {
            const char entry[] = { char(qRed(rgb)), char(qGreen(rgb)), char(qBlue(rgb)) };
            palette.append(entry, sizeof entry);
        }
        appendChunk(png, "PLTE", palette.data(), palette.size());

        // The resolution, as Qt's writer gives it.
        if (image.dotsPerMeterX() > 0 && image.dotsPerMeterY() > 0) {
            std::string resolution;
            appendBigEndian(resolution, std::uint32_t(image.dotsPerMeterX()));
            appendBigEndian(resolution, std::uint32_t(image.dotsPerMeterY()));
            resolution.push_back('\x01'); // per metre
            appendChunk(png, "pHYs", resolution.data(), resolution.size());
        }

        for (std::size_t at = 0; at < compressed->size(); at += kMaxIdat)
            appendChunk(png, "IDAT", compressed->data() + at, std::min(kMaxIdat, compressed->size() - at));
        appendChunk(png, "IEND", "", 0);
        return png;
    }

} // namespace

std::optional<std::string> encodePlotPng(const QImage& image)
{
    if (image.isNull())
        return std::nullopt;
    const QImage rgb = image.format() == QImage::Format_RGB32 ? image : image.convertToFormat(QImage::Format_RGB32);
    if (std::optional<IndexedRows> indexed = toIndexed(rgb))
        return encodeIndexedPng(rgb, *indexed);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    if (!rgb.save(&buffer, "PNG"))
        return std::nullopt;
    return bytes.toStdString();
}

std::optional<std::string> renderPlotPng(SpectrumStore& store, const std::string& shiftText, int width, int height)
{
    ensureGuiApplication();
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(Qt::white);
    QtCanvas canvas(image, plotFont());
    if (!marginsFollowLabels(store)) {
        auto opened = std::make_unique<SpectrumStore>(store);
        opened->AmpLow = 1;
        opened->AmpHigh = 128;
        Reduce(*opened, shiftText);
        DrawPlot(*opened, canvas);
        store.LeftMargin = opened->LeftMargin;
        store.RightMargin = opened->RightMargin;
    }
    DrawPlot(store, canvas);
    return encodePlotPng(image);
}

} // namespace velofold
