/*
 * Builds a field in two steps whose order matters: the formula guard goes in front first, then
 * quoting wraps the result, so the guard lands inside the quotes.
 */
#include "csv.h"

#include <charconv>

namespace velofold {

namespace {

    bool isNumber(std::string_view text)
    {
        double value = 0.0;
        // from_chars accepts a minus but no leading plus.
        const char* first = text.data() + (text.starts_with('+') ? 1 : 0);
        const auto result = std::from_chars(first, text.data() + text.size(), value);
        // The whole text must be consumed: -2+3 stops after -2.
        return !text.empty() && result.ec == std::errc() && result.ptr == text.data() + text.size();
    }

} // namespace

std::string csvField(std::string_view text)
{
    std::string field;
    if (!text.empty() && std::string_view("=+-@\t\r").find(text.front()) != std::string_view::npos && !isNumber(text))
        field = "'";
    field += text;
    if (field.find_first_of(",\"\r\n") == std::string::npos)
        return field;
    std::string quoted = "\"";
    for (const char c : field) {
        if (c == '"')
            quoted += '"';
        quoted += c;
    }
    return quoted + '"';
}

} // namespace velofold
