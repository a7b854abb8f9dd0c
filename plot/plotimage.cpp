#include "plotimage.h"

#include "drawplot.h"
#include "guiapplication.h"
#include "mapping.h"
#include "palettepng.h"
#include "qtcanvas.h"
#include "store/reduction.h"

#include <QBuffer>
#include <QByteArray>
#include <QImage>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace velofold {

namespace {

    // The image as palette indices, or nothing when it holds more than 256 colours.
    std::optional<PaletteImage> toIndexed(const QImage& image)
    {
        PaletteImage indexed;
        indexed.width = image.width();
        indexed.height = image.height();
        indexed.pixels.resize(std::size_t(image.width()) * std::size_t(image.height()));
        std::vector<QRgb> table;
        QRgb last = 0;
        int lastIndex = -1;
        for (int y = 0; y < image.height(); ++y) {
            const QRgb* from = reinterpret_cast<const QRgb*>(image.constScanLine(y));
            std::uint8_t* to = indexed.pixels.data() + std::size_t(image.width()) * std::size_t(y);
            for (int x = 0; x < image.width(); ++x) {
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
                to[x] = static_cast<std::uint8_t>(lastIndex);
            }
        }
        for (const QRgb rgb : table)
            indexed.palette.push_back({ std::uint8_t(qRed(rgb)), std::uint8_t(qGreen(rgb)), std::uint8_t(qBlue(rgb)) });
        return indexed;
    }

    // The plot font's face, made on the first call, and the resolution of the images it is shaped for.
    struct PlotFace {
        PngResolution resolution;
        std::unique_ptr<QtTextFace> face;
    };

    const PlotFace& plotFace()
    {
        static const PlotFace made = [] {
            ensureGuiApplication();
            // Any image has the resolution the plot's image would have: the texts are shaped for it, the PNG states it.
            const QImage device(1, 1, QImage::Format_RGB32);
            return PlotFace { { device.dotsPerMeterX(), device.dotsPerMeterY() },
                std::make_unique<QtTextFace>(plotFont(), device) };
        }();
        return made;
    }

    // The plot on any canvas, its margins those of a draw with the full amplitude window.
    void drawWithOpenedMargins(SpectrumStore& store, std::int32_t shift, Canvas& canvas)
    {
        if (!marginsFollowLabels(store)) {
            auto opened = std::make_unique<SpectrumStore>(store);
            opened->AmpLow = 1;
            opened->AmpHigh = 128;
            Reduce(*opened, shift);
            DrawPlot(*opened, canvas);
            store.LeftMargin = opened->LeftMargin;
            store.RightMargin = opened->RightMargin;
        }
        DrawPlot(store, canvas);
    }

} // namespace

std::optional<std::string> encodePlotPng(const QImage& image)
{
    if (image.isNull())
        return std::nullopt;
    const QImage rgb = image.format() == QImage::Format_RGB32 ? image : image.convertToFormat(QImage::Format_RGB32);
    if (const std::optional<PaletteImage> indexed = toIndexed(rgb))
        return encodePalettePng(*indexed, { rgb.dotsPerMeterX(), rgb.dotsPerMeterY() });
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    if (!rgb.save(&buffer, "PNG"))
        return std::nullopt;
    return bytes.toStdString();
}

std::optional<std::string> renderPlotPng(SpectrumStore& store, std::int32_t shift, int width, int height)
{
    const PlotFace& plot = plotFace();
    PaletteCanvas canvas(width, height, *plot.face);
    drawWithOpenedMargins(store, shift, canvas);
    if (!canvas.full())
        return encodePalettePng(canvas.image(), plot.resolution);
    // More colours than a palette holds: Qt's own canvas and writer.
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(Qt::white);
    QtCanvas full(image, plotFont());
    drawWithOpenedMargins(store, shift, full);
    return encodePlotPng(image);
}

bool preparePlotPng() { return plotFace().face->composes(); }

} // namespace velofold
