#pragma once

#include <string>

namespace velofold::cli {

// A private module of velofold-cli (libraries it needs only for some commands), opened with dlopen on first use.
struct OpenedModule {
    void* handle = nullptr;
    std::string error; // when there is no handle
};

// Opens the module file: from beside the executable (the build tree), else from where an installation puts it.
OpenedModule openModule(const char* fileName);

} // namespace velofold::cli
