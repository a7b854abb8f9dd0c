#pragma once

// The absorber a fit's models take from --absorber and --source-width, the same for fit, series --fit and Python.

#include "hyperfine/sitemodel.h"

#include <optional>
#include <string>
#include <vector>

namespace velofold {

struct AbsorberChoice {
    bool thick = false;
    double sourceWidth = kNaturalLineWidth;
};

// absorber "thin" (or empty, the default) or "thick"; sourceWidth empty (kNaturalLineWidth) or a width in mm/s of at
// least the natural one, given only with a thick absorber. The message starts with the option at fault.
std::optional<std::string> parseAbsorber(
    const std::string& absorber, const std::string& sourceWidth, AbsorberChoice& choice);

// parseAbsorber's choice made every model's.
std::optional<std::string> applyAbsorber(
    std::vector<SiteModel>& models, const std::string& absorber, const std::string& sourceWidth);

} // namespace velofold
