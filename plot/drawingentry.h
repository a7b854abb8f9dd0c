#pragma once

// The entry points of the drawing module (velofold_drawing), which velofold-cli opens only when a plot is asked for:
// Qt is loaded with it. Plain C functions in one table, which the module's velofold_drawing_entries returns. The
// loader takes only a module of its own build, so the C++ structs cross unchanged.

#include <cstddef>

namespace velofold {
struct SpectrumStore;
struct ReportInfo;
struct FitFigure;
struct TrendFigure;
}

extern "C" {

// Receives bytes, in one or more pieces: a file's content, or why an entry point failed.
using VelofoldDrawingSink = void (*)(void* context, const char* bytes, std::size_t size);

struct VelofoldDrawingEntries {
    // renderPlotPng on the store, its bytes handed to sink. Returns 0 when drawn; anything else after handing the
    // reason to error.
    int (*renderPlotPng)(velofold::SpectrumStore* store, const char* shiftText, int width, int height,
        VelofoldDrawingSink sink, void* context, VelofoldDrawingSink error, void* errorContext);
    // preparePlotPng, on the thread that starts Qt; *anyThread set to 1 when renderPlotPng may then be called from
    // any thread at once, else 0. Returns 0, or as renderPlotPng.
    int (*preparePlotPng)(int* anyThread, VelofoldDrawingSink error, void* errorContext);
    // renderReport on the store, as a PDF (format 0) or an SVG (format 1); as renderPlotPng otherwise.
    int (*renderReport)(const velofold::SpectrumStore* store, const velofold::ReportInfo* info, int format,
        VelofoldDrawingSink sink, void* context, VelofoldDrawingSink error, void* errorContext);
    // renderFitReport on the figure, as a PDF (format 0) or an SVG (format 1); as renderPlotPng otherwise.
    int (*renderFitReport)(const velofold::FitFigure* figure, int format, VelofoldDrawingSink sink, void* context,
        VelofoldDrawingSink error, void* errorContext);
    // renderTrendReport on the figure, as renderFitReport.
    int (*renderTrendReport)(const velofold::TrendFigure* figure, int format, VelofoldDrawingSink sink, void* context,
        VelofoldDrawingSink error, void* errorContext);
};

// const void* velofold_drawing_entries(void): the address of the module's VelofoldDrawingEntries
inline constexpr const char* kVelofoldDrawingEntries = "velofold_drawing_entries";
}
