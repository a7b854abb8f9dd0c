#pragma once

#include "store.h"

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace velofold {

// Raised for a text that is not a signed 32-bit decimal integer; what() is "'<text>' is not a valid integer value".
class ConversionError : public std::runtime_error {
public:
    explicit ConversionError(std::string_view text);
};

// Optional sign and decimal digits, nothing else; throws ConversionError for anything outside int32.
std::int32_t StrToInt(std::string_view text);

// The pair of a first-half column j and its mirror, formed in 64 bits so that it never wraps.
inline std::uint64_t PairValue(const std::uint32_t* row, int j)
{
    return std::uint64_t(row[j]) + row[kColumns - 1 - j];
}

// The instruction sets the reduction has a variant for; all give identical results.
enum class VectorLevel { Sse2, Avx2, Avx512 };

// The widest level this processor runs; the reduction starts out using it.
VectorLevel BestVectorLevel();

// Pins the reduction to a level (at most BestVectorLevel()), so every variant can be held to the same results.
void UseVectorLevel(VectorLevel level);

// Rebuilds rows 1..127 of WorkMatrix from SumMatrix rotated by the shift, orders and clamps the window and
// recomputes every derived array. Throws ConversionError before changing anything when shiftText is not an integer.
void Reduce(SpectrumStore& store, std::string_view shiftText);

} // namespace velofold
