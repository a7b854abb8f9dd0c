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
        const std::size_t dot = text.find(".field=");
        int site = 0;
        const char* digits = text.data() + 4;
        const auto read = std::from_chars(digits, text.data() + std::min(dot, text.size()), site);
        if (!text.starts_with("site") || dot == std::string::npos || read.ec != std::errc()
            || read.ptr != text.data() + dot || site < 1 || *digits == '0')
            return "--dist: '" + text + "' is not siteN.field=LOW:HIGH:STEP (T)";
        std::string error;
        const std::optional<FieldGrid> grid = parseFieldGrid(std::string_view(text).substr(dot + 7), error);
        if (!grid)
            return "--dist: " + error;
        for (const HistogramRequest& earlier : out)
            if (earlier.site == site - 1)
                return "--dist: site" + std::to_string(site) + " is given twice";
        for (const SiteModel& model : models)
            if (site > int(model.sites.size()) || model.sites[std::size_t(site - 1)]->name() != "bdist")
                return "--dist: site" + std::to_string(site) + " of model " + siteModelName(model)
                    + " is no field distribution (bdist), whose fit the histogram starts from";
        for (const SiteModel& model : models) {
            if (model.thickAbsorber)
                return "--dist: the histogram's bins add as a thin absorber's, not through --absorber's integral";
            if (std::size_t(site) <= model.coupledShift.size() && model.coupledShift[std::size_t(site - 1)])
                return "--dist: site" + std::to_string(site)
                    + "'s isomer shift is coupled to its field, which the histogram's bins do not follow";
        }
        out.push_back({ site - 1, *grid });
    }
    return std::nullopt;
}

Result<std::vector<FieldHistogram>> fitHistograms(
    const FitRequest& request, const FitRun& run, const std::vector<HistogramRequest>& histograms)
{
    const int best = run.ranks.front().index;
    const ModelLayout layout = modelLayout(request.models[std::size_t(best)]);
    const SpectrumData data
        = spectrumData(run.folded.store->FoldedSpectrum, run.calibration.calibration, run.folded.outcome.shift);
    std::vector<FieldHistogram> found;
    for (const HistogramRequest& asked : histograms) {
        FieldHistogram histogram
            = fitFieldHistogram(data, layout, run.fits[std::size_t(best)].modelValues, asked.site, asked.grid);
        if (!histogram.ok)
            return fail("site" + std::to_string(asked.site + 1) + "'s histogram: " + histogram.reason);
        found.push_back(std::move(histogram));
    }
    return found;
}

namespace {

    struct Figure {
        const char* name;
        double FieldHistogram::*value;
        double FieldHistogram::*sigma;
    };
    constexpr Figure kFigures[] = {
        { "hyperfine-field", &FieldHistogram::mean, &FieldHistogram::meanSigma },
        { "hyperfine-field-sd", &FieldHistogram::sd, &FieldHistogram::sdSigma },
        { "most-probable-field", &FieldHistogram::mostProbable, &FieldHistogram::mostProbableSigma },
    };

} // namespace

std::string formatHistogramSummary(
    const std::vector<HistogramRequest>& requests, const std::vector<FieldHistogram>& histograms)
{
    std::string text;
    for (std::size_t i = 0; i < requests.size(); ++i) {
        const FieldHistogram& h = histograms[i];
        const std::string prefix = "site" + formatInteger(requests[i].site + 1) + ".histogram.";
        for (const Figure& figure : kFigures) {
            text += prefix + figure.name + ": " + formatDecimal(h.*figure.value, 3) + "\n";
            text += prefix + figure.name + "-sigma: " + formatSignificant(h.*figure.sigma, 3) + "\n";
        }
        text += prefix + "bins: " + formatInteger(int(h.bins.size())) + "\n";
        text += prefix + "chi2-unsmoothed: " + formatDecimal(h.chi2Unsmoothed / h.dof, 3) + "\n";
        text += prefix + "chi2: " + formatDecimal(h.chi2 / h.dof, 3) + "\n";
        text += prefix + "smoothing: " + formatSignificant(h.strength, 3) + "\n";
        for (const HistogramBin& bin : h.bins)
            text += prefix + "p(" + formatDecimal(bin.field, 2) + "): " + formatDecimal(bin.probability, 5) + " "
                + formatSignificant(bin.sigma, 2) + "\n";
    }
    return text;
}

FitFigure withHistogramFigure(
    FitFigure figure, const std::vector<HistogramRequest>& requests, const std::vector<FieldHistogram>& histograms)
{
    for (std::size_t i = 0; i < requests.size(); ++i) {
        const FieldHistogram& h = histograms[i];
        const std::string site = "site" + formatInteger(requests[i].site + 1);
        FitFigure::Distribution d;
        d.label = site + " P(B)";
        d.site = requests[i].site;
        for (const HistogramBin& bin : h.bins) {
            d.value.push_back(bin.field);
            d.probability.push_back(bin.probability);
            d.sigma.push_back(bin.sigma);
        }
        figure.distributions.push_back(std::move(d));
        const auto figureOf = [](double value, double sigma) {
            return formatDecimal(value, 3) + " \u00b1 " + formatSignificant(sigma, 2) + " T";
        };
        figure.caption.push_back(site + " as a histogram of " + formatInteger(int(h.bins.size())) + " fields, "
            + formatDecimal(requests[i].grid.low, 2) + " to " + formatDecimal(h.bins.back().field, 2) + " T (the "
            + "Gaussian's shape held, the bins' areas nonnegative, smoothed as far as chi2 rises by sqrt(2 dof): "
            + formatDecimal(h.chi2Unsmoothed / h.dof, 3) + " to " + formatDecimal(h.chi2 / h.dof, 3)
            + " per degree): mean " + figureOf(h.mean, h.meanSigma) + ", sd " + figureOf(h.sd, h.sdSigma)
            + ", most probable " + figureOf(h.mostProbable, h.mostProbableSigma) + ".");
    }
    return figure;
}

std::string withHistogramsJson(
    std::string json, const std::vector<HistogramRequest>& requests, const std::vector<FieldHistogram>& histograms)
{
    if (requests.empty())
        return json;
    std::vector<std::string> items;
    for (std::size_t i = 0; i < requests.size(); ++i) {
        const FieldHistogram& h = histograms[i];
        const FieldGrid& grid = requests[i].grid;
        std::string item = "{\"site\": \"site" + formatInteger(requests[i].site + 1)
            + "\", \"grid\": {\"low\": " + jsonNumber(grid.low) + ", \"high\": " + jsonNumber(grid.high)
            + ", \"step\": " + jsonNumber(grid.step) + "}";
        for (const Figure& figure : kFigures)
            item += ", \"" + std::string(figure.name) + "\": {\"value\": " + jsonNumber(h.*figure.value)
                + ", \"sigma\": " + jsonNumber(h.*figure.sigma) + "}";
        item += ", \"chi2\": " + jsonNumber(h.chi2) + ", \"chi2-unsmoothed\": " + jsonNumber(h.chi2Unsmoothed)
            + ", \"dof\": " + formatInteger(h.dof) + ", \"smoothing\": " + jsonNumber(h.strength)
            + ", \"columns\": [\"field\", \"probability\", \"sigma\"], \"rows\": [";
        for (std::size_t k = 0; k < h.bins.size(); ++k)
            item += std::string(k ? ",\n      " : "\n      ") + "[" + jsonNumber(h.bins[k].field) + ", "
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
