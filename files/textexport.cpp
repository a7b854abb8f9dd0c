/*
 * Writes a store's folded spectrum and its per-row figures as fixed-width text, and reads the .spc
 * form back. The format functions build the whole text in memory, and the Save functions pass it
 * to writeFile in one piece. The reader walks the lines through three parts, header, data and what
 * follows the closing rule, and stops at the first fault.
 */
#include "textexport.h"

#include "atomicwrite.h"

#include "texttable.h"

#include "text/numbers.h"

#include <charconv>
#include <optional>
#include <string_view>

namespace velofold {

namespace {

    constexpr const char* kRule = "-------------------------------------------------";

    void appendLine(std::string& text, std::string_view line)
    {
        text += line;
        text += "\r\n";
    }

    bool isRule(std::string_view line)
    {
        // Any run of dashes counts, even a single one, while "-5" does not and goes on to be
        // refused as a negative count.
        return !line.empty() && line.find_first_not_of('-') == std::string_view::npos;
    }

    std::optional<std::string> spcCountFault(std::string_view field, std::uint64_t& count)
    {
        const char* end = field.data() + field.size();
        const auto parsed = std::from_chars(field.data(), end, count);
        // The number must fill the field: "12.5" parses as 12 with ".5" left over, and is refused.
        if (parsed.ec == std::errc() && parsed.ptr == end)
            return std::nullopt;
        std::string quoted;
        // The message quotes at most 40 characters, with unprintable bytes shown as "?", so a
        // stray binary line cannot spoil it.
        for (char c : field.substr(0, 40))
            quoted += c >= ' ' && c <= '~' ? c : '?';
        if (parsed.ec == std::errc::result_out_of_range)
            return "count " + quoted + " passes 18446744073709551615";
        if (!field.empty() && field.front() == '-')
            return "negative count " + quoted;
        return "'" + quoted + "' is not a whole count";
    }

} // namespace

Result<std::array<std::uint64_t, kHalf>> readSpectrumText(const std::string& name, std::string_view text)
{
    std::array<std::uint64_t, kHalf> counts {};
    std::size_t read = 0;
    enum class Part { Header, Data, After } part = Part::Header;
    int dataLine = 0;
    std::optional<Failure> fault;
    forEachLine(text, [&](int number, std::string_view line) {
        if (part == Part::Header) {
            if (line == "Data:") {
                part = Part::Data;
                // The first count stands on the line after "Data:", and the message about a wrong
                // length starts from there.
                dataLine = number + 1;
            }
        } else if (part == Part::After) {
            if (!line.empty())
                fault = lineFailure(name, number, "text after the closing rule");
        } else if (isRule(line)) {
            part = Part::After;
        } else {
            std::uint64_t count = 0;
            if (std::optional<std::string> why = spcCountFault(line, count))
                fault = lineFailure(name, number, *why);
            else if (read < counts.size())
                counts[read] = count;
            // Counts on past the array's end, where nothing is stored, so that 600 lines are
            // reported as 600 channels and not as 512.
            ++read;
        }
        return !fault;
    });
    if (fault)
        return *fault;
    if (part == Part::Header)
        return fail(name + ": no 'Data:' line: not a .spc spectrum", Failure::Kind::Malformed);
    if (read != counts.size())
        return fail(name + ": " + std::to_string(read) + " channels after 'Data:' (from line "
                + std::to_string(dataLine) + "); a .spc spectrum has " + std::to_string(kHalf),
            Failure::Kind::Malformed);
    return counts;
}

std::string formatSpectrumText(const SpectrumStore& store)
{
    std::string text;
    // The exact length while counts have at most 8 digits: 235 bytes of header and rules, plus 512
    // lines of 10 bytes. Longer counts only make the string grow.
    text.reserve(5355);
    appendLine(text, kRule);
    appendLine(text, " Isotope: Fe");
    appendLine(text, " Fe: 156.60 366.92");
    appendLine(text, " FirstChannel:   0");
    appendLine(text, " LastChannel:   511");
    appendLine(text, kRule);
    appendLine(text, "Data:");
    for (std::uint64_t count : store.FoldedSpectrum) {
        char line[kNumberRoom + 2];
        char* end = writeUnsigned(line, count, 8);
        *end++ = '\r';
        *end++ = '\n';
        text.append(line, std::size_t(end - line));
    }
    appendLine(text, kRule);
    return text;
}

std::string formatAmplitudeTable(const SpectrumStore& store)
{
    std::string text;
    // 129 rows of 70 bytes (8 + 3 * 20 + 2 for the line end) and the rule's 51.
    text.reserve(9081);
    // "%8d%20.3f%20.3f%20.3f" with "." whatever the locale.
    for (int i = 0; i < kRows; ++i) {
        // Formed whole and appended once where every figure fits its field, as all but absurd ones do.
        char line[4 * kNumberRoom + 2];
        char* end = writeInteger(line, i, 8);
        // Once a figure does not fit, end stays null and the remaining ones are skipped.
        for (double figure : { store.RowBaseline[i], store.RowArea[i], store.RowEffect[i] })
            end = end ? writeFixed(end, figure, 3, 20) : nullptr;
        if (end) {
            *end++ = '\r';
            *end++ = '\n';
            text.append(line, std::size_t(end - line));
            continue;
        }
        // Nothing of this row has reached text yet, so it is formed again from its number on, this
        // time straight into the string, which has no fixed room to run out of.
        appendInteger(text, i, 8);
        appendFixed(text, store.RowBaseline[i], 3, 20);
        appendFixed(text, store.RowArea[i], 3, 20);
        appendFixed(text, store.RowEffect[i], 3, 20);
        text += "\r\n";
    }
    appendLine(text, kRule);
    return text;
}

FileResult SaveSpectrumFile(const SpectrumStore& store, const std::string& name)
{
    const std::string text = formatSpectrumText(store);
    return writeFile(name, text.data(), text.size());
}

FileResult SaveAmplitudeTable(const SpectrumStore& store, const std::string& name)
{
    const std::string text = formatAmplitudeTable(store);
    return writeFile(name, text.data(), text.size());
}

} // namespace velofold
