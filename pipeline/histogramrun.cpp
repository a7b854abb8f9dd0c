#include "histogramrun.h"

#include "text/escape.h"
#include "text/numbers.h"

#include <algorithm>
#include <charconv>

namespace velofold {

std::optional<std::string> parseHistogramRequests(
    const std::vector<std::string>& texts, const std::vector<SiteModel>& models, std::vector<HistogramRequest>& out)
{
    for (const std::string& text : texts) {
        const std::size_t dot = text.find('.');
        const std::size_t equals = text.find('=');
        int site = 0;
        const char* digits = text.data() + 4;
        const auto read = std::from_chars(digits, text.data() + std::min(dot, text.size()), site);
        const DistributedParameter* of = dot < equals && equals != std::string::npos
            ? distributedParameter(std::string_view(text).substr(dot + 1, equals - dot - 1))
            : nullptr;
        if (!text.starts_with("site") || !of || read.ec != std::errc() || read.ptr != text.data() + dot || site < 1
            || *digits == '0')
            return "--dist: '" + text
                + "' is not siteN.field=LOW:HIGH:STEP (T) or siteN.quadrupole-splitting=LOW:HIGH:STEP (mm/s)";
        std::string error;
        const std::optional<HistogramGrid> grid
            = parseHistogramGrid(std::string_view(text).substr(equals + 1), *of, error);
        if (!grid)
            return "--dist: " + error;
        for (const HistogramRequest& earlier : out) {
            if (earlier.site == site - 1)
                return "--dist: site" + std::to_string(site) + " is given twice";
            if (earlier.of != of)
                return "--dist: fields and splittings are one at a time (the report's panel has one axis)";
        }
        for (const SiteModel& model : models)
            if (const std::optional<std::string> fault = histogramFault(model, site - 1, *of))
                return "--dist: " + *fault;
        out.push_back({ site - 1, of, *grid });
    }
    return std::nullopt;
}

Result<std::vector<Histogram>> fitHistograms(
    const FitRequest& request, const FitRun& run, const std::vector<HistogramRequest>& histograms)
{
    const int best = run.ranks.front().index;
    const ModelLayout layout = modelLayout(request.models[std::size_t(best)]);
    const SpectrumData data
        = spectrumData(run.folded.store->FoldedSpectrum, run.calibration.calibration, run.folded.outcome.shift);
    const HyperfineFit& fit = run.fits[std::size_t(best)];
    const std::vector<bool> held = heldParameters(fit, layout);
    std::vector<Histogram> found;
    for (const HistogramRequest& asked : histograms) {
        Histogram histogram = fitHistogram(data, layout, fit.modelValues, held, asked.site, *asked.of, asked.grid);
        if (!histogram.ok)
            return fail("site" + std::to_string(asked.site + 1) + "'s histogram: " + histogram.reason);
        found.push_back(std::move(histogram));
    }
    return found;
}

namespace {

    struct Figure {
        std::string name;
        double Histogram::*value;
        double Histogram::*sigma;
    };

    std::vector<Figure> figuresOf(const DistributedParameter& of)
    {
        const std::string mean(of.parameter);
        return { { mean, &Histogram::mean, &Histogram::meanSigma },
            { mean + "-sd", &Histogram::sd, &Histogram::sdSigma },
            { std::string(of.mode), &Histogram::mostProbable, &Histogram::mostProbableSigma } };
    }

} // namespace

std::string formatHistogramSummary(
    const std::vector<HistogramRequest>& requests, const std::vector<Histogram>& histograms)
{
    std::string text;
    for (std::size_t i = 0; i < requests.size(); ++i) {
        const Histogram& h = histograms[i];
        const DistributedParameter& of = *requests[i].of;
        const std::string prefix = "site" + formatInteger(requests[i].site + 1) + ".histogram.";
        for (const Figure& figure : figuresOf(of)) {
            text += prefix + figure.name + ": " + formatDecimal(h.*figure.value, 3) + "\n";
            text += prefix + figure.name + "-sigma: " + formatSignificant(h.*figure.sigma, 3) + "\n";
        }
        text += prefix + "bins: " + formatInteger(int(h.bins.size())) + "\n";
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

FitFigure withHistogramFigure(
    FitFigure figure, const std::vector<HistogramRequest>& requests, const std::vector<Histogram>& histograms)
{
    for (std::size_t i = 0; i < requests.size(); ++i) {
        const Histogram& h = histograms[i];
        const DistributedParameter& of = *requests[i].of;
        const std::string site = "site" + formatInteger(requests[i].site + 1);
        FitFigure::Distribution d;
        d.label = site + " P(" + std::string(of.symbol) + ")";
        d.site = requests[i].site;
        for (const HistogramBin& bin : h.bins) {
            d.value.push_back(bin.value);
            d.probability.push_back(bin.probability);
            d.sigma.push_back(bin.sigma);
        }
        figure.distributions.push_back(std::move(d));
        figure.distributionAxis = std::string(of.axis);
        const std::string unit = " " + std::string(of.unit);
        const auto figureOf = [&](double value, double sigma) {
            return formatDecimal(value, 3) + " \u00b1 " + formatSignificant(sigma, 2) + unit;
        };
        figure.caption.push_back(site + " as a histogram of " + formatInteger(int(h.bins.size())) + " values, "
            + formatDecimal(requests[i].grid.low, of.decimals) + " to "
            + formatDecimal(h.bins.back().value, of.decimals) + unit
            + " (the Gaussian's shape held, the bins' areas nonnegative, smoothed as far as chi2 rises by "
            + "sqrt(2 dof), the sigmas with the shape's: " + formatDecimal(h.chi2Unsmoothed / h.dof, 3) + " to "
            + formatDecimal(h.chi2 / h.dof, 3) + " per degree): mean " + figureOf(h.mean, h.meanSigma) + ", sd "
            + figureOf(h.sd, h.sdSigma) + ", most probable " + figureOf(h.mostProbable, h.mostProbableSigma) + ".");
    }
    return figure;
}

std::string withHistogramsJson(
    std::string json, const std::vector<HistogramRequest>& requests, const std::vector<Histogram>& histograms)
{
    if (requests.empty())
        return json;
    std::vector<std::string> items;
    for (std::size_t i = 0; i < requests.size(); ++i) {
        const Histogram& h = histograms[i];
        const DistributedParameter& of = *requests[i].of;
        const HistogramGrid& grid = requests[i].grid;
        std::string item = "{\"site\": \"site" + formatInteger(requests[i].site + 1) + "\", \"distributed\": \""
            + std::string(of.parameter) + "\", \"grid\": {\"low\": " + jsonNumber(grid.low)
            + ", \"high\": " + jsonNumber(grid.high) + ", \"step\": " + jsonNumber(grid.step) + "}";
        for (const Figure& figure : figuresOf(of))
            item += ", \"" + figure.name + "\": {\"value\": " + jsonNumber(h.*figure.value)
                + ", \"sigma\": " + jsonNumber(h.*figure.sigma) + "}";
        item += ", \"chi2\": " + jsonNumber(h.chi2) + ", \"chi2-unsmoothed\": " + jsonNumber(h.chi2Unsmoothed)
            + ", \"dof\": " + formatInteger(h.dof) + ", \"smoothing\": " + jsonNumber(h.strength)
            + ", \"smoothing-rule\": \"" + std::string(kSmoothingRule) + "\", \"columns\": [\"" + std::string(of.key)
            + "\", \"probability\", \"sigma\"], \"rows\": [";
        for (std::size_t k = 0; k < h.bins.size(); ++k)
            item += std::string(k ? ",\n      " : "\n      ") + "[" + jsonNumber(h.bins[k].value) + ", "
                + jsonNumber(h.bins[k].probability) + ", " + jsonNumber(h.bins[k].sigma) + "]";
        items.push_back(item + "]}");
    }
    // The object's closing brace is its last character but the newline.
    const std::size_t end = json.rfind('}');
    std::string added = ",\n  \"histograms\": [\n    ";
    for (std::size_t i = 0; i < items.size(); ++i)
        added += (i ? ",\n    " : "") + items[i];
    json.insert(end - 1, added + "\n  ]");
    return json;
}

} // namespace velofold
