#pragma once

// Which site is site1: sites of one kind are numbered by a stated rule, so that a fit's labels do not depend on which
// start its search took. Where the kind has a hyperfine field, by falling field (site1 the strongest); else by
// rising isomer shift (site1 the least). Sites the settings or links name keep the model's numbers: --start pins
// them.

#include "fitresult.h"

#include <string_view>
#include <vector>

namespace velofold {

// The rule as the output and the README state it.
inline constexpr std::string_view kSiteNumberingRule
    = "sites of one kind are numbered by falling hyperfine field, or by rising isomer shift where the kind has no "
      "field; sites that --start, --fix or --link names keep the model's numbers";

// The groups of sites of one kind that the rule may renumber, each in the model's order: two or more sites of one
// kind, none named by a setting or a link.
std::vector<std::vector<int>> renumberableSites(
    const SiteModel& model, const std::vector<ParameterSetting>& settings, const std::vector<ParameterLink>& links);

// The value the rule sorts a site by, ascending: minus its hyperfine field, or its isomer shift.
double numberingKey(const HyperfineFit& fit, int site);

// Renumbers the sites: site t of the result is site order[t] of the fit given (sites of one kind only trade
// places). The parameters, correlations, combinations and the model's vector follow.
void renumberSites(HyperfineFit& fit, const SiteModel& model, const std::vector<int>& order);

// The fit's sites in the rule's order (a fit that is refused is left as it is).
void numberSites(HyperfineFit& fit, const HyperfineFitOptions& options);

} // namespace velofold
