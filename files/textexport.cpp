/*
 * Formats a store's folded spectrum and its per-row figures as fixed-width CR LF text and saves
 * either one. Each save function builds the whole text in memory first and passes it to writeFile
 * in one call, so formatting is finished before the file is touched.
 */
#include "textexport.h"

#include "atomicwrite.h"

#include "text/numbers.h"

#include <string_view>

namespace velofold {

namespace {

    constexpr const char* kRule = "-------------------------------------------------";

    void appendLine(std::string& text, std::string_view line)
    {
        text += line;
        text += "\r\n";
    }

} // namespace

std::string formatSpectrumText(const SpectrumStore& store)
{
    std::string text;
    // The exact size when every count fits eight characters: 512 lines of 10 bytes and 235 for the
    // header and rules. Wider counts only make the string grow.
    text.reserve(5355);
    appendLine(text, kRule);
    appendLine(text, " Isotope: Fe");
    appendLine(text, " Fe: 156.60 366.92");
    appendLine(text, " FirstChannel:   0");
    appendLine(text, " LastChannel:   511");
    appendLine(text, kRule);
    appendLine(text, "Data:");
    for (std::uint64_t count : store.FoldedSpectrum) {
        // The two extra bytes hold the CR LF written behind the number.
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
    // 129 rows of 8 + 3 * 20 + 2 = 70 bytes, plus 51 for the closing rule.
    text.reserve(9081);
    // "%8d%20.3f%20.3f%20.3f" with "." whatever the locale.
    for (int i = 0; i < kRows; ++i) {
        // Formed whole and appended once where every figure fits its field, as all but absurd ones do.
        char line[4 * kNumberRoom + 2];
        char* end = writeInteger(line, i, 8);
        // Once a figure does not fit, end stays null and the remaining figures are skipped.
        for (double figure : { store.RowBaseline[i], store.RowArea[i], store.RowEffect[i] })
            end = end ? writeFixed(end, figure, 3, 20) : nullptr;
        if (end) {
            *end++ = '\r';
            *end++ = '\n';
            text.append(line, std::size_t(end - line));
            continue;
        }
        // Nothing of the abandoned line has reached text, so the row is written again from its
        // first field.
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
