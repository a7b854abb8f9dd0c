#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <unistd.h>

namespace velofold::fuzz {

// A folder of its own under the system's temporary folder, made on first use and removed at exit; the fuzzer
// writes nowhere else. Kept on the heap, so it outlives the static destructors that run before the removal.
inline const std::string& privateFolder()
{
    static const std::string* const folder = [] {
        const char* base = std::getenv("TMPDIR");
        auto* path = new std::string(std::string(base && *base ? base : "/tmp") + "/velofold-fuzz-XXXXXX");
        if (!::mkdtemp(path->data()))
            std::abort();
        std::atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(privateFolder(), ignored);
        });
        return path;
    }();
    return *folder;
}

// An invariant that does not hold: stop here so libFuzzer keeps the input.
#define VELOFOLD_FUZZ_CHECK(condition)                                                                                 \
    do {                                                                                                               \
        if (!(condition)) {                                                                                            \
            std::fprintf(stderr, "%s:%d: %s does not hold\n", __FILE__, __LINE__, #condition);                         \
            __builtin_trap();                                                                                          \
        }                                                                                                              \
    } while (false)

} // namespace velofold::fuzz
