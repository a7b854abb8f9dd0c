#include "module.h"

#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <string_view>
#include <vector>

namespace velofold::cli {

namespace {

    // The folder of the running executable: the build tree holds the modules beside it.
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

} // namespace

OpenedModule openModule(const char* fileName)
{
    const std::string folder = executableFolder();
    const std::vector<std::string> candidates { folder + fileName,
        folder + VELOFOLD_MODULES_INSTALLED + "/" + fileName };
    std::string errors;
    for (const std::string& candidate : candidates) {
        if (::access(candidate.c_str(), F_OK) != 0)
            continue;
        if (void* handle = ::dlopen(candidate.c_str(), RTLD_NOW | RTLD_LOCAL))
            return { handle, {} };
        errors += std::string("; ") + ::dlerror();
    }
    return { nullptr, std::string("cannot load the module ") + fileName + errors };
}

} // namespace velofold::cli
