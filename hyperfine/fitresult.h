#pragma once

// What a hyperfine fit is asked and what it gives: plain data, so that it crosses the fitting module's seam, and
// the ranking of several models' fits.

#include "residualstructure.h"
#include "sitemodel.h"

#include <cstdint>
#include <string>
#include <vector>

namespace velofold {

// --start NAME=V (fixed false) or --fix NAME=V (fixed true). An area is a share of the total (0..1) and can only
// be given as a start.
struct ParameterSetting {
    std::string name;
    double value = 0.0;
    bool fixed = false;
};

// --link NAME=TARGET, NAME=C*TARGET or NAME=K*TARGET: the parameter follows another, times a constant C or a factor
// K the fit finds (named as the link names it, "k"). A parameter may follow one that follows another.
struct ParameterLink {
    std::string name; // "site2.area"
    std::string target; // "site1.area"
    double factor = 1.0;
    std::string fitted; // the fitted factor's name; empty for the constant
};

// What a fit minimises: chi2 with Poisson's variances (the Gaussian approximation), or the Poisson deviance
// 2 sum(m - n + n ln(n / m)), -2 ln of the likelihood over a model through every count. Automatic takes the deviance
// where a spectrum has under kDevianceBelowCounts counts a channel, where the Gaussian's weights pull a fit.
enum class FitStatistic { Automatic, Chi2, Deviance };
inline constexpr double kDevianceBelowCounts = 100.0;

struct HyperfineFitOptions {
    SiteModel model;
    FitStatistic statistic = FitStatistic::Automatic;
    std::vector<ParameterSetting> settings; // an area held (fixed) holds its share of the total
    std::vector<ParameterLink> links; // checked by checkLinks
    // Of each of the two passes; a fit that needs more has not converged.
    int maxIterations = 200;
};

struct SpectraFitOptions {
    HyperfineFitOptions fit; // the settings and links hold for every spectrum's parameters of those names
    // Parameters one value for every spectrum, as one spectrum's fit names them ("site1.isomer-shift"), or a fitted
    // factor of a link; not an area, which is a share of its own spectrum's absorption (checkShared).
    std::vector<std::string> shared;
};

// Empty when every setting names a parameter of the model with a usable value (held areas leaving a share to the
// others); else why not.
std::string checkSettings(const SiteModel& model, const std::vector<ParameterSetting>& settings);

// A fitted parameter with what its reports need of its kind's table, carried by value so that it crosses the
// fitting module's seam whole.
struct FittedParameter {
    std::string name; // "site1.isomer-shift"
    double value = 0.0;
    double statisticalSigma = 0.0; // from the covariance, scaled by sqrt(chi2 per degree) when that exceeds 1
    double calibrationSigma = 0.0; // the calibration's velocity-per-channel and zero-channel (or drive) sigmas
    double sigma = 0.0; // both in quadrature
    bool fixed = false;
    std::string unit; // of the value: "mm/s", "T", "counts", "share", ""
    Precision precision; // how the value is printed
    int site = -1; // 0-based; -1 for the baseline's
    std::string follows; // a linked parameter's link as typed after its '=' ("0.5*site1.area"); else empty
};

// Gives the parameter its slot's unit, precision and site.
void describe(FittedParameter& parameter, const ParameterSlot& slot);

// One of the solutions that fit a spectrum about equally well: its chi2 and its parameters, as a fit reports them.
struct RivalSolution {
    double chi2 = 0.0;
    double chi2PerDegree = 0.0;
    std::vector<FittedParameter> parameters;
    std::vector<double> modelValues; // as HyperfineFit's, a start for another fit of the same model
};

struct HyperfineFit {
    bool ok = false;
    std::string reason; // why there is no result; empty when ok
    std::string model; // "sextet+doublet"
    // In the order of parameterSlots: the baseline (counts per channel), then per site; areas as shares.
    std::vector<FittedParameter> parameters;
    // parameters.size() squared, row-major; rows and columns of fixed parameters are zero.
    std::vector<double> correlation;
    // The fitted parameter vector as the model evaluates it (areas in mm/s), for drawing the curve; with several
    // spectra, every spectrum's (see fitSpectra).
    std::vector<double> modelValues;
    double chi2 = 0.0; // the Poisson deviance where deviance is true
    double chi2PerDegree = 0.0;
    int dof = 0;
    int freeParameters = 0;
    int channels = 0; // folded channels used
    int excludedFirst = 0; // the folded channels left out where the rotation wraps
    int excludedCount = 0;
    double aic = 0.0; // chi2 + 2 k
    double bic = 0.0; // chi2 + k ln n
    int iterations = 0;
    // A fit refused because other solutions fit within a few units of chi2 of the best: the best first, then each
    // that parts from it beyond its sigmas, sites numbered by the rule in each (empty otherwise).
    std::vector<RivalSolution> rivals;
    // False when the velocities were given without a calibration: the sigmas hold no calibration's part, which is not
    // known rather than zero.
    bool velocityUncertaintyKnown = true;
    // Per spectrum, the sum of its sites' absorption areas (mm/s, the fractional absorption of the baseline's counts
    // integrated over velocity): "total-area", with several spectra "spectrumN.total-area".
    std::vector<FittedParameter> totalAreas;
    // Quantities the sites' parameters determine together (a combined site's quadrupole-energy, -shift and
    // -mixing), named as the parameters are; also in a fit refused for a family of parameters it cannot tell apart.
    std::vector<FittedParameter> combinations;
    std::vector<double> spectrumChi2; // with several spectra, each one's part of chi2, in their order
    // The farthest window of the normalised residuals (see residualStructure) of a fit that passed its checks.
    ResidualStructure structure;
    bool deviance = false; // fitted by the Poisson deviance (see FitStatistic)
};

struct ModelRank {
    int index = 0; // into the fits ranked
    std::string model;
    bool ok = false;
    std::string reason;
    double bic = 0.0;
    double aic = 0.0;
    double deltaBic = 0.0; // against the best
    double deltaAic = 0.0;
};

// Fits that succeeded by increasing BIC, then the refused ones in the order given.
std::vector<ModelRank> rankModels(const std::vector<HyperfineFit>& fits);

} // namespace velofold
