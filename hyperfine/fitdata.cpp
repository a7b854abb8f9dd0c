#include "fitdata.h"

#include "hyperfinemodel.h"

#include <algorithm>

namespace velofold {

SpectrumData spectrumData(const std::uint64_t (&spectrum)[kHalf], const Calibration& calibration, std::int32_t shift)
{
    SpectrumData data;
    data.excluded = wrappedChannels(shift);
    for (int k = 0; k < kHalf; ++k) {
        if (k >= data.excluded.first && k < data.excluded.first + data.excluded.count)
            continue;
        data.channels.push_back(k);
        data.velocity.push_back(calibration.velocity(k));
        data.u.push_back(baselineCoordinate(k));
        data.counts.push_back(double(spectrum[k]));
    }
    if (!data.velocity.empty()) {
        const auto [low, high] = std::minmax_element(data.velocity.begin(), data.velocity.end());
        data.velocityLow = *low;
        data.velocityHigh = *high;
    }
    return data;
}

} // namespace velofold
