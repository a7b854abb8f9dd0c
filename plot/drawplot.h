#pragma once

#include "plot/canvas.h"
#include "store/store.h"

namespace velofold {

// Draws the whole plot: background, dotted grid, axis labels, the folded spectrum, the amplitude curves and the
// frame. Leaves the scale extremes and the plot geometry in the store for the mouse handlers, and copies
// AmplitudeSpectrum[1] into entry 0. Does nothing at all while no file is loaded.
void DrawPlot(SpectrumStore& store, Canvas& canvas);

// The amplitude spectrum (lime inside the amplitude window, red outside), the area curve and the effect curve,
// on the geometry and extremes DrawPlot has just computed. Called only by DrawPlot; writes nothing.
void DrawAmplitudeCurves(SpectrumStore& store, Canvas& canvas);

} // namespace velofold
