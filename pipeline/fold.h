#pragma once

#include "analysis/autoshift.h"
#include "analysis/bestwindow.h"

#include <cstdint>

namespace velofold {
struct SpectrumStore;
}

namespace velofold::cli {

// How a command folds the runs it loaded.
struct FoldChoice {
    std::uint32_t low = 1; // typed bounds, which the reduction orders and clamps
    std::uint32_t high = 128;
    bool autoShift = false;
    std::int32_t shift = 0; // without autoShift
    bool bestWindow = false;
};

struct FoldOutcome {
    std::int32_t shift = 0;
    FoldShiftFit fit; // with autoShift
    BestWindow best; // with bestWindow; when none is found the window stays as chosen
};

// Sets the window, finds the shift when it is automatic, reduces, and with bestWindow moves to the best window and
// reduces again: the same steps for fold, calibrate and every run of a series.
FoldOutcome FoldLoaded(SpectrumStore& store, const FoldChoice& choice);

} // namespace velofold::cli
