/*
 * Lists what a fit reports and evaluates that list, with derivatives, at a point of the fit's
 * vector. reportedParameters builds the entries; the other two functions take them back and use
 * slot, factor and spectrum to find the places behind each. A fitted factor reads one place
 * directly, while a parameter goes through the problem's terms. The entries must therefore come
 * from the same problem they are evaluated with.
 */
#include "reportedparameters.h"

#include <algorithm>

namespace velofold {

namespace {

    bool sameTerms(const std::vector<PlaceTerm>& a, const std::vector<PlaceTerm>& b)
    {
        return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const PlaceTerm& x, const PlaceTerm& y) {
            return x.constant == y.constant && x.place == y.place && x.factors == y.factors;
        });
    }

    // A slot whose value every spectrum makes of the same places.
    bool commonSlot(const FitProblem& problem, int slot)
    {
        // The first spectrum is the reference, so with a single spectrum every slot is common.
        for (const std::vector<std::vector<PlaceTerm>>& spectrum : problem.sources)
            if (!sameTerms(spectrum[std::size_t(slot)], problem.sources.front()[std::size_t(slot)]))
                return false;
        return true;
    }

    // A place with a negative spectrum serves all spectra and matches whichever one is asked for.
    // Callers index with the result, so the factor must have a place for that spectrum.
    int factorPlace(const FitProblem& problem, int factor, int spectrum)
    {
        for (int place = 0; place < problem.count; ++place)
            if (problem.factor[std::size_t(place)] == factor
                && (problem.spectrum[std::size_t(place)] < 0 || problem.spectrum[std::size_t(place)] == spectrum))
                return place;
        return -1;
    }

} // namespace

std::vector<ReportedParameter> reportedParameters(const FitProblem& problem)
{
    const std::vector<ParameterSlot>& slots = problem.layout.slots;
    const std::vector<LinkFactor>& factors = problem.links.factors;
    const int spectra = int(problem.spectra.size());
    std::vector<ReportedParameter> reported;
    // A lone spectrum counts as common, which keeps its names free of a prefix. Otherwise asking
    // with spectrum 0 is enough, since a common place is found from any of them.
    const auto factorCommon = [&](std::size_t f) {
        return spectra == 1 || problem.spectrum[std::size_t(factorPlace(problem, int(f), 0))] < 0;
    };
    // group -1: the common parameters; else the spectrum's own.
    const auto addGroup = [&](int group) {
        // Common entries have no spectrum of their own and are evaluated with the first.
        const int spectrum = std::max(group, 0);
        const std::string prefix = group < 0 ? std::string() : "spectrum" + std::to_string(group + 1) + ".";
        std::vector<bool> done(factors.size(), false);
        const auto addFactor = [&](std::size_t f) {
            if (done[f] || factorCommon(f) != (group < 0))
                return;
            done[f] = true;
            reported.push_back(
                { prefix + factors[f].name, -1, int(f), spectrum, slots[std::size_t(factors[f].linked)].site });
        };
        for (int i = 0; i < int(slots.size()); ++i) {
            if (commonSlot(problem, i) != (group < 0))
                continue;
            reported.push_back({ prefix + slots[std::size_t(i)].name, i, -1, spectrum, slots[std::size_t(i)].site });
            for (std::size_t f = 0; f < factors.size(); ++f)
                if (factors[f].linked == i)
                    addFactor(f);
        }
        // Picks up factors whose first linked parameter is in another group: a factor common to
        // two spectra may scale an area that each has for itself, and is then listed at the end of
        // the common group. The done flags prevent repeats.
        for (std::size_t f = 0; f < factors.size(); ++f)
            addFactor(f);
    };
    addGroup(-1);
    if (spectra > 1)
        for (int s = 0; s < spectra; ++s)
            addGroup(s);
    return reported;
}

void reportedFigures(const FitProblem& problem, const std::vector<ReportedParameter>& reported,
    const std::vector<double>& p, std::vector<double>& values, std::vector<double>& jacobian)
{
    const std::size_t count = std::size_t(problem.count);
    values.assign(reported.size(), 0.0);
    jacobian.assign(reported.size() * count, 0.0);
    for (std::size_t r = 0; r < reported.size(); ++r) {
        const ReportedParameter& entry = reported[r];
        double* row = &jacobian[r * count];
        if (entry.slot < 0) {
            const int place = factorPlace(problem, entry.factor, entry.spectrum);
            values[r] = p[std::size_t(place)];
            row[place] = 1.0;
            continue;
        }
        const std::vector<double> slotValues = spectrumValues(problem, entry.spectrum, p);
        values[r] = slotValues[std::size_t(entry.slot)];
        for (const auto& [place, d] : slotDerivatives(problem, entry.spectrum, entry.slot, p))
            row[place] += d;
        if (problem.layout.slots[std::size_t(entry.slot)].info->role != ParameterRole::Area)
            continue;
        // A share a / t of the spectrum's total t: d = (da t - a dt) / t^2.
        double total = 0.0;
        std::vector<double> byTotal(count, 0.0);
        for (const ModelLayout::Site& site : problem.layout.sites) {
            total += slotValues[std::size_t(site.area)];
            for (const auto& [place, d] : slotDerivatives(problem, entry.spectrum, site.area, p))
                byTotal[std::size_t(place)] += d;
        }
        // Also taken when the total is not a number. The share and its row become 0 and no
        // division happens.
        if (!(total > 0.0)) {
            values[r] = 0.0;
            std::fill(row, row + count, 0.0);
            continue;
        }
        // Runs before values[r] is divided, since the formula needs the raw area. With two free
        // areas of 1 and 3, t is 4 and the first share's derivatives are (4 - 1) / 16 = 3/16 and
        // (0 - 1) / 16 = -1/16.
        for (std::size_t j = 0; j < count; ++j)
            row[j] = (row[j] * total - values[r] * byTotal[j]) / (total * total);
        values[r] /= total;
    }
}

bool reportedHeld(const FitProblem& problem, const ReportedParameter& reported, const std::vector<double>& p,
    const std::vector<bool>& fixed)
{
    if (reported.slot < 0)
        return fixed[std::size_t(factorPlace(problem, reported.factor, reported.spectrum))];
    // Tested before the derivatives because a held area is built from the free ones: its places
    // may be free although its share is constant.
    if (problem.links.heldArea[std::size_t(reported.slot)])
        return true;
    // One place that is not fixed is enough to make the parameter free.
    for (const auto& [place, d] : slotDerivatives(problem, reported.spectrum, reported.slot, p))
        if (!fixed[std::size_t(place)])
            return false;
    return true;
}

} // namespace velofold
