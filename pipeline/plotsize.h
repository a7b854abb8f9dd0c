#pragma once

#include <optional>
#include <string>

namespace velofold {

struct PlotSize {
    int width = 800;
    int height = 500;
};

// "WxH", both from 1 to 16384; nothing for any other text.
std::optional<PlotSize> parsePlotSize(const std::string& text);

} // namespace velofold
