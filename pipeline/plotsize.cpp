/*
 * Reads a picture size such as "800x500" by splitting at the first x and checking each side on its
 * own; one bad side rejects the whole text.
 */
#include "plotsize.h"

namespace velofold {

namespace {

    constexpr int kMaxSide = 16384;

} // namespace

std::optional<PlotSize> parsePlotSize(const std::string& text)
{
    const std::size_t x = text.find('x');
    if (x == std::string::npos)
        return std::nullopt;
    // Decimal digits, leading zeros allowed however many, as in every other number the tool reads.
    auto side = [](const std::string& digits) -> std::optional<int> {
        if (digits.empty())
            return std::nullopt;
        int value = 0;
        for (char c : digits) {
            if (c < '0' || c > '9')
                return std::nullopt;
            value = value * 10 + (c - '0');
            // Testing after each digit keeps value at 163849 or less before the test, so the int
            // cannot overflow however long the text. "99999" is refused at its fifth digit, while
            // "0016384" passes.
            if (value > kMaxSide)
                return std::nullopt;
        }
        // Catches "0" and "000", which consist of valid digits.
        if (value < 1)
            return std::nullopt;
        return value;
    };
    const auto width = side(text.substr(0, x));
    const auto height = side(text.substr(x + 1));
    if (!width || !height)
        return std::nullopt;
    return PlotSize { *width, *height };
}

} // namespace velofold
