#pragma once

// The one entry point of the drawing module (velofold_drawing), which velofold-cli opens only when a plot is asked
// for: Qt is loaded with it. A plain C function, looked up by name.

#include <cstddef>

namespace velofold {
struct SpectrumStore;
struct ReportInfo;
}

extern "C" {

// Receives the PNG's bytes, in one or more pieces.
using VelofoldPngSink = void (*)(void* context, const char* bytes, std::size_t size);

// RenderPlotPng on the store, its bytes handed to sink. Returns 0 when drawn, 1 when the image cannot be encoded,
// 2 on any other failure.
using VelofoldRenderPlotPng = int (*)(
    velofold::SpectrumStore* store, const char* shiftText, int width, int height, VelofoldPngSink sink, void* context);

inline constexpr const char* kVelofoldRenderPlotPng = "velofold_render_plot_png";

// RenderReport on the store, as a PDF (format 0) or an SVG (format 1). Returns 0 when written, 1 when the writer
// failed, 2 on any other failure. Module and tool are built together, so the C++ structs cross unchanged.
using VelofoldRenderReport = int (*)(const velofold::SpectrumStore* store, const velofold::ReportInfo* info, int format,
    VelofoldPngSink sink, void* context);

inline constexpr const char* kVelofoldRenderReport = "velofold_render_report";
}
