#include "spectrumkind.h"

#include "bigfile.h"
#include "texttable.h"

namespace velofold {

namespace {

    // Control bytes other than line ends and tabs; bytes from 0x80 on are left to headers in UTF-8 or Latin-1.
    bool isText(std::string_view bytes)
    {
        for (unsigned char c : bytes)
            if (c < 0x20 && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != '\v')
                return false;
        return true;
    }

    bool hasDataLine(std::string_view text)
    {
        bool found = false;
        forEachLine(text, [&](int, std::string_view line) { return !(found = line == "Data:"); });
        return found;
    }

} // namespace

Result<SpectrumKind> spectrumKind(const std::string& name, std::string_view bytes, std::uintmax_t size)
{
    if (size >= kMatrixBytes || bytes.empty() || !isText(bytes))
        return SpectrumKind::Run;
    if (hasDataLine(bytes))
        return SpectrumKind::FoldedSpc;
    Result<NumberTable> table = readNumberTable(name, bytes);
    if (!table)
        return table.failure();
    if (table->rows.empty())
        // No commas: the message lands in series' CSV as one field, and simple readers split at every comma.
        return fail(name + ": no line of numbers in its " + std::to_string(size) + " bytes: neither a .big run ("
                + std::to_string(kMatrixBytes)
                + " bytes) nor a text spectrum (1024 raw counts; velocity and counts; a .spc)",
            Failure::Kind::Malformed);
    if (table->columns == 1)
        return SpectrumKind::RawRow;
    const auto& rows = table->rows;
    const double first = rows[0].fields[0];
    if (table->columns == 2 && rows.size() > 1 && (first == 0 || first == 1) && rows[1].fields[0] == first + 1)
        return SpectrumKind::RawRow;
    return SpectrumKind::FoldedTable;
}

} // namespace velofold
