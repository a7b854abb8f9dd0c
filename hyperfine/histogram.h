#pragma once

// A distribution of hyperfine fields or of quadrupole splittings as a histogram: a grid of values, each bin's
// discrete site (a sextet at its field, a doublet at its splitting) with its own nonnegative area, all sharing the
// rest of the discrete site's parameters. Found from a Gaussian distribution's fit (or a doublet's): a linear
// least-squares fit of the bins' areas with the shared shape held, smoothed by a penalty on the areas' second
// differences whose strength a stated rule sets, its sigmas those of the bins and the shape together (fitHistogram).

#include "fitdata.h"
#include "fitresult.h"
#include "hyperfinemodel.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velofold {

// What a histogram spreads, and the kinds whose fit it starts from.
struct DistributedParameter {
    std::string_view key; // as --dist names it: siteN.KEY=LOW:HIGH:STEP
    std::string_view parameter; // the discrete kind's, and the printed mean's name
    std::string_view discrete; // the kind each bin is
    std::string_view kind; // the histogram kind's name
    std::string_view mode; // the printed most probable value's name
    std::string_view unit;
    std::string_view symbol; // P(B)
    std::string_view axis; // the report's panel's
    std::string_view example; // a grid, as the messages show one
    int decimals = 2; // of a bin's value, as printed
    std::string_view sources[2]; // the kinds a histogram starts from
};

inline constexpr DistributedParameter kDistributedParameters[] = {
    { "field", "hyperfine-field", "sextet", "bhist", "most-probable-field", "T", "B", "Hyperfine field (T)",
        "20:55:0.5", 2, { "bdist", "bdist" } },
    { "quadrupole-splitting", "quadrupole-splitting", "doublet", "qhist", "most-probable-quadrupole-splitting", "mm/s",
        "QS", "Quadrupole splitting (mm/s)", "0:3:0.05", 3, { "qsdist", "doublet" } },
};

// The one --dist names by its key; none for another key.
const DistributedParameter* distributedParameter(std::string_view key);

// Values low, low + step, ... up to high.
struct HistogramGrid {
    double low = 0.0;
    double high = 0.0;
    double step = 0.0;
    int count() const;
    double value(int bin) const { return low + bin * step; }
};

// "20:55:0.5" (low:high:step in the parameter's unit); the error says what is wrong.
std::optional<HistogramGrid> parseHistogramGrid(
    std::string_view text, const DistributedParameter& of, std::string& error);

// The histogram as a site kind: the discrete kind's parameters that the source kind (bdist, qsdist, doublet) also has
// (the distributed one and the area aside), in the discrete kind's order, then the bins' areas (mm/s) in the grid's
// order; the discrete kind's other parameters held at their simulated values. Not registered: made for its grid, its
// start is the source's fit.
std::unique_ptr<SiteKind> histogramKind(
    const DistributedParameter& of, const SiteKind& source, const HistogramGrid& grid);

struct HistogramBin {
    double value = 0.0;
    double probability = 0.0; // the bin's share of the site's area
    double sigma = 0.0;
};

struct Histogram {
    bool ok = false;
    std::string reason;
    std::vector<HistogramBin> bins;
    // Value and sigma each, the sigmas with the shape's uncertainty in them.
    double mean = 0.0, meanSigma = 0.0;
    double sd = 0.0, sdSigma = 0.0;
    // The sd's sigma over every bin, those held at zero too. Out of the covariance a bin at zero cannot rise, and the
    // far bins weigh most in the sd: how many of them the noise leaves at zero moves sdSigma by a factor up to four
    // between spectra alike (0.0033-0.012 mm/s for a splitting's sd 0.3), where this one moves by 1.4 and reads the
    // spread over seeds about twice.
    double sdSigmaEveryBin = 0.0;
    int heldAtZero = 0; // bins
    double mostProbable = 0.0, mostProbableSigma = 0.0;
    double chi2 = 0.0; // of the counts alone, at the chosen strength
    double chi2Unsmoothed = 0.0; // at the weakest strength tried
    double sdUnsmoothed = 0.0; // the sd there: how much of sd the smoothing made
    HistogramGrid grid;
    int dof = 0; // channels less the parameters the sigmas are of, every bin counted
    double strength = 0.0; // of the second-difference penalty, relative to the bins' mean curvature of chi2
    int shapeParameters = 0; // in the sigmas beside the bins, the other sites' areas and the baseline's level
};

// Why site (0-based) of the model has no histogram of that parameter: it is none of its sources, its lines are Voigt
// profiles, the absorber is thick, or its isomer shift is coupled; nothing when it has.
std::optional<std::string> histogramFault(const SiteModel& model, int site, const DistributedParameter& of);

// The rule that sets the strength, as the summary states it.
inline constexpr std::string_view kSmoothingRule = "strongest with chi2 <= chi2-unsmoothed + sqrt(2/dof), per degree";

// Per parameter of the layout: true where the fit held it (--fix, or a link's follower), which the histogram then
// holds too.
std::vector<bool> heldParameters(const HyperfineFit& fit, const ModelLayout& layout);

// The histogram of site's distributed parameter on the grid from a fit of the model (areas in mm/s, as modelValues
// holds them) in which that site is one of the parameter's sources. The site's shared shape, the other sites' shapes
// and the baseline's shape held at the fit's, the baseline's level, the other sites' areas and the bins' areas (>= 0)
// are fitted as a linear problem, weighted by the fitted model's Poisson variances. The strength is the largest for
// which the counts' chi2 exceeds the unsmoothed one by at most sqrt(2 dof), one standard deviation of chi2's
// distribution: as smooth as the counts allow without a misfit they would show; read against the unsmoothed fit
// rather than dof, so that a model a little short of the counts (chi2 per degree 1.1 at 10^8 counts) is still
// smoothed, where chi2 = dof would allow none. The sigmas propagate the shape's uncertainty: the covariance
// G^-1 N G^-1 (N the counts' normal matrix, G with the penalty) of the bins that are not zero with every parameter the
// fit solved for (but the source's own mean, sd and slope), linearised at the solution and scaled by sqrt(chi2 per
// degree) where that exceeds 1. The shape is not solved with the bins: at the penalty's strength it would trade the
// Lorentzian's width for a smoother, wider histogram (a splitting's sd 0.41 for 0.30). held: heldParameters of the
// fit; empty, none held.
Histogram fitHistogram(const SpectrumData& data, const ModelLayout& layout, const std::vector<double>& values,
    const std::vector<bool>& held, int site, const DistributedParameter& of, HistogramGrid grid);

} // namespace velofold
