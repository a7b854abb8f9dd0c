#pragma once

namespace velofold {

// Fonts need a running Qt GUI application, and an image renderer needs no display. When none is running, this
// starts one on Qt's offscreen platform, whatever QT_QPA_PLATFORM says (xcb without a display, wayland or an empty
// value would abort the process), and keeps it for the rest of the process: starting Qt costs more than drawing a
// plot, and a series draws many. Does nothing when one is running (the window's, a test's).
void ensureGuiApplication();

} // namespace velofold
