#pragma once

#include "store/store.h"
#include "text/result.h"

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace velofold {

// One detector's spectrum as a multichannel scaler gives it: the counts of the 1024 channels of one sweep, the
// resonant counts of a run in one row.
using RawSpectrum = std::array<std::uint32_t, kColumns>;

// A raw spectrum written as text (readNumberTable's lines, separators and headers): one count a line, or "channel
// counts" with the channels running up by one from 0 or 1. Refused, naming the line: more columns, a channel out of
// its turn, a count that is negative, not whole or past 4294967295 (a .big cell); a spectrum of other than 1024
// channels is refused naming its count, 512 (already folded) and 2048 alike.
Result<RawSpectrum> readRawSpectrum(const std::string& name, std::string_view text);

} // namespace velofold
