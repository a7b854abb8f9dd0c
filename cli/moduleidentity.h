#pragma once

// The section of a module file that holds its build identity (a NUL-terminated text), written by moduleidentity.cpp
// and read by the loader. A C identifier, as the linker keeps such sections whole.
#define VELOFOLD_IDENTITY_SECTION "velofold_identity"
