#include "drawing.h"

#include "drawingentry.h"
#include "module.h"

#include <dlfcn.h>

namespace velofold::cli {

#ifdef VELOFOLD_DRAWING_MODULE

namespace {

    struct Module {
        VelofoldRenderPlotPng render = nullptr;
        VelofoldRenderReport report = nullptr;
        std::string error;
    };

    void appendTo(void* context, const char* data, std::size_t size)
    {
        static_cast<std::string*>(context)->append(data, size);
    }

    Module openDrawing()
    {
        const OpenedModule module = openModule(VELOFOLD_DRAWING_MODULE);
        if (!module.handle)
            return { nullptr, nullptr, module.error };
        auto* render = reinterpret_cast<VelofoldRenderPlotPng>(::dlsym(module.handle, kVelofoldRenderPlotPng));
        auto* report = reinterpret_cast<VelofoldRenderReport>(::dlsym(module.handle, kVelofoldRenderReport));
        if (!render || !report)
            return { nullptr, nullptr, std::string(VELOFOLD_DRAWING_MODULE) + " lacks its entry points" };
        return { render, report, {} };
    }

} // namespace

bool drawingBuilt() { return true; }

// Loaded once and kept: Qt cannot be unloaded cleanly.
const Module& module()
{
    static const Module loaded = openDrawing();
    return loaded;
}

Drawn drawPlotPng(SpectrumStore& store, const std::string& shiftText, int width, int height)
{
    if (!module().render)
        return { std::nullopt, module().error };
    std::string bytes;
    switch (module().render(&store, shiftText.c_str(), width, height, appendTo, &bytes)) {
    case 0:
        return { std::move(bytes), {} };
    case 1:
        return { std::nullopt, "cannot encode the PNG plot" };
    default:
        return { std::nullopt, "cannot draw the PNG plot" };
    }
}

Drawn drawReport(const SpectrumStore& store, const ReportInfo& info, ReportFormat format)
{
    if (!module().report)
        return { std::nullopt, module().error };
    std::string bytes;
    if (module().report(&store, &info, format == ReportFormat::Pdf ? 0 : 1, appendTo, &bytes) != 0)
        return { std::nullopt, "cannot make the report" };
    return { std::move(bytes), {} };
}

#else

bool drawingBuilt() { return false; }

Drawn drawPlotPng(SpectrumStore&, const std::string&, int, int)
{
    return { std::nullopt, "this velofold-cli was built without its drawing (no Qt)" };
}

Drawn drawReport(const SpectrumStore&, const ReportInfo&, ReportFormat)
{
    return { std::nullopt, "this velofold-cli was built without its drawing (no Qt)" };
}

#endif

} // namespace velofold::cli
