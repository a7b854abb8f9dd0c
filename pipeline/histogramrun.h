#pragma once

// fit --dist siteN.field=LOW:HIGH:STEP or siteN.quadrupole-splitting=LOW:HIGH:STEP: a distribution's histogram on
// that grid, found after the fit from the best model's Gaussian distribution (or doublet) at that site
// (fitHistogram), printed and written beside the fit.

#include "fitrun.h"

#include "hyperfine/histogram.h"

#include <optional>
#include <string>
#include <vector>

namespace velofold {

struct HistogramRequest {
    int site = 0; // 0-based
    const DistributedParameter* of = nullptr;
    HistogramGrid grid;
};

// The requests of the texts; a usage error's message (starting with --dist) when one cannot be read, names a site
// twice, names a site of some model that has no such histogram (histogramFault), or when fields and splittings are
// asked together (their panel has one axis).
std::optional<std::string> parseHistogramRequests(
    const std::vector<std::string>& texts, const std::vector<SiteModel>& models, std::vector<HistogramRequest>& out);

// Each request's histogram from the run's best fit; a failure's reason names its site.
Result<std::vector<Histogram>> fitHistograms(
    const FitRequest& request, const FitRun& run, const std::vector<HistogramRequest>& histograms);

// The summary's lines: siteN.histogram.hyperfine-field (the mean), -sd, most-probable-field (or the splitting's),
// each with -sigma, the bins, the counts' chi2 per degree unsmoothed and smoothed, the smoothing's strength and rule,
// and each bin's probability.
std::string formatHistogramSummary(
    const std::vector<HistogramRequest>& requests, const std::vector<Histogram>& histograms);

// The fit's JSON object with a "histograms" member added at its end: per request the site, the grid, the figures
// and the rows (field, probability, sigma).
std::string withHistogramsJson(
    std::string json, const std::vector<HistogramRequest>& requests, const std::vector<Histogram>& histograms);

// The fit's figure with each histogram in its panel and a caption line of its figures.
FitFigure withHistogramFigure(
    FitFigure figure, const std::vector<HistogramRequest>& requests, const std::vector<Histogram>& histograms);

} // namespace velofold
