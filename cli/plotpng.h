#pragma once

#include "store/store.h"

#include <optional>
#include <string>

namespace velofold::cli {

struct PlotSize {
    int width = 800;
    int height = 500;
};

// "WxH", both from 1 to 16384; nothing for any other text.
std::optional<PlotSize> parsePlotSize(const std::string& text);

// The window's plot of the store, as the bytes of a PNG of the paint box's size. The margins are those the window
// would have: from a draw with the full amplitude window, as after an Open, when the store's window is narrower.
// Runs an offscreen Qt GUI application for the fonts while it draws, if none is running. Nothing when the image
// cannot be encoded.
std::optional<std::string> renderPlotPng(SpectrumStore& store, const std::string& shiftText, PlotSize size);

} // namespace velofold::cli
