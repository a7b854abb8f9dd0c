/*
 * Folds an already loaded store in place, reducing it a second time only when a best amplitude
 * window was found.
 */
#include "foldsequence.h"

#include "store/reduction.h"

#include <string>

namespace velofold::python {

FoldOutcome foldLoaded(SpectrumStore& store, const FoldChoice& choice)
{
    FoldOutcome outcome;
    store.AmpLow = choice.low;
    store.AmpHigh = choice.high;
    outcome.shift = choice.shift;
    if (choice.autoShift) {
        outcome.fit = findFoldShift(store);
        outcome.shift = outcome.fit.shift;
    }
    const std::string shiftText = std::to_string(outcome.shift);
    Reduce(store, shiftText);
    if (choice.bestWindow) {
        outcome.best = findBestWindow(store);
        if (outcome.best.found) {
            store.AmpLow = outcome.best.low;
            store.AmpHigh = outcome.best.high;
            // The second reduction keeps the first one's shift text, so an automatic shift is not
            // refitted to the new window.
            Reduce(store, shiftText);
        }
    }
    return outcome;
}

} // namespace velofold::python
