#pragma once

#include <QString>

#include <span>

namespace velofold {

// A library the package ships or links, with the licence it is used under.
struct UsedLibrary {
    const char* name;
    const char* licence;
};

std::span<const UsedLibrary> usedLibraries();

// The About box's text: the program, its version and the libraries with their licences.
QString aboutText();

} // namespace velofold
