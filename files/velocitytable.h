#pragma once

#include "store/store.h"

#include <span>
#include <string>
#include <vector>

namespace velofold {

// The folded spectrum for fitting programs, plain ASCII with LF line ends: every header line prefixed "# " (a byte
// outside printable ASCII becomes '?'), two
// lines naming the columns and their order, then one line per folded channel: "velocity counts sigma", counts
// as the integer FoldedSpectrum holds and sigma = sqrt(counts) with 4 decimals. With velocities (kHalf values,
// mm/s, one per folded channel) the first column is the channel's velocity with 4 decimals and the lines run by
// increasing velocity (channel order among equal ones); with an empty span it is the channel number, in channel
// order. The folded channels where the store's shift wraps (wrappedChannels) add columns of opposite velocities
// and are left out, which a "# left out:" line names. Numbers never depend on the locale.
std::string formatVelocityTable(
    const SpectrumStore& store, std::span<const double> velocities, const std::vector<std::string>& header);

} // namespace velofold
