#pragma once

#include "store/store.h"

#include <cstdint>
#include <string>

namespace velofold {

struct FoldShiftFit {
    std::int32_t shift = 0; // -256..255
    double chi2 = 0.0; // at the chosen shift
    int degreesOfFreedom = 0; // folded channels with counts at the chosen shift
    double chi2PerDegree = 0.0;
    // Sub-channel shift: the minimum of the parabola through chi2 at shift - 1, shift, shift + 1.
    double foldOffset = 0.0;
    // Its standard deviation: from the parabola's curvature c (chi2 rises by 1 one sigma away, 2 / c, scaled up by
    // chi2 per degree of freedom when that exceeds 1) and from the independent noise of the three chi2 values
    // (degrees / c^2), added in quadrature; 0 when the parabola is flat.
    double foldOffsetSigma = 0.0;
    // False when the fold point lies within two of its sigmas of the point halfway to the neighbouring shift
    // (rivalShift): the data cannot decide between the two.
    bool decided = true;
    std::int32_t rivalShift = 0;
};

// The shift that best aligns the two halves of SumMatrix, summed over the rows of the window (AmpLow..AmpHigh,
// ordered and clamped as the reduction does, limited to rows 1..127). For every rotation s of the second half,
// chi2(s) = sum over folded channels k with counts of (a_k - b_(k+s))^2 / (a_k + b_(k+s)), where a_k sums column
// 511 - k and b_m column 512 + m; the smallest chi2 wins, ties going to the smallest s in 0..511, reported as
// s - 512 above 255. A window without rows in 1..127 or without counts gives shift 0 and chi2 0.
// Reads the store only.
FoldShiftFit findFoldShift(const SpectrumStore& store);

// chi2(s) of findFoldShift at one shift, to the same bits; 0 where findFoldShift finds nothing to align.
double foldMismatch(const SpectrumStore& store, std::int32_t shift);

// What to say when fit.decided is false: the two shifts and the fold point with its sigma.
std::string shiftUndecided(const FoldShiftFit& fit);

} // namespace velofold
