/*
 * Writes the folded spectrum as a commented table for fitting programs. An order of channels is
 * settled first, by velocity when there is a calibration and by number otherwise. The header and
 * the column notes follow, then one line per channel in that order, skipping those where the fold
 * wraps.
 */
#include "velocitytable.h"

#include "store/reduction.h"
#include "text/numbers.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <numeric>

namespace velofold {

std::string formatVelocityTable(
    const SpectrumStore& store, std::span<const double> velocities, const std::vector<std::string>& header)
{
    assert(velocities.empty() || velocities.size() == std::size_t(kHalf));
    const bool calibrated = !velocities.empty();
    int order[kHalf];
    std::iota(order, order + kHalf, 0);
    // Sorts channel numbers, not velocities, so counts can still be looked up by channel. The
    // comparison needs velocities free of NaN to be a valid ordering.
    if (calibrated)
        std::stable_sort(order, order + kHalf, [&](int a, int b) { return velocities[a] < velocities[b]; });

    std::string out;
    for (const std::string& line : header) {
        out += "# ";
        // Plain ASCII on one line, whatever a file name holds.
        for (char c : line)
            out += c >= ' ' && c <= '~' ? c : '?';
        out += '\n';
    }
    const ChannelRange wrapped = wrappedChannels(store.FoldShift);
    // The range is half open: first 508 with count 4 covers 508 to 511, which is why the note
    // below subtracts one.
    const auto isWrapped = [&](int k) { return k >= wrapped.first && k < wrapped.first + wrapped.count; };
    if (wrapped.count > 0)
        out += "# left out: folded channels " + std::to_string(wrapped.first) + " to "
            + std::to_string(wrapped.first + wrapped.count - 1) + ", where shift " + std::to_string(store.FoldShift)
            + " wraps: each adds two columns of opposite velocities\n";
    if (calibrated)
        out += "# columns: velocity (mm/s, relative to the alpha-iron centroid) counts sigma (sqrt(counts))\n"
               "# order: increasing velocity\n";
    else
        out += "# columns: channel counts sigma (sqrt(counts))\n# order: increasing channel (no calibration)\n";
    for (int k : order) {
        if (isWrapped(k))
            continue;
        const std::uint64_t counts = store.FoldedSpectrum[k];
        out += calibrated ? formatDecimal(velocities[std::size_t(k)], 4) : std::to_string(k);
        out += ' ';
        out += std::to_string(counts);
        out += ' ';
        // The spread of a plain count: 400 counts give a sigma of 20.
        out += formatDecimal(std::sqrt(double(counts)), 4);
        out += '\n';
    }
    return out;
}

} // namespace velofold
