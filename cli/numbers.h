#pragma once

#include <charconv>
#include <string>

namespace velofold::cli {

// value with a fixed number of decimals and a "." whatever the locale (drawing a PNG starts Qt, which adopts
// the user's locale for the C library too).
inline std::string fixed(double value, int decimals)
{
    char buffer[400];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, decimals);
    return std::string(buffer, result.ptr);
}

} // namespace velofold::cli
