#include "layout.h"

#include "store/store.h"

#include <algorithm>

namespace velofold {

QSize layoutOuterSize(QSize frameSize, QSize clientSize)
{
    const QSize reference = clientSize + kReferenceFrame;
    return { std::max(frameSize.width(), reference.width()), std::max(frameSize.height(), reference.height()) };
}

QSize panelSize(QSize outer) { return { std::max(outer.width() - 10, 0), std::max(outer.height() - 118, 0) }; }

QSize paintBoxSize(QSize outer)
{
    const QSize panel = panelSize(outer);
    return { std::max(panel.width() - 3, 0), std::max(panel.height() - 3, 0) };
}

std::int64_t ChannelAt(SpectrumStore& store, int x)
{
    if (store.PlotRight <= store.PlotLeft)
        store.PlotRight = store.PlotLeft + 1;
    const double w = double(std::int64_t(store.PlotRight) - store.PlotLeft);
    const double d = double(std::int64_t(x) - store.LeftMargin);
    // Division first, then the product, then the sum: the order decides the last bit at a half channel.
    double channel = d / w;
    channel = 128.0 * channel;
    channel = channel + 0.5;
    return std::int64_t(channel);
}

} // namespace velofold
