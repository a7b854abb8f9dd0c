#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace velofold {

// The texts of --window and --shift, read the same way by every command. A failure's message starts with the
// option's name and is meant for the user as it is.
template <typename T> struct [[nodiscard]] Parsed {
    std::optional<T> value;
    std::string error; // without a value
};

struct WindowBounds {
    // Typed bounds, kept as their unsigned two's complement: the reduction orders and clamps them.
    std::uint32_t low = 1;
    std::uint32_t high = 128;
};

struct ShiftText {
    bool automatic = false; // "auto": the shift that best aligns the two halves
    std::int32_t shift = 0; // without automatic
};

// "L:R" with two integers in the program's integer language (StrToInt).
Parsed<WindowBounds> parseWindow(const std::string& text);

// An integer, or "auto".
Parsed<ShiftText> parseShift(const std::string& text);

} // namespace velofold
