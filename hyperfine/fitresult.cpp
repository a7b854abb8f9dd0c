/*
 * Refuses unusable parameter settings before a fit, labels fitted parameters from their slots, and
 * orders the fits of several models by information criterion. The functions share no state and
 * take what they need as arguments. The settings check returns the first complaint it meets, going
 * through the settings one by one and then looking at the held areas together; an empty string
 * means there is none. The ranking works on copies, so the fits passed in keep their order.
 */
#include "fitresult.h"

#include "text/numbers.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace velofold {

std::string checkSettings(const SiteModel& model, const std::vector<ParameterSetting>& settings)
{
    const std::vector<ParameterSlot> slots = parameterSlots(model);
    for (std::size_t i = 0; i < settings.size(); ++i) {
        const ParameterSetting& setting = settings[i];
        const auto slot
            = std::find_if(slots.begin(), slots.end(), [&](const ParameterSlot& s) { return s.name == setting.name; });
        if (slot == slots.end())
            return "'" + setting.name + "' is not a parameter of the model " + siteModelName(model);
        // Looking only at earlier settings puts the complaint on the second mention, and leaves
        // the sum of held shares below with no area counted twice.
        for (std::size_t j = 0; j < i; ++j)
            if (settings[j].name == setting.name)
                return "'" + setting.name + "' is given twice";
        if (!std::isfinite(setting.value))
            return "'" + setting.name + "' needs a finite value";
        const ParameterInfo& info = *slot->info;
        const bool area = info.role == ParameterRole::Area;
        // The bounds are exclusive for a start as well as for a held area: 0 and 1 are both
        // refused.
        if (area && !(setting.value > 0.0 && setting.value < 1.0))
            return "'" + setting.name + "' is a share: it lies between 0 and 1";
        if ((info.role == ParameterRole::Width || info.lowest > 0.0) && !(setting.value > 0.0))
            return "'" + setting.name + "' must be positive";
        // Zero itself passes here, unlike for a width or a parameter whose lowest value is above
        // zero.
        if (info.lowest == 0.0 && setting.value < 0.0)
            return "'" + setting.name + "' cannot be negative";
        if (setting.value > info.highest)
            return "'" + setting.name + "' is at most " + formatDecimal(info.highest, 0);
        if (info.role == ParameterRole::Width && setting.value < info.lowest)
            return "'" + setting.name + "' is narrower than " + formatDecimal(info.lowest, 3)
                + " mm/s, the narrowest a transmission line can be (twice the natural width "
                + formatDecimal(kNaturalLineWidth, 3) + " mm/s)";
    }
    // A held share leaves the rest to the free areas, whose sum is the fit's measure of the total.
    double held = 0.0;
    int heldCount = 0;
    std::string names;
    for (const ParameterSetting& setting : settings)
        for (const ParameterSlot& slot : slots)
            if (slot.name == setting.name && setting.fixed && slot.info->role == ParameterRole::Area) {
                held += setting.value;
                ++heldCount;
                names += (names.empty() ? "" : ", ") + setting.name;
            }
    // With a single site, holding its area at any share is refused here.
    if (heldCount > 0 && heldCount == int(model.sites.size()))
        return "every site's area is held (" + names + "): hold all but one, whose share is what the others leave";
    // One held share is already below 1, so this takes at least two: 0.75 and 0.25 held among
    // three sites add up to 1 and leave the third nothing.
    if (!(held < 1.0))
        return "the held areas' shares add up to " + formatDecimal(held, 3) + " (" + names
            + "): they must leave a share to the others";
    return {};
}

// Sets these three fields only; the name, value and sigmas stay as the caller left them.
void describe(FittedParameter& parameter, const ParameterSlot& slot)
{
    parameter.unit = std::string(slot.info->unit);
    parameter.precision = slot.info->precision;
    parameter.site = slot.site;
}

std::vector<ModelRank> rankModels(const std::vector<HyperfineFit>& fits)
{
    std::vector<ModelRank> ranks;
    for (int i = 0; i < int(fits.size()); ++i) {
        const HyperfineFit& fit = fits[std::size_t(i)];
        // The index is stored before sorting, so it still leads back to the caller's fit
        // afterwards.
        ranks.push_back({ i, fit.model, fit.ok, fit.reason, fit.bic, fit.aic, 0.0, 0.0 });
    }
    std::stable_sort(ranks.begin(), ranks.end(), [](const ModelRank& a, const ModelRank& b) {
        if (a.ok != b.ok)
            return a.ok;
        // Two refused fits compare as equal, so the stable sort keeps them in the order given.
        return a.ok && a.bic < b.bic;
    });
    if (!ranks.empty() && ranks.front().ok) {
        // The least AIC may belong to another model than the least BIC: BIC 110 and 112 with AIC
        // 104 and 101 give deltaBic 0 and 2, deltaAic 3 and 0.
        double bestAic = std::numeric_limits<double>::infinity();
        for (const ModelRank& rank : ranks)
            if (rank.ok)
                bestAic = std::min(bestAic, rank.aic);
        for (ModelRank& rank : ranks) {
            // Refused fits keep deltas of 0, which look like the best model's unless ok is read
            // too.
            if (!rank.ok)
                continue;
            rank.deltaBic = rank.bic - ranks.front().bic;
            rank.deltaAic = rank.aic - bestAic;
        }
    }
    return ranks;
}

} // namespace velofold
