#include "plotimage.h"

#include "drawplot.h"
#include "guiapplication.h"
#include "mapping.h"
#include "qtcanvas.h"
#include "store/reduction.h"

#include <QBuffer>
#include <QByteArray>
#include <QImage>
#include <QList>

#include <memory>
#include <string>

namespace velofold {

namespace {

    // The image as palette indices, or nothing when it holds more than 256 colours.
    std::optional<QImage> toIndexed(const QImage& image)
    {
        QImage indexed(image.size(), QImage::Format_Indexed8);
        QList<QRgb> table;
        QRgb last = 0;
        int lastIndex = -1;
        const int width = image.width();
        const int height = image.height();
        for (int y = 0; y < height; ++y) {
            const QRgb* from = reinterpret_cast<const QRgb*>(image.constScanLine(y));
            uchar* to = indexed.scanLine(y);
            for (int x = 0; x < width; ++x) {
                // Runs of one colour are the rule: the last pixel's index settles most.
                const QRgb rgb = from[x] | 0xFF000000u;
                if (rgb != last || lastIndex < 0) {
                    lastIndex = int(table.indexOf(rgb));
                    if (lastIndex < 0) {
                        if (table.size() == 256)
                            return std::nullopt;
                        lastIndex = int(table.size());
                        table.append(rgb);
                    }
                    last = rgb;
                }
                to[x] = uchar(lastIndex);
            }
        }
        indexed.setColorTable(table);
        return indexed;
    }

} // namespace

std::optional<std::string> encodePlotPng(const QImage& image)
{
    const QImage rgb = image.format() == QImage::Format_RGB32 ? image : image.convertToFormat(QImage::Format_RGB32);
    const std::optional<QImage> indexed = toIndexed(rgb);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    if (!(indexed ? *indexed : rgb).save(&buffer, "PNG"))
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
