#pragma once

#include "plot/rastercanvas.h"

#include <optional>
#include <string>

namespace velofold {

// The resolution a PNG states (its pHYs chunk), in dots per metre; none when either is 0 or less.
struct PngResolution {
    int dotsPerMeterX = 0;
    int dotsPerMeterY = 0;
};

// The image as a palette PNG: 8 bits an index, every row filtered "Up" (a plot's rows mostly repeat the one above,
// so they become runs of zeros), the runs deflated as repeats of the byte before in one block with Huffman codes
// made for it. Runs are what a plot is made of, and they are found a machine word at a time. Nothing for an image
// without pixels, with more than 256 colours or fewer than its indices need, or too large for a PNG.
std::optional<std::string> encodePalettePng(const PaletteImage& image, PngResolution resolution = {});

} // namespace velofold
