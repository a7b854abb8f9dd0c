#pragma once

#include "text/result.h"

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velofold {

// Which columns of a folded table hold the velocity and the counts, counted from 1; none chosen (0) reads a table of
// two columns (velocity counts) or three (velocity counts sigma).
struct TableColumns {
    std::size_t velocity = 0;
    std::size_t counts = 0;
};

// "V,N": two different column numbers from 1.
Result<TableColumns> parseTableColumns(std::string_view text);

inline constexpr std::size_t kLeastFoldedPoints = 64;

// A folded spectrum as given: velocities (mm/s) and the counts at them, in the file's order.
struct FoldedTable {
    std::vector<double> velocity;
    std::vector<double> counts;
    // The file's third column was held to sqrt(counts) (only a table of three columns read without a choice).
    bool sigmaChecked = false;
};

// A folded spectrum written as a table of numbers (readNumberTable's lines, separators and headers). Refused,
// naming the line: a column count other than 2 or 3 without a choice, or one without the chosen columns; a count
// that is negative or not whole (a normalised spectrum's counting statistics are lost, and the fit weighs by them);
// a sigma further than 0.5 + 1% from sqrt(counts), which says the counts are no counts; velocities that repeat or
// turn back (they run one way, either way); Velofold's table of a fold without calibration, whose header says its first
// column holds channels. A table of fewer than kLeastFoldedPoints rows is refused naming the
// count. A sigma column is checked rather than used because the fit's weights come from the counts alone.
Result<FoldedTable> readFoldedTable(const std::string& name, std::string_view text, TableColumns columns = {});

// readFoldedTable's rules for points given as arrays (a Python caller's): the first fault, naming the point by its
// index from 0, or nothing. Arrays of two lengths and numbers that are not finite are faults too.
std::optional<std::string> foldedPointsFault(std::span<const double> velocity, std::span<const double> counts);

} // namespace velofold
