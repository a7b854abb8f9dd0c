#include "textexport.h"

#include "atomicwrite.h"

#include <cinttypes>
#include <cstdio>

namespace velofold {

namespace {

    constexpr const char* kRule = "-------------------------------------------------";

    void appendLine(std::string& text, const char* line, int length)
    {
        text.append(line, std::size_t(length));
        text += "\r\n";
    }

    void appendLine(std::string& text, const char* line)
    {
        appendLine(text, line, int(std::char_traits<char>::length(line)));
    }

} // namespace

std::string FormatSpectrumText(const SpectrumStore& store)
{
    std::string text;
    text.reserve(5355);
    appendLine(text, kRule);
    appendLine(text, " Isotope: Fe");
    appendLine(text, " Fe: 156.60 366.92");
    appendLine(text, " FirstChannel:   0");
    appendLine(text, " LastChannel:   511");
    appendLine(text, kRule);
    appendLine(text, "Data:");
    char line[32];
    for (std::uint64_t count : store.FoldedSpectrum)
        appendLine(text, line, std::snprintf(line, sizeof line, "%8" PRIu64, count));
    appendLine(text, kRule);
    return text;
}

std::string FormatAmplitudeTable(const SpectrumStore& store)
{
    std::string text;
    text.reserve(9081);
    // Wide enough for the largest float in %20.3f (39 digits before the point).
    char line[256];
    for (int i = 0; i < kRows; ++i) {
        const int length = std::snprintf(line, sizeof line, "%8d%20.3f%20.3f%20.3f", i, double(store.RowBaseline[i]),
            double(store.RowArea[i]), double(store.RowEffect[i]));
        appendLine(text, line, length);
    }
    appendLine(text, kRule);
    return text;
}

FileResult SaveSpectrumFile(const SpectrumStore& store, const std::string& name)
{
    const std::string text = FormatSpectrumText(store);
    return WriteFile(name, text.data(), text.size());
}

FileResult SaveAmplitudeTable(const SpectrumStore& store, const std::string& name)
{
    const std::string text = FormatAmplitudeTable(store);
    return WriteFile(name, text.data(), text.size());
}

} // namespace velofold
