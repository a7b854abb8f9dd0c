#pragma once

#include "analysis/autoshift.h"
#include "analysis/bestwindow.h"
#include "store/store.h"

#include <cstdint>

namespace velofold::python {

// How to fold the runs loaded into a store.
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

// The steps velofold-cli takes after loading runs (window, automatic shift, reduction, best window, reduction
// again), in its order, so that the module's numbers are the command's. The one place to change when the core
// offers the sequence itself.
FoldOutcome foldLoaded(SpectrumStore& store, const FoldChoice& choice);

} // namespace velofold::python
