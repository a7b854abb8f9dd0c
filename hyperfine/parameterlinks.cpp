/*
 * Turns link texts into terms the fit can evaluate, in stages that depend on each other.
 * parseParameterLink reads one text and expands its short names, checkLinks tests the whole list
 * against the model and the settings, and resolveLinks comes last and rewrites each slot as a sum
 * over solved slots and fitted factors. resolveLinks tests nothing itself: it indexes by the names
 * it is given and follows targets recursively, so an unknown name or a loop must have been
 * rejected before. checkShared uses the same lookups for parameters that spectra are to have in
 * common.
 */
#include "parameterlinks.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <functional>
#include <limits>

namespace velofold {

namespace {

    // The fallback when the text before the star is not wholly a number. The first character must
    // be a letter, so 2k and -k are refused. The cast keeps std::isalpha defined for bytes above
    // 127.
    bool isFactorName(std::string_view text)
    {
        if (text.empty() || !std::isalpha(static_cast<unsigned char>(text.front())))
            return false;
        return std::all_of(text.begin(), text.end(),
            [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_'; });
    }

    const ParameterSlot* slotNamed(const std::vector<ParameterSlot>& slots, const std::string& name)
    {
        const auto slot
            = std::find_if(slots.begin(), slots.end(), [&](const ParameterSlot& s) { return s.name == name; });
        return slot == slots.end() ? nullptr : &*slot;
    }

    // The first link on the name wins, which is enough because checkLinks refuses a second one.
    // Null means the parameter follows nothing, and that is what ends a chain.
    const ParameterLink* linkOf(const std::vector<ParameterLink>& links, const std::string& name)
    {
        const auto link
            = std::find_if(links.begin(), links.end(), [&](const ParameterLink& l) { return l.name == name; });
        return link == links.end() ? nullptr : &*link;
    }

    // A setting that is not fixed leaves the area free.
    bool heldArea(const ParameterSlot& slot, const std::vector<ParameterSetting>& settings)
    {
        return slot.info->role == ParameterRole::Area
            && std::any_of(settings.begin(), settings.end(),
                [&](const ParameterSetting& s) { return s.fixed && s.name == slot.name; });
    }

    // A fitted factor appears by name, a constant of 1 is left out, and other constants get the
    // shortest digits that read back as the same double. The buffer holds any double in that form,
    // which needs at most 24 characters.
    std::string linkText(const ParameterLink& link)
    {
        if (!link.fitted.empty())
            return link.fitted + "*" + link.target;
        if (link.factor == 1.0)
            return link.target;
        char buffer[32];
        const auto written = std::to_chars(buffer, buffer + sizeof buffer, link.factor);
        return std::string(buffer, written.ptr) + "*" + link.target;
    }

    // What is wrong with one link on its own, against the model and the settings.
    std::string checkLink(const std::vector<ParameterSlot>& slots, const ParameterLink& link,
        const std::vector<ParameterSetting>& settings, const std::string& model)
    {
        const ParameterSlot* linked = slotNamed(slots, link.name);
        const ParameterSlot* target = slotNamed(slots, link.target);
        // Runs before either pointer is used, so linked and target are not null in the tests
        // below.
        for (const std::string* name : { &link.name, &link.target })
            if (!slotNamed(slots, *name))
                return "'" + *name + "' is not a parameter of the model " + model;
        if (link.name == link.target)
            return "'" + link.name + "' cannot follow itself";
        if (linked->info->unit != target->info->unit)
            return "'" + link.name + "' (" + std::string(linked->info->unit) + ") cannot follow '" + link.target + "' ("
                + std::string(target->info->unit) + ")";
        // checkShared looks a name up both as a slot and as a factor, so one name for both would
        // be ambiguous there.
        if (!link.fitted.empty() && slotNamed(slots, link.fitted))
            return "the factor '" + link.fitted + "' is named as a parameter of the model";
        // std::from_chars also reads inf and nan as numbers, so they get as far as this test. A
        // factor of 0 would pin the parameter at 0 whatever its target did.
        if (!std::isfinite(link.factor) || link.factor == 0.0)
            return "'" + link.name + "': the factor must be a finite number other than 0";
        // For a parameter bounded at 0, a factor of -0.5 would turn a target of 2 into -1. Only
        // constants are judged here; a fitted factor gets its bound in resolveLinks.
        if (link.factor < 0.0 && linked->info->lowest >= 0.0)
            return "'" + link.name + "' cannot be negative: the factor must be positive";
        // A linked value is computed from its target, so a start or a hold would have nothing to
        // act on.
        for (const ParameterSetting& setting : settings)
            if (setting.name == link.name)
                return "'" + link.name + "' follows '" + link.target + "': it takes no --start or --fix";
        if (heldArea(*linked, settings) || heldArea(*target, settings))
            return "'" + link.name + "' links a held area: hold a share, or link it, not both";
        return {};
    }

} // namespace

std::string parameterFullName(std::string_view text, const SiteModel& model)
{
    const std::size_t dot = text.find('.');
    if (text.rfind("site", 0) != 0 || dot == std::string_view::npos)
        return std::string(text);
    // The first four characters are already matched, so the dot is at index 4 or later and the
    // length cannot go below zero.
    const std::string_view digits = text.substr(4, dot - 4);
    int site = 0;
    const auto parsed = std::from_chars(digits.data(), digits.data() + digits.size(), site);
    // The number must fill the whole span: 2x stops early, 0 is below the first site, and a number
    // too large for int sets an error. In each case the text comes back untouched, to be looked up
    // as written.
    if (digits.empty() || parsed.ec != std::errc() || parsed.ptr != digits.data() + digits.size() || site < 1)
        return std::string(text);
    // Sites count from 1 in names and from 0 in the vector. A number past the last site passes on
    // a null kind.
    const SiteKind* kind = site <= int(model.sites.size()) ? model.sites[std::size_t(site - 1)] : nullptr;
    return std::string(text.substr(0, dot + 1)) + parameterNameOfKey(text.substr(dot + 1), kind);
}

std::optional<ParameterLink> parseParameterLink(std::string_view text, const SiteModel& model, std::string& error)
{
    const std::size_t equals = text.find('=');
    if (equals == std::string_view::npos) {
        error = "'" + std::string(text) + "' is not NAME=TARGET, NAME=C*TARGET or NAME=K*TARGET";
        return std::nullopt;
    }
    ParameterLink link;
    link.name = parameterFullName(text.substr(0, equals), model);
    std::string_view right = text.substr(equals + 1);
    // Only the first star splits off a factor; a second one would stay in the target's name.
    if (const std::size_t star = right.find('*'); star != std::string_view::npos) {
        const std::string_view factor = right.substr(0, star);
        const auto parsed = std::from_chars(factor.data(), factor.data() + factor.size(), link.factor);
        if (factor.empty() || parsed.ec != std::errc() || parsed.ptr != factor.data() + factor.size()) {
            if (!isFactorName(factor)) {
                error = "'" + std::string(text) + "': '" + std::string(factor)
                    + "' is neither a number nor a factor's name (a letter, then letters, digits, - or _)";
                return std::nullopt;
            }
            // Needed because a failed attempt may already have stored a value: nano reads as nan
            // up to its last letter. With 1 here, the fitted factor alone scales the target.
            link.factor = 1.0;
            link.fitted = std::string(factor);
        }
        right = right.substr(star + 1);
    }
    link.target = parameterFullName(right, model);
    // Catches a missing side, such as =site1.width or site2.area=0.5* with nothing after the star.
    if (link.name.empty() || link.target.empty()) {
        error = "'" + std::string(text) + "' is not NAME=TARGET, NAME=C*TARGET or NAME=K*TARGET";
        return std::nullopt;
    }
    return link;
}

std::string checkLinks(
    const SiteModel& model, const std::vector<ParameterLink>& links, const std::vector<ParameterSetting>& settings)
{
    const std::vector<ParameterSlot> slots = parameterSlots(model);
    const std::string modelName = siteModelName(model);
    for (std::size_t i = 0; i < links.size(); ++i) {
        const ParameterLink& link = links[i];
        if (std::string why = checkLink(slots, link, settings, modelName); !why.empty())
            return why;
        // Only earlier links are compared, so a repeat is reported at its second member.
        for (std::size_t j = 0; j < i; ++j)
            if (links[j].name == link.name)
                return "'" + link.name + "' is linked twice";
        // A chain of links ends at a parameter the fit solves for; one that comes back is a loop.
        std::string at = link.target;
        // Follows targets until one is not itself linked. Given a=b, b=c and c=b, the walk from a
        // never returns to a, so the step count ends it: a chain without a loop cannot take more
        // steps than there are links.
        for (std::size_t steps = 0; const ParameterLink* next = linkOf(links, at); at = next->target)
            if (at == link.name || ++steps > links.size())
                return "'" + link.name + "' follows itself through a loop of links";
    }
    // A factor relates parameters of one unit, so every link it is named in must be of the first one's.
    for (const ParameterLink& link : links)
        for (const ParameterLink& other : links)
            if (!link.fitted.empty() && other.fitted == link.fitted
                && slotNamed(slots, link.name)->info->unit != slotNamed(slots, other.name)->info->unit)
                return "the factor '" + link.fitted + "' links parameters of different units";
    return {};
}

std::string checkShared(
    const SiteModel& model, const std::vector<std::string>& shared, const std::vector<ParameterLink>& links)
{
    const std::vector<ParameterSlot> slots = parameterSlots(model);
    for (std::size_t i = 0; i < shared.size(); ++i) {
        const std::string& name = shared[i];
        const ParameterSlot* slot = slotNamed(slots, name);
        // A fitted factor may be shared too, and it is not a slot, so slot can be null from here
        // on.
        const bool factor
            = std::any_of(links.begin(), links.end(), [&](const ParameterLink& link) { return link.fitted == name; });
        if (!slot && !factor)
            return "'" + name + "' is not a parameter of the model " + siteModelName(model);
        if (std::find(shared.begin(), shared.begin() + std::ptrdiff_t(i), name) != shared.begin() + std::ptrdiff_t(i))
            return "'" + name + "' is shared twice";
        if (slot && slot->info->role == ParameterRole::Area)
            return "'" + name + "' is a share of its own spectrum's absorption and cannot be shared";
        if (const ParameterLink* link = linkOf(links, name))
            return "'" + name + "' follows '" + link->target + "': share that instead";
    }
    return {};
}

// Works in three passes. Links mark their slots and collect the factors, then every slot is
// expanded while the free areas are gathered, and held areas are written last because they need
// both the complete list and the total held share.
ResolvedLinks resolveLinks(const std::vector<ParameterSlot>& slots, const std::vector<ParameterLink>& links,
    const std::vector<ParameterSetting>& settings)
{
    ResolvedLinks resolved;
    const std::size_t count = slots.size();
    resolved.slots.resize(count);
    resolved.solved.assign(count, true);
    resolved.follows.assign(count, {});
    resolved.heldArea.assign(count, false);
    // An unknown name would give slots.size(), one past the end, so the names must come from
    // checked links.
    const auto indexOf = [&](const std::string& name) {
        return int(std::find_if(slots.begin(), slots.end(), [&](const ParameterSlot& s) { return s.name == name; })
            - slots.begin());
    };
    for (const ParameterLink& link : links) {
        const int slot = indexOf(link.name);
        resolved.solved[std::size_t(slot)] = false;
        resolved.follows[std::size_t(slot)] = linkText(link);
        if (link.fitted.empty())
            continue;
        const auto known = std::find_if(resolved.factors.begin(), resolved.factors.end(),
            [&](const LinkFactor& f) { return f.name == link.fitted; });
        // A factor named by several links is a single unknown, so only the first of them creates
        // the entry and decides its start slots and lower bound.
        if (known == resolved.factors.end()) {
            const int target = indexOf(link.target);
            const bool positive
                = slots[std::size_t(slot)].info->lowest >= 0.0 && slots[std::size_t(target)].info->lowest >= 0.0;
            resolved.factors.push_back(
                { link.fitted, slot, target, positive ? 0.0 : -std::numeric_limits<double>::infinity() });
        }
    }
    // Every slot's terms, a linked one's through its target's (the checks leave no loops).
    std::function<std::vector<LinkTerm>(int)> termsOf = [&](int slot) -> std::vector<LinkTerm> {
        const ParameterLink* link = linkOf(links, slots[std::size_t(slot)].name);
        if (!link)
            return { { 1.0, slot, {} } };
        // The target is expanded first and every term then scaled, so constants multiply along a
        // chain: c=0.5*b with b=4*a gives c the single term 2 times a. Factor indices collect in
        // the same way, the one nearest the solved parameter first.
        std::vector<LinkTerm> terms = termsOf(indexOf(link->target));
        int factor = -1;
        for (std::size_t f = 0; f < resolved.factors.size(); ++f)
            if (resolved.factors[f].name == link->fitted)
                factor = int(f);
        for (LinkTerm& term : terms) {
            term.constant *= link->factor;
            if (factor >= 0)
                term.factors.push_back(factor);
        }
        return terms;
    };
    std::vector<LinkTerm> freeAreas;
    double held = 0.0;
    for (std::size_t i = 0; i < count; ++i) {
        resolved.slots[i] = termsOf(int(i));
        if (heldArea(slots[i], settings)) {
            resolved.heldArea[i] = true;
            resolved.solved[i] = false;
            for (const ParameterSetting& setting : settings)
                if (setting.name == slots[i].name)
                    held += setting.value;
        } else if (slots[i].info->role == ParameterRole::Area) {
            // A linked area joins the sum through its target: with site2.area=0.5*site1.area the
            // list holds site1's slot twice, with constants 1 and 0.5.
            freeAreas.insert(freeAreas.end(), resolved.slots[i].begin(), resolved.slots[i].end());
        }
    }
    for (std::size_t i = 0; i < count; ++i) {
        if (!resolved.heldArea[i])
            continue;
        double share = 0.0;
        for (const ParameterSetting& setting : settings)
            if (setting.name == slots[i].name)
                share = setting.value;
        // Replaces the slot's own term. With a single held share of 0.2 the constants are scaled
        // by 0.2 / 0.8 = 0.25: free areas adding up to 4 give it 1, which is 0.2 of the total of
        // 5.
        resolved.slots[i] = freeAreas;
        for (LinkTerm& term : resolved.slots[i])
            term.constant *= share / (1.0 - held);
    }
    resolved.any = !links.empty() || held > 0.0;
    return resolved;
}

} // namespace velofold
