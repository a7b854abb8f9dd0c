#include "cell.h"

#include "numbers.h"

#include <charconv>
#include <cmath>

namespace velofold {

std::string formatCell(const Cell& cell)
{
    switch (cell.kind) {
    case Cell::Kind::Decimals:
        return formatDecimal(cell.value, cell.digits);
    case Cell::Kind::Significant:
        return formatSignificant(cell.value, cell.digits);
    case Cell::Kind::Integer:
        return formatInteger(std::int64_t(cell.value));
    case Cell::Kind::Fixed:
        return "fixed";
    case Cell::Kind::Empty:
        break;
    }
    return {};
}

double writtenValue(const Cell& cell)
{
    if (!cell.hasNumber() || !std::isfinite(cell.value))
        return NAN;
    if (cell.kind == Cell::Kind::Integer)
        return cell.value;
    // Rounding a binary value to decimal places exactly as its text does goes through the decimal digits: the
    // scaled arithmetic (round(v * 10^n) / 10^n) differs from the text where v * 10^n lies within a rounding of a
    // half.
    const std::string text = formatCell(cell);
    double value = NAN;
    const auto read = std::from_chars(text.data(), text.data() + text.size(), value);
    return read.ec == std::errc() ? value : NAN;
}

} // namespace velofold
