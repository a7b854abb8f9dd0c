/*
 * Parses digits into a 64-bit magnitude, applies the sign last, and rejects bad text with one
 * exception type.
 */
#include "strtoint.h"

#include <string>

namespace velofold {

namespace {

    std::string conversionMessage(std::string_view text)
    {
        std::string message = "'";
        message.append(text);
        message += "' is not a valid integer value";
        return message;
    }

} // namespace

ConversionError::ConversionError(std::string_view text)
    : std::runtime_error(conversionMessage(text))
{
}

std::int32_t StrToInt(std::string_view text)
{
    std::size_t pos = 0;
    bool negative = false;
    if (pos < text.size() && (text[pos] == '-' || text[pos] == '+')) {
        negative = text[pos] == '-';
        ++pos;
    }
    // An empty text or a lone sign would otherwise come out as 0.
    if (pos == text.size())
        throw ConversionError(text);
    std::int64_t magnitude = 0;
    for (; pos < text.size(); ++pos) {
        const char c = text[pos];
        if (c < '0' || c > '9')
            throw ConversionError(text);
        magnitude = magnitude * 10 + (c - '0');
        // Checking at each digit keeps long texts from overflowing 64 bits; 2147483648 passes for
        // the negative case.
        if (magnitude > std::int64_t(1) << 31)
            throw ConversionError(text);
    }
    const std::int64_t value = negative ? -magnitude : magnitude;
    // Stops 2147483648 without a minus; negated, it is INT32_MIN and fits.
    if (value > INT32_MAX)
        throw ConversionError(text);
    return std::int32_t(value);
}

} // namespace velofold
