/*
 * Turns a site model and a flat parameter vector into the counts expected at each velocity, with
 * their derivatives. The layout comes first: it maps each site's parameters to places in the
 * vector, and the evaluating functions need both. Counts run from the site values through the
 * summed cross section and the absorber's transmission to a product with the baseline.
 */
#include "hyperfinemodel.h"

#include "thickabsorber.h"

#include <algorithm>
#include <numbers>

namespace velofold {

ModelLayout modelLayout(const SiteModel& model)
{
    ModelLayout layout;
    layout.model = model;
    layout.slots = parameterSlots(model);
    layout.sites.resize(model.sites.size());
    for (std::size_t s = 0; s < model.sites.size(); ++s) {
        layout.sites[s].kind = model.sites[s];
        // A parameter without a slot stays at -1, and siteValues then takes the kind's own value
        // for it.
        layout.sites[s].places.assign(model.sites[s]->parameters().size(), -1);
    }
    for (int i = 0; i < int(layout.slots.size()); ++i) {
        const ParameterSlot& slot = layout.slots[std::size_t(i)];
        if (slot.info == &kThicknessParameter)
            layout.thickness = i;
        if (slot.info == &kResonantFractionParameter)
            layout.fraction = i;
        if (slot.site < 0)
            continue;
        ModelLayout::Site& site = layout.sites[std::size_t(slot.site)];
        // The slot's info must point into the kind's own table, not at a copy: its distance from
        // the table's start is the parameter's index.
        site.places[std::size_t(slot.info - site.kind->parameters().data())] = i;
        if (slot.info->role == ParameterRole::Area)
            site.area = i;
        if (slot.info->role == ParameterRole::Width && site.width < 0)
            site.width = i;
    }
    layout.count = int(layout.slots.size());
    // Its presence is what sends modelCounts down the thick path; copies of the layout share the
    // one cache.
    if (model.thickAbsorber)
        layout.transmission = std::make_shared<TransmissionCache>();
    return layout;
}

int parameterIndex(const ModelLayout& layout, std::string_view name)
{
    for (int i = 0; i < layout.count; ++i)
        if (layout.slots[std::size_t(i)].name == name)
            return i;
    return -1;
}

std::vector<double> siteValues(const ModelLayout& layout, const double* p, int site)
{
    const ModelLayout::Site& at = layout.sites[std::size_t(site)];
    const std::span<const ParameterInfo> parameters = at.kind->parameters();
    std::vector<double> values(parameters.size());
    for (std::size_t j = 0; j < parameters.size(); ++j)
        values[j] = at.places[j] >= 0 ? p[at.places[j]] : parameters[j].simulated;
    return values;
}

CrossSection crossSection(const ModelLayout& layout, const double* p)
{
    std::vector<std::unique_ptr<SiteAbsorption>> sites;
    for (int s = 0; s < int(layout.sites.size()); ++s)
        sites.push_back(layout.sites[std::size_t(s)].kind->absorption(
            siteValues(layout, p, s).data(), layout.sites[std::size_t(s)].places.data()));
    return CrossSection(std::move(sites));
}

void modelCounts(const ModelLayout& layout, const double* p, const double* velocity, const double* u, int n,
    double* counts, double* jacobian, const Absorber& absorber)
{
    if (layout.transmission)
        return thickCounts(layout, p, velocity, u, n, counts, jacobian);
    const CrossSection sum = crossSection(layout, p);
    const bool parabolic = layout.model.parabolicBaseline;
    const int stride = layout.count;
    std::vector<double> bases(static_cast<std::size_t>(n));
    // Needed before the absorber runs, which takes them as the factors that make its derivatives
    // those of the counts.
    for (int k = 0; k < n; ++k)
        bases[std::size_t(k)] = p[0] * (parabolic ? 1.0 + p[1] * u[k] + p[2] * u[k] * u[k] : 1.0);
    // Site derivatives are summed over the lines, so every row has to start at zero.
    if (jacobian)
        std::fill(jacobian, jacobian + std::size_t(n) * std::size_t(stride), 0.0);
    std::vector<double> transmissions(static_cast<std::size_t>(n));
    absorber.transmissions(sum, velocity, n, bases.data(), jacobian, stride, transmissions.data());
    for (int k = 0; k < n; ++k) {
        const double shape = parabolic ? 1.0 + p[1] * u[k] + p[2] * u[k] * u[k] : 1.0;
        double* row = jacobian ? jacobian + std::size_t(k) * std::size_t(stride) : nullptr;
        const double transmitted = transmissions[std::size_t(k)];
        counts[k] = bases[std::size_t(k)] * transmitted;
        if (row) {
            // With p = 1000, 0.01, 0 at u = 0.5 the shape is 1.005; a transmission of 0.9 gives
            // 904.5 counts and derivatives 0.9045, 450 and 225.
            row[0] = shape * transmitted;
            if (parabolic) {
                row[1] = p[0] * u[k] * transmitted;
                row[2] = p[0] * u[k] * u[k] * transmitted;
            }
        }
    }
}

double siteAbsorption(const ModelLayout& layout, const double* p, int site, double velocity)
{
    const ModelLayout::Site& at = layout.sites[std::size_t(site)];
    // No derivatives are wanted, so every parameter is passed as held and the row is null.
    const std::vector<int> held(at.places.size(), -1);
    double sum = 0.0;
    at.kind->absorption(siteValues(layout, p, site).data(), held.data())->accumulate(velocity, sum, 0.0, nullptr);
    return sum;
}

// Written out rather than through lineshape.h: the start values take this off the spectrum, and its own rounding
// keeps them, and the fit's figures after them, to the last digit.
double linesAbsorption(const std::vector<AbsorptionLine>& lines, double velocity)
{
    double sum = 0.0;
    for (const AbsorptionLine& line : lines) {
        // Half a width from the centre x is 1 and the line is at half its depth: area 0.1 and
        // width 0.25 give 0.255 at the centre, 0.127 at 0.125 mm/s from it.
        const double x = 2.0 * (velocity - line.position) / line.width;
        sum += line.area * 2.0 / (std::numbers::pi * line.width) / (1.0 + x * x);
    }
    return sum;
}

std::vector<AbsorptionLine> siteLines(const ModelLayout& layout, const double* p, int site)
{
    const ModelLayout::Site& at = layout.sites[std::size_t(site)];
    // The area is read straight from the vector, so the site must have an area slot; siteValues
    // covers held parameters only.
    SiteSpec spec { at.kind, siteValues(layout, p, site), p[at.area] };
    return absorptionLines({ spec });
}

} // namespace velofold
