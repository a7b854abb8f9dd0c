/*
 * Relabels a finished fit's sites so that those of one kind stand in the order of their fitted
 * values. numberSites drives it: renumberableSites picks the groups that may change, numberingKey
 * ranks the sites within a group, and renumberSites applies the resulting permutation to the fit's
 * lists. In that permutation order[t] is the old site whose results new site t takes, and all the
 * lists must be moved by the same one. Indices count sites from 0, names from 1.
 */
#include "sitelabels.h"

#include "sitekind.h"

#include <algorithm>
#include <numeric>
#include <string>

namespace velofold {

namespace {

    // "site12.width" -> 11; -1 for a name of no site.
    int siteOfName(const std::string& name)
    {
        if (name.rfind("site", 0) != 0)
            return -1;
        int site = 0;
        std::size_t at = 4;
        for (; at < name.size() && name[at] >= '0' && name[at] <= '9'; ++at)
            site = site * 10 + (name[at] - '0');
        // A digit and then a dot must follow the prefix, so "site.width" and "site3" give -1; so
        // does "site0.width", whose index comes to 0 - 1.
        return at > 4 && at < name.size() && name[at] == '.' ? site - 1 : -1;
    }

    // Keeps the text from the first dot on; the name must hold one, as substr throws when find
    // returns npos.
    std::string renamed(const std::string& name, int site)
    {
        return "site" + std::to_string(site + 1) + name.substr(name.find('.'));
    }

    // The pointer leads into fit.parameters, so it lasts only until that vector is changed; null
    // when the fit has no such parameter.
    const FittedParameter* named(const HyperfineFit& fit, int site, std::string_view parameter)
    {
        const std::string name = "site" + std::to_string(site + 1) + "." + std::string(parameter);
        for (const FittedParameter& p : fit.parameters)
            if (p.name == name)
                return &p;
        return nullptr;
    }

    // Where each of a list's entries comes from once site t is the old site order[t]: the k-th entry of a site's
    // block from the k-th of its new site's old block.
    template <class SiteOf>
    std::vector<std::size_t> sources(std::size_t count, SiteOf siteOf, const std::vector<int>& order)
    {
        // With order {1, 0} and entries of sites -1, 0, 0, 1, 1 the blocks are {1, 2} and {3, 4},
        // and the result is 0, 3, 4, 1, 2. Entries of no site stay in place. Sites that trade
        // places need blocks of equal length, or the lookup below runs past the end of one.
        std::vector<std::vector<std::size_t>> blocks(order.size());
        for (std::size_t i = 0; i < count; ++i)
            if (const int s = siteOf(i); s >= 0)
                blocks[std::size_t(s)].push_back(i);
        std::vector<std::size_t> from(count);
        std::vector<std::size_t> seen(order.size(), 0);
        for (std::size_t i = 0; i < count; ++i) {
            const int s = siteOf(i);
            from[i] = s < 0 ? i : blocks[std::size_t(order[std::size_t(s)])][seen[std::size_t(s)]++];
        }
        return from;
    }

} // namespace

std::vector<std::vector<int>> renumberableSites(
    const SiteModel& model, const std::vector<ParameterSetting>& settings, const std::vector<ParameterLink>& links)
{
    std::vector<bool> named(model.sites.size(), false);
    const auto name = [&](const std::string& text) {
        if (const int s = siteOfName(text); s >= 0 && s < int(named.size()))
            named[std::size_t(s)] = true;
    };
    for (const ParameterSetting& setting : settings)
        name(setting.name);
    for (const ParameterLink& link : links) {
        name(link.name);
        name(link.target);
    }
    std::vector<std::vector<int>> groups;
    std::vector<bool> grouped(model.sites.size(), false);
    for (std::size_t s = 0; s < model.sites.size(); ++s) {
        if (grouped[s])
            continue;
        std::vector<int> group;
        bool pinned = false;
        // Kinds are compared by address, so sites are alike when they share one kind object.
        // Starting at s is enough: an earlier match would already have put s in a group.
        for (std::size_t t = s; t < model.sites.size(); ++t)
            if (model.sites[t] == model.sites[s]) {
                group.push_back(int(t));
                grouped[t] = true;
                pinned = pinned || named[t];
            }
        if (group.size() > 1 && !pinned)
            groups.push_back(std::move(group));
    }
    return groups;
}

double numberingKey(const HyperfineFit& fit, int site)
{
    // The sign makes an ascending sort put the strongest field first: 33 T gives -33, ahead of the
    // -20 of 20 T.
    if (const FittedParameter* field = named(fit, site, "hyperfine-field"))
        return -field->value;
    const FittedParameter* shift = named(fit, site, "isomer-shift");
    return shift ? shift->value : 0.0;
}

void renumberSites(HyperfineFit& fit, const SiteModel& model, const std::vector<int>& order)
{
    std::vector<int> inverse(order.size());
    for (std::size_t t = 0; t < order.size(); ++t)
        inverse[std::size_t(order[t])] = int(t);
    // The loop overwrites the fit in place, so it has to read from copies.
    const std::vector<FittedParameter> parameters = fit.parameters;
    const std::vector<std::size_t> from = sources(
        parameters.size(), [&](std::size_t i) { return parameters[i].site; }, order);
    const std::size_t n = parameters.size();
    const std::vector<double> correlation = fit.correlation;
    for (std::size_t i = 0; i < n; ++i) {
        fit.parameters[i] = parameters[from[i]];
        // The values move but the label belongs to the place: the entry takes over the site number
        // and name prefix that stood here before.
        if (parameters[i].site >= 0) {
            fit.parameters[i].site = parameters[i].site;
            fit.parameters[i].name = renamed(fit.parameters[i].name, parameters[i].site);
        }
        // Rows and columns are permuted alike, which keeps the matrix in step with the parameters;
        // one of another size, such as an empty one, is left alone.
        if (correlation.size() == n * n)
            for (std::size_t j = 0; j < n; ++j)
                fit.correlation[i * n + j] = correlation[from[i] * n + from[j]];
    }
    // The model's vector follows parameterSlots and not fit.parameters, so it needs a source map
    // of its own.
    const std::vector<ParameterSlot> slots = parameterSlots(model);
    if (fit.modelValues.size() == slots.size()) {
        const std::vector<double> values = fit.modelValues;
        const std::vector<std::size_t> at = sources(
            slots.size(), [&](std::size_t i) { return slots[i].site; }, order);
        for (std::size_t i = 0; i < values.size(); ++i)
            fit.modelValues[i] = values[at[i]];
    }
    // Combinations are relabelled where they stand and then sorted, so they need the opposite
    // direction, from old site to new: order {2, 0, 1} has the inverse {1, 2, 0}. The stable sort
    // keeps a site's combinations in their order.
    for (FittedParameter& c : fit.combinations)
        if (c.site >= 0) {
            c.site = inverse[std::size_t(c.site)];
            c.name = renamed(c.name, c.site);
        }
    std::stable_sort(fit.combinations.begin(), fit.combinations.end(),
        [](const FittedParameter& a, const FittedParameter& b) { return a.site < b.site; });
}

void numberSites(HyperfineFit& fit, const HyperfineFitOptions& options)
{
    if (!fit.ok)
        return;
    std::vector<int> order(options.model.sites.size());
    std::iota(order.begin(), order.end(), 0);
    for (const std::vector<int>& group : renumberableSites(options.model, options.settings, options.links)) {
        // Ties keep the model's order. For a group {0, 2} with fields of 20 and 33 T, sorted is
        // {2, 0}; with an ungrouped site 1 between them, order becomes {2, 1, 0}.
        std::vector<int> sorted = group;
        std::stable_sort(
            sorted.begin(), sorted.end(), [&](int a, int b) { return numberingKey(fit, a) < numberingKey(fit, b); });
        for (std::size_t g = 0; g < group.size(); ++g)
            order[std::size_t(group[g])] = sorted[g];
    }
    if (!std::is_sorted(order.begin(), order.end()))
        renumberSites(fit, options.model, order);
}

} // namespace velofold
