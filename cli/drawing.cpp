#include "drawing.h"

#include "drawingentry.h"

#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <string_view>
#include <vector>

namespace velofold::cli {

#ifdef VELOFOLD_DRAWING_MODULE

namespace {

    // The folder of the running executable: the build tree holds the module beside it.
    std::string executableFolder()
    {
        char path[PATH_MAX];
        const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
        if (n <= 0)
            return {};
        const std::string_view full(path, std::size_t(n));
        const std::size_t slash = full.rfind('/');
        return slash == std::string_view::npos ? std::string() : std::string(full.substr(0, slash + 1));
    }

    struct Module {
        VelofoldRenderPlotPng render = nullptr;
        VelofoldRenderReport report = nullptr;
        std::string error;
    };

    void appendTo(void* context, const char* data, std::size_t size)
    {
        static_cast<std::string*>(context)->append(data, size);
    }

    Module openModule()
    {
        const std::string folder = executableFolder();
        // Beside the executable (the build tree), then where an installation puts it.
        const std::vector<std::string> candidates { folder + VELOFOLD_DRAWING_MODULE,
            folder + VELOFOLD_DRAWING_INSTALLED + "/" + VELOFOLD_DRAWING_MODULE };
        std::string errors;
        for (const std::string& candidate : candidates) {
            if (::access(candidate.c_str(), F_OK) != 0)
                continue;
            void* handle = ::dlopen(candidate.c_str(), RTLD_NOW | RTLD_LOCAL);
            if (!handle) {
                errors += std::string("; ") + ::dlerror();
                continue;
            }
            auto* render = reinterpret_cast<VelofoldRenderPlotPng>(::dlsym(handle, kVelofoldRenderPlotPng));
            auto* report = reinterpret_cast<VelofoldRenderReport>(::dlsym(handle, kVelofoldRenderReport));
            if (render && report)
                return { render, report, {} };
            errors += "; " + candidate + " lacks its entry points";
        }
        return { nullptr, nullptr, std::string("cannot load the drawing module ") + VELOFOLD_DRAWING_MODULE + errors };
    }

} // namespace

bool drawingBuilt() { return true; }

// Loaded once and kept: Qt cannot be unloaded cleanly.
const Module& module()
{
    static const Module loaded = openModule();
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
