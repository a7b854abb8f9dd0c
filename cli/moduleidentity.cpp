// Part of every module velofold-cli opens: the identity of the build it comes from, in a section of its own, so that
// the tool can read it from the file and refuse a module of another build before loading it.
#include "moduleidentity.h"

// Not a string literal's address but the bytes themselves, so that the section holds the text.
extern "C" __attribute__((used, section(VELOFOLD_IDENTITY_SECTION), visibility("hidden")))
const char velofold_module_identity[]
    = VELOFOLD_MODULE_IDENTITY;
