/*
 * Parses a text table into rows of finite doubles, or into a failure for the first line at fault.
 * forEachLine hands trimmed lines to the callback in readNumberTable, which skips the header, lets
 * the first row fix the separator and the column count, and holds each later row to both. Fields
 * stay views into the caller's text until readNumber converts them, so that text must outlive the
 * call.
 */
#include "texttable.h"

#include <charconv>
#include <cmath>
#include <optional>

namespace velofold {

namespace {

    bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; }

    std::string_view trimmed(std::string_view text)
    {
        while (!text.empty() && isBlank(text.front()))
            text.remove_prefix(1);
        while (!text.empty() && isBlank(text.back()))
            text.remove_suffix(1);
        return text;
    }

    // A finite number in the C form, an optional sign included; nothing else in the field.
    bool readNumber(std::string_view field, double& value)
    {
        // from_chars takes a minus sign but no plus, so the plus is stripped here; without the
        // second check "+-5" would then pass as -5.
        if (!field.empty() && field.front() == '+') {
            field.remove_prefix(1);
            if (field.empty() || field.front() == '-')
                return false;
        }
        const char* end = field.data() + field.size();
        const auto parsed = std::from_chars(field.data(), end, value, std::chars_format::general);
        // Requiring the parse to reach the end refuses "1,5", where it stops after the 1; isfinite
        // is needed because from_chars also accepts "inf" and "nan".
        return parsed.ec == std::errc() && parsed.ptr == end && std::isfinite(value);
    }

    // The fields of a line: split at the separator (when there is one) and at white space; an empty field between
    // two separators is kept, empty, so that it is refused rather than skipped.
    std::vector<std::string_view> splitFields(std::string_view line, char separator)
    {
        std::vector<std::string_view> fields;
        const auto splitBlanks = [&](std::string_view piece) {
            std::size_t at = 0;
            while (at < piece.size()) {
                while (at < piece.size() && isBlank(piece[at]))
                    ++at;
                const std::size_t start = at;
                while (at < piece.size() && !isBlank(piece[at]))
                    ++at;
                if (at > start)
                    fields.push_back(piece.substr(start, at - start));
            }
        };
        if (separator == ' ') {
            splitBlanks(line);
            return fields;
        }
        // Cuts "1;;2" into "1", "" and "2". A trailing separator leaves start at line.size(),
        // where substr is still valid and yields one last empty field.
        for (std::size_t start = 0;;) {
            const std::size_t end = line.find(separator, start);
            const std::string_view piece
                = trimmed(line.substr(start, end == std::string_view::npos ? end : end - start));
            if (piece.empty())
                fields.push_back(piece);
            else
                splitBlanks(piece);
            if (end == std::string_view::npos)
                break;
            start = end + 1;
        }
        return fields;
    }

    // Runs before the separator is known, so the first field ends at a blank, a comma or a
    // semicolon alike: "0,5;3" is tested as "0" and counts as a row.
    bool startsWithNumber(std::string_view line)
    {
        std::size_t end = 0;
        while (end < line.size() && !isBlank(line[end]) && line[end] != ',' && line[end] != ';')
            ++end;
        double value = 0;
        return readNumber(line.substr(0, end), value);
    }

    std::string fieldFault(std::string_view field, std::size_t column, char separator)
    {
        const std::string where = "column " + std::to_string(column + 1);
        if (field.empty())
            return where + " is empty";
        std::string quoted;
        // Caps the quote at 40 bytes and replaces bytes outside printable ASCII, so a binary file
        // can't flood or garble the message.
        for (char c : field.substr(0, 40))
            quoted += c >= ' ' && c <= '~' ? c : '?';
        std::string why = where + ": '" + quoted + "' is not a number";
        // Only a semicolon table gets this hint; in a comma table the commas have already been
        // split away.
        if (separator == ';' && field.find(',') != std::string_view::npos)
            why += " (numbers are read with a decimal point)";
        return why;
    }

} // namespace

std::string columnCount(std::size_t columns)
{
    return std::to_string(columns) + (columns == 1 ? " column" : " columns");
}

Failure lineFailure(const std::string& name, int line, const std::string& why)
{
    return fail(name + ": line " + std::to_string(line) + ": " + why, Failure::Kind::Malformed);
}

Result<NumberTable> readNumberTable(const std::string& name, std::string_view text)
{
    NumberTable table;
    std::optional<Failure> fault;
    char separator = 0;
    int firstRowLine = 0;
    forEachLine(text, [&](int lineNumber, std::string_view line) {
        if (line.empty() || line.front() == '#')
            return true;
        // No stored row means the header may still be running: a bad first row stops the loop, so
        // this branch can't choose a separator twice.
        if (table.rows.empty()) {
            if (!startsWithNumber(line))
                return true;
            // The semicolon is looked for first, so "0,5;3" splits into "0,5" and "3" and the
            // decimal comma is refused instead of making three columns.
            separator = line.find(';') != std::string_view::npos ? ';'
                : line.find(',') != std::string_view::npos       ? ','
                                                                 : ' ';
            firstRowLine = lineNumber;
        }
        const std::vector<std::string_view> fields = splitFields(line, separator);
        TableRow row { lineNumber, std::vector<double>(fields.size()) };
        for (std::size_t k = 0; k < fields.size(); ++k)
            if (!readNumber(fields[k], row.fields[k])) {
                fault = lineFailure(name, lineNumber, fieldFault(fields[k], k, separator));
                return false;
            }
        if (table.rows.empty())
            table.columns = fields.size();
        else if (fields.size() != table.columns) {
            fault = lineFailure(name, lineNumber,
                columnCount(fields.size()) + " where line " + std::to_string(firstRowLine) + " has "
                    + columnCount(table.columns));
            return false;
        }
        table.rows.push_back(std::move(row));
        return true;
    });
    // The callback can only return whether to go on, so its failure travels out through fault;
    // rows gathered before it are dropped.
    if (fault)
        return *fault;
    return table;
}

} // namespace velofold
