#include "drawing.h"

#include "module.h"

#include "plot/drawingentry.h"

#include <dlfcn.h>

#include <thread>

namespace velofold::cli {

#ifdef VELOFOLD_DRAWING_MODULE

namespace {

    void appendTo(void* context, const char* data, std::size_t size)
    {
        static_cast<std::string*>(context)->append(data, size);
    }

    // Loaded once and kept: Qt cannot be unloaded cleanly.
    const LoadedModule& drawingModule()
    {
        static const LoadedModule loaded = [] {
            // Qt reads fontconfig's configuration once it draws text, and that takes as long as half of mapping
            // Qt's libraries: it is read on a thread of its own meanwhile. Qt's own call then finds it read.
            std::thread configuration;
            if (void* fontconfig = ::dlopen("libfontconfig.so.1", RTLD_NOW | RTLD_LOCAL))
                if (auto* init = reinterpret_cast<int (*)()>(::dlsym(fontconfig, "FcInit")))
                    configuration = std::thread(init);
            LoadedModule module = loadModule(VELOFOLD_DRAWING_MODULE, kVelofoldDrawingEntries);
            if (configuration.joinable())
                configuration.join();
            return module;
        }();
        return loaded;
    }

    const VelofoldDrawingEntries* entries()
    {
        return static_cast<const VelofoldDrawingEntries*>(drawingModule().entries);
    }

} // namespace

bool drawingBuilt() { return true; }

Drawn drawPlotPng(SpectrumStore& store, const std::string& shiftText, int width, int height)
{
    if (!entries())
        return { std::nullopt, drawingModule().error };
    std::string bytes;
    std::string error;
    if (entries()->renderPlotPng(&store, shiftText.c_str(), width, height, appendTo, &bytes, appendTo, &error) != 0)
        return { std::nullopt, "cannot draw the PNG plot: " + error };
    return { std::move(bytes), {} };
}

bool loadDrawing() { return entries() != nullptr; }

bool preparePlotPng()
{
    int anyThread = 0;
    std::string error;
    return entries() && entries()->preparePlotPng(&anyThread, appendTo, &error) == 0 && anyThread == 1;
}

Drawn drawReport(const SpectrumStore& store, const ReportInfo& info, ReportFormat format)
{
    if (!entries())
        return { std::nullopt, drawingModule().error };
    std::string bytes;
    std::string error;
    if (entries()->renderReport(&store, &info, format == ReportFormat::Pdf ? 0 : 1, appendTo, &bytes, appendTo, &error)
        != 0)
        return { std::nullopt, "cannot make the report: " + error };
    return { std::move(bytes), {} };
}

Drawn drawFitReport(const FitFigure& figure, ReportFormat format)
{
    if (!entries())
        return { std::nullopt, drawingModule().error };
    std::string bytes;
    std::string error;
    if (entries()->renderFitReport(&figure, format == ReportFormat::Pdf ? 0 : 1, appendTo, &bytes, appendTo, &error)
        != 0)
        return { std::nullopt, "cannot make the fit's report: " + error };
    return { std::move(bytes), {} };
}

Drawn drawTrendReport(const TrendFigure& figure, ReportFormat format)
{
    if (!entries())
        return { std::nullopt, drawingModule().error };
    std::string bytes;
    std::string error;
    if (entries()->renderTrendReport(&figure, format == ReportFormat::Pdf ? 0 : 1, appendTo, &bytes, appendTo, &error)
        != 0)
        return { std::nullopt, "cannot make the trend's figure: " + error };
    return { std::move(bytes), {} };
}

#else

bool drawingBuilt() { return false; }

Drawn drawPlotPng(SpectrumStore&, const std::string&, int, int)
{
    return { std::nullopt, "this velofold-cli was built without its drawing (no Qt)" };
}

bool loadDrawing() { return false; }

bool preparePlotPng() { return false; }

Drawn drawReport(const SpectrumStore&, const ReportInfo&, ReportFormat)
{
    return { std::nullopt, "this velofold-cli was built without its drawing (no Qt)" };
}

Drawn drawFitReport(const FitFigure&, ReportFormat)
{
    return { std::nullopt, "this velofold-cli was built without its drawing (no Qt)" };
}

Drawn drawTrendReport(const TrendFigure&, ReportFormat)
{
    return { std::nullopt, "this velofold-cli was built without its drawing (no Qt)" };
}

#endif

} // namespace velofold::cli
