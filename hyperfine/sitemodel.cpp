/*
 * Turns text into sites, for a fit or for a simulation. For a fit, parseSiteModel looks up the
 * kinds, convolveWithGaussians and coupleShift may then alter the model, and parameterSlots lays
 * out the parameters it solves for. For a simulation, parseSiteSpec reads one site with its
 * values, settleAreas turns the areas of all sites into shares, and absorptionLines spreads those
 * shares over the lines. A negative area means that none was given, so settleAreas has to run
 * before absorptionLines. The parsers and settleAreas report failure through their return value,
 * with the reason in error.
 */
#include "sitemodel.h"

#include "text/numbers.h"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace velofold {

// The solver's bound holds the baseline above zero, while slope and curvature have none and may
// take either sign. parameterSlots hands out the addresses of these objects.
const ParameterInfo kBaselineParameter { "baseline", "baseline", "counts", { 1, 0 }, 1e-3 };
const ParameterInfo kBaselineSlopeParameter { "baseline-slope", "baseline-slope", "", { 0, 6 } };
const ParameterInfo kBaselineCurvatureParameter { "baseline-curvature", "baseline-curvature", "", { 0, 6 } };
const ParameterInfo kThicknessParameter { "thickness", "thickness", "", { 3, 0 }, 0.0 };
// No more of the window's counts than all can be resonant; a fraction at 0 leaves f t_a (see ModelLayout) no t_a.
const ParameterInfo kResonantFractionParameter { "resonant-fraction", "resonant-fraction", "", { 4, 0 }, 1e-4,
    CalibrationScaling::None, ParameterRole::Plain, 0.0, false, {}, false, false, 1.0 };

namespace {

    std::optional<double> parseNumber(std::string_view text)
    {
        double value = 0.0;
        const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
        // The whole text must be one finite number: "1.5mm" stops short of the end, "inf" parses
        // but is not finite, and from_chars takes neither a leading space nor a plus sign.
        if (text.empty() || result.ec != std::errc() || result.ptr != text.data() + text.size()
            || !std::isfinite(value))
            return std::nullopt;
        return value;
    }

    // What a simulated site's value must satisfy, as the message says it: a width that an absorber can show, others
    // at their bound.
    bool allowed(const ParameterInfo& parameter, double value, double narrowest)
    {
        if (parameter.role == ParameterRole::Width)
            return value >= narrowest;
        return parameter.lowest == 0.0 ? value >= 0.0 : true;
    }

    // States the limits that allowed() enforces, by the same tests; change the two together or the
    // message will mislead.
    std::string keysOf(const SiteKind& kind, double narrowest)
    {
        std::string keys;
        for (const ParameterInfo& parameter : kind.parameters()) {
            keys += (keys.empty() ? "" : ", ") + std::string(parameter.key);
            if (parameter.role == ParameterRole::Width)
                keys += " >= " + formatDecimal(narrowest, 3);
            else if (parameter.lowest == 0.0)
                keys += " >= 0";
        }
        return keys;
    }

} // namespace

const SiteKind* findSiteKind(std::string_view name)
{
    for (const SiteKind* kind : siteKinds())
        if (kind->name() == name)
            return kind;
    return nullptr;
}

std::string siteKindNames(std::string_view lastJoin)
{
    const std::vector<const SiteKind*>& kinds = siteKinds();
    std::string names;
    // The first name is tested for before the last, so a single kind gets no joining word; two
    // give "a or b".
    for (std::size_t i = 0; i < kinds.size(); ++i)
        names += (i == 0                         ? ""
                         : i + 1 == kinds.size() ? " " + std::string(lastJoin) + " "
                                                 : ", ")
            + std::string(kinds[i]->name());
    return names;
}

std::optional<SiteModel> parseSiteModel(std::string_view text, std::string& error)
{
    SiteModel model;
    std::size_t begin = 0;
    // For "sextet+singlet" plus is 6 and the next part begins at 7. A kind named twice enters the
    // model as the same pointer twice, which is how renumberableSites finds sites of one kind.
    while (true) {
        const std::size_t plus = text.find('+', begin);
        const std::string_view part = text.substr(begin, plus == std::string_view::npos ? text.npos : plus - begin);
        const SiteKind* kind = findSiteKind(part);
        if (!kind) {
            error = "'" + std::string(part) + "' in the model '" + std::string(text)
                + "' is not a site: " + siteKindNames() + ", joined by +";
            return std::nullopt;
        }
        model.sites.push_back(kind);
        if (plus == std::string_view::npos)
            break;
        begin = plus + 1;
    }
    return model;
}

void convolveWithGaussians(SiteModel& model)
{
    // The reference to the stored pointer lets the assignment change the model itself; a kind that
    // offers no twin stays as it is.
    for (const SiteKind*& kind : model.sites)
        if (const SiteKind* twin = kind->withGaussianWidth())
            kind = twin;
}

// Returns false, with the model untouched, for a site out of range or a kind without a coupling
// parameter. It tests the kind the model holds at the time of the call, so a later swap of kinds
// is not checked again.
bool coupleShift(SiteModel& model, int site)
{
    if (site < 0 || site >= int(model.sites.size()))
        return false;
    const std::span<const ParameterInfo> parameters = model.sites[std::size_t(site)]->parameters();
    if (std::none_of(parameters.begin(), parameters.end(), [](const ParameterInfo& p) { return p.coupling; }))
        return false;
    // The flags stay empty until a first site is coupled, which is why parameterSlots checks the
    // size before it reads one. Growing the vector keeps flags set earlier.
    model.coupledShift.resize(model.sites.size(), false);
    model.coupledShift[std::size_t(site)] = true;
    return true;
}

std::string siteModelName(const SiteModel& model)
{
    std::string name;
    for (const SiteKind* kind : model.sites)
        name += (name.empty() ? "" : "+") + std::string(kind->name());
    return name;
}

namespace {

    // A site given a beam has its texture as a parameter too: held at 1 it is the single crystal.
    bool requested(const SiteModel& model, Request request, std::span<const ParameterInfo> site)
    {
        // The beam is a setting of the whole model but counts only at sites whose kind lists a
        // parameter for it; elsewhere it does not free the texture.
        const bool beam = model.beam && std::any_of(site.begin(), site.end(), [](const ParameterInfo& p) {
            return p.onRequest && p.request == Request::Beam;
        });
        switch (request) {
        case Request::FreeRatio:
            return model.freeLineRatio;
        case Request::FreeOuterRatio:
            return model.freeOuterRatio;
        case Request::Texture:
            return model.texture || beam;
        case Request::Beam:
            return beam;
        }
        return false;
    }

} // namespace

// The order is a layout that others rely on: renumberSites reads the fit's modelValues by position
// in this list. Parameters shared by all sites come first, with site -1. Two singlets with no
// options give seven slots: the baseline, then shift, width and area of site 1 and of site 2.
std::vector<ParameterSlot> parameterSlots(const SiteModel& model)
{
    std::vector<ParameterSlot> slots;
    slots.push_back({ "baseline", &kBaselineParameter, -1 });
    if (model.parabolicBaseline) {
        slots.push_back({ "baseline-slope", &kBaselineSlopeParameter, -1 });
        slots.push_back({ "baseline-curvature", &kBaselineCurvatureParameter, -1 });
    }
    if (model.thickAbsorber) {
        slots.push_back({ "absorber.thickness", &kThicknessParameter, -1 });
        slots.push_back({ "absorber.resonant-fraction", &kResonantFractionParameter, -1 });
    }
    for (int s = 0; s < int(model.sites.size()); ++s) {
        const std::string prefix = "site" + std::to_string(s + 1) + ".";
        const std::span<const ParameterInfo> parameters = model.sites[std::size_t(s)]->parameters();
        // The slot keeps a pointer into the kind's own table, so the loop must run by reference
        // and the table must outlive the slots.
        for (const ParameterInfo& parameter : parameters)
            if ((!parameter.onRequest || requested(model, parameter.request, parameters))
                && (!parameter.coupling
                    || (std::size_t(s) < model.coupledShift.size() && model.coupledShift[std::size_t(s)])))
                slots.push_back({ prefix + std::string(parameter.name), &parameter, s });
    }
    return slots;
}

// The given kind's own keys win, then those of the first registered kind that knows the key. For a
// sextet "bhf" gives "hyperfine-field" and the alias "qshift" gives "quadrupole-shift". An unknown
// key comes back unchanged, so the caller has to notice it.
std::string parameterNameOfKey(std::string_view key, const SiteKind* kind)
{
    const auto own = [&](const SiteKind& of) -> const ParameterInfo* {
        for (const ParameterInfo& parameter : of.parameters())
            if (parameter.key == key || (!parameter.alias.empty() && parameter.alias == key))
                return &parameter;
        return nullptr;
    };
    if (const ParameterInfo* parameter = kind ? own(*kind) : nullptr)
        return std::string(parameter->name);
    for (const SiteKind* other : siteKinds())
        if (const ParameterInfo* parameter = own(*other))
            return std::string(parameter->name);
    return std::string(key);
}

std::optional<SiteSpec> parseSiteSpec(std::string_view text, std::string& error, double narrowest)
{
    const std::size_t colon = text.find(':');
    const std::string_view kindText = text.substr(0, colon);
    SiteSpec site;
    site.kind = findSiteKind(kindText);
    if (!site.kind) {
        error = "'" + std::string(kindText) + "' is not a site: " + siteKindNames();
        return std::nullopt;
    }
    const std::span<const ParameterInfo> parameters = site.kind->parameters();
    // Starting from the simulated values makes every key optional and keeps the values in the
    // order of parameters(), as lines() expects them.
    for (const ParameterInfo& parameter : parameters)
        site.values.push_back(parameter.simulated);
    if (colon == std::string_view::npos)
        return site;
    std::string_view rest = text.substr(colon + 1);
    std::vector<bool> given(parameters.size(), false);
    while (!rest.empty()) {
        const std::size_t comma = rest.find(',');
        const std::string_view item = rest.substr(0, comma);
        // A comma at the very end leaves rest empty and ends the loop, so it is accepted; an empty
        // item between two commas has no equals sign and is refused.
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
        const std::size_t equals = item.find('=');
        const std::string_view key = item.substr(0, equals);
        const std::optional<double> value
            = equals == std::string_view::npos ? std::nullopt : parseNumber(item.substr(equals + 1));
        if (!value) {
            error = "'" + std::string(item) + "' in the site '" + std::string(text) + "' is not key=number";
            return std::nullopt;
        }
        // Key and alias lead to the same index, so "qs" and "qshift" in one sextet count as given
        // twice. An index equal to the size means that no parameter matched.
        std::size_t j = 0;
        while (j < parameters.size() && parameters[j].key != key
            && (parameters[j].alias.empty() || parameters[j].alias != key))
            ++j;
        // The last of two would be taken silently.
        if (j < parameters.size() && given[j]) {
            error = "'" + std::string(key) + "' is given twice in the site '" + std::string(text) + "'";
            return std::nullopt;
        }
        if (j == parameters.size() || !allowed(parameters[j], *value, narrowest)) {
            error = "'" + std::string(item) + "' does not fit a " + std::string(site.kind->name()) + ": keys are "
                + keysOf(*site.kind, narrowest);
            return std::nullopt;
        }
        given[j] = true;
        // An area goes to site.area, where settleAreas works on it, and its place in values keeps
        // the simulated -1. From "sextet:bhf=33,area=0.4" values[1] becomes 33 and area 0.4.
        if (parameters[j].role == ParameterRole::Area)
            site.area = *value;
        else
            site.values[j] = *value;
    }
    return site;
}

bool settleAreas(std::vector<SiteSpec>& sites, std::string& error)
{
    double given = 0.0;
    int missing = 0;
    for (const SiteSpec& site : sites) {
        if (site.area < 0.0)
            ++missing;
        else
            given += site.area;
    }
    // With all areas given their scale is free: 3 and 1 become 0.75 and 0.25. An empty list ends
    // here too, with the error, as its sum is zero.
    if (missing == 0) {
        if (!(given > 0.0)) {
            error = "the sites' areas add up to nothing";
            return false;
        }
        for (SiteSpec& site : sites)
            site.area /= given;
        return true;
    }
    // With some missing, the given areas are taken as shares already and are not rescaled; the
    // rest is split evenly. One area of 0.6 and two missing make 0.2 for each of the two.
    if (!(given < 1.0)) {
        error = "the given areas leave nothing for the sites without one";
        return false;
    }
    for (SiteSpec& site : sites)
        if (site.area < 0.0)
            site.area = (1.0 - given) / missing;
    return true;
}

std::vector<AbsorptionLine> absorptionLines(const std::vector<SiteSpec>& sites)
{
    std::vector<AbsorptionLine> lines;
    for (const SiteSpec& site : sites) {
        const std::vector<SiteLine<double>> own = site.kind->lines(site.values.data());
        double total = 0.0;
        for (const SiteLine<double>& line : own)
            total += line.intensity;
        for (const SiteLine<double>& line : own)
            lines.push_back({ line.position, line.width, site.area * line.intensity / total });
    }
    return lines;
}

} // namespace velofold
