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

// A histogram with its mean, sd and most probable value as parameters named "siteN.histogram.<name>": the
// statistical sigma the histogram's, the calibration's part the value times the relative one of the site's
// distributed parameter in the fit it started from (a field or a splitting scales with the velocity).
// A warning when the smoothing widens the sd by more than twice its sigma over the unsmoothed histogram's: the sd is
// then the smoothing's more than the counts' (a plain doublet's splittings, one bin wide, smoothed to 0.065 mm/s
// whose sigma, 0.001, knows nothing of it).
struct HistogramResult {
    Histogram histogram;
    std::vector<FittedParameter> figures;
    std::vector<Message> messages;
};

// The histogram's warnings, sd its printed sd: the smoothing's above, and one when the sd's statistical sigma is less
// than kSdSigmaShortOfEveryBin of the one over every bin. The sigma over every bin reads the spread over seeds about
// twice, so below half of it the bins held at zero made the sigma small: over 12 spectra of a splitting's sd 0.3 the
// sd's pulls reached 3.5 there, and stayed within 1.6 elsewhere.
inline constexpr double kSdSigmaShortOfEveryBin = 0.5;
std::vector<Message> histogramMessages(
    const HistogramRequest& asked, const Histogram& histogram, const FittedParameter& sd);

// The names of a histogram's figures: siteN.histogram.hyperfine-field, -sd and most-probable-field, or the
// splitting's.
std::vector<std::string> histogramFigureNames(const HistogramRequest& request);

// The histogram's figures as parameters, as HistogramResult holds them.
std::vector<FittedParameter> histogramFigures(
    const HistogramRequest& request, const Histogram& histogram, const HyperfineFit& fit);

// Each request's histogram from that fit of the model to the data; a failure's reason names its site.
Result<std::vector<HistogramResult>> histogramsOf(const SpectrumData& data, const SiteModel& model,
    const HyperfineFit& fit, const std::vector<HistogramRequest>& histograms);

// The same from the run's best fit.
Result<std::vector<HistogramResult>> fitHistograms(
    const FitRequest& request, const FitRun& run, const std::vector<HistogramRequest>& histograms);

// The summary's lines: siteN.histogram.hyperfine-field (the mean), -sd, most-probable-field (or the splitting's),
// each with -sigma, the sd unsmoothed, the bins, the counts' chi2 per degree unsmoothed and smoothed, the smoothing's
// strength and rule, and each bin's probability.
std::string formatHistogramSummary(
    const std::vector<HistogramRequest>& requests, const std::vector<HistogramResult>& histograms);

// The fit's JSON object with a "histograms" member added at its end: per request the site, the grid, the figures
// and the rows (value, probability, sigma).
std::string withHistogramsJson(
    std::string json, const std::vector<HistogramRequest>& requests, const std::vector<HistogramResult>& histograms);

// The fit's figure with each histogram in its panel and a caption line of its figures.
FitFigure withHistogramFigure(
    FitFigure figure, const std::vector<HistogramRequest>& requests, const std::vector<HistogramResult>& histograms);

// --components N: each model's bdist split into N (splitIntoComponents), the links that tie the components appended;
// why not, when one cannot be.
std::optional<std::string> splitComponents(
    std::vector<SiteModel>& models, std::vector<std::string>& links, int components);

// Each fitted model's mixture (fieldMixture) among its combinations.
void addMixtures(const std::vector<SiteModel>& models, std::vector<HyperfineFit>& fits);

// The best fit's mixture of components as P(B) per bin of kMixtureStep (mixtureBins): no bins for a model of one
// bdist.
inline constexpr double kMixtureStep = 0.5;
struct MixtureDistribution {
    int site = -1; // the last component's, where the mixture is printed
    int components = 0;
    std::vector<HistogramBin> bins;
};
MixtureDistribution mixtureDistribution(const SiteModel& model, const HyperfineFit& fit);

// The fit's JSON object with a "mixture" member at its end: the components, the step and P(B)'s rows (field,
// probability, sigma); unchanged without bins.
std::string withMixtureJson(std::string json, const MixtureDistribution& mixture);

// The fit's figure with the mixture's P(B) in its panel; unchanged without bins.
FitFigure withMixtureFigure(FitFigure figure, const MixtureDistribution& mixture);

} // namespace velofold
