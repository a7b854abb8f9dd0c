#include "numbers.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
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

    // A finite, non-negative value with precision decimals as whole.decimals, rounded as printf rounds (the binary
    // value's exact decimal, ties to even), worked out in 128-bit integers: a tenth of what to_chars costs, for the
    // values tables hold. False where the whole part would not fit 64 bits.
    bool fixedParts(double magnitude, int precision, std::uint64_t& whole, std::uint64_t& decimals)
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
        if (units <= std::numeric_limits<std::uint64_t>::max()) {
            // 64-bit division where it suffices: the 128-bit one is a library call several times as slow.
            whole = std::uint64_t(units) / scale;
            decimals = std::uint64_t(units) % scale;
            return true;
        }
        if (units / scale > std::numeric_limits<std::uint64_t>::max())
            return false;
        whole = std::uint64_t(units / scale);
        decimals = std::uint64_t(units % scale);
        return true;
    }

    int digitCount(std::uint64_t value)
    {
        int count = 1;
        while (value >= 10) {
            value /= 10;
            ++count;
        }
        return count;
    }

    // Writes count digits of value ending at end (leading zeros where value has fewer); returns where they start.
    char* digitsBefore(char* end, std::uint64_t value, int count)
    {
        for (int k = 0; k < count; ++k) {
            *--end = char('0' + value % 10);
            value /= 10;
        }
        return end;
    }

    constexpr int kWidestField = kNumberRoom - 24;

    // A field of width (at most kWidestField) or of length, whichever is wider, cleared to spaces at once: a table's
    // number is then written from the right, without a copy.
    char* fieldEnd(char* at, int width, int length)
    {
        std::memset(at, ' ', kWidestField);
        return at + std::max(width, length);
    }

} // namespace

char* writeFixed(char* at, double value, int precision, int width)
{
    std::uint64_t whole = 0;
    std::uint64_t decimals = 0;
    if (width > kWidestField || !std::isfinite(value) || precision < 0 || precision > kFastPrecision
        || !fixedParts(std::fabs(value), precision, whole, decimals))
        return nullptr;
    const bool minus = std::signbit(value);
    const int wholeDigits = digitCount(whole);
    char* const end = fieldEnd(at, width, int(minus) + wholeDigits + (precision > 0 ? precision + 1 : 0));
    char* first = end;
    if (precision > 0) {
        first = digitsBefore(first, decimals, precision);
        *--first = '.';
    }
    first = digitsBefore(first, whole, wholeDigits);
    if (minus)
        *--first = '-';
    return end;
}

char* writeUnsigned(char* at, std::uint64_t value, int width)
{
    if (width > kWidestField)
        return nullptr;
    const int count = digitCount(value);
    char* const end = fieldEnd(at, width, count);
    digitsBefore(end, value, count);
    return end;
}

char* writeInteger(char* at, std::int64_t value, int width)
{
    if (width > kWidestField)
        return nullptr;
    const bool minus = value < 0;
    // The magnitude of the most negative value too.
    const std::uint64_t magnitude = minus ? ~std::uint64_t(value) + 1 : std::uint64_t(value);
    const int count = digitCount(magnitude);
    char* const end = fieldEnd(at, width, int(minus) + count);
    char* first = digitsBefore(end, magnitude, count);
    if (minus)
        *--first = '-';
    return end;
}

void appendFixed(std::string& out, double value, int precision, int width)
{
    char field[kNumberRoom];
    if (const char* end = writeFixed(field, value, precision, width)) {
        out.append(field, std::size_t(end - field));
        return;
    }
    const std::string text = chars(value, std::chars_format::fixed, precision);
    appendPadded(out, text.data(), text.data() + text.size(), width);
}

void appendInteger(std::string& out, std::int64_t value, int width)
{
    char field[kNumberRoom];
    if (const char* end = writeInteger(field, value, width)) {
        out.append(field, std::size_t(end - field));
        return;
    }
    char digits[24];
    appendPadded(out, digits, std::to_chars(digits, digits + sizeof digits, value).ptr, width);
}

void appendUnsigned(std::string& out, std::uint64_t value, int width)
{
    char field[kNumberRoom];
    if (const char* end = writeUnsigned(field, value, width)) {
        out.append(field, std::size_t(end - field));
        return;
    }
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
