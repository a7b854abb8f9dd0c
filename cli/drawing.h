#pragma once

#include "plot/figure.h"

namespace velofold::cli {

// Whether this velofold-cli was built with its drawing (Qt).
bool drawingBuilt();

// The drawing module's, opened on the first call, and Qt with it: a run that draws nothing never maps a Qt library.
// When it cannot be opened, or was not built, a NullDrawing that says why.
const Drawing& drawing();

} // namespace velofold::cli
