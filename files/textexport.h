#pragma once

#include "fileresult.h"
#include "store/store.h"
#include "text/result.h"

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace velofold {

// The .spc text: a fixed seven-line header, FoldedSpectrum[0..511] as "%8d" lines and a closing rule, CR LF.
std::string formatSpectrumText(const SpectrumStore& store);

// The .dat text: "%8d%20.3f%20.3f%20.3f" for rows 0..128 (baseline, area, effect) and a closing rule, CR LF.
std::string formatAmplitudeTable(const SpectrumStore& store);

// The folded channels of a .spc text: its header up to the "Data:" line, then kHalf counts one a line, then a
// closing rule; CR LF or LF. Refused, naming the line: a line that is no whole count (a negative one, a fraction,
// text), anything but blank lines after the rule; refused naming the count: other than kHalf counts; refused as no
// .spc: a text without the "Data:" line.
Result<std::array<std::uint64_t, kHalf>> readSpectrumText(const std::string& name, std::string_view text);

FileResult SaveSpectrumFile(const SpectrumStore& store, const std::string& name);
FileResult SaveAmplitudeTable(const SpectrumStore& store, const std::string& name);

} // namespace velofold
