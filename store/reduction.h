#pragma once

#include "store.h"

#include <cstdint>
#include <string_view>

namespace velofold {

// The pair of a first-half column j and its mirror, formed in 64 bits so that it never wraps.
inline std::uint64_t PairValue(const std::uint32_t* row, int j)
{
    return std::uint64_t(row[j]) + row[kColumns - 1 - j];
}

struct AmplitudeWindow {
    std::uint32_t low = 0;
    std::uint32_t high = 0;
};

// Typed bounds in order, then clamped to row 128. The comparisons are unsigned, so a negative bound (kept as its
// two's complement) counts as beyond every row. Afterwards low <= high <= 128.
AmplitudeWindow orderWindow(std::uint32_t low, std::uint32_t high);

// The rotation a fold shift applies to the second half of every row: the shift modulo kHalf, in 0..511, whatever
// its sign. Reduce and the simulator both rotate by it.
std::uint32_t shiftRotation(std::int64_t shift);

// The same rotation in -256..255: how the automatic shift reports one, calibration files keep it and runs are
// compared.
std::int32_t signedShift(std::int64_t shift);

// The forms the reduction can run in; all give identical results. Scalar is the plain definition, step by step.
enum class VectorLevel { Scalar, Sse2, Avx2, Avx512 };

// The widest level this processor runs; the reduction starts out using it.
VectorLevel bestVectorLevel();

// Pins the reduction to a level (at most bestVectorLevel()), so every variant can be held to the same results.
void useVectorLevel(VectorLevel level);

// The folded channels [first, first + count) whose second-half column wrapped round the half at this shift: folded
// channel k adds columns 511 - k and 512 + ((k + s) mod 512), so for s > 0 the last s channels and for s < 0 the
// first -s take a column from the other end of the sweep, of the opposite velocity. s is the shift modulo 512 in
// -256..255.
struct ChannelRange {
    int first = 0;
    int count = 0;
};
ChannelRange wrappedChannels(std::int32_t shift);

// Rebuilds rows 1..127 of WorkMatrix from SumMatrix rotated by the shift, orders and clamps the window and
// recomputes every derived array. Throws ConversionError before changing anything when shiftText is not an integer.
void Reduce(SpectrumStore& store, std::string_view shiftText);

// The same reduction at a shift already read (the window reads its edit's text; the core holds numbers).
void Reduce(SpectrumStore& store, std::int32_t shift);

} // namespace velofold
