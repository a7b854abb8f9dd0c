#pragma once

#include <cstdint>
#include <string>

namespace velofold {

// Numbers as Velofold writes and prints them: the same text as printf in the C locale, "." for the point whatever
// locale the process runs under (Qt sets it from the environment), right-aligned in at least `width` characters.
std::string FormatFixed(double value, int precision, int width = 0); // "%*.*f"
std::string FormatInteger(std::int64_t value, int width = 0); // "%*lld"
std::string FormatUnsigned(std::uint64_t value, int width = 0); // "%*llu"

} // namespace velofold
