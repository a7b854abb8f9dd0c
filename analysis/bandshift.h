#pragma once

#include "autoshift.h"
#include "bestwindow.h"
#include "store/store.h"

namespace velofold {

struct BandShift {
    FoldShiftFit fit; // over the rows of the best window (over rows 1..127 when none is found)
    BestWindow best;
};

// The automatic shift over the resonant band rather than every row: rows without resonance add only noise to the
// alignment, and at low counts that noise moves the shift by a channel. Starting from the shift over rows 1..127,
// finds the best window at that shift, the shift over that window, and again until the two agree (a few rounds at
// most). Leaves the store reduced at the shift and the window found.
BandShift findShiftOverBestWindow(SpectrumStore& store);

} // namespace velofold
