#pragma once

#include <cstdint>
#include <string>

namespace velofold {

// A figure of a table as the computation gives it: a number with the digits it is written in, the word "fixed" (a
// held parameter's sigma), or nothing. It becomes text only where the table is written (formatCell); whoever draws
// or compares the figures takes its number.
struct Cell {
    enum class Kind { Empty, Decimals, Significant, Integer, Fixed };
    Kind kind = Kind::Empty;
    double value = 0.0;
    int digits = 0; // decimals, or significant digits

    bool hasNumber() const { return kind == Kind::Decimals || kind == Kind::Significant || kind == Kind::Integer; }
    bool operator==(const Cell&) const = default;
};

inline Cell decimalsCell(double value, int decimals) { return { Cell::Kind::Decimals, value, decimals }; }
inline Cell significantCell(double value, int digits) { return { Cell::Kind::Significant, value, digits }; }
inline Cell integerCell(std::int64_t value) { return { Cell::Kind::Integer, double(value), 0 }; }
inline Cell fixedCell() { return { Cell::Kind::Fixed, 0.0, 0 }; }

// The cell's text: formatDecimal, formatSignificant or formatInteger of its number, "fixed", or "" for an empty one.
std::string formatCell(const Cell& cell);

// The number the cell's text stands for, so that a figure shows what the table says: its value rounded as it is
// written (the double nearest the written decimal). NaN for a cell without a number.
double writtenValue(const Cell& cell);

} // namespace velofold
