#include "numbers.h"

#include <algorithm>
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

    // Any double in any precision: the buffer is sized for the longest text the format can make, so to_chars
    // never runs out of room (a cut text would carry whatever the buffer held).
    std::string chars(double value, std::chars_format format, int precision)
    {
        precision = std::max(precision, 0);
        std::string text(std::size_t(precision) + 330, '\0');
        const auto result = std::to_chars(text.data(), text.data() + text.size(), value, format, precision);
        if (result.ec != std::errc())
            return "n/a";
        text.resize(std::size_t(result.ptr - text.data()));
        return text;
    }

    template <typename T> std::string integer(T value, int width)
    {
        char digits[24];
        const auto result = std::to_chars(digits, digits + sizeof digits, value);
        return padded(digits, result.ptr, width);
    }

} // namespace

std::string formatFixed(double value, int precision, int width)
{
    const std::string text = chars(value, std::chars_format::fixed, precision);
    return padded(text.data(), text.data() + text.size(), width);
}

std::string formatInteger(std::int64_t value, int width) { return integer(value, width); }

std::string formatUnsigned(std::uint64_t value, int width) { return integer(value, width); }

std::string formatDecimal(double value, int decimals)
{
    std::string text = chars(value, std::chars_format::fixed, decimals);
    if (text.front() == '-' && text.find_first_not_of("-0.") == std::string::npos)
        text.erase(0, 1);
    return text;
}

std::string formatSignificant(double value, int digits) { return chars(value, std::chars_format::general, digits); }

} // namespace velofold
