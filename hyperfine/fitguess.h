#pragma once

// Start values for a hyperfine fit from the spectrum alone.

#include "fitdata.h"
#include "hyperfinemodel.h"

#include <vector>

namespace velofold {

// The baseline from the upper counts; each site then, those with more lines first, at the line pattern its kind
// offers whose weakest line (relative to its share) is deepest in the absorption not yet claimed by an earlier
// site (patternsearch.h); its depth from that line; its absorption taken away before the next. One width for all,
// from the deepest dip. Areas in mm/s, as the model evaluates them.
std::vector<double> guessStart(const ModelLayout& layout, const SpectrumData& data);

// A thick absorber's resonant fraction, thickness and widths in start, which holds a thin absorber's areas and widths,
// from the deepest dip's fraction of the baseline.
void thickStart(const ModelLayout& layout, double deepest, std::vector<double>& start);

} // namespace velofold
