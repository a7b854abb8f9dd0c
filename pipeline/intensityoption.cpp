#include "intensityoption.h"

namespace velofold {

std::optional<std::string> applyIntensities(
    std::vector<SiteModel>& models, bool freeRatio, bool freeOuterRatio, bool texture)
{
    // A texture moves a doublet's and a sextet's ratios as the ratios themselves would.
    if (texture && freeRatio)
        return "--texture: the texture sets the line ratios --free-ratio frees; give one";
    for (SiteModel& model : models) {
        model.freeOuterRatio = freeOuterRatio;
        model.texture = texture;
    }
    return std::nullopt;
}

} // namespace velofold
