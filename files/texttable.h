#pragma once

#include "text/result.h"

#include <algorithm>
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

// Calls each(number, line) for every line of the text, numbered from 1, without its line end and the blanks around
// it; a last line needs no line end. Stops when each returns false.
template <typename Each> void forEachLine(std::string_view text, Each each)
{
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; };
    int number = 0;
    for (std::size_t position = 0; position < text.size();) {
        const std::size_t end = std::min(text.find('\n', position), text.size());
        std::string_view line = text.substr(position, end - position);
        position = end + 1;
        while (!line.empty() && blank(line.front()))
            line.remove_prefix(1);
        while (!line.empty() && blank(line.back()))
            line.remove_suffix(1);
        if (!each(++number, line))
            return;
    }
}

// "name: line N: why", the form of every message about a table's line, as a malformed file's failure.
Failure lineFailure(const std::string& name, int line, const std::string& why);

// "1 column", "3 columns".
std::string columnCount(std::size_t columns);

} // namespace velofold
