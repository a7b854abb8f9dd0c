#pragma once

// A fold's figures worked out from the counts in the tests themselves, by the rules of the fold and the formats of
// its files, so that what a command writes is held to something other than the code that wrote it.

#include "store/store.h"
#include "testutil.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace velofold::test {

// The cells of the .big files added up as a load adds them, read from the first matrix's bytes of each (129 rows of
// 1024 little-endian counts): rows 0..127, row 128 left zero. Nothing when a file is shorter than a matrix.
std::unique_ptr<MatrixBox> summedCounts(const std::vector<std::string>& files);

// The folded spectrum of rows low..high at a shift (any int32, taken modulo 512): channel k sums first-half column
// 511 - k and second-half column 512 + ((k + shift) mod 512) in rows 1..127; rows 0 and 128, which are not
// rotated, add columns 511 - k and 512 + k.
std::vector<std::uint64_t> foldedByDefinition(const Matrix& counts, std::int32_t shift, int low = 1, int high = 128);

// The .spc of those channels: the fixed header, each count right-aligned in 8 characters, the closing rule; CRLF.
std::string spectrumText(const std::vector<std::uint64_t>& channels);

// The matrix a fold writes as .big: the second half of rows 1..127 rotated by the shift, rows 0 and 128 as they are.
std::string rotatedMatrixBytes(const Matrix& counts, std::int32_t shift);

// A .dat held to its figures row by row, pairs being column j and rotated column 1023 - j: the baseline the mean of
// the first 64 pairs and the area the sum of (pair - baseline) over all 512, each a 32-bit float rounded after every
// term in that order, the effect their float quotient; rows 0 and 128 are not measured. Numbers printed to three
// decimals, CRLF lines, the closing rule. Empty when every row holds, else what the first wrong line holds.
std::string amplitudeTableMismatch(const std::string& text, const Matrix& counts, std::int32_t shift);

// chi2 per degree of freedom of the fold of rows 1..127 at a shift: over channels k with counts,
// (a_k - b_(k+shift))^2 / (a_k + b_(k+shift)), a_k summing column 511 - k and b_m column 512 + m.
double chi2PerDegreeByDefinition(const Matrix& counts, std::int32_t shift);

} // namespace velofold::test
