// The drawing module: RenderPlotPng and RenderReport behind C entry points, so that velofold-cli loads Qt only to
// draw.
#include "drawingentry.h"

#include "plot/plotimage.h"
#include "plot/reportwriter.h"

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

extern "C" __attribute__((visibility("default"))) int velofold_render_report(const velofold::SpectrumStore* store,
    const velofold::ReportInfo* info, int format, VelofoldPngSink sink, void* context)
{
    try {
        const std::optional<std::string> report = velofold::RenderReport(
            *store, *info, format == 0 ? velofold::ReportFormat::Pdf : velofold::ReportFormat::Svg);
        if (!report)
            return 1;
        sink(context, report->data(), report->size());
        return 0;
    } catch (...) {
        return 2;
    }
}

// The signatures the loader expects.
[[maybe_unused]] static constexpr VelofoldRenderPlotPng kChecked = velofold_render_plot_png;
[[maybe_unused]] static constexpr VelofoldRenderReport kCheckedReport = velofold_render_report;
