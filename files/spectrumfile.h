#pragma once

#include "foldedtable.h"
#include "spectrumkind.h"

#include "text/result.h"

#include <cstdint>
#include <string>

namespace velofold {

// Text spectra from other programs are read whole; beyond this a file is no spectrum of a few thousand lines.
inline constexpr std::uintmax_t kLargestTextSpectrum = std::uintmax_t(64) << 20;

// The bytes of a text spectrum: a regular file read whole. Refused as the system's (System) when it cannot be opened
// or read, as malformed when it is no regular file or larger than kLargestTextSpectrum; the message names the file.
Result<std::string> readTextSpectrum(const std::string& name);

// What a file holds (spectrumKind), its bytes read only when it is shorter than a .big. A file that cannot be opened
// or is no regular file is a Run, for the .big reader to refuse as it always has.
Result<SpectrumKind> readSpectrumKind(const std::string& name);

// A folded table read from its file (readTextSpectrum, then readFoldedTable).
Result<FoldedTable> readFoldedTableFile(const std::string& name, TableColumns columns = {});

} // namespace velofold
