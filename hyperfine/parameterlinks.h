#pragma once

// Links between a model's parameters (--link) and held areas: what each of one spectrum's parameters is made of
// once they are resolved, a sum of terms over the parameters the fit solves for and the factors it finds.

#include "fitresult.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velofold {

// "site2.w" as the model names it ("site2.width"): the key after the site resolved as --start resolves it; a name
// without a site stays as it is.
std::string parameterFullName(std::string_view text, const SiteModel& model);

// "site2.width=site1.width", "site2.area=0.5*site1.area", "site2.area=k*site1.area": names or short keys after the
// site (as --start takes them), the factor a number or a name of letters, digits, '-' and '_' starting with a
// letter. Nothing with the reason when the text cannot be read.
std::optional<ParameterLink> parseParameterLink(std::string_view text, const SiteModel& model, std::string& error);

// Empty when the links can be fitted; else why not: a name or target the model lacks, a parameter linked twice or to
// itself, a loop, a target of another unit, a factor named as a parameter or for parameters of other units, a
// factor that makes a positive parameter negative, a start or hold on a linked parameter, a link to or from a held
// area.
std::string checkLinks(
    const SiteModel& model, const std::vector<ParameterLink>& links, const std::vector<ParameterSetting>& settings);

// Empty when every name shared is a parameter of the model or a fitted factor, once, and can be shared; else why not:
// an area is a share of its own spectrum's absorption, a linked parameter follows its target (share that).
std::string checkShared(
    const SiteModel& model, const std::vector<std::string>& shared, const std::vector<ParameterLink>& links);

// One term of a resolved parameter: constant times the value of a parameter the fit solves for (a slot of the
// layout that is neither linked nor a held area) times the fitted factors named.
struct LinkTerm {
    double constant = 1.0;
    int slot = -1;
    std::vector<int> factors; // into ResolvedLinks::factors
};

struct LinkFactor {
    std::string name;
    int linked = -1; // the slot of the first link that names it, and that link's target, for its start
    int target = -1;
    double lowest = 0.0; // the solver's bound: 0 between parameters that cannot be negative
};

struct ResolvedLinks {
    std::vector<std::vector<LinkTerm>> slots; // per slot of the layout; one term of constant 1 on itself when free
    std::vector<bool> solved; // per slot: the fit solves for it
    std::vector<std::string> follows; // per slot: the link's text of a linked slot ("0.5*site1.area"), else empty
    std::vector<bool> heldArea; // per slot
    std::vector<LinkFactor> factors;
    bool any = false; // a link or a held area
};

// Links checked by checkLinks and settings by checkSettings. A held area of share h, with H the held shares' sum, is
// h / (1 - H) times the sum of the areas not held.
ResolvedLinks resolveLinks(const std::vector<ParameterSlot>& slots, const std::vector<ParameterLink>& links,
    const std::vector<ParameterSetting>& settings);

} // namespace velofold
