/*
 * Keeps the outputs as constant rows, each with a stateless function that turns an OutputSource
 * into a string of bytes. Callers take the whole table or find one row by its option, and must
 * test the function for null before calling it, since figures have none.
 */
#include "outputkinds.h"

#include "foldtable.h"

#include "files/bigfile.h"
#include "files/textexport.h"

#include <stdexcept>

namespace velofold {

namespace {

    // Values stand in the order of OutputKind's fields, so the two flags are mayStream, then
    // matrix. Only the first row sets matrix.
    const OutputKind kOutputKinds[] = {
        { "--big", nullptr, ".big matrix", "Write the shifted working matrix (.big); - for standard output", nullptr,
            true, true,
            [](const OutputSource& source) {
                // The length is passed because the counts can hold zero bytes, at which a plain C
                // string would end.
                return std::string(reinterpret_cast<const char*>(source.store.WorkMatrix), kMatrixBytes);
            } },
        { "--spc", ".spc", ".spc spectrum", "Write the folded spectrum (.spc); - for standard output",
            "Write DIR/<run>.spc, the folded spectrum", true, false,
            [](const OutputSource& source) { return formatSpectrumText(source.store); } },
        { "--dat", ".dat", ".dat table", "Write the amplitude table (.dat); - for standard output",
            "Write DIR/<run>.dat, the amplitude table", true, false,
            [](const OutputSource& source) { return formatAmplitudeTable(source.store); } },
        { "--png", ".png", "PNG plot", "Write the window's plot as a PNG image; - for standard output",
            "Write DIR/<run>.png, the plot", true, false, nullptr },
        { "--table", ".txt", "velocity table",
            "Write the folded spectrum for fitting programs: '# ' header lines, then 'velocity counts sigma' per "
            "channel (mm/s with 4 decimals, counts, sqrt(counts)) by increasing velocity; without --calibration the "
            "first column is the channel number; - for standard output",
            "Write DIR/<run>.txt, the folded spectrum for fitting programs as fold --table writes it: velocity (with "
            "--calibration) or channel, counts, sigma",
            true, false,
            [](const OutputSource& source) {
                return formatFoldTable(
                    source.store, source.runs, source.shift, source.calibrationPath, source.calibration);
            } },
        { "--report", nullptr, "report",
            "Write a labelled figure of the fold with a caption of how it was made, as FILE.pdf or FILE.svg", nullptr,
            false, false, nullptr },
    };

} // namespace

std::span<const OutputKind> outputKinds() { return kOutputKinds; }

// The row lives as long as the program, so the reference may be kept.
const OutputKind& outputKind(std::string_view option)
{
    // The option is compared by its characters, as a string_view against a C string, not by
    // address.
    for (const OutputKind& kind : kOutputKinds)
        if (kind.option == option)
            return kind;
    throw std::out_of_range("no output " + std::string(option));
}

} // namespace velofold
