#pragma once

// A distribution of hyperfine fields as a histogram: a grid of fields, each bin's sextet with its own nonnegative
// area, all sharing the isomer shift, quadrupole shift, line ratio and Lorentzian width. Found by a linear
// least-squares fit of the bins' areas with the shared shape held at a Gaussian distribution's fit, smoothed by a
// penalty on the areas' second differences whose strength a stated rule sets (fitFieldHistogram).

#include "fitdata.h"
#include "hyperfinemodel.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velofold {

// Fields low, low + step, ... up to high (T).
struct FieldGrid {
    double low = 0.0;
    double high = 0.0;
    double step = 0.0;
    int count() const;
    double field(int bin) const { return low + bin * step; }
};

// "20:55:0.5" (low:high:step, T); the error says what is wrong.
std::optional<FieldGrid> parseFieldGrid(std::string_view text, std::string& error);

// The histogram as a site kind: isomer-shift, quadrupole-shift, line-ratio, width, then the bins' areas (mm/s) in
// the grid's order. Not registered: made for its grid, its start is a Gaussian distribution's fit.
std::unique_ptr<SiteKind> fieldHistogramKind(const FieldGrid& grid);

struct HistogramBin {
    double field = 0.0;
    double probability = 0.0; // the bin's share of the site's area
    double sigma = 0.0;
};

struct FieldHistogram {
    bool ok = false;
    std::string reason;
    std::vector<HistogramBin> bins;
    // Value and sigma each; the sigmas from the areas' covariance alone, the shared shape held.
    double mean = 0.0, meanSigma = 0.0;
    double sd = 0.0, sdSigma = 0.0;
    double mostProbable = 0.0, mostProbableSigma = 0.0;
    double chi2 = 0.0; // of the counts alone, at the chosen strength
    double chi2Unsmoothed = 0.0; // at the weakest strength tried
    int dof = 0; // channels less the linear parameters
    double strength = 0.0; // of the second-difference penalty, relative to the bins' mean curvature of chi2
};

// The histogram of site's fields on the grid from a fit of the model (areas in mm/s, as modelValues holds them) in
// which that site is a Gaussian distribution (bdist): its isomer shift, quadrupole shift, ratio and width, the other
// sites' shapes and the baseline's shape are held; the baseline's level, the other sites' areas and the bins' areas
// (>= 0) are fitted, weighted by the fitted model's Poisson variances. The strength is the largest for which the
// counts' chi2 exceeds the unsmoothed one by at most sqrt(2 dof), one standard deviation of chi2's distribution: as
// smooth as the counts allow without a misfit they would show.
FieldHistogram fitFieldHistogram(
    const SpectrumData& data, const ModelLayout& layout, const std::vector<double>& values, int site, FieldGrid grid);

} // namespace velofold
