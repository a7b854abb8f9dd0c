/*
 * Parses a plot size such as 800x500 by splitting it at the first x and holding both sides to the
 * same rule.
 */
#include "plotsize.h"

#include <cstdlib>

namespace velofold::cli {

namespace {

    constexpr int kMaxSide = 16384;

} // namespace

std::optional<PlotSize> parsePlotSize(const std::string& text)
{
    const std::size_t x = text.find('x');
    if (x == std::string::npos)
        return std::nullopt;
    auto side = [](const std::string& digits) -> std::optional<int> {
        // Digits alone pass, so a sign, a blank or a second x is refused: 800x500x2 leaves 500x2
        // as its height.
        if (digits.empty() || digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos)
            return std::nullopt;
        const int value = std::atoi(digits.c_str());
        if (value < 1 || value > kMaxSide)
            return std::nullopt;
        return value;
    };
    const auto width = side(text.substr(0, x));
    const auto height = side(text.substr(x + 1));
    if (!width || !height)
        return std::nullopt;
    return PlotSize { *width, *height };
}

} // namespace velofold::cli
