#pragma once

// The line intensities a fit's models free beyond a powder's from --free-outer-ratio and --texture, the same for fit
// and Python (--free-ratio is parseFitModels').

#include "hyperfine/sitemodel.h"

#include <optional>
#include <string>
#include <vector>

namespace velofold {

// Frees the sextets' outer ratio and every site's texture; the message starts with the option at fault.
std::optional<std::string> applyIntensities(
    std::vector<SiteModel>& models, bool freeRatio, bool freeOuterRatio, bool texture);

} // namespace velofold
