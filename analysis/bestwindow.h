#pragma once

#include "store/store.h"

#include <cstdint>

namespace velofold {

struct BestWindow {
    bool found = false; // false when no window of rows 1..127 has a positive baseline
    std::uint32_t low = 0;
    std::uint32_t high = 0;
    double significance = 0.0;
};

// The amplitude window 1 <= L <= R <= 127 whose summed area stands out most from the counting noise of its
// baseline: |sum RowArea[L..R]| / sqrt(512 * sum RowBaseline[L..R]), over windows with a positive baseline sum.
// Ties go to the smallest L, then the smallest R. Reads the derived arrays of the last reduction only.
BestWindow findBestWindow(const SpectrumStore& store);

} // namespace velofold
