#pragma once

// The folded spectrum as a fit sees it: the channels it uses, their velocities from the calibration and counts.

#include "calibration.h"

#include <cstdint>
#include <vector>

namespace velofold {

// The folded channels whose two columns do not see the same velocity. The fold pairs column 511 - k of the first
// half with column 512 + ((511 - k + s) mod 512) of the second, s the shift taken in -256..255: where 511 - k + s
// leaves 0..511 the second column comes from the far end of its half, where the drive runs at the opposite
// velocity. That is folded channels 512 - s .. 511 for s > 0 and 0 .. |s| - 1 for s < 0.
struct ChannelRange {
    int first = 0;
    int count = 0;
};
ChannelRange wrappedChannels(std::int32_t shift);

struct SpectrumData {
    std::vector<int> channels;
    std::vector<double> velocity; // mm/s relative to the alpha-iron centroid
    std::vector<double> u; // the baseline's coordinate
    std::vector<double> counts;
    ChannelRange excluded;
    double velocityLow = 0.0;
    double velocityHigh = 0.0;
};

SpectrumData spectrumData(const std::uint64_t (&spectrum)[kHalf], const Calibration& calibration, std::int32_t shift);

} // namespace velofold
