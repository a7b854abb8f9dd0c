#pragma once

#include "store/store.h"

#include <optional>
#include <string>

namespace velofold::cli {

struct PlotPng {
    std::optional<std::string> bytes;
    std::string error; // when there are no bytes
};

// Whether this velofold-cli was built with its drawing (Qt).
bool drawingBuilt();

// The window's plot of the store as a PNG (RenderPlotPng), drawn by the drawing module. The module, and Qt with it,
// is loaded on the first call only: a run that draws nothing never maps a Qt library.
PlotPng drawPlotPng(SpectrumStore& store, const std::string& shiftText, int width, int height);

} // namespace velofold::cli
