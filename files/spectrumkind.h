#pragma once

#include "text/result.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace velofold {

enum class SpectrumKind {
    Run, // a .big matrix, or bytes the .big reader is to refuse as one
    RawRow, // one detector's 1024 channels as text (rawspectrum.h)
    FoldedTable, // velocity and counts as text (foldedtable.h)
    FoldedSpc, // Velofold's .spc (textexport.h)
};

// What a file holds, told by its content, whatever its name: `size` is its length, `bytes` its content (all of it
// below the size of a .big). A file of a .big's size or more is a run, as it always was; so is one shorter that is
// not text, or empty, for the .big reader to refuse by its length. A text with a "Data:" line is a .spc; one with a
// column of counts, or channels from 0 or 1 beside counts, a raw spectrum; any other table of numbers a folded one.
// A text with no line of numbers is refused, naming what was expected; a table's faulty line is refused as
// readNumberTable refuses it.
Result<SpectrumKind> spectrumKind(const std::string& name, std::string_view bytes, std::uintmax_t size);

} // namespace velofold
