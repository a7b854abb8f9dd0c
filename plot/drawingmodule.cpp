// The drawing module's entry points (drawingentry.h): renderPlotPng, preparePlotPng, renderReport, renderFitReport and
// renderTrendReport, so that velofold-cli loads Qt only to draw.
#include "drawingentry.h"

#include "plotimage.h"
#include "reportwriter.h"

#include <exception>
#include <string_view>

namespace {

// Nothing may unwind into a caller that did not load this module's exception tables: a failure crosses as text.
template <typename Work> int guarded(Work work, VelofoldDrawingSink error, void* context)
{
    const auto report = [&](std::string_view text) {
        error(context, text.data(), text.size());
        return 1;
    };
    try {
        if (const char* failure = work())
            return report(failure);
        return 0;
    } catch (const std::exception& exception) {
        return report(exception.what());
    } catch (...) {
        return report("an unknown exception in the drawing module");
    }
}

int renderPlotPng(velofold::SpectrumStore* store, const char* shiftText, int width, int height,
    VelofoldDrawingSink sink, void* context, VelofoldDrawingSink error, void* errorContext)
{
    return guarded(
        [&]() -> const char* {
            const std::optional<std::string> png = velofold::renderPlotPng(*store, shiftText, width, height);
            if (!png)
                return "cannot encode the PNG plot";
            sink(context, png->data(), png->size());
            return nullptr;
        },
        error, errorContext);
}

int preparePlotPng(int* anyThread, VelofoldDrawingSink error, void* errorContext)
{
    return guarded(
        [&]() -> const char* {
            *anyThread = velofold::preparePlotPng() ? 1 : 0;
            return nullptr;
        },
        error, errorContext);
}

int renderReport(const velofold::SpectrumStore* store, const velofold::ReportInfo* info, int format,
    VelofoldDrawingSink sink, void* context, VelofoldDrawingSink error, void* errorContext)
{
    return guarded(
        [&]() -> const char* {
            const std::optional<std::string> report = velofold::renderReport(
                *store, *info, format == 0 ? velofold::ReportFormat::Pdf : velofold::ReportFormat::Svg);
            if (!report)
                return format == 0 ? "Qt's PDF writer made nothing" : "Qt's SVG writer made nothing";
            sink(context, report->data(), report->size());
            return nullptr;
        },
        error, errorContext);
}

int renderFitReport(const velofold::FitFigure* figure, int format, VelofoldDrawingSink sink, void* context,
    VelofoldDrawingSink error, void* errorContext)
{
    return guarded(
        [&]() -> const char* {
            const std::optional<std::string> report = velofold::renderFitReport(
                *figure, format == 0 ? velofold::ReportFormat::Pdf : velofold::ReportFormat::Svg);
            if (!report)
                return format == 0 ? "Qt's PDF writer made nothing" : "Qt's SVG writer made nothing";
            sink(context, report->data(), report->size());
            return nullptr;
        },
        error, errorContext);
}

int renderTrendReport(const velofold::TrendFigure* figure, int format, VelofoldDrawingSink sink, void* context,
    VelofoldDrawingSink error, void* errorContext)
{
    return guarded(
        [&]() -> const char* {
            const std::optional<std::string> report = velofold::renderTrendReport(
                *figure, format == 0 ? velofold::ReportFormat::Pdf : velofold::ReportFormat::Svg);
            if (!report)
                return format == 0 ? "Qt's PDF writer made nothing" : "Qt's SVG writer made nothing";
            sink(context, report->data(), report->size());
            return nullptr;
        },
        error, errorContext);
}

} // namespace

// Typed as the loader calls it, which knows no module's table: a call through another function type is undefined.
extern "C" __attribute__((visibility("default"))) const void* velofold_drawing_entries()
{
    static constexpr VelofoldDrawingEntries kEntries { renderPlotPng, preparePlotPng, renderReport, renderFitReport,
        renderTrendReport };
    return &kEntries;
}
