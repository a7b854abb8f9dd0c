#include "plotimage.h"

#include "drawplot.h"
#include "guiapplication.h"
#include "mapping.h"
#include "qtcanvas.h"
#include "store/reduction.h"

#include <QBuffer>
#include <QByteArray>
#include <QImage>

#include <memory>
#include <string>

namespace velofold {

std::optional<std::string> RenderPlotPng(SpectrumStore& store, const std::string& shiftText, int width, int height)
{
    const ScopedGuiApplication application;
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
