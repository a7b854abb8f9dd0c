#include "numbers.h"

#include <charconv>

namespace velofold {

namespace {

    std::string padded(const char* first, const char* last, int width)
    {
        const std::size_t length = std::size_t(last - first);
        std::string text;
        if (width > 0 && std::size_t(width) > length)
            text.assign(std::size_t(width) - length, ' ');
        text.append(first, length);
        return text;
    }

    template <typename T> std::string integer(T value, int width)
    {
        char digits[24];
        const auto result = std::to_chars(digits, digits + sizeof digits, value);
        return padded(digits, result.ptr, width);
    }

} // namespace

std::string FormatFixed(double value, int precision, int width)
{
    // The largest double has 309 digits before the point; precisions used here are small.
    char digits[309 + 2 + 64];
    if (precision < 0 || precision > 64)
        precision = 64;
    const auto result = std::to_chars(digits, digits + sizeof digits, value, std::chars_format::fixed, precision);
    return padded(digits, result.ptr, width);
}

std::string FormatInteger(std::int64_t value, int width) { return integer(value, width); }

std::string FormatUnsigned(std::uint64_t value, int width) { return integer(value, width); }

std::string FormatDecimal(double value, int decimals)
{
    char buffer[400];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, decimals);
    std::string text(buffer, result.ptr);
    if (text.front() == '-' && text.find_first_not_of("-0.") == std::string::npos)
        text.erase(0, 1);
    return text;
}

std::string FormatSignificant(double value, int digits)
{
    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::general, digits);
    return std::string(buffer, result.ptr);
}

} // namespace velofold
