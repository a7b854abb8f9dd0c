/*
 * Writes the options on line intensities and the beam's direction into the models of a fit.
 * applyIntensities and applyBeam set members of each model and return a message when the options
 * do not suit; addBeamSettings later turns a model's stored beam into held parameter settings.
 * Whether a site takes a beam is read from its kind's parameter list, by hasBeam, and not from its
 * name.
 */
#include "intensityoption.h"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace velofold {

std::optional<std::string> applyIntensities(
    std::vector<SiteModel>& models, bool freeRatio, bool freeOuterRatio, bool texture)
{
    // A texture moves a doublet's and a sextet's ratios as the ratios themselves would.
    if (texture && freeRatio)
        return "--texture: the texture sets the line ratios --free-ratio frees; give one";
    // Reached only when the options agree, so a refusal leaves the models untouched. Both flags
    // are overwritten, also with false.
    for (SiteModel& model : models) {
        model.freeOuterRatio = freeOuterRatio;
        model.texture = texture;
    }
    return std::nullopt;
}

namespace {

    bool hasBeam(const SiteKind& kind)
    {
        const std::span<const ParameterInfo> parameters = kind.parameters();
        return std::any_of(parameters.begin(), parameters.end(),
            [](const ParameterInfo& p) { return p.onRequest && p.request == Request::Beam; });
    }

} // namespace

std::optional<std::string> applyBeam(std::vector<SiteModel>& models, const std::string& text)
{
    std::array<double, 2> beam {};
    const std::size_t comma = text.find(',');
    // Each part must be a number to its last character. "30,45" gives 30 and 45; "30" leaves the
    // second part empty, and "30,45,60" leaves "45,60", where reading stops at the comma, so both
    // are refused.
    for (int i = 0; i < 2; ++i) {
        const std::string_view part = i == 0 ? std::string_view(text).substr(0, comma)
            : comma == std::string::npos     ? std::string_view()
                                             : std::string_view(text).substr(comma + 1);
        const char* end = part.data() + part.size();
        const auto parsed = std::from_chars(part.data(), end, beam[std::size_t(i)]);
        if (part.empty() || parsed.ec != std::errc() || parsed.ptr != end)
            return "--beam: '" + text + "' is not theta,phi: two angles in degrees";
    }
    return applyBeam(models, beam);
}

std::optional<std::string> applyBeam(std::vector<SiteModel>& models, const std::array<double, 2>& beam)
{
    // std::from_chars also reads "inf" and "nan", so this check serves the text form as well as
    // callers that pass numbers.
    if (!std::isfinite(beam[0]) || !std::isfinite(beam[1]))
        return "--beam: the angles must be finite";
    // Models are set in turn, so a refusal at the second leaves the first with its beam.
    for (SiteModel& model : models) {
        if (std::none_of(model.sites.begin(), model.sites.end(), [](const SiteKind* k) { return hasBeam(*k); }))
            return "--beam: the model " + siteModelName(model)
                + " has no combined site, in whose gradient axes the beam is given";
        model.beam = beam;
    }
    return std::nullopt;
}

void addBeamSettings(const SiteModel& model, std::vector<ParameterSetting>& settings)
{
    if (!model.beam)
        return;
    for (std::size_t s = 0; s < model.sites.size(); ++s) {
        if (!hasBeam(*model.sites[s]))
            continue;
        const std::string site = "site" + std::to_string(s + 1) + ".";
        // A beam of 30,45 with a combined second site gives site2.beam-theta 30, site2.beam-phi 45
        // and site2.texture 1. A model that fits its textures gets no texture setting, which would
        // hold what is to be fitted.
        const std::pair<std::string, double> held[] = { { "beam-theta", (*model.beam)[0] },
            { "beam-phi", (*model.beam)[1] }, { model.texture ? "" : "texture", 1.0 } };
        // A setting already given under the same name wins, so a second call adds nothing twice.
        for (const auto& [name, value] : held)
            if (!name.empty() && std::none_of(settings.begin(), settings.end(), [&](const ParameterSetting& setting) {
                    return setting.name == site + name;
                }))
                settings.push_back({ site + name, value, true });
    }
}

} // namespace velofold
