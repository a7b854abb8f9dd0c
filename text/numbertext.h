#pragma once

#include <charconv>
#include <string>

namespace velofold {

// Locale-free number texts: "." always, whatever LC_NUMERIC says.

// value with a fixed number of decimals; a value that rounds to zero is written without a minus sign.
inline std::string FormatFixed(double value, int decimals)
{
    char buffer[400];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, decimals);
    std::string text(buffer, result.ptr);
    if (text.front() == '-' && text.find_first_not_of("-0.") == std::string::npos)
        text.erase(0, 1);
    return text;
}

// value with the given number of significant digits, in exponent form only when it is very small or large.
inline std::string FormatSignificant(double value, int digits)
{
    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::general, digits);
    return std::string(buffer, result.ptr);
}

} // namespace velofold
