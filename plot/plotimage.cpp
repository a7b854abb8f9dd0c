#include "plotimage.h"

#include "drawplot.h"
#include "mapping.h"
#include "qtcanvas.h"
#include "store/reduction.h"

#include <QBuffer>
#include <QByteArray>
#include <QGuiApplication>
#include <QImage>

#include <clocale>
#include <cstdlib>
#include <memory>
#include <string>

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

} // namespace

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
        // Qt sets the C library's locale from the environment; the caller's numbers must not change with it.
        const std::string locale = std::setlocale(LC_ALL, nullptr);
        application.emplace(g_argc, g_argv);
        std::setlocale(LC_ALL, locale.c_str());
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

    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    if (!image.save(&buffer, "PNG"))
        return std::nullopt;
    return bytes.toStdString();
}

} // namespace velofold
