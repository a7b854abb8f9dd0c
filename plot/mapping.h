#pragma once

#include "store/store.h"

#include <cstdint>

namespace velofold {

// Where the plot puts things and what lies under the mouse, in one place for the drawing, the mouse handlers and
// the PNG output.

// x of point i of n over a plot area `width` pixels wide from plotLeft: width * i as an unsigned 32-bit product,
// divided unsigned.
int pointX(int plotLeft, int width, std::uint32_t i, std::uint32_t n);

// Whether a draw sets the margins from its labels: only with the full amplitude window, so that narrowing the
// window does not shift the plot area under the mouse.
bool marginsFollowLabels(const SpectrumStore& store);

// The amplitude channel under x: channel 0 at PlotLeft, channel 128 at PlotRight, counted from LeftMargin, rounded
// half up (toward zero below LeftMargin). Raises PlotRight to PlotLeft + 1 when the last draw left no width, as the
// mouse handlers need a divisor of at least 1.
std::int64_t channelAt(SpectrumStore& store, int x);

} // namespace velofold
