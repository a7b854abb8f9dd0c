/*
 * Carries a distribution's histogram from the option's text to the printed results.
 * parseHistogramRequests checks the texts against the models before the fit; afterwards
 * fitHistograms picks the best fit and histogramsOf makes a histogram, its three figures and its
 * warnings for each request. The summary, JSON and figure writers then walk requests and results
 * by the same index, so both vectors must keep the same order and length. The mixture functions do
 * the like for a model of several bdist sites, with a list of bins that is empty when there is
 * nothing to show.
 */
#include "histogramrun.h"

#include "hyperfine/fieldmixture.h"
#include "text/escape.h"
#include "text/numbers.h"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace velofold {

std::optional<std::string> parseHistogramRequests(
    const std::vector<std::string>& texts, const std::vector<SiteModel>& models, std::vector<HistogramRequest>& out)
{
    // Requests are appended one by one as they pass, so after an error out still holds those
    // accepted before the faulty text.
    for (const std::string& text : texts) {
        const std::size_t dot = text.find('.');
        const std::size_t equals = text.find('=');
        int site = 0;
        const char* digits = text.data() + 4;
        const auto read = std::from_chars(digits, text.data() + std::min(dot, text.size()), site);
        // The name lies between the first dot and the first equals sign: in
        // "site2.field=10:40:0.5" they stand at 5 and 11, which gives the 5 characters "field". A
        // dot that comes after the equals sign belongs to a number of the grid, so such a text has
        // no parameter name and is refused below.
        const DistributedParameter* of = dot < equals && equals != std::string::npos
            ? distributedParameter(std::string_view(text).substr(dot + 1, equals - dot - 1))
            : nullptr;
        // The number must fill all the space up to the dot, so "site2x.field" is refused. A
        // leading zero is refused too, which leaves one spelling for each site.
        if (!text.starts_with("site") || !of || read.ec != std::errc() || read.ptr != text.data() + dot || site < 1
            || *digits == '0')
            return "--dist: '" + text
                + "' is not siteN.field=LOW:HIGH:STEP (T) or siteN.quadrupole-splitting=LOW:HIGH:STEP (mm/s)";
        std::string error;
        const std::optional<HistogramGrid> grid
            = parseHistogramGrid(std::string_view(text).substr(equals + 1), *of, error);
        if (!grid)
            return "--dist: " + error;
        // Compared with everything already in out, in the order given. The parameters are compared
        // by address, so two requests agree when distributedParameter gave them the same entry.
        for (const HistogramRequest& earlier : out) {
            if (earlier.site == site - 1)
                return "--dist: site" + std::to_string(site) + " is given twice";
            if (earlier.of != of)
                return "--dist: fields and splittings are one at a time (the report's panel has one axis)";
        }
        // Every model has to allow the histogram, since which of them ranks best is known only
        // after the fits.
        for (const SiteModel& model : models)
            if (const std::optional<std::string> fault = histogramFault(model, site - 1, *of))
                return "--dist: " + *fault;
        out.push_back({ site - 1, of, *grid });
    }
    return std::nullopt;
}

// The order mean, sd, most probable value is relied on elsewhere: histogramFigures pairs the names
// with its values by position, and other functions take figures[1] as the sd.
std::vector<std::string> histogramFigureNames(const HistogramRequest& request)
{
    const std::string prefix = "site" + std::to_string(request.site + 1) + ".histogram.";
    const std::string mean(request.of->parameter);
    return { prefix + mean, prefix + mean + "-sd", prefix + std::string(request.of->mode) };
}

std::vector<FittedParameter> histogramFigures(
    const HistogramRequest& request, const Histogram& h, const HyperfineFit& fit)
{
    const std::string site = "site" + std::to_string(request.site + 1);
    double relative = 0.0;
    FittedParameter made;
    // The fitted parameter gives the calibration's relative uncertainty and serves as the template
    // for the figures. With a value of 30 and a calibration sigma of 0.06 the relative part is
    // 0.002, so an sd of 2 gets 0.004; with a statistical sigma of 0.003 its total is hypot(0.003,
    // 0.004) = 0.005. A value of zero has no relative part, and 0 avoids the division.
    for (const FittedParameter& p : fit.parameters)
        if (p.name == site + "." + std::string(request.of->parameter)) {
            relative = p.value != 0.0 ? p.calibrationSigma / std::fabs(p.value) : 0.0;
            made = p;
        }
    // The template may have been held or tied to another parameter in the fit. The histogram's
    // figures are results of their own, so these marks must not be copied along.
    made.fixed = false;
    made.follows.clear();
    made.site = request.site;
    made.unit = std::string(request.of->unit);
    made.precision = { 3, 0 };
    const std::vector<std::string> names = histogramFigureNames(request);
    const std::pair<double, double> figures[]
        = { { h.mean, h.meanSigma }, { h.sd, h.sdSigma }, { h.mostProbable, h.mostProbableSigma } };
    std::vector<FittedParameter> parameters;
    for (std::size_t q = 0; q < names.size(); ++q) {
        const auto [value, sigma] = figures[q];
        made.name = names[q];
        made.value = value;
        made.statisticalSigma = sigma;
        made.calibrationSigma = std::fabs(value) * relative;
        made.sigma = std::hypot(made.statisticalSigma, made.calibrationSigma);
        parameters.push_back(made);
    }
    return parameters;
}

std::vector<Message> histogramMessages(
    const HistogramRequest& asked, const Histogram& histogram, const FittedParameter& sd)
{
    std::vector<Message> messages;
    const std::string site = "site" + std::to_string(asked.site + 1) + "'s histogram: ";
    const std::string unit = " " + std::string(asked.of->unit);
    // One-sided, as only a widening counts, and measured against the total sigma with the
    // calibration's part. An sd of 0.065 against 0.010 unsmoothed differs by 0.055, which warns at
    // a sigma of 0.02 (limit 0.04) but not at 0.03 (limit 0.06).
    if (sd.value - histogram.sdUnsmoothed > 2.0 * sd.sigma)
        messages.push_back(warning(site + "the smoothing widens its " + std::string(asked.of->parameter) + "-sd from "
            + formatDecimal(histogram.sdUnsmoothed, 3) + unit + " unsmoothed to " + formatDecimal(sd.value, 3) + unit
            + ", more than twice its sigma (" + formatSignificant(sd.sigma, 2) + unit
            + "): the sd is the smoothing's more than the counts'"));
    // This check compares statistical sigmas alone. With 0.1 over every bin the limit is 0.05: a
    // sigma of 0.04 warns, and one of exactly 0.05 does not.
    if (histogram.sdSigma < kSdSigmaShortOfEveryBin * histogram.sdSigmaEveryBin)
        messages.push_back(warning(site + "the statistical sigma of its " + std::string(asked.of->parameter) + "-sd, "
            + formatSignificant(histogram.sdSigma, 2) + unit + ", leaves out the "
            + std::to_string(histogram.heldAtZero)
            + " bins held at zero, which the noise could raise; over every bin it is "
            + formatSignificant(histogram.sdSigmaEveryBin, 2) + unit + ": the sd may be further off than its sigma"));
    return messages;
}

Result<std::vector<HistogramResult>> histogramsOf(const SpectrumData& data, const SiteModel& model,
    const HyperfineFit& fit, const std::vector<HistogramRequest>& histograms)
{
    // The layout and the held parameters depend on the model and its fit, not on the request, so
    // they are worked out once for all histograms.
    const ModelLayout layout = modelLayout(model);
    const std::vector<bool> held = heldParameters(fit, layout);
    std::vector<HistogramResult> found;
    for (const HistogramRequest& asked : histograms) {
        // Each histogram starts from the fit's own values, not from an earlier histogram, so the
        // order of the requests does not change the results. The first failure ends the loop and
        // the histograms already found are dropped.
        Histogram histogram = fitHistogram(data, layout, fit.modelValues, held, asked.site, *asked.of, asked.grid);
        if (!histogram.ok)
            return fail("site" + std::to_string(asked.site + 1) + "'s histogram: " + histogram.reason);
        std::vector<FittedParameter> figures = histogramFigures(asked, histogram, fit);
        // The messages read both the histogram and the sd in figures[1], so they must be made
        // before the next line moves these away.
        std::vector<Message> messages = histogramMessages(asked, histogram, figures[1]);
        found.push_back({ std::move(histogram), std::move(figures), std::move(messages) });
    }
    return found;
}

Result<std::vector<HistogramResult>> fitHistograms(
    const FitRequest& request, const FitRun& run, const std::vector<HistogramRequest>& histograms)
{
    // ranks must hold at least one entry, its first being the best fit. The index counts models in
    // the order given, and so picks the model and its fit alike.
    const int best = run.ranks.front().index;
    return histogramsOf(
        spectrumData(run.folded.store->FoldedSpectrum, run.calibration.calibration, run.folded.outcome.shift),
        request.models[std::size_t(best)], run.fits[std::size_t(best)], histograms);
}

std::string formatHistogramSummary(
    const std::vector<HistogramRequest>& requests, const std::vector<HistogramResult>& histograms)
{
    std::string text;
    for (std::size_t i = 0; i < requests.size(); ++i) {
        const Histogram& h = histograms[i].histogram;
        const DistributedParameter& of = *requests[i].of;
        const std::string prefix = "site" + formatInteger(requests[i].site + 1) + ".histogram.";
        for (const FittedParameter& p : histograms[i].figures) {
            text += p.name + ": " + printedParameterValue(p) + "\n";
            text += p.name + "-sigma: " + printedParameterSigma(p) + "\n";
        }
        // The unsmoothed sd takes its name from the printed sd, so the two lines differ by the
        // suffix alone, as in "site1.histogram.hyperfine-field-sd-unsmoothed".
        text += histograms[i].figures[1].name + "-unsmoothed: " + formatDecimal(h.sdUnsmoothed, 3) + "\n";
        text += prefix + "bins: " + formatInteger(int(h.bins.size())) + "\n";
        // Both chi2 lines are per degree of freedom, whereas the JSON gives the plain chi2 and dof
        // side by side.
        text += prefix + "chi2-unsmoothed: " + formatDecimal(h.chi2Unsmoothed / h.dof, 3) + "\n";
        text += prefix + "chi2: " + formatDecimal(h.chi2 / h.dof, 3) + "\n";
        text += prefix + "smoothing: " + formatSignificant(h.strength, 3) + "\n";
        text += prefix + "smoothing-rule: " + std::string(kSmoothingRule) + "\n";
        for (const HistogramBin& bin : h.bins)
            text += prefix + "p(" + formatDecimal(bin.value, of.decimals) + "): " + formatDecimal(bin.probability, 5)
                + " " + formatSignificant(bin.sigma, 2) + "\n";
    }
    return text;
}

namespace {

    FitFigure::Distribution distributionOf(const std::string& label, int site, const std::vector<HistogramBin>& bins)
    {
        FitFigure::Distribution d;
        d.label = label;
        d.site = site;
        for (const HistogramBin& bin : bins) {
            d.value.push_back(bin.value);
            d.probability.push_back(bin.probability);
            d.sigma.push_back(bin.sigma);
        }
        return d;
    }

    std::string rowsJson(const std::vector<HistogramBin>& bins)
    {
        std::string rows = "[";
        // The separator goes before each row but the first, so the list has no trailing comma, and
        // no bins give "[]".
        for (std::size_t k = 0; k < bins.size(); ++k)
            rows += std::string(k ? ",\n      " : "\n      ") + "[" + jsonNumber(bins[k].value) + ", "
                + jsonNumber(bins[k].probability) + ", " + jsonNumber(bins[k].sigma) + "]";
        return rows + "]";
    }

    // The object's closing brace is its last character but the newline.
    std::string withMember(std::string json, const std::string& member)
    {
        const std::size_t end = json.rfind('}');
        // The position end - 1 is the newline before the closing brace, so the member lands right
        // after the last one and the brace keeps its own line. The text must therefore end in a
        // newline and a brace, and hold a member already for the comma to follow. The result ends
        // the same way, so further members can be added in turn.
        json.insert(end - 1, ",\n  " + member);
        return json;
    }

} // namespace

FitFigure withHistogramFigure(
    FitFigure figure, const std::vector<HistogramRequest>& requests, const std::vector<HistogramResult>& histograms)
{
    for (std::size_t i = 0; i < requests.size(); ++i) {
        const Histogram& h = histograms[i].histogram;
        const DistributedParameter& of = *requests[i].of;
        const std::string site = "site" + formatInteger(requests[i].site + 1);
        figure.distributions.push_back(
            distributionOf(site + " P(" + std::string(of.symbol) + ")", requests[i].site, h.bins));
        // Set anew for each request, which is harmless because parseHistogramRequests lets through
        // requests of one parameter only.
        figure.distributionAxis = std::string(of.axis);
        const std::string unit = " " + std::string(of.unit);
        const std::vector<FittedParameter>& f = histograms[i].figures;
        const auto figureOf = [&](const FittedParameter& p) {
            return formatDecimal(p.value, 3) + " \u00b1 " + formatSignificant(p.sigma, 2) + unit;
        };
        // The upper end printed is the last bin's value rather than the HIGH that was asked for,
        // so bins must not be empty here.
        figure.caption.push_back(site + " as a histogram of " + formatInteger(int(h.bins.size())) + " values, "
            + formatDecimal(requests[i].grid.low, of.decimals) + " to "
            + formatDecimal(h.bins.back().value, of.decimals) + unit
            + " (the Gaussian's shape held, the bins' areas nonnegative, smoothed as far as chi2 rises by "
            + "sqrt(2 dof), the sigmas with the shape's: " + formatDecimal(h.chi2Unsmoothed / h.dof, 3) + " to "
            + formatDecimal(h.chi2 / h.dof, 3) + " per degree): mean " + figureOf(f[0]) + ", sd " + figureOf(f[1])
            + ", most probable " + figureOf(f[2]) + ".");
    }
    return figure;
}

std::string withHistogramsJson(
    std::string json, const std::vector<HistogramRequest>& requests, const std::vector<HistogramResult>& histograms)
{
    if (requests.empty())
        return json;
    std::string items;
    for (std::size_t i = 0; i < requests.size(); ++i) {
        const Histogram& h = histograms[i].histogram;
        const DistributedParameter& of = *requests[i].of;
        const HistogramGrid& grid = requests[i].grid;
        std::string item = "{\"site\": \"site" + formatInteger(requests[i].site + 1) + "\", \"distributed\": \""
            + std::string(of.parameter) + "\", \"grid\": {\"low\": " + jsonNumber(grid.low)
            + ", \"high\": " + jsonNumber(grid.high) + ", \"step\": " + jsonNumber(grid.step) + "}";
        // The key is what follows ".histogram.", whose length is the 11 added:
        // "site1.histogram.hyperfine-field-sd" becomes "hyperfine-field-sd". The site stands in
        // the item's own member.
        for (const FittedParameter& p : histograms[i].figures)
            item += ", \"" + p.name.substr(p.name.find(".histogram.") + 11) + "\": {\"value\": " + jsonNumber(p.value)
                + ", \"sigma\": " + jsonNumber(p.sigma) + ", \"statistical-sigma\": " + jsonNumber(p.statisticalSigma)
                + ", \"calibration-sigma\": " + jsonNumber(p.calibrationSigma) + "}";
        item += ", \"" + std::string(of.parameter) + "-sd-unsmoothed\": " + jsonNumber(h.sdUnsmoothed)
            + ", \"chi2\": " + jsonNumber(h.chi2) + ", \"chi2-unsmoothed\": " + jsonNumber(h.chi2Unsmoothed)
            + ", \"dof\": " + formatInteger(h.dof) + ", \"smoothing\": " + jsonNumber(h.strength)
            + ", \"smoothing-rule\": \"" + std::string(kSmoothingRule) + "\", \"columns\": [\"" + std::string(of.key)
            + "\", \"probability\", \"sigma\"], \"rows\": " + rowsJson(h.bins) + "}";
        items += (i ? ",\n    " : "") + item;
    }
    return withMember(std::move(json), "\"histograms\": [\n    " + items + "\n  ]");
}

std::optional<std::string> splitComponents(
    std::vector<SiteModel>& models, std::vector<std::string>& links, int components)
{
    // Stops at the first model that cannot be split; models before it have been through the split
    // by then, and links holds what those calls added.
    for (SiteModel& model : models)
        if (std::optional<std::string> why = splitIntoComponents(model, links, components))
            return why;
    return std::nullopt;
}

void addMixtures(const std::vector<SiteModel>& models, std::vector<HyperfineFit>& fits)
{
    // A fit that failed gets no mixture. Each call appends to combinations without looking for
    // earlier entries, so this is to be called once per set of fits.
    for (std::size_t m = 0; m < fits.size() && m < models.size(); ++m)
        if (fits[m].ok)
            for (FittedParameter& p : fieldMixture(fits[m], models[m]))
                fits[m].combinations.push_back(std::move(p));
}

MixtureDistribution mixtureDistribution(const SiteModel& model, const HyperfineFit& fit)
{
    MixtureDistribution mixture;
    // Sites are counted whether or not the fit succeeded, and site ends at the last bdist. Sites
    // of sextet, bdist, bdist give site 2 (0-based) and 2 components.
    for (std::size_t s = 0; s < model.sites.size(); ++s)
        if (model.sites[s]->name() == "bdist") {
            mixture.site = int(s);
            ++mixture.components;
        }
    // A failed fit leaves bins empty, and withMixtureJson and withMixtureFigure then return their
    // input unchanged.
    if (fit.ok)
        mixture.bins = mixtureBins(fit, model, kMixtureStep);
    return mixture;
}

std::string withMixtureJson(std::string json, const MixtureDistribution& mixture)
{
    if (mixture.bins.empty())
        return json;
    return withMember(std::move(json),
        "\"mixture\": {\"components\": " + formatInteger(mixture.components) + ", \"step\": " + jsonNumber(kMixtureStep)
            + ", \"columns\": [\"field\", \"probability\", \"sigma\"], \"rows\": " + rowsJson(mixture.bins) + "}");
}

FitFigure withMixtureFigure(FitFigure figure, const MixtureDistribution& mixture)
{
    if (mixture.bins.empty())
        return figure;
    // Added after any distributions the figure already has; the axis title is replaced, as a
    // mixture's values are fields.
    figure.distributions.push_back(distributionOf("mixture P(B)", mixture.site, mixture.bins));
    figure.distributionAxis = "Hyperfine field (T)";
    figure.caption.push_back("The mixture of " + formatInteger(mixture.components)
        + " Gaussian components of fields as P(B) per " + formatDecimal(kMixtureStep, 1)
        + " T, its sigmas the components' statistical ones by the delta method.");
    return figure;
}

} // namespace velofold
