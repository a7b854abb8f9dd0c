// The drawing module: RenderPlotPng behind a C entry point, so that velofold-cli loads Qt only for a plot.
#include "drawingentry.h"

#include "plot/plotimage.h"

extern "C" __attribute__((visibility("default"))) int velofold_render_plot_png(
    velofold::SpectrumStore* store, const char* shiftText, int width, int height, VelofoldPngSink sink, void* context)
{
    // Nothing may unwind into a caller that did not load this module's exception tables.
    try {
        const std::optional<std::string> png = velofold::RenderPlotPng(*store, shiftText, width, height);
        if (!png)
            return 1;
        sink(context, png->data(), png->size());
        return 0;
    } catch (...) {
        return 2;
    }
}

// The signature the loader expects.
[[maybe_unused]] static constexpr VelofoldRenderPlotPng kChecked = velofold_render_plot_png;
