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
        std::string error;
    };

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
            if (auto* render = reinterpret_cast<VelofoldRenderPlotPng>(::dlsym(handle, kVelofoldRenderPlotPng)))
                return { render, {} };
            errors += "; " + candidate + " has no " + kVelofoldRenderPlotPng;
        }
        return { nullptr, std::string("cannot load the drawing module ") + VELOFOLD_DRAWING_MODULE + errors };
    }

} // namespace

bool drawingBuilt() { return true; }

PlotPng drawPlotPng(SpectrumStore& store, const std::string& shiftText, int width, int height)
{
    // Loaded once and kept: Qt cannot be unloaded cleanly.
    static const Module module = openModule();
    if (!module.render)
        return { std::nullopt, module.error };
    std::string bytes;
    const auto sink = [](void* context, const char* data, std::size_t size) {
        static_cast<std::string*>(context)->append(data, size);
    };
    switch (module.render(&store, shiftText.c_str(), width, height, sink, &bytes)) {
    case 0:
        return { std::move(bytes), {} };
    case 1:
        return { std::nullopt, "cannot encode the PNG plot" };
    default:
        return { std::nullopt, "cannot draw the PNG plot" };
    }
}

#else

bool drawingBuilt() { return false; }

PlotPng drawPlotPng(SpectrumStore&, const std::string&, int, int)
{
    return { std::nullopt, "this velofold-cli was built without its drawing (no Qt)" };
}

#endif

} // namespace velofold::cli
