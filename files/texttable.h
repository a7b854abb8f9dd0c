#pragma once

#include "text/result.h"

#include <string>
#include <string_view>
#include <vector>

namespace velofold {

// A table of numbers as other programs write spectra: the rows of a text with their line numbers (from 1), for the
// readers of folded tables and raw spectra to check and to name in their messages.
struct TableRow {
    int line = 0;
    std::vector<double> fields;
};

struct NumberTable {
    std::vector<TableRow> rows;
    std::size_t columns = 0;
};

// Blank lines and lines starting with '#' are skipped anywhere; before the first row, so is a line whose first field
// is no number (a header). Fields are separated by white space and, if the first row holds one, by ';', else by ','
// if it holds one: a semicolon table keeps its commas inside fields, where a decimal comma is refused rather than
// read as two numbers. Numbers are read with a decimal point whatever the locale. Refused, naming the line: a field
// that is no finite number (inf, nan, a decimal comma, an empty field between separators) and a row whose column
// count differs from the first row's. A text with no row is refused by the caller, who knows what it expected.
Result<NumberTable> readNumberTable(const std::string& name, std::string_view text);

// "name: line N: why", the form of every message about a table's line, as a malformed file's failure.
Failure lineFailure(const std::string& name, int line, const std::string& why);

// "1 column", "3 columns".
std::string columnCount(std::size_t columns);

} // namespace velofold
