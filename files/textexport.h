#pragma once

#include "fileresult.h"
#include "store/store.h"

#include <string>

namespace velofold {

// The .spc text: a fixed seven-line header, FoldedSpectrum[0..511] as "%8d" lines and a closing rule, CR LF.
std::string formatSpectrumText(const SpectrumStore& store);

// The .dat text: "%8d%20.3f%20.3f%20.3f" for rows 0..128 (baseline, area, effect) and a closing rule, CR LF.
std::string formatAmplitudeTable(const SpectrumStore& store);

FileResult SaveSpectrumFile(const SpectrumStore& store, const std::string& name);
FileResult SaveAmplitudeTable(const SpectrumStore& store, const std::string& name);

} // namespace velofold
