/*
 * Reads the texts of the window and shift options into numbers. Both parsers turn a
 * ConversionError from StrToInt into a message under the option's name, so that exception does not
 * reach the caller.
 */
#include "foldtext.h"

#include "text/strtoint.h"

#include <string_view>

namespace velofold {

Parsed<WindowBounds> parseWindow(const std::string& text)
{
    const std::size_t colon = text.find(':');
    if (colon == std::string::npos)
        return { {}, "--window: '" + text + "' is not of the form L:R" };
    try {
        // Only the first colon splits the text, so "1:2:3" hands "2:3" to StrToInt as the upper
        // bound. A negative bound wraps in the cast: -1 becomes 4294967295.
        const std::int32_t low = StrToInt(std::string_view(text).substr(0, colon));
        const std::int32_t high = StrToInt(std::string_view(text).substr(colon + 1));
        return { WindowBounds { std::uint32_t(low), std::uint32_t(high) }, {} };
    } catch (const ConversionError& error) {
        return { {}, std::string("--window: ") + error.what() };
    }
}

Parsed<ShiftText> parseShift(const std::string& text)
{
    // Only this exact lower-case spelling is the keyword; other text goes to StrToInt.
    if (text == "auto")
        return { ShiftText { true, 0 }, {} };
    try {
        return { ShiftText { false, StrToInt(text) }, {} };
    } catch (const ConversionError& error) {
        return { {}, std::string("--shift: ") + error.what() + ", nor auto" };
    }
}

} // namespace velofold
