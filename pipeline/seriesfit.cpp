/*
 * Fits a hyperfine model to the folded spectrum of the runs of a series, turns the fits into
 * summary columns and draws those columns as a trend over the runs. fitExtension resolves the
 * model once, names the columns and returns an apply function; through it fitOne fills one run's
 * cells in that same order. followSites then renumbers interchangeable sites in the finished rows,
 * so it has to come before trendFigure, which reads its points from them. Both find the fit's
 * block by its fit_chi2 column and count three cells per quantity: parameters, then combinations,
 * then total area. A change to that order must be made in all of these functions together.
 */
#include "seriesfit.h"

#include "analysis/autoshift.h"
#include "hyperfine/fieldmixture.h"
#include "hyperfine/sitelabels.h"
#include "store/reduction.h"
#include "text/escape.h"
#include "text/numbers.h"
#include "text/stamp.h"
#include "velofold/version.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <memory>

namespace velofold {

namespace {

    // What every run's fit shares, read only on the pool's threads.
    struct Shared {
        // The model with its settings and links already resolved by fitExtension, so that no run
        // has to repeat it.
        HyperfineFitOptions options;
        SeriesFit asked;
        // Called by several runs at once, so whatever it captures must bear concurrent calls.
        SpectrumFitter fitter;
        // The order of slots, and of combinations after them, is the order of both the column
        // names and the cells.
        std::vector<ParameterSlot> slots;
        std::vector<CombinationColumn> combinations;
    };

    // Checks the fold, fits it and appends cells in exactly the order in which fitExtension names
    // its columns. Cells carry no name, so one left out would move every later figure of the run
    // under a wrong heading; that is why a missing quantity fails the run instead of being
    // skipped. Cells appended before a failure stay in values, and it is the error that marks the
    // run.
    RunExtension::Output fitOne(const Shared& shared, const SpectrumStore& store, const RunResult& folded)
    {
        RunExtension::Output output;
        const auto fail = [&](std::string reason) {
            output.error = std::move(reason);
            return output;
        };
        // Refused before the fit, since velocities from a calibration made for another fold would
        // give plausible but wrong figures.
        if (std::optional<std::string> why = foldRefusal(shared.asked, store, folded))
            return fail(std::move(*why));
        std::string error;
        const std::optional<HyperfineFit> fit = shared.fitter(
            store.FoldedSpectrum, shared.asked.calibration.calibration, folded.shift, shared.options, error);
        // Two ways to fail: no fit at all, with the reason in error, or a fit that came back but
        // is marked not ok and carries its own reason.
        if (!fit)
            return fail(error);
        if (!fit->ok)
            return fail("the fit is refused: " + fit->reason);
        output.values = { decimalsCell(fit->chi2PerDegree, 3), integerCell(fit->dof) };
        // By name: a link's fitted factor is a parameter of the fit but no slot of the model.
        for (const ParameterSlot& slot : shared.slots) {
            const auto p = std::find_if(fit->parameters.begin(), fit->parameters.end(),
                [&](const FittedParameter& parameter) { return parameter.name == slot.name; });
            if (p == fit->parameters.end())
                return fail("the fit of " + fit->model + " gave no parameter " + slot.name);
            appendParameterCells(output.values, &*p);
        }
        for (const CombinationColumn& column : shared.combinations) {
            const FittedParameter* c = combinationNamed(*fit, column.name);
            if (!c)
                return fail("the fit of " + fit->model + " gave no " + column.name);
            appendParameterCells(output.values, c);
        }
        // A run is one spectrum, so one total area is expected; none or several would not fit the
        // three columns kept for it.
        if (fit->totalAreas.size() != 1)
            return fail("the fit of " + fit->model + " gave no total area");
        appendParameterCells(output.values, &fit->totalAreas.front());
        if (shared.asked.mixture) {
            const std::vector<FittedParameter> mixture = fieldMixture(*fit, shared.options.model);
            if (mixture.empty())
                return fail("the fit of " + fit->model + " gave no mixture");
            for (const FittedParameter& p : mixture)
                appendParameterCells(output.values, &p);
        }
        // The histograms start from the same folded spectrum, calibration and shift as the fit
        // above, so that their figures and the fit's describe the same data. Their cells follow
        // the order of the requests, as the column names do.
        if (!shared.asked.histograms.empty()) {
            const Result<std::vector<HistogramResult>> found
                = histogramsOf(spectrumData(store.FoldedSpectrum, shared.asked.calibration.calibration, folded.shift),
                    shared.options.model, *fit, shared.asked.histograms);
            if (!found)
                return fail(found.error());
            for (const HistogramResult& histogram : *found) {
                for (const FittedParameter& p : histogram.figures)
                    appendParameterCells(output.values, &p);
                output.notes.insert(output.notes.end(), histogram.messages.begin(), histogram.messages.end());
            }
        }
        // A poor chi-squared or structure left in the fit only adds a note; the run keeps its
        // figures and does not fail.
        if (std::optional<Message> noisy = chi2Warning(*fit))
            output.notes.push_back(std::move(*noisy));
        if (std::optional<Message> structured = structureWarning(*fit))
            output.notes.push_back(std::move(*structured));
        return output;
    }

    // A parameter's value, its total sigma and its statistical one.
    constexpr std::size_t kColumnsPerParameter = 3;

    std::string unitOf(const ParameterInfo& parameter)
    {
        return parameter.unit.empty() ? std::string() : " (" + std::string(parameter.unit) + ")";
    }

    // A number as text, read whole the C locale's way; NaN for one that is not.
    double fieldNumber(const std::string& text)
    {
        // from_chars leaves value untouched when it finds no number or one out of range. The
        // comparison with end refuses trailing text: "4.2" gives 4.2, but "4.2K" stops before the
        // K and gives NaN.
        double value = NAN;
        const char* end = text.data() + text.size();
        const auto parsed = std::from_chars(text.data(), end, value);
        return !text.empty() && parsed.ec == std::errc() && parsed.ptr == end ? value : NAN;
    }

} // namespace

// Says why a fold cannot be fitted with this calibration, or nothing when it can. The first reason
// found is the one reported.
std::optional<std::string> foldRefusal(const SeriesFit& fit, const SpectrumStore& store, const RunResult& folded)
{
    // Comes first because an undecided search leaves no shift worth comparing with the
    // calibration's.
    if (fit.autoShift && !folded.fit.decided)
        return shiftUndecided(folded.fit);
    if (const std::int32_t shift = signedShift(folded.shift); shift != fit.calibration.shift)
        return calibrationShiftRefusal(fit.calibrationPath, fit.calibration.shift, shift);
    // Reached only when the shifts agree. With a shift the user gave, that agreement is enough;
    // otherwise the store is examined as well.
    if (!fit.shiftGiven)
        return ownFoldElsewhere(store, fit.calibrationPath, fit.calibration.shift);
    return std::nullopt;
}

// Appends exactly kColumnsPerParameter cells whatever it is given. A null parameter takes its
// three places as empty cells, so the columns after it stay aligned.
void appendParameterCells(std::vector<Cell>& cells, const FittedParameter* parameter)
{
    if (!parameter) {
        cells.insert(cells.end(), kColumnsPerParameter, Cell {});
        return;
    }
    cells.push_back(parameterValueCell(*parameter));
    cells.push_back(parameterSigmaCell(*parameter));
    // A fixed parameter is marked as such here rather than given a sigma of 0, which would read as
    // an exact measurement.
    cells.push_back(parameter->fixed ? fixedCell() : significantCell(parameter->statisticalSigma, 3));
}

// Lists the derived quantities of the sites, in site order, without needing a fit. Names count
// sites from 1 while the site field counts from 0: the first site's columns begin with "site1."
// and carry site 0.
std::vector<CombinationColumn> combinationColumns(const SiteModel& model)
{
    std::vector<CombinationColumn> columns;
    for (std::size_t s = 0; s < model.sites.size(); ++s) {
        // The names and units do not depend on the values.
        std::vector<double> values;
        // combinations() reads one value per parameter, in the order of parameters(), so the
        // simulated values stand in for fitted ones.
        for (const ParameterInfo& parameter : model.sites[s]->parameters())
            values.push_back(parameter.simulated);
        for (const SiteCombination& c : model.sites[s]->combinations(values.data()))
            columns.push_back({ "site" + formatInteger(std::int64_t(s + 1)) + "." + std::string(c.name), int(s),
                std::string(c.unit) });
    }
    return columns;
}

// Finds a combination by its name with the spectrum's prefix, then by the bare name. The spectrum
// index counts from 0, so 0 looks for "spectrum1." first. The whole list is searched for the
// prefixed name before the bare one is tried, so the prefixed one wins wherever it stands. Null
// when neither is there; the pointer leads into fit and lives no longer than its combinations.
const FittedParameter* combinationNamed(const HyperfineFit& fit, const std::string& name, std::size_t spectrum)
{
    const std::string own = "spectrum" + formatInteger(std::int64_t(spectrum + 1)) + "." + name;
    for (const std::string& wanted : { own, name })
        for (const FittedParameter& c : fit.combinations)
            if (c.name == wanted)
                return &c;
    return nullptr;
}

RunExtension fitExtension(const SeriesFit& fit, SpectrumFitter fitter)
{
    // Shared ownership keeps the model, the fitter and the column lists alive as long as any copy
    // of the returned extension, after fit itself may be gone.
    auto shared = std::make_shared<Shared>();
    shared->options.model = fit.model;
    shared->options.settings = settingsFor(fit.model, fit.settings);
    shared->options.links = linksFor(fit.model, fit.links);
    shared->asked = fit;
    shared->fitter = std::move(fitter);
    shared->slots = parameterSlots(fit.model);
    shared->combinations = combinationColumns(fit.model);

    RunExtension extension;
    extension.columns = { "fit_chi2", "fit_dof" };
    // Three names per slot, in the order appendParameterCells writes: value, total sigma,
    // statistical sigma.
    for (const ParameterSlot& slot : shared->slots) {
        const std::string name = printedParameterName(slot.name);
        extension.columns.push_back(name);
        extension.columns.push_back(name + "-sigma");
        extension.columns.push_back(name + "-statistical-sigma");
    }
    for (const CombinationColumn& column : shared->combinations)
        for (const char* suffix : { "", "-sigma", "-statistical-sigma" })
            extension.columns.push_back(column.name + suffix);
    // The absolute area, from which recoil-free fractions and Debye temperatures come.
    extension.columns.push_back("total-area");
    extension.columns.push_back("total-area-sigma");
    extension.columns.push_back("total-area-statistical-sigma");
    // The optional figures come last, the mixture before the histograms as in fitOne. The
    // positions of the columns before them therefore do not depend on what was asked.
    std::vector<std::string> extra;
    if (fit.mixture)
        extra.assign(std::begin(kMixtureNames), std::end(kMixtureNames));
    for (const HistogramRequest& histogram : fit.histograms)
        for (const std::string& name : histogramFigureNames(histogram))
            extra.push_back(name);
    for (const std::string& name : extra)
        for (const char* suffix : { "", "-sigma", "-statistical-sigma" })
            extension.columns.push_back(name + suffix);
    // The pointer is moved into the function as const, which leaves the local one empty, so the
    // column names above must be built before this. Being const, the shared state can be read by
    // several threads without a lock.
    extension.apply = [shared = std::shared_ptr<const Shared>(std::move(shared))](const SpectrumStore& store,
                          const std::string&, const RunResult& folded) { return fitOne(*shared, store, folded); };
    return extension;
}

namespace {

    // How far a run's sites lie from the last run's when its site order[t] takes site t's columns: the squared
    // differences over their combined sigmas of every parameter both runs fitted.
    double distance(const std::vector<Cell>& now, const std::vector<Cell>& before,
        const std::vector<std::vector<std::size_t>>& columns, const std::vector<int>& group,
        const std::vector<int>& order)
    {
        // Each term is a squared difference in units of its combined sigma. For 0.40 with sigma
        // 0.03 against 0.35 with sigma 0.04, the scale is 0.05 and the term 1. Dividing by the
        // sigmas lets parameters of different units be added.
        double sum = 0.0;
        for (std::size_t g = 0; g < group.size(); ++g) {
            // The sites of a group must have the same parameters in the same order, since k
            // indexes both lists.
            const std::vector<std::size_t>& to = columns[std::size_t(group[g])];
            const std::vector<std::size_t>& from = columns[std::size_t(order[g])];
            for (std::size_t k = 0; k < to.size(); ++k) {
                const Cell& value = now[from[k]];
                const Cell& sigma = now[from[k] + 1];
                const Cell& last = before[to[k]];
                const Cell& lastSigma = before[to[k] + 1];
                const double scale = std::hypot(sigma.value, lastSigma.value);
                // Cells without a number and pairs without a positive scale add nothing, which
                // also avoids a division by zero.
                if (value.hasNumber() && last.hasNumber() && sigma.hasNumber() && lastSigma.hasNumber() && scale > 0.0)
                    sum += (value.value - last.value) * (value.value - last.value) / (scale * scale);
            }
        }
        return sum;
    }

} // namespace

// Fits of separate runs may number alike sites differently, so that one component would jump
// between columns. This walks the runs in order and gives each fitted run the numbering nearest to
// the previous fitted run's. Only cells change places, no value is altered, and the first fitted
// run sets the numbering for the rest.
void followSites(const SeriesFit& fit, const RunExtension& extension, std::vector<RunResult>& results)
{
    const auto first = std::find(extension.columns.begin(), extension.columns.end(), "fit_chi2");
    if (first == extension.columns.end())
        return;
    // Skips fit_chi2 and fit_dof. With fit_chi2 at column 4 the offset is 6: the first slot has
    // its value at 6 and its sigmas at 7 and 8, and the second slot starts at 9. Columns of an
    // addition chained before the fit are thus allowed for.
    const std::size_t offset = std::size_t(first - extension.columns.begin()) + 2;
    const std::vector<ParameterSlot> slots = parameterSlots(fit.model);
    // Each site's value columns, in its parameters' order; its sigmas stand next.
    std::vector<std::vector<std::size_t>> columns(fit.model.sites.size());
    // A slot with a negative site belongs to the whole spectrum and is never moved, but i still
    // counts it, since it takes up its three columns.
    for (std::size_t i = 0; i < slots.size(); ++i)
        if (slots[i].site >= 0)
            columns[std::size_t(slots[i].site)].push_back(offset + kColumnsPerParameter * i);
    const std::vector<CombinationColumn> combinations = combinationColumns(fit.model);
    // Combinations must move with their site too, or a row would show one site's parameters beside
    // another's derived figures.
    for (std::size_t i = 0; i < combinations.size(); ++i)
        columns[std::size_t(combinations[i].site)].push_back(offset + kColumnsPerParameter * (slots.size() + i));
    const std::vector<std::vector<int>> groups
        = renumberableSites(fit.model, settingsFor(fit.model, fit.settings), linksFor(fit.model, fit.links));
    // The end of the last combination. Later columns are not rearranged here, and a row shorter
    // than this cannot be indexed by the lists above.
    const std::size_t width = offset + kColumnsPerParameter * (slots.size() + combinations.size());
    const RunResult* last = nullptr;
    for (RunResult& result : results) {
        // A run passed over leaves last as it was, so the next good run is compared across the gap
        // with the latest one that has figures.
        if (!result.ok || result.extensionValues.size() < width || !result.extensionValues[offset].hasNumber())
            continue;
        if (last) {
            // A copy, because the assignments below overwrite cells that are still to be read when
            // two sites trade places.
            const std::vector<Cell> now = result.extensionValues;
            for (const std::vector<int>& group : groups) {
                std::vector<int> order = group;
                std::vector<int> best = group;
                double least = distance(now, last->extensionValues, columns, group, order);
                // next_permutation reaches all orders only from an ascending one, so a group must
                // list its sites ascending. The number of orders grows as a factorial: 6 for three
                // sites, 120 for five. The strict comparison keeps the run's own numbering on a
                // tie.
                while (std::next_permutation(order.begin(), order.end()))
                    if (const double d = distance(now, last->extensionValues, columns, group, order); d < least) {
                        least = d;
                        best = order;
                    }
                // For group {0, 1} and best {1, 0}, site 0's columns take the cells of site 1 and
                // the other way round. All three cells of a quantity move together, so a value
                // keeps its sigmas.
                for (std::size_t g = 0; g < group.size(); ++g) {
                    const std::vector<std::size_t>& to = columns[std::size_t(group[g])];
                    const std::vector<std::size_t>& from = columns[std::size_t(best[g])];
                    for (std::size_t k = 0; k < to.size(); ++k)
                        for (std::size_t c = 0; c < kColumnsPerParameter; ++c)
                            result.extensionValues[to[k] + c] = now[from[k] + c];
                }
            }
        }
        // Set after the exchange, so the next run is matched to the numbering already corrected.
        // The pointer holds because results is not resized in this loop.
        last = &result;
    }
}

// Takes a run's x from its file name alone; digits in the folders do not count. The first match
// decides: its first capture group if the pattern has one, otherwise the whole match. With the
// pattern "T([0-9]+)K", "T77K.dat" gives 77.
std::optional<double> numberInName(const std::string& run, const std::regex& pattern)
{
    // Kept in a variable because the match holds iterators into this string.
    const std::string name = std::filesystem::path(run).filename().string();
    std::smatch match;
    if (!std::regex_search(name, match, pattern))
        return std::nullopt;
    const std::ssub_match& found = pattern.mark_count() > 0 ? match[1] : match[0];
    // A group in an optional part of the pattern can stay unmatched although the pattern as a
    // whole matches.
    if (!found.matched)
        return std::nullopt;
    const double value = fieldNumber(found.str());
    // Refuses NaN, which marks text that is no number, and also the infinities, which from_chars
    // reads from words such as "inf".
    if (!std::isfinite(value))
        return std::nullopt;
    return value;
}

namespace {

    // What the trend may draw, in the columns' order: the model's parameters, the sites' combinations, then the
    // total area.
    struct TrendQuantity {
        std::string name; // as the summary names it
        std::string title; // a named site's parameter by the site's name
        std::string unit; // " (mm/s)"
        bool baseline = false; // counts, no physics: drawn only when asked
    };

    // Must list the quantities in the order of the fit's columns: trendFigure takes an entry's
    // index here as its place in a run's cells.
    std::vector<TrendQuantity> trendQuantities(const SiteModel& model)
    {
        std::vector<TrendQuantity> quantities;
        for (const ParameterSlot& slot : parameterSlots(model)) {
            const std::string name = printedParameterName(slot.name);
            // Labels may be fewer than the sites, or empty; such a site keeps its numbered name.
            // Otherwise the part up to the first dot gives way to the label, and a name without a
            // dot is kept whole, since npos + 1 wraps to 0.
            const bool named = slot.site >= 0 && std::size_t(slot.site) < model.labels.size()
                && !model.labels[std::size_t(slot.site)].empty();
            quantities.push_back(
                { name, named ? model.labels[std::size_t(slot.site)] + " " + name.substr(name.find('.') + 1) : name,
                    unitOf(*slot.info), slot.site < 0 });
        }
        for (const CombinationColumn& column : combinationColumns(model)) {
            const bool named
                = std::size_t(column.site) < model.labels.size() && !model.labels[std::size_t(column.site)].empty();
            quantities.push_back({ column.name,
                named ? model.labels[std::size_t(column.site)] + " " + column.name.substr(column.name.find('.') + 1)
                      : column.name,
                column.unit.empty() ? std::string() : " (" + column.unit + ")", false });
        }
        // Last, as its columns directly follow the combinations'.
        quantities.push_back({ "total-area", "total-area", " (mm/s)", false });
        return quantities;
    }

} // namespace

// Checks the names asked for before they reach trendFigure, and lists the valid ones in the
// message. Names must match the summary's exactly, not the titles with site labels. An empty list
// is no fault.
std::optional<std::string> trendPanelsFault(const SiteModel& model, const std::vector<std::string>& panels)
{
    const std::vector<TrendQuantity> quantities = trendQuantities(model);
    std::string names;
    for (const TrendQuantity& quantity : quantities)
        names += (names.empty() ? "" : ", ") + quantity.name;
    for (std::size_t i = 0; i < panels.size(); ++i) {
        // Only the names before the i-th are searched, so the second mention is reported.
        // trendFigure moves a panel out when it is named, and a repeated name would add an emptied
        // one.
        if (std::find(panels.begin(), panels.begin() + std::ptrdiff_t(i), panels[i])
            != panels.begin() + std::ptrdiff_t(i))
            return "--panels: " + escapeControls(panels[i]) + " is named twice";
        if (std::none_of(quantities.begin(), quantities.end(),
                [&](const TrendQuantity& quantity) { return quantity.name == panels[i]; }))
            return "--panels: '" + escapeControls(panels[i]) + "' is no parameter of " + siteModelName(model) + " ("
                + names + ")";
    }
    return std::nullopt;
}

namespace {

    // The model with its calibration, what x is, the runs fitted and the quantities left out, and what the lines are.
    std::vector<std::string> trendCaption(const SeriesFit& fit, const TrendX& x, std::size_t runs, std::size_t fitted,
        const std::vector<std::string>& held, const std::vector<std::string>& unasked, bool sharedLines, bool lawLines)
    {
        std::vector<std::string> caption;
        caption.push_back("Model " + siteModelName(fit.model)
            + " (thin absorber, Lorentzian lines, Poisson weights) fitted to each run on its own, with the velocities "
              "of "
              "the calibration "
            + escapeControls(fit.calibrationPath) + " (made at shift " + formatInteger(fit.calibration.shift)
            + "). Velocities and isomer shifts relative to alpha-iron; widths are full widths at half maximum (FWHM); "
              "every "
              "uncertainty 1 sigma, the statistical and the calibration's parts together, the values and sigmas of the "
              "summary's columns (which give the statistical part alone beside them: the calibration's is common to "
              "every "
              "run). The baseline in counts per channel, an area as the site's share of the total absorption.");
        caption.push_back(x.fromName.empty() ? std::string("x: the run's place in the list given, from 1.")
                                             : "x: the number the regular expression " + escapeControls(x.fromName)
                    + " finds in each run's file name.");
        std::string runsLine
            = formatInteger(std::int64_t(fitted)) + " of " + formatInteger(std::int64_t(runs)) + " runs fitted.";
        // Unsigned, so fitted must not exceed runs; trendFigure counts it from the results, of
        // which there should be one per run.
        if (const std::size_t failed = runs - fitted; failed > 0)
            runsLine += " " + formatInteger(std::int64_t(failed))
                + (failed == 1 ? " run failed and is" : " runs failed and are") + " left out (the summary says why).";
        if (!held.empty()) {
            runsLine += " Not drawn, held or fixed by the model:";
            for (std::size_t i = 0; i < held.size(); ++i)
                runsLine += (i ? ", " : " ") + held[i];
            runsLine += ".";
        }
        if (!unasked.empty()) {
            runsLine += " Not drawn unless asked (--panels):";
            for (std::size_t i = 0; i < unasked.size(); ++i)
                runsLine += (i ? ", " : " ") + unasked[i];
            runsLine += ".";
        }
        caption.push_back(runsLine);
        if (sharedLines || lawLines)
            caption.push_back(std::string("Lines: ")
                + (!sharedLines ? "" : "a value every run shares, fitted to all runs at once, across the runs")
                + (sharedLines && lawLines ? "; " : "")
                + (!lawLines ? "" : "a law of temperature fitted to the points (the summary gives its figures)") + ".");
        return caption;
    }

} // namespace

// Builds one panel per quantity from the cells of the summary, so figure and table agree. Runs,
// results and x values are matched by index. Without panels, everything but the baseline is drawn
// in column order; with panels, just those named, in the order named. Quantities that were held
// are listed in the caption instead.
TrendFigure trendFigure(const SeriesFit& fit, const std::vector<std::string>& runs,
    const std::vector<RunResult>& results, const RunExtension& extension, const TrendX& x,
    const std::vector<std::string>& panels, const std::vector<std::string>& shared,
    const std::vector<TrendCurve>& curves)
{
    const auto first = std::find(extension.columns.begin(), extension.columns.end(), "fit_chi2");
    const std::size_t base = std::size_t(first - extension.columns.begin());
    std::size_t fitted = 0;
    for (const RunResult& result : results)
        fitted += result.ok ? 1 : 0;

    TrendFigure figure;
    std::vector<std::string> held;
    std::vector<std::string> unasked;
    std::vector<std::pair<std::string, TrendFigure::Panel>> drawn; // by the summary's name
    const std::vector<TrendQuantity> quantities = trendQuantities(fit.model);
    for (std::size_t i = 0; i < quantities.size(); ++i) {
        const std::string& name = quantities[i].name;
        const bool asked = std::find(panels.begin(), panels.end(), name) != panels.end();
        // Quantities left out are collected for the caption only when nothing was asked for;
        // someone who names panels already knows the rest is missing.
        if (panels.empty() ? quantities[i].baseline : !asked) {
            if (panels.empty())
                unasked.push_back(escapeControls(name));
            continue;
        }
        TrendFigure::Panel panel { escapeControls(quantities[i].title) + quantities[i].unit, {}, {}, {} };
        bool fixed = false;
        bool spread = false; // some sigma above 0: a lone site's area is 1 by definition
        for (std::size_t k = 0; k < results.size() && k < runs.size(); ++k) {
            const std::vector<Cell>& values = results[k].extensionValues;
            // With base 4, the quantity at index 2 has its value in column 12 and its total sigma
            // in column 13. The next line tests the sigma's place, the farther of the two that are
            // read.
            const std::size_t column = base + 2 + kColumnsPerParameter * i;
            if (!results[k].ok || column + 1 >= values.size())
                continue;
            // One fixed run is enough to keep the quantity out of the figure.
            if (values[column + 1].kind == Cell::Kind::Fixed) {
                fixed = true;
                continue;
            }
            const double sigma = writtenValue(values[column + 1]);
            spread = spread || sigma > 0.0;
            panel.x.push_back(k < x.values.size() ? x.values[k] : NAN);
            panel.value.push_back(writtenValue(values[column]));
            panel.sigma.push_back(sigma);
        }
        for (const TrendCurve& curve : curves)
            if (curve.column == name) {
                panel.curveX = curve.x;
                panel.curveY = curve.y;
            }
        // One value for every run: a line across the runs' x.
        if (std::find(shared.begin(), shared.end(), name) != shared.end() && !panel.x.empty()) {
            // The line replaces the points and any curve set above. Its height comes from the
            // first fitted run, which relies on a shared quantity having the same value in all of
            // them.
            const auto [least, most] = std::minmax_element(panel.x.begin(), panel.x.end());
            panel.curveX = { *least, *most };
            panel.curveY = { panel.value.front(), panel.value.front() };
            panel.x.clear();
            panel.value.clear();
            panel.sigma.clear();
        }
        // Without a fitted run spread proves nothing, so the panels stay, empty, rather than being
        // reported as held.
        if (fixed || (fitted > 0 && !spread))
            held.push_back(escapeControls(name));
        else
            drawn.push_back({ name, std::move(panel) });
    }
    // The outer loop runs over the names so that the panels come in the user's order. A name that
    // was asked for but held finds no entry and is passed over.
    for (const std::string& name : panels)
        for (auto& [drawnName, panel] : drawn)
            if (drawnName == name)
                figure.panels.push_back(std::move(panel));
    if (panels.empty())
        for (auto& entry : drawn)
            figure.panels.push_back(std::move(entry.second));

    figure.xTitle = !x.label.empty() ? escapeControls(x.label)
        : x.fromName.empty()         ? "Place of the run in the list"
                                     : "Number in the run's name";
    // Places in the list are whole numbers; numbers taken from names need not be.
    figure.wholeX = x.fromName.empty();
    figure.caption = trendCaption(fit, x, runs.size(), fitted, held, unasked, !shared.empty(), !curves.empty());
    figure.version = kVersion;
    figure.date = formatStampTime("%Y-%m-%d %H:%M UTC");
    return figure;
}

} // namespace velofold
