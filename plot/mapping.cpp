#include "mapping.h"

namespace velofold {

int pointX(int plotLeft, int width, std::uint32_t i, std::uint32_t n)
{
    return static_cast<int>(static_cast<std::uint32_t>(plotLeft) + static_cast<std::uint32_t>(width) * i / n);
}

bool marginsFollowLabels(const SpectrumStore& store) { return store.AmpLow <= 1 && store.AmpHigh >= 127; }

std::int64_t channelAt(SpectrumStore& store, int x)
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
