#pragma once

#include "store/store.h"

#include <optional>
#include <string>

namespace velofold {

// The window's plot of the store, as the bytes of a PNG of the paint box's size. The margins are those the window
// would have: from a draw with the full amplitude window, as after an Open, when the store's window is narrower.
// Runs an offscreen Qt GUI application for the fonts while it draws, if none is running. Nothing when the image
// cannot be encoded.
std::optional<std::string> RenderPlotPng(SpectrumStore& store, const std::string& shiftText, int width, int height);

} // namespace velofold
