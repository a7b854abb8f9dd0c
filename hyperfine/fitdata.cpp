/*
 * Builds the parallel arrays that a fit reads, from folded channels with a calibration or from
 * velocities given directly. Entry i of channels, velocity, u and counts describes the same point.
 */
#include "fitdata.h"

#include "hyperfinemodel.h"

#include <algorithm>

namespace velofold {

SpectrumData spectrumData(const std::uint64_t (&spectrum)[kHalf], const Calibration& calibration, std::int32_t shift)
{
    SpectrumData data;
    data.excluded = wrappedChannels(shift);
    for (int k = 0; k < kHalf; ++k) {
        // Left-out channels leave no gap, so after them an entry's index differs from its channel
        // number; channels maps it back.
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

SpectrumData velocityData(const std::vector<double>& velocity, const std::vector<double>& counts)
{
    SpectrumData data;
    data.velocity = velocity;
    data.counts = counts;
    if (velocity.empty())
        return data;
    const auto [low, high] = std::minmax_element(velocity.begin(), velocity.end());
    data.velocityLow = *low;
    data.velocityHigh = *high;
    const double middle = 0.5 * (data.velocityLow + data.velocityHigh);
    const double half = 0.5 * (data.velocityHigh - data.velocityLow);
    for (std::size_t k = 0; k < velocity.size(); ++k) {
        data.channels.push_back(int(k));
        // Velocities from -4 to 12 have middle 4 and half 8, so 0 mm/s gets -0.5. A single point
        // has no span and gets 0 instead of a division by zero.
        data.u.push_back(half > 0.0 ? (velocity[k] - middle) / half : 0.0);
    }
    return data;
}

} // namespace velofold
