#pragma once

// The files fold and series write for a fold, one row each: the option that asks for one, the name a series gives
// it, its help texts and how its bytes are made. A new output is one more row, then its option wired where each
// command's help lists it.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velofold {

struct CalibrationRecord;
struct SpectrumStore;

// What an output's bytes are made from: the store folded from the runs at the shift, and the calibration (with its
// path) the velocity table takes, or null.
struct OutputSource {
    const SpectrumStore& store;
    const std::vector<std::string>& runs;
    std::int32_t shift;
    const std::string& calibrationPath;
    const CalibrationRecord* calibration;
};

struct OutputKind {
    const char* option; // "--spc", which also names the output in messages
    const char* suffix; // of a series run's output, <run><suffix>; nullptr: series does not write it
    const char* what; // the contents, for the message of a standard output that fails
    const char* foldHelp;
    const char* seriesHelp; // nullptr with the suffix
    bool mayStream; // fold may write it to standard output ("-")
    bool matrix; // as NamedOutput::matrix
    // The bytes; nullptr for a figure, which the drawing module draws once the outputs made here are written.
    std::string (*bytes)(const OutputSource& source);
};

// In the order fold checks them against each other; each command writes the ones made here in this order, then the
// figures.
std::span<const OutputKind> outputKinds();

// The row of an option of outputKinds(); a caller's fault (std::out_of_range) for any other.
const OutputKind& outputKind(std::string_view option);

} // namespace velofold
