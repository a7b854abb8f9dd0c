#pragma once

#include "store/store.h"

#include <QImage>

#include <cstdint>
#include <optional>
#include <string>

namespace velofold {

// The PNG of a drawn plot. A plot holds a handful of colours, so it is written as a palette image
// (encodePalettePng). Decoded, its pixels are the image's. An image of more than 256 colours is written in true
// colour by Qt's writer. Nothing when it cannot be encoded.
std::optional<std::string> encodePlotPng(const QImage& image);

// The window's plot of the store, as the bytes of a PNG of the paint box's size. The margins are those the window
// would have: from a draw with the full amplitude window, as after an Open, when the store's window is narrower.
// Drawn straight into palette indices, its texts in the plot font. Starts an offscreen Qt GUI application for the
// fonts, kept for the process, if none is running. Nothing when the
// image cannot be encoded.
std::optional<std::string> renderPlotPng(SpectrumStore& store, std::int32_t shift, int width, int height);

// Starts the application and makes the plot font's text face, on the calling thread, which must be the one that
// starts Qt. True when renderPlotPng may then run on any thread, several at once: the plot's labels are numbers, and
// in a font that composes them (QtTextFace::composes) drawing them calls nothing of Qt's.
bool preparePlotPng();

} // namespace velofold
