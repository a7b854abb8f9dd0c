#include "plotimage.h"

#include "drawplot.h"
#include "mapping.h"
#include "qtcanvas.h"
#include "store/reduction.h"

#include <QBuffer>
#include <QByteArray>
#include <QGuiApplication>
#include <QImage>
#include <QList>

#include <cstdlib>
#include <memory>

namespace velofold {

namespace {

    int g_argc = 1;
    char g_name[] = "velofold-cli";
    char* g_argv[] = { g_name, nullptr };

    QtMessageHandler g_defaultHandler = nullptr;

    // Without a desktop session Qt warns that it has no runtime folder; drawing into an image needs none.
    void quietRuntimeFolderWarning(QtMsgType type, const QMessageLogContext& context, const QString& message)
    {
        if (type == QtWarningMsg && message.startsWith(QLatin1String("QStandardPaths: XDG_RUNTIME_DIR not set")))
            return;
        if (g_defaultHandler)
            g_defaultHandler(type, context, message);
    }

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

std::optional<std::string> EncodePlotPng(const QImage& image)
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

std::optional<std::string> RenderPlotPng(SpectrumStore& store, const std::string& shiftText, int width, int height)
{
    // Fonts need a platform; a command-line tool must not need a display.
    std::optional<QGuiApplication> application;
    if (!QGuiApplication::instance()) {
        if (!std::getenv("QT_QPA_PLATFORM"))
            setenv("QT_QPA_PLATFORM", "offscreen", 1);
        // Once per process: installed again, the handler would pass every other message on to itself.
        if (!g_defaultHandler)
            g_defaultHandler = qInstallMessageHandler(quietRuntimeFolderWarning);
        application.emplace(g_argc, g_argv);
    }
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(Qt::white);
    QtCanvas canvas(image, PlotFont());
    if (!MarginsFollowLabels(store)) {
        auto opened = std::make_unique<SpectrumStore>(store);
        opened->AmpLow = 1;
        opened->AmpHigh = 128;
        Reduce(*opened, shiftText);
        DrawPlot(*opened, canvas);
        store.LeftMargin = opened->LeftMargin;
        store.RightMargin = opened->RightMargin;
    }
    DrawPlot(store, canvas);
    return EncodePlotPng(image);
}

} // namespace velofold
