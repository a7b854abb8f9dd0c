/*
 * Reads one row of counts from text, with or without a channel column, and refuses it at the first
 * thing out of place. The shape of the table (columns, number of rows, first channel) is settled
 * first; the loop over the rows relies on it and checks only each row's own channel and count.
 */
#include "rawspectrum.h"

#include "texttable.h"

#include "text/numbers.h"

#include <cmath>
#include <vector>

namespace velofold {

Result<RawSpectrum> readRawSpectrum(const std::string& name, std::string_view text)
{
    Result<NumberTable> read = readNumberTable(name, text);
    if (!read)
        return read.failure();
    const NumberTable& table = *read;
    if (table.rows.empty())
        return fail(name + ": no line of numbers: expected a raw spectrum of 1024 counts", Failure::Kind::Malformed);
    if (table.columns > 2)
        return lineFailure(name, table.rows.front().line,
            columnCount(table.columns) + ": a raw spectrum has counts, or channel and counts");
    // The exact length is also what keeps spectrum[k] in bounds in the loop below.
    if (table.rows.size() != std::size_t(kColumns))
        return fail(name + ": " + std::to_string(table.rows.size()) + " channels (lines "
                + std::to_string(table.rows.front().line) + " to " + std::to_string(table.rows.back().line)
                + "); a raw spectrum has " + std::to_string(kColumns),
            Failure::Kind::Malformed);

    const bool numbered = table.columns == 2;
    const double firstChannel = numbered ? table.rows.front().fields[0] : 0;
    if (numbered && firstChannel != 0 && firstChannel != 1)
        return lineFailure(name, table.rows.front().line,
            "channel " + formatSignificant(firstChannel, 10) + ": the channels start at 0 or 1");
    RawSpectrum spectrum {};
    for (std::size_t k = 0; k < table.rows.size(); ++k) {
        const TableRow& row = table.rows[k];
        // Channels are small whole numbers, which a double holds exactly, so plain comparison will
        // do: counted from 1, the row at k = 5 must say 6.
        if (numbered && row.fields[0] != firstChannel + double(k))
            return lineFailure(name, row.line,
                "channel " + formatSignificant(row.fields[0], 10) + " where "
                    + formatSignificant(firstChannel + double(k), 10) + " comes next");
        // The last field is the count in both layouts.
        const double counts = row.fields.back();
        if (counts < 0)
            return lineFailure(name, row.line, "negative count " + formatSignificant(counts, 10));
        if (counts != std::floor(counts))
            return lineFailure(name, row.line, "count " + formatSignificant(counts, 10) + " is not a whole number");
        // Must precede the conversion, which is undefined for a double beyond the type's range; it
        // also stops an infinity, which the floor test lets through.
        if (counts > 4294967295.0)
            return lineFailure(name, row.line,
                "count " + formatSignificant(counts, 10) + " passes 4294967295, the most a channel holds");
        spectrum[k] = std::uint32_t(counts);
    }
    return spectrum;
}

} // namespace velofold
