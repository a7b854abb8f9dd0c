#include "bandshift.h"

#include "store/reduction.h"

namespace velofold {

BandShift findShiftOverBestWindow(SpectrumStore& store)
{
    BandShift result;
    store.AmpLow = 1;
    store.AmpHigh = 128;
    result.fit = findFoldShift(store);
    // The shift decides the best window and the window the shift; two rounds settle every case seen, four bound it.
    for (int round = 0; round < 4; ++round) {
        store.AmpLow = 1;
        store.AmpHigh = 128;
        Reduce(store, result.fit.shift);
        result.best = findBestWindow(store);
        if (!result.best.found)
            return result;
        store.AmpLow = result.best.low;
        store.AmpHigh = result.best.high;
        const FoldShiftFit inBand = findFoldShift(store);
        const bool settled = inBand.shift == result.fit.shift;
        result.fit = inBand;
        if (settled)
            break;
    }
    Reduce(store, result.fit.shift);
    return result;
}

} // namespace velofold
