/*
 * Draws a store's plot into an image in memory and returns it as PNG bytes, and parses the size
 * text that goes with it. renderPlotPng creates a QGuiApplication for the length of the call if
 * none exists, then draws once or twice: a first draw over the full amplitude window serves to
 * find the margins, which are copied into the caller's store before its own draw. The argument
 * vector and the saved message handler are shared by all calls in the process.
 */
#include "plotpng.h"

#include "plot/drawplot.h"
#include "plot/qtcanvas.h"
#include "store/reduction.h"

#include <QBuffer>
#include <QByteArray>
#include <QGuiApplication>
#include <QImage>

#include <cstdlib>
#include <memory>

namespace velofold::cli {

namespace {

    // At 4 bytes a pixel, an image of this size on both sides takes 1 GiB.
    constexpr int kMaxSide = 16384;

    bool fullWindow(const SpectrumStore& store) { return store.AmpLow <= 1 && store.AmpHigh >= 127; }

    // QGuiApplication refers to argc and argv for as long as it lives, so they are not locals.
    int g_argc = 1;
    char g_name[] = "velofold-cli";
    char* g_argv[] = { g_name, nullptr };

    // The handler in force before ours; null until the first installation, which renderPlotPng
    // uses as its mark.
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

std::optional<PlotSize> parsePlotSize(const std::string& text)
{
    const std::size_t x = text.find('x');
    if (x == std::string::npos)
        return std::nullopt;
    auto side = [](const std::string& digits) -> std::optional<int> {
        // Five digits at most always fit an int, so atoi cannot overflow; 99999 is converted and
        // then refused by the range.
        if (digits.empty() || digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos)
            return std::nullopt;
        const int value = std::atoi(digits.c_str());
        if (value < 1 || value > kMaxSide)
            return std::nullopt;
        return value;
    };
    const auto width = side(text.substr(0, x));
    const auto height = side(text.substr(x + 1));
    if (!width || !height)
        return std::nullopt;
    return PlotSize { *width, *height };
}

std::optional<std::string> renderPlotPng(SpectrumStore& store, const std::string& shiftText, PlotSize size)
{
    // Fonts need a platform; a command-line tool must not need a display.
    std::optional<QGuiApplication> application;
    if (!QGuiApplication::instance()) {
        if (!std::getenv("QT_QPA_PLATFORM"))
            setenv("QT_QPA_PLATFORM", "offscreen", 1);
        // Once per process: installed again, the handler would pass every other message on to itself.
        if (!g_defaultHandler)
            g_defaultHandler = qInstallMessageHandler(quietRuntimeFolderWarning);
        // The application is declared ahead of the image and the canvas, so it is destroyed after
        // them.
        application.emplace(g_argc, g_argv);
    }
    QImage image(size.width, size.height, QImage::Format_RGB32);
    image.fill(Qt::white);
    QtCanvas canvas(image, PlotFont());
    if (!fullWindow(store)) {
        // A copy is widened and reduced, so the caller's store keeps its window; only the margins
        // come back.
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

} // namespace velofold::cli
