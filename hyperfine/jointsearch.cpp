#include "jointsearch.h"

#include "eachindex.h"
#include "globalsearch.h"
#include "hyperfinefit.h"

#include "text/numbers.h"

#include <algorithm>
#include <optional>
#include <string>

namespace velofold {

namespace {

    // Two joint fits whose chi2 agree within this reached one minimum, their sites perhaps numbered otherwise; two
    // minima of one spectrum's counts do not agree so closely.
    constexpr double kSameMinimum = 1e-3;

    // What each spectrum's own search found: its start, empty where it found none or found the fit's own start best
    // (so that a joint fit whose every spectrum is so is fitSpectra's to the last digit), and the starts of the
    // solutions that fit it equally well when it could not tell them apart, its best first.
    struct Searched {
        std::vector<double> start;
        std::vector<std::vector<double>> rivals;
        std::string reason; // why its search refused, when it found rivals
    };

    // On several threads, each search being a few local fits.
    std::vector<Searched> searchEach(const std::vector<SpectrumData>& spectra, const HyperfineFitOptions& options)
    {
        const std::size_t count = spectra.size();
        const std::size_t slots = parameterSlots(options.model).size();
        std::vector<Searched> found(count);
        forEachIndex(count, [&](std::size_t s) {
            HyperfineFit alone = searchVelocities(spectra[s], options);
            for (const RivalSolution& rival : alone.rivals)
                if (rival.modelValues.size() == slots)
                    found[s].rivals.push_back(rival.modelValues);
            if (!found[s].rivals.empty())
                found[s].reason = alone.reason;
            if (alone.modelValues.size() == slots && (alone.ok || !alone.rivals.empty())
                && alone.modelValues != fitVelocities(spectra[s], options).modelValues)
                found[s].start = std::move(alone.modelValues);
        });
        return found;
    }

    // The joint fit from each spectrum's r-th equally good solution, where it has one; nothing when none has.
    std::optional<HyperfineFit> fromRivals(const std::vector<SpectrumData>& spectra, const Calibration& calibration,
        const SpectraFitOptions& options, const std::vector<Searched>& found, std::size_t r)
    {
        std::vector<std::vector<double>> starts;
        bool any = false;
        for (const Searched& one : found) {
            any = any || one.rivals.size() > r;
            starts.push_back(one.rivals.size() > r ? one.rivals[r] : one.start);
        }
        if (!any)
            return std::nullopt;
        return fitSpectraFrom(spectra, calibration, options, starts);
    }

    // The best of the joint fits, the first the searched starts'; refused, naming both, when another minimum fits
    // within kAmbiguousDeltaChi2 of it.
    HyperfineFit bestJoint(std::vector<HyperfineFit> fits, const std::string& alone)
    {
        fits.erase(
            std::remove_if(fits.begin(), fits.end(), [](const HyperfineFit& fit) { return !fit.ok; }), fits.end());
        std::stable_sort(
            fits.begin(), fits.end(), [](const HyperfineFit& a, const HyperfineFit& b) { return a.chi2 < b.chi2; });
        for (std::size_t i = 1; i < fits.size() && fits[i].chi2 - fits[0].chi2 <= kAmbiguousDeltaChi2; ++i) {
            if (fits[i].chi2 - fits[0].chi2 <= kSameMinimum)
                continue;
            HyperfineFit refused = fits[0];
            refused.ok = false;
            refused.reason = "two solutions fit equally well (chi2 " + formatDecimal(fits[0].chi2, 1) + " and "
                + formatDecimal(fits[i].chi2, 1) + ", within " + formatDecimal(kAmbiguousDeltaChi2, 0)
                + ") and what the spectra share does not settle it: " + alone;
            for (const HyperfineFit* fit : { &fits[0], &fits[i] })
                refused.rivals.push_back({ fit->chi2, fit->chi2PerDegree, fit->parameters, fit->modelValues });
            return refused;
        }
        return fits.front();
    }

} // namespace

HyperfineFit searchSpectra(
    const std::vector<SpectrumData>& spectra, const Calibration& calibration, const SpectraFitOptions& options)
{
    const std::vector<Searched> found = searchEach(spectra, options.fit);
    std::vector<std::vector<double>> starts;
    for (const Searched& one : found)
        starts.push_back(one.start);
    if (std::all_of(starts.begin(), starts.end(), [](const std::vector<double>& start) { return start.empty(); }))
        return fitSpectra(spectra, calibration, options);
    HyperfineFit searched = fitSpectraFrom(spectra, calibration, options, starts);
    if (!searched.ok) {
        HyperfineFit guessed = fitSpectra(spectra, calibration, options);
        return guessed.ok ? guessed : searched;
    }
    // The pairings a run alone could not tell apart, taken by every run that has them at once.
    std::vector<HyperfineFit> fits { std::move(searched) };
    const auto ambiguous
        = std::find_if(found.begin(), found.end(), [](const Searched& one) { return !one.rivals.empty(); });
    for (std::size_t r = 1; ambiguous != found.end(); ++r) {
        std::optional<HyperfineFit> other = fromRivals(spectra, calibration, options, found, r);
        if (!other)
            break;
        fits.push_back(std::move(*other));
    }
    if (ambiguous == found.end())
        return fits.front();
    return bestJoint(std::move(fits),
        "spectrum " + formatInteger(std::int64_t(ambiguous - found.begin()) + 1) + " alone: " + ambiguous->reason);
}

} // namespace velofold
