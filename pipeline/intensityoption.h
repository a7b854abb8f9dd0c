#pragma once

// The line intensities a fit's models free beyond a powder's from --free-outer-ratio and --texture, and the beam of
// a single crystal (--beam), the same for fit, series and Python (--free-ratio is parseFitModels').

#include "hyperfine/fitresult.h"
#include "hyperfine/sitemodel.h"

#include <array>

#include <optional>
#include <string>
#include <vector>

namespace velofold {

// Frees the sextets' outer ratio and every site's texture; the message starts with the option at fault.
std::optional<std::string> applyIntensities(
    std::vector<SiteModel>& models, bool freeRatio, bool freeOuterRatio, bool texture);

// --beam theta,phi (degrees): the gamma direction in every combined site's gradient axes, each model needing one.
std::optional<std::string> applyBeam(std::vector<SiteModel>& models, const std::string& text);
std::optional<std::string> applyBeam(std::vector<SiteModel>& models, const std::array<double, 2>& beam);

// The model's beam as held settings of its combined sites' beam-theta, beam-phi and (unless the model fits the
// textures) texture 1, a single beam, where the settings do not name them.
void addBeamSettings(const SiteModel& model, std::vector<ParameterSetting>& settings);

} // namespace velofold
