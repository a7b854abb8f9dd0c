#pragma once

// series --fit with --share: every run's spectrum gathered as it folds, then one fit of them all, the shared
// parameters one value for every run and the others each run's own, each run its own residual block and baseline.

#include "seriesfit.h"

#include "hyperfine/fitdata.h"

#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace velofold {

// Fits several spectra at once; nothing with the reason in error when the fitter could not run at all.
using SpectraFitter = std::function<std::optional<HyperfineFit>(const std::vector<SpectrumData>& spectra,
    const Calibration& calibration, const SpectraFitOptions& options, std::string& error)>;

// The spectra of the runs folded so far, by the run's name; filled from the pool's threads.
class GatheredSpectra {
public:
    void add(const std::string& run, SpectrumData data);
    const SpectrumData* find(const std::string& run) const;

private:
    mutable std::mutex m_mutex;
    std::map<std::string, SpectrumData> m_spectra;
};

// fitExtension's columns, its apply only gathering each run's spectrum, refusing as fitExtension does a run folded
// at another shift than the calibration's or whose automatic shift cannot be decided; fitShared fills the values.
RunExtension gatherExtension(const SeriesFit& fit, std::shared_ptr<GatheredSpectra> gathered);

// The names a --share text gives ("site1.is,site1.width"), short keys resolved against the model: nothing, or the
// usage error's message (starting with "--share: ") for an empty name or a name checkShared refuses.
std::optional<std::string> parseShared(const std::string& text, const SiteModel& model,
    const std::vector<std::string>& links, std::vector<std::string>& shared);

// The joint fit of spectra with the model, its settings and links, `shared` common to all: nothing, with the reason,
// when the fitter could not run or the fit is refused.
std::optional<HyperfineFit> fitJoint(const std::vector<SpectrumData>& spectra, const SiteModel& model,
    const std::vector<SettingText>& settings, const std::vector<std::string>& links,
    const std::vector<std::string>& shared, const Calibration& calibration, const SpectraFitter& fitter,
    std::string& reason);

// A run's name and the window it was folded over.
struct RunWindow {
    std::string run;
    std::uint32_t low = 0;
    std::uint32_t high = 0;
};

// Why `shared` cannot hold over the runs: a shared baseline over runs folded over other windows (two of them named),
// a baseline being the counts of one window's rows; nothing when it can.
std::optional<std::string> sharedWindowRefusal(
    const std::vector<std::string>& shared, const std::vector<RunWindow>& windows);

// One spectrum's own part of a joint fit: its chi2 over its channels less its own free parameters.
struct SpectrumPart {
    double chi2PerDegree = NAN;
    int dof = 0;
};
SpectrumPart spectrumPart(const HyperfineFit& fit, std::size_t spectrum, const SpectrumData& data);

// The shared parameters of a joint fit, each and its -sigma as fit prints them, every line after lead.
std::string formatSharedParameters(const HyperfineFit& fit, const std::string& lead);

struct SharedFit {
    bool ok = false;
    std::string reason; // why the joint fit was refused
    HyperfineFit fit;
    std::vector<std::size_t> runs; // the runs fitted (into the series' list), in the order of the fit's spectra
};

// Fits every run that folded and was gathered at once, `shared` (names as fit prints them) common to all. On success
// each fitted run's columns hold its own part: fit_chi2 its chi2 over its dof (its channels less its own free
// parameters), fit_dof that dof, and every parameter's value and sigma as the run sees it (a shared one's in every
// run). When the fit is refused, every run it would have fitted fails with the reason. extension is the series'
// whole one, the fit's columns among its others.
SharedFit fitShared(const SeriesFit& fit, const std::vector<std::string>& shared, const GatheredSpectra& gathered,
    const std::vector<std::string>& runs, std::vector<RunResult>& results, const RunExtension& extension,
    const SpectraFitter& fitter);

// The lines the summary starts with, each after "# " so that CSV readers can skip them: the runs fitted and what
// they share, chi2 per degree of freedom and dof of the whole, then each shared parameter and its -sigma as fit
// prints them. Nothing for a fit refused.
std::string formatSharedHead(const SeriesFit& fit, const std::vector<std::string>& shared, const SharedFit& result);

} // namespace velofold
