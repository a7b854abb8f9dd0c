#include "drawing.h"

#include "module.h"

#include <dlfcn.h>

#include <thread>

namespace velofold::cli {

namespace {

#ifdef VELOFOLD_DRAWING_MODULE
    constexpr const char* kDrawingModule = VELOFOLD_DRAWING_MODULE;
#else
    constexpr const char* kDrawingModule = nullptr; // built without Qt
#endif

    Result<const Drawing*> loadDrawing()
    {
        if (!kDrawingModule)
            return fail("this velofold-cli was built without its drawing (no Qt)");
        // Qt reads fontconfig's configuration once it draws text, and that takes as long as half of mapping Qt's
        // libraries: it is read on a thread of its own meanwhile. Qt's own call then finds it read.
        std::thread configuration;
        if (void* fontconfig = ::dlopen("libfontconfig.so.1", RTLD_NOW | RTLD_LOCAL))
            if (auto* init = reinterpret_cast<int (*)()>(::dlsym(fontconfig, "FcInit")))
                configuration = std::thread(init);
        Result<const Drawing*> loaded = loadModule<Drawing>(kDrawingModule, kDrawingFactory);
        if (configuration.joinable())
            configuration.join();
        return loaded;
    }

} // namespace

bool drawingBuilt() { return kDrawingModule != nullptr; }

// Loaded once and kept: Qt cannot be unloaded cleanly.
const Drawing& drawing()
{
    static const Drawing& chosen = loadedOr<Drawing, NullDrawing>(loadDrawing());
    return chosen;
}

} // namespace velofold::cli
