#pragma once

#include <QSize>

namespace velofold {

inline constexpr int kStatusBarHeight = 19;

// The largest window, so that the plot's image and the window's backing store (4 bytes a pixel each) stay near
// 150 MB apiece whatever size is asked for: wider and taller than a 5K display, where the layout is unchanged.
inline constexpr QSize kLargestWindow { 6144, 6144 };

// The frame the layout was designed around: 4-pixel borders, a 23-pixel caption and a 23-pixel menu bar.
inline constexpr QSize kReferenceFrame { 4 + 4, 4 + 23 + 23 + 4 };

// The window's outer size as the layout step measures it. frameSize is what the window manager reports (the
// window itself when nothing frames it); clientSize is the area below the menu bar, status bar included. A frame
// thinner than the reference one, on either axis, counts as the reference frame, so that without a window manager
// the panel still ends just above the status bar and 2 pixels short of the right edge.
QSize layoutOuterSize(QSize frameSize, QSize clientSize);

// Panel1: 10 narrower and 118 lower than the outer size; PaintBox1: 3 smaller than the panel in both directions.
// A window too small for them gets empty sizes rather than negative ones.
QSize panelSize(QSize outer);
QSize paintBoxSize(QSize outer);

} // namespace velofold
