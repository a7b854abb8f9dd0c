/*
 * Turns text or a pair of arrays into a folded spectrum's points, or into the first reason they
 * cannot be one. Both ways in, readFoldedTable for text and foldedPointsFault for arrays, walk the
 * points in order and hand each to pointFault, so one set of rules serves both. The direction of
 * the velocities is carried from point to point by the caller, which starts it at 0. The helpers
 * return nothing for a point that keeps the rules and a bare reason otherwise; the caller puts the
 * line or the index in front.
 */
#include "foldedtable.h"

#include "texttable.h"

#include "text/numbers.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <optional>

namespace velofold {

namespace {

    std::string number(double value) { return formatSignificant(value, 10); }

    std::optional<std::string> countFault(double counts)
    {
        if (counts < 0)
            return "negative count " + number(counts);
        // A count is whole when it equals its own floor: 250 passes, 250.5 does not. Positive
        // infinity passes too, so finiteness has to be settled before this is asked.
        if (counts != std::floor(counts))
            return "count " + number(counts) + " is not a whole number (counts are read as counted, not normalised)";
        return std::nullopt;
    }

    // Needs a count that countFault has passed, since the square root of a negative one is NaN and
    // no sigma would match it.
    std::optional<std::string> sigmaFault(double counts, double sigma)
    {
        const double expected = std::sqrt(counts);
        // The fixed 0.5 leaves room for sigmas rounded to whole numbers, the 1% for those given to
        // few digits: at 10000 counts the root is 100 and 98.5 to 101.5 passes.
        if (std::fabs(sigma - expected) <= 0.5 + 0.01 * expected)
            return std::nullopt;
        return "sigma " + number(sigma) + " is not sqrt(counts) = " + formatSignificant(expected, 6)
            + " (the counts would not be counts)";
    }

    // The rules every folded point keeps against the one before it (previous, named `before`): a count that is no
    // count, a velocity that repeats or turns back. direction is the velocities' so far (0 before the second).
    std::optional<std::string> pointFault(
        double velocity, double counts, const double* previous, const std::string& before, int& direction)
    {
        if (std::optional<std::string> why = countFault(counts))
            return why;
        if (!previous)
            return std::nullopt;
        // Tested before the step is taken, because the step below knows only up and down and would
        // call a repeat a step down.
        if (velocity == *previous)
            return "velocity " + number(velocity) + " repeats " + before + "'s";
        const int step = velocity > *previous ? 1 : -1;
        // The second point sets the direction and later ones must keep it: 4, 3, 3.5 steps down,
        // then up, and is refused at 3.5.
        if (direction != 0 && step != direction)
            return "velocity " + number(velocity) + " turns back after " + number(*previous) + " on " + before
                + ": the velocities must run one way";
        direction = step;
        return std::nullopt;
    }

    // Velofold's own table of a fold without calibration gives channel numbers where the velocities would be; its
    // header says so, and reading them as mm/s would fit nonsense. The line of the header, or 0.
    int channelHeaderLine(std::string_view text)
    {
        int found = 0;
        forEachLine(text, [&](int number, std::string_view line) {
            // Each line visited overwrites found, so the walk has to end at the match, which the
            // false returned there asks for.
            found = line.starts_with("# columns: channel ") ? number : 0;
            return found == 0;
        });
        return found;
    }

} // namespace

std::optional<std::string> foldedPointsFault(std::span<const double> velocity, std::span<const double> counts)
{
    if (velocity.size() != counts.size())
        return std::to_string(velocity.size()) + " velocities and " + std::to_string(counts.size()) + " counts";
    int direction = 0;
    for (std::size_t k = 0; k < velocity.size(); ++k) {
        // Comes before pointFault, whose comparisons mean nothing for NaN: a NaN velocity is
        // neither equal to nor above the last and would pass for a step down.
        if (!std::isfinite(velocity[k]) || !std::isfinite(counts[k]))
            return "point " + std::to_string(k) + ": not a finite number";
        const std::string before = k > 0 ? "point " + std::to_string(k - 1) : std::string();
        if (std::optional<std::string> why
            = pointFault(velocity[k], counts[k], k > 0 ? &velocity[k - 1] : nullptr, before, direction))
            return "point " + std::to_string(k) + ": " + *why;
    }
    // Checked last, so a faulty point is reported ahead of a short array; two empty arrays skip
    // the loop and end here with 0 points.
    if (velocity.size() < kLeastFoldedPoints)
        return std::to_string(velocity.size()) + " points; a folded spectrum needs at least "
            + std::to_string(kLeastFoldedPoints);
    return std::nullopt;
}

Result<TableColumns> parseTableColumns(std::string_view text)
{
    const auto column = [](std::string_view digits, std::size_t& value) {
        const char* end = digits.data() + digits.size();
        const auto parsed = std::from_chars(digits.data(), end, value);
        // The digits must be used up to the end, so "2x", a space or a second comma ("1,2,3"
        // leaves "2,3") is refused, as are 0 and a number too large for the type.
        return !digits.empty() && parsed.ec == std::errc() && parsed.ptr == end && value >= 1;
    };
    const std::size_t comma = text.find(',');
    TableColumns columns;
    if (comma == std::string_view::npos || !column(text.substr(0, comma), columns.velocity)
        || !column(text.substr(comma + 1), columns.counts))
        return fail("columns '" + std::string(text) + "': expected V,N, the velocity's and the counts' column from 1");
    if (columns.velocity == columns.counts)
        return fail("columns '" + std::string(text) + "': velocity and counts in the same column");
    return columns;
}

Result<FoldedTable> readFoldedTable(const std::string& name, std::string_view text, TableColumns columns)
{
    Result<NumberTable> read = readNumberTable(name, text);
    if (!read)
        return read.failure();
    const NumberTable& table = *read;
    // Looked for before the rows are judged, so that a channel table is refused for what it is and
    // not for some fault in its numbers.
    if (const int line = channelHeaderLine(text); line > 0)
        return lineFailure(name, line, "the table gives channels, not velocities: it was folded without a calibration");
    if (table.rows.empty())
        return fail(
            name + ": no line of numbers: expected a folded spectrum, velocity and counts", Failure::Kind::Malformed);
    const int first = table.rows.front().line;
    const bool chosen = columns.velocity > 0;
    if (!chosen && table.columns != 2 && table.columns != 3)
        return lineFailure(name, first,
            columnCount(table.columns)
                + (table.columns < 2 ? ": a folded spectrum has velocity and counts"
                                     : ": which are the velocity and the counts must be chosen (V,N)"));
    // One comparison covers both choices: if the larger column exists, so does the smaller.
    if (chosen && std::max(columns.velocity, columns.counts) > table.columns)
        return lineFailure(name, first,
            columnCount(table.columns) + ", no column " + std::to_string(std::max(columns.velocity, columns.counts)));
    // From columns counted from 1 to indexes from 0: a choice of 3,1 gives v = 2 and n = 0. Both
    // chosen numbers must be at least 1, as parseTableColumns ensures, or the subtraction wraps.
    const std::size_t v = chosen ? columns.velocity - 1 : 0;
    const std::size_t n = chosen ? columns.counts - 1 : 1;

    FoldedTable folded;
    folded.sigmaChecked = !chosen && table.columns == 3;
    int direction = 0;
    for (std::size_t k = 0; k < table.rows.size(); ++k) {
        const TableRow& row = table.rows[k];
        const double velocity = row.fields[v];
        const double counts = row.fields[n];
        // Faults name the line in the file, not the row's index, as header lines can lie between
        // rows.
        const std::string before = k > 0 ? "line " + std::to_string(table.rows[k - 1].line) : std::string();
        // The last velocity kept is the previous row's, because a row is appended only once it has
        // passed. The pointer is used within this call alone, before push_back can move the
        // vector's storage.
        if (std::optional<std::string> why
            = pointFault(velocity, counts, k > 0 ? &folded.velocity.back() : nullptr, before, direction))
            return lineFailure(name, row.line, *why);
        if (folded.sigmaChecked)
            if (std::optional<std::string> why = sigmaFault(counts, row.fields[2]))
                return lineFailure(name, row.line, *why);
        folded.velocity.push_back(velocity);
        folded.counts.push_back(counts);
    }
    if (folded.velocity.size() < kLeastFoldedPoints)
        return fail(name + ": " + std::to_string(folded.velocity.size()) + " points (lines " + std::to_string(first)
                + " to " + std::to_string(table.rows.back().line) + "); a folded spectrum needs at least "
                + std::to_string(kLeastFoldedPoints),
            Failure::Kind::Malformed);
    return folded;
}

} // namespace velofold
