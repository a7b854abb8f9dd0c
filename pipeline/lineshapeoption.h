#pragma once

// The line shape and the coupled isomer shifts a fit's models take from --lineshape and --couple, the same for fit
// and Python.

#include "hyperfine/sitemodel.h"

#include <optional>
#include <string>
#include <vector>

namespace velofold {

// lineshape "lorentzian" (or empty) or "voigt" (every site with a Gaussian twin takes it); each couple "siteN" or
// "siteN.is=a+b*B", a field distribution of every model. The message starts with the option at fault.
std::optional<std::string> applyLineShape(
    std::vector<SiteModel>& models, const std::string& lineshape, const std::vector<std::string>& couples);

} // namespace velofold
