#pragma once

#include <string>

namespace velofold::cli {

// A private module of velofold-cli (libraries it needs only for some commands), opened with dlopen on first use.
// Module and tool are built together and hand C++ structs to each other unchanged, so a module from another version
// or build tree is refused, as is a damaged file, before dlopen runs a byte of it.
struct LoadedModule {
    const void* entries = nullptr; // the module's table of entry points
    std::string error; // when there is no table: why, naming the module file
};

// The text a module file carries in its identity section, read from the file without loading it. Nothing, with the
// reason in error, when the file is not a complete ELF shared object holding one.
std::string readModuleIdentity(const std::string& path, std::string& error);

// Opens the module file (from beside the executable, the build tree, else from where an installation puts it),
// checks it is whole and carries this build's identity, and returns what its entriesSymbol, a C function taking
// nothing, returns: the table of its entry points.
LoadedModule loadModule(const char* fileName, const char* entriesSymbol);

// The identity this velofold-cli expects of its modules: the project's version and its build's identifier.
const char* buildIdentity();

} // namespace velofold::cli
