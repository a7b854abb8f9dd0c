/*
 * Turns the text for a site model or a single site into typed values, and sites into absorption
 * lines. lineGeometry is the core: it gives each line's position and weight as linear coefficients
 * of the site's parameters, which absorptionLines multiplies out. For explicit sites the path runs
 * from parseSiteSpec through settleAreas, which replaces areas not given, to absorptionLines. For
 * a fit, parseSiteModel gives the list of site types and parameterSlots the order of its
 * parameters. The parsers return nothing and fill error when they refuse a text.
 */
#include "sitemodel.h"

#include "calibration/alphairon.h"

#include <charconv>
#include <cmath>

namespace velofold {

int lineCount(SiteType type)
{
    switch (type) {
    case SiteType::Singlet:
        return 1;
    case SiteType::Doublet:
        return 2;
    case SiteType::Sextet:
        return 6;
    }
    return 0;
}

LineGeometry lineGeometry(SiteType type, int line)
{
    LineGeometry geometry;
    if (type == SiteType::Doublet) {
        geometry.perSplitting = line == 0 ? -0.5 : 0.5;
    } else if (type == SiteType::Sextet) {
        // A quadrupole shift eps moves the outer lines up and the four inner ones down; 2 eps is its parameter.
        geometry.perSplitting = (line == 0 || line == 5) ? 0.5 : -0.5;
        // Scales the alpha iron line position to a unit of field, so multiplying by a site's field
        // gives its position.
        geometry.perField = kAlphaIronLines[line] / kAlphaIronField;
        const bool middle = line == 1 || line == 4;
        geometry.base = middle ? 0.0 : kAlphaIronIntensities[line];
        geometry.perRatio = middle ? 1.0 : 0.0;
    }
    return geometry;
}

const char* siteTypeName(SiteType type)
{
    switch (type) {
    case SiteType::Singlet:
        return "singlet";
    case SiteType::Doublet:
        return "doublet";
    case SiteType::Sextet:
        return "sextet";
    }
    return "";
}

namespace {

    // Compares with siteTypeName, so the spelling read is exactly the spelling printed, case
    // included.
    std::optional<SiteType> parseSiteType(std::string_view text)
    {
        for (SiteType type : { SiteType::Singlet, SiteType::Doublet, SiteType::Sextet })
            if (text == siteTypeName(type))
                return type;
        return std::nullopt;
    }

    // The whole text must be one number: from_chars stops at the first character it cannot use, so
    // 0.5x is caught by the end pointer. It also reads inf and nan, which the finite check turns
    // away.
    std::optional<double> parseNumber(std::string_view text)
    {
        double value = 0.0;
        const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
        if (text.empty() || result.ec != std::errc() || result.ptr != text.data() + text.size()
            || !std::isfinite(value))
            return std::nullopt;
        return value;
    }

} // namespace

// Splits at each plus sign. An empty part matches no type, so empty text, a doubled plus or a
// trailing one is refused, and a returned model has at least one site.
std::optional<SiteModel> parseSiteModel(std::string_view text, std::string& error)
{
    SiteModel model;
    std::size_t begin = 0;
    while (true) {
        const std::size_t plus = text.find('+', begin);
        const std::string_view part = text.substr(begin, plus == std::string_view::npos ? text.npos : plus - begin);
        const std::optional<SiteType> type = parseSiteType(part);
        if (!type) {
            error = "'" + std::string(part) + "' in the model '" + std::string(text)
                + "' is not a site: singlet, doublet or sextet, joined by +";
            return std::nullopt;
        }
        model.sites.push_back(*type);
        if (plus == std::string_view::npos)
            break;
        begin = plus + 1;
    }
    return model;
}

std::string siteModelName(const SiteModel& model)
{
    std::string name;
    for (SiteType type : model.sites)
        name += (name.empty() ? "" : "+") + std::string(siteTypeName(type));
    return name;
}

// The order of the slots is the order of the parameter vector. Names count sites from 1 while the
// slot's site index counts from 0; baseline slots carry -1. A sextet and a doublet with flat
// baseline and fixed ratio give 1 + 5 + 4 = 10 slots.
std::vector<ParameterSlot> parameterSlots(const SiteModel& model)
{
    std::vector<ParameterSlot> slots;
    slots.push_back({ "baseline", ParameterKind::Baseline, -1 });
    if (model.parabolicBaseline) {
        slots.push_back({ "baseline-slope", ParameterKind::BaselineSlope, -1 });
        slots.push_back({ "baseline-curvature", ParameterKind::BaselineCurvature, -1 });
    }
    for (int s = 0; s < int(model.sites.size()); ++s) {
        const std::string prefix = "site" + std::to_string(s + 1) + ".";
        auto add = [&](const char* key, ParameterKind kind) { slots.push_back({ prefix + key, kind, s }); };
        add("isomer-shift", ParameterKind::IsomerShift);
        if (model.sites[std::size_t(s)] == SiteType::Doublet)
            add("quadrupole-splitting", ParameterKind::QuadrupoleSplitting);
        if (model.sites[std::size_t(s)] == SiteType::Sextet) {
            add("hyperfine-field", ParameterKind::HyperfineField);
            add("quadrupole-shift", ParameterKind::QuadrupoleShift);
            if (model.freeLineRatio)
                add("line-ratio", ParameterKind::LineRatio);
        }
        add("width", ParameterKind::Width);
        add("area", ParameterKind::Area);
    }
    return slots;
}

// Reads a type, then optionally a colon and key=number items, as in sextet:bhf=33,is=0.1. Keys
// left out keep the defaults of SiteSpec, and a repeated key takes its last value.
std::optional<SiteSpec> parseSiteSpec(std::string_view text, std::string& error)
{
    const std::size_t colon = text.find(':');
    const std::string_view typeText = text.substr(0, colon);
    const std::optional<SiteType> type = parseSiteType(typeText);
    if (!type) {
        error = "'" + std::string(typeText) + "' is not a site: singlet, doublet or sextet";
        return std::nullopt;
    }
    SiteSpec site;
    site.type = *type;
    if (colon == std::string_view::npos)
        return site;
    std::string_view rest = text.substr(colon + 1);
    while (!rest.empty()) {
        const std::size_t comma = rest.find(',');
        const std::string_view item = rest.substr(0, comma);
        // An empty rest ends the loop, so a trailing comma is accepted; an empty item before
        // another comma has no equals sign and is refused.
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
        const std::size_t equals = item.find('=');
        const std::string_view key = item.substr(0, equals);
        const std::optional<double> value
            = equals == std::string_view::npos ? std::nullopt : parseNumber(item.substr(equals + 1));
        if (!value) {
            error = "'" + std::string(item) + "' in the site '" + std::string(text) + "' is not key=number";
            return std::nullopt;
        }
        const bool sextet = site.type == SiteType::Sextet;
        // A key that the type does not have, or a value out of range, matches no branch and ends
        // in the error below.
        if (key == "is") {
            site.isomerShift = *value;
        } else if (key == "qs" && site.type != SiteType::Singlet) {
            site.splitting = *value;
        } else if (key == "bhf" && sextet) {
            site.field = *value;
        } else if (key == "ratio" && sextet && *value >= 0.0) {
            site.lineRatio = *value;
        } else if (key == "width" && *value > 0.0) {
            site.width = *value;
        } else if (key == "area" && *value >= 0.0) {
            site.area = *value;
        } else {
            error = "'" + std::string(item) + "' does not fit a " + siteTypeName(site.type)
                + ": keys are is, width > 0, area >= 0"
                + (site.type == SiteType::Doublet ? ", qs"
                        : sextet                  ? ", qs (2 eps), bhf, ratio >= 0"
                                                  : "");
            return std::nullopt;
        }
    }
    return site;
}

// A negative area means not given; parseSiteSpec accepts none, so it cannot come from the text. On
// refusal the sites are left unchanged.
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
    // With every area given only their proportions count: 1 and 3 become 0.25 and 0.75. An empty
    // list has a sum of zero and is refused here.
    if (missing == 0) {
        if (!(given > 0.0)) {
            error = "the sites' areas add up to nothing";
            return false;
        }
        for (SiteSpec& site : sites)
            site.area /= given;
        return true;
    }
    if (!(given < 1.0)) {
        error = "the given areas leave nothing for the sites without one";
        return false;
    }
    // Given areas are kept as fractions of 1 and the remainder is split evenly: 0.3 given and two
    // missing makes 0.35 each.
    for (SiteSpec& site : sites)
        if (site.area < 0.0)
            site.area = (1.0 - given) / missing;
    return true;
}

// Run settleAreas first, since a negative area would go straight into the lines.
std::vector<AbsorptionLine> absorptionLines(const std::vector<SiteSpec>& sites)
{
    std::vector<AbsorptionLine> lines;
    for (const SiteSpec& site : sites) {
        const int count = lineCount(site.type);
        double weights[6];
        double total = 0.0;
        for (int l = 0; l < count; ++l) {
            const LineGeometry g = lineGeometry(site.type, l);
            weights[l] = g.base + g.perRatio * site.lineRatio;
            total += weights[l];
        }
        // A second pass is needed because each weight is divided by the total of all, which makes
        // the lines of a site add up to its area whatever the ratio.
        for (int l = 0; l < count; ++l) {
            const LineGeometry g = lineGeometry(site.type, l);
            lines.push_back({ site.isomerShift + g.perSplitting * site.splitting + g.perField * site.field, site.width,
                site.area * weights[l] / total });
        }
    }
    return lines;
}

} // namespace velofold
