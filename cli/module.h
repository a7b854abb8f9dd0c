#pragma once

#include "text/result.h"

#include <string>

namespace velofold::cli {

// A private module of velofold-cli (libraries it needs only for some commands), opened with dlopen on first use.
// Module and tool are built together and hand C++ objects to each other unchanged, so a module from another version
// or build tree is refused, as is a damaged file, before dlopen runs a byte of it.

// The text a module file carries in its identity section, read from the file without loading it; a failure when the
// file is not a complete ELF shared object holding one.
Result<std::string> readModuleIdentity(const std::string& path);

// Opens the module file (from beside the executable, the build tree, else from where an installation puts it),
// checks it is whole and carries this build's identity, and returns the address of its factorySymbol; every failure
// names the module file.
Result<void*> openModule(const char* fileName, const char* factorySymbol);

// The module's one interface, from its factory: an extern "C" function taking nothing and returning the interface,
// kept for the process.
template <class Interface> Result<const Interface*> loadModule(const char* fileName, const char* factorySymbol)
{
    const Result<void*> factory = openModule(fileName, factorySymbol);
    if (!factory)
        return factory.failure();
    // Called through exactly the type it is defined with.
    return reinterpret_cast<const Interface* (*)()>(*factory)();
}

// The interface loaded, else a Null (an implementation of it that refuses everything) with the reason; called once,
// for an interface kept for the process.
template <class Interface, class Null> const Interface& loadedOr(const Result<const Interface*>& loaded)
{
    if (loaded)
        return **loaded;
    static const Null refused(loaded.error());
    return refused;
}

// The identity this velofold-cli expects of its modules: the project's version and its build's identifier.
const char* buildIdentity();

} // namespace velofold::cli
