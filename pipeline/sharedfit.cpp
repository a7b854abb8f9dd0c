/*
 * Fits one model to many runs' spectra at once and spreads the result back over the runs' rows.
 * While the series folds, the apply made by gatherExtension stores each run's spectrum and leaves
 * blank cells; fitShared must come after that, picks the runs that folded and were gathered, has
 * fitJoint call the fitter, and fills those cells. A spectrum's place in the joint fit is its
 * place in SharedFit::runs, and what belongs to one spectrum alone is found under the prefix
 * "spectrumN.", N counting from 1. A refusal goes the same way back, as a failure on every run the
 * fit would have taken.
 */
#include "sharedfit.h"

#include "hyperfine/parameterlinks.h"
#include "store/reduction.h"
#include "text/numbers.h"

#include <algorithm>

namespace velofold {

void GatheredSpectra::add(const std::string& run, SpectrumData data)
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    // A run stored again replaces its earlier spectrum, so two runs of the same name end up with
    // the one stored last.
    m_spectra.insert_or_assign(run, std::move(data));
}

// The pointer is used after the lock is released. A map's nodes stay where they are, so adding
// other runs leaves it valid, but adding the same run again would write over the spectrum it
// points to.
const SpectrumData* GatheredSpectra::find(const std::string& run) const
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    const auto found = m_spectra.find(run);
    return found == m_spectra.end() ? nullptr : &found->second;
}

RunExtension gatherExtension(const SeriesFit& fit, std::shared_ptr<GatheredSpectra> gathered)
{
    RunExtension extension = fitExtension(fit, {});
    const std::size_t columns = extension.columns.size();
    // The lambda outlives this call, so it holds its own copy of fit and a share in gathered.
    extension.apply
        = [fit, gathered, columns](const SpectrumStore& store, const std::string& run, const RunResult& folded) {
              RunExtension::Output output;
              // Refused before anything is stored: find then gives null for this run and the joint
              // fit leaves it out.
              if (std::optional<std::string> why = foldRefusal(fit, store, folded)) {
                  output.error = std::move(*why);
                  return output;
              }
              gathered->add(run, spectrumData(store.FoldedSpectrum, fit.calibration.calibration, folded.shift));
              // One blank cell for each column, since fitShared overwrites cells that exist and
              // never lengthens the row.
              output.values.assign(columns, Cell {});
              return output;
          };
    return extension;
}

namespace {

    const FittedParameter* parameterNamed(const HyperfineFit& fit, const std::string& name)
    {
        const auto found = std::find_if(
            fit.parameters.begin(), fit.parameters.end(), [&](const FittedParameter& p) { return p.name == name; });
        return found == fit.parameters.end() ? nullptr : &*found;
    }

    // One run's columns out of the joint fit: its own part of chi2 and its parameters, the shared ones included.
    std::vector<Cell> runColumns(const HyperfineFit& fit, const std::vector<ParameterSlot>& slots,
        const std::vector<CombinationColumn>& combinations, std::size_t spectrum, const SpectrumData& data)
    {
        const std::string prefix = "spectrum" + formatInteger(std::int64_t(spectrum + 1)) + ".";
        const SpectrumPart part = spectrumPart(fit, spectrum, data);
        // The cells follow the order of the columns from fit_chi2 on: chi2, dof, the slots, the
        // combinations, the total area and its sigma. fitShared copies them by position, so a
        // change of order here puts values under the wrong heading.
        std::vector<Cell> cells = { decimalsCell(part.chi2PerDegree, 3), integerCell(part.dof) };
        for (const ParameterSlot& slot : slots) {
            // The run's own parameter goes before the shared one. For the second spectrum,
            // site1.width is looked up as spectrum2.site1.width and, when that is absent, as
            // site1.width; p stays null when neither exists.
            const FittedParameter* p = parameterNamed(fit, prefix + slot.name);
            if (!p)
                p = parameterNamed(fit, slot.name);
            appendParameterCells(cells, p);
        }
        for (const CombinationColumn& column : combinations)
            appendParameterCells(cells, combinationNamed(fit, column.name, spectrum));
        const FittedParameter* total = spectrum < fit.totalAreas.size() ? &fit.totalAreas[spectrum] : nullptr;
        cells.push_back(total ? parameterValueCell(*total) : Cell {});
        cells.push_back(total ? parameterSigmaCell(*total) : Cell {});
        return cells;
    }

} // namespace

SpectrumPart spectrumPart(const HyperfineFit& fit, std::size_t spectrum, const SpectrumData& data)
{
    const std::string prefix = "spectrum" + formatInteger(std::int64_t(spectrum + 1)) + ".";
    // Counts the free parameters of this spectrum alone, without those fixed or following another.
    // The prefix ends in a dot, so "spectrum1." does not match "spectrum10.". Shared parameters
    // have no such prefix and are taken from no spectrum's dof: 256 channels with 7 own free
    // parameters give 249.
    int own = 0;
    for (const FittedParameter& p : fit.parameters)
        own += !p.fixed && p.follows.empty() && p.name.rfind(prefix, 0) == 0 ? 1 : 0;
    SpectrumPart part;
    part.dof = int(data.counts.size()) - own;
    const double chi2 = spectrum < fit.spectrumChi2.size() ? fit.spectrumChi2[spectrum] : fit.chi2;
    part.chi2PerDegree = part.dof > 0 ? chi2 / part.dof : NAN;
    return part;
}

std::optional<std::string> parseShared(const std::string& text, const SiteModel& model,
    const std::vector<std::string>& links, std::vector<std::string>& shared)
{
    // Starting with one empty name makes an empty text an error, as are "a,,b" and a comma at the
    // end.
    std::vector<std::string> names(1);
    for (const char c : text)
        if (c == ',')
            names.emplace_back();
        else
            names.back() += c;
    for (const std::string& name : names) {
        if (name.empty())
            return "--share: '" + text + "' has an empty name";
        // Names are appended as they are resolved, so after an error shared may already hold some
        // of them.
        shared.push_back(parameterFullName(name, model));
    }
    if (const std::string why = checkShared(model, shared, linksFor(model, links)); !why.empty())
        return "--share: " + why;
    return std::nullopt;
}

std::optional<std::string> sharedWindowRefusal(
    const std::vector<std::string>& shared, const std::vector<RunWindow>& windows)
{
    if (std::find(shared.begin(), shared.end(), "baseline") == shared.end() || windows.empty())
        return std::nullopt;
    const RunWindow& first = windows.front();
    // Comparing each window with the first is enough to prove them all equal. With 1:256, 1:256
    // and 5:250 the message names the first run and the third.
    for (const RunWindow& other : windows)
        if (other.low != first.low || other.high != first.high)
            return "a shared baseline needs one window for every run, but " + first.run + " is folded over "
                + formatInteger(first.low) + ":" + formatInteger(first.high) + " and " + other.run + " over "
                + formatInteger(other.low) + ":" + formatInteger(other.high) + " (give --window)";
    return std::nullopt;
}

std::optional<HyperfineFit> fitJoint(const std::vector<SpectrumData>& spectra, const SiteModel& model,
    const std::vector<SettingText>& settings, const std::vector<std::string>& links,
    const std::vector<std::string>& shared, const Calibration& calibration, const SpectraFitter& fitter,
    std::string& reason)
{
    SpectraFitOptions options;
    options.fit.model = model;
    options.fit.settings = settingsFor(model, settings);
    options.fit.links = linksFor(model, links);
    options.shared = shared;
    std::optional<HyperfineFit> joint = fitter(spectra, calibration, options, reason);
    // A fit that ran but was refused is turned into the same outcome as a fitter that could not
    // run, so callers have one failure to handle.
    if (joint && !joint->ok) {
        reason = joint->reason;
        return std::nullopt;
    }
    return joint;
}

std::string formatSharedParameters(const HyperfineFit& fit, const std::string& lead)
{
    std::string text;
    for (const FittedParameter& p : fit.parameters)
        if (p.name.rfind("spectrum", 0) != 0) {
            const std::string name = printedParameterName(p.name);
            text += lead + name + ": " + printedParameterValue(p) + "\n";
            text += lead + name + "-sigma: " + printedParameterSigma(p) + "\n";
        }
    return text;
}

SharedFit fitShared(const SeriesFit& fit, const std::vector<std::string>& shared, const GatheredSpectra& gathered,
    const std::vector<std::string>& runs, std::vector<RunResult>& results, const RunExtension& extension,
    const SpectraFitter& fitter)
{
    SharedFit outcome;
    std::vector<SpectrumData> spectra;
    // Spectra and outcome.runs grow together: spectra[s] is the spectrum of runs[outcome.runs[s]].
    // The code below relies on this to put each part in the right row.
    for (std::size_t k = 0; k < runs.size() && k < results.size(); ++k)
        if (const SpectrumData* data = results[k].ok ? gathered.find(runs[k]) : nullptr) {
            spectra.push_back(*data);
            outcome.runs.push_back(k);
        }
    const auto refuse = [&](std::string reason) {
        outcome.reason = std::move(reason);
        // Only the runs gathered for the fit are marked; a run that failed earlier keeps its own
        // message.
        for (std::size_t k : outcome.runs) {
            results[k].ok = false;
            results[k].message = "the joint fit is refused: " + outcome.reason;
        }
        return outcome;
    };
    if (spectra.empty())
        return refuse("no run folded to be fitted");
    std::vector<RunWindow> windows;
    for (std::size_t k : outcome.runs)
        windows.push_back({ runs[k], results[k].low, results[k].high });
    if (std::optional<std::string> why = sharedWindowRefusal(shared, windows))
        return refuse(std::move(*why));
    std::string error;
    std::optional<HyperfineFit> joint
        = fitJoint(spectra, fit.model, fit.settings, fit.links, shared, fit.calibration.calibration, fitter, error);
    if (!joint)
        return refuse(error);
    outcome.fit = std::move(*joint);
    outcome.ok = true;
    // extension may hold other columns before the fit's, so the cells are placed from fit_chi2 on
    // instead of from the row's start.
    const std::size_t base = std::size_t(
        std::find(extension.columns.begin(), extension.columns.end(), "fit_chi2") - extension.columns.begin());
    const std::vector<ParameterSlot> slots = parameterSlots(fit.model);
    for (std::size_t s = 0; s < outcome.runs.size(); ++s) {
        std::vector<Cell>& values = results[outcome.runs[s]].extensionValues;
        const std::vector<Cell> cells = runColumns(outcome.fit, slots, combinationColumns(fit.model), s, spectra[s]);
        for (std::size_t c = 0; c < cells.size() && base + c < values.size(); ++c)
            values[base + c] = cells[c];
    }
    // The warnings judge the joint fit as a whole, so every run in it gets the same note.
    if (std::optional<Message> noisy = chi2Warning(outcome.fit))
        for (std::size_t k : outcome.runs)
            results[k].notes.push_back(*noisy);
    if (std::optional<Message> structured = structureWarning(outcome.fit))
        for (std::size_t k : outcome.runs)
            results[k].notes.push_back(*structured);
    return outcome;
}

std::string formatSharedHead(const SeriesFit& fit, const std::vector<std::string>& shared, const SharedFit& result)
{
    if (!result.ok)
        return {};
    std::string sharedNames;
    for (const std::string& name : shared)
        sharedNames += (sharedNames.empty() ? "" : ",") + printedParameterName(name);
    std::string text = "# joint-fit: " + formatInteger(std::int64_t(result.runs.size())) + " runs, model "
        + siteModelName(fit.model) + ", shared " + sharedNames + "\n";
    text += "# chi2: " + formatDecimal(result.fit.chi2PerDegree, 3) + "\n";
    text += "# dof: " + formatInteger(result.fit.dof) + "\n";
    return text + formatSharedParameters(result.fit, "# ");
}

} // namespace velofold
