#pragma once

// The folded spectrum as a fit sees it: the channels it uses, their velocities from the calibration and counts.

#include "calibration/calibration.h"

#include "store/reduction.h"

#include <cstdint>
#include <vector>

namespace velofold {

// The channels a fit uses: all but those where the shift wraps (store/reduction.h wrappedChannels), whose two columns
// do not see the same velocity.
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

// Points given as velocities (mm/s relative to the alpha-iron centroid, running one way) and counts, as a folded table
// holds them: numbered in their order, none left out, the baseline's coordinate running from -1 to 1 with the
// velocity, as a linear drive's channels do.
SpectrumData velocityData(const std::vector<double>& velocity, const std::vector<double>& counts);

} // namespace velofold
