#include "numbers.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <limits>

namespace velofold {

namespace {

    void appendPadded(std::string& out, const char* first, const char* last, int width)
    {
        const std::size_t length = std::size_t(last - first);
        if (width > 0 && std::size_t(width) > length)
            out.append(std::size_t(width) - length, ' ');
        out.append(first, length);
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

    constexpr int kFastPrecision = 9;
    constexpr std::uint64_t kPowersOfTen[kFastPrecision + 1]
        = { 1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000, 1000000000 };

    // The digits of a finite, non-negative value with precision decimals, rounded as printf rounds (the binary
    // value's exact decimal, ties to even), worked out in 128-bit integers: a tenth of what to_chars costs, for the
    // values tables hold. Nothing is written, and false returned, where the scaled value would not fit.
    bool fixedDigits(double magnitude, int precision, char* out, char*& end)
    {
        const auto bits = std::bit_cast<std::uint64_t>(magnitude);
        const int biased = int(bits >> 52);
        const std::uint64_t fraction = bits & ((std::uint64_t(1) << 52) - 1);
        // magnitude = mantissa * 2^exponent exactly, mantissa < 2^53
        const std::uint64_t mantissa = biased == 0 ? fraction : fraction | (std::uint64_t(1) << 52);
        const int exponent = (biased == 0 ? 1 : biased) - 1075;
        const std::uint64_t scale = kPowersOfTen[precision];
        __extension__ typedef unsigned __int128 Wide;
        const Wide scaled = Wide(mantissa) * scale; // < 2^83
        Wide units = 0; // the value in units of the last decimal, rounded
        if (exponent >= 0) {
            if (exponent > 40)
                return false;
            units = scaled << exponent;
        } else if (-exponent < 120) {
            const int shift = -exponent;
            units = scaled >> shift;
            const Wide rest = scaled & ((Wide(1) << shift) - 1);
            const Wide half = Wide(1) << (shift - 1);
            if (rest > half || (rest == half && (units & 1) != 0))
                ++units;
        } // else below half a unit (scaled < 2^83 <= 2^(shift - 1)): rounds to zero
        const Wide whole = units / scale;
        if (whole > std::numeric_limits<std::uint64_t>::max())
            return false;
        end = std::to_chars(out, out + 20, std::uint64_t(whole)).ptr;
        if (precision > 0) {
            *end++ = '.';
            std::uint64_t decimals = std::uint64_t(units % scale);
            for (int k = precision; k-- > 0;) {
                end[k] = char('0' + decimals % 10);
                decimals /= 10;
            }
            end += precision;
        }
        return true;
    }

} // namespace

void appendFixed(std::string& out, double value, int precision, int width)
{
    char digits[32];
    char* end = nullptr;
    if (std::isfinite(value) && precision >= 0 && precision <= kFastPrecision
        && fixedDigits(std::fabs(value), precision, digits + 1, end)) {
        char* first = digits + 1;
        if (std::signbit(value))
            *--first = '-';
        appendPadded(out, first, end, width);
        return;
    }
    const std::string text = chars(value, std::chars_format::fixed, precision);
    appendPadded(out, text.data(), text.data() + text.size(), width);
}

void appendInteger(std::string& out, std::int64_t value, int width)
{
    char digits[24];
    appendPadded(out, digits, std::to_chars(digits, digits + sizeof digits, value).ptr, width);
}

void appendUnsigned(std::string& out, std::uint64_t value, int width)
{
    char digits[24];
    appendPadded(out, digits, std::to_chars(digits, digits + sizeof digits, value).ptr, width);
}

std::string formatFixed(double value, int precision, int width)
{
    std::string text;
    appendFixed(text, value, precision, width);
    return text;
}

std::string formatInteger(std::int64_t value, int width)
{
    std::string text;
    appendInteger(text, value, width);
    return text;
}

std::string formatUnsigned(std::uint64_t value, int width)
{
    std::string text;
    appendUnsigned(text, value, width);
    return text;
}

std::string formatDecimal(double value, int decimals)
{
    std::string text = chars(value, std::chars_format::fixed, decimals);
    if (text.front() == '-' && text.find_first_not_of("-0.") == std::string::npos)
        text.erase(0, 1);
    return text;
}

std::string formatSignificant(double value, int digits) { return chars(value, std::chars_format::general, digits); }

} // namespace velofold
