#pragma once

// A field distribution as a sum of Gaussian components (--components N): the model's bdist split into N sites that
// share every parameter but their mean, sd and area, and the mixture's mean, sd and most probable field.

#include "fitresult.h"
#include "histogram.h"

#include <optional>
#include <string>
#include <vector>

namespace velofold {

// Appends components - 1 copies of the model's bdist site and the links that tie their isomer shift, quadrupole
// shift, width (and line ratio and slope where fitted) to it. Nothing, or why not: fewer than one component, no bdist
// or more than one.
std::optional<std::string> splitIntoComponents(SiteModel& model, std::vector<std::string>& links, int components);

// One Gaussian component of fields: its weight among the components, mean and sd (T).
struct FieldComponent {
    double weight = 0.0;
    double mean = 0.0;
    double sd = 0.0;
};

struct MixtureMoments {
    double mean = 0.0;
    double sd = 0.0;
    double mode = 0.0; // the highest maximum of the summed densities
};

// Weights normalised to their sum.
MixtureMoments mixtureMoments(const std::vector<FieldComponent>& components);

inline constexpr const char* kMixtureNames[]
    = { "mixture.hyperfine-field", "mixture.hyperfine-field-sd", "mixture.most-probable-field" };

// The mixture of the fit's bdist sites, as "mixture.hyperfine-field", "-sd" and "mixture.most-probable-field" at the
// last component's site: each statistical sigma propagated from the components' means, sds and areas through their
// statistical covariance (the correlation and the statistical sigmas), the calibration's part the value times the
// first mean's relative one (a field scales with the velocity). Empty when the model has fewer than two bdist sites.
std::vector<FittedParameter> fieldMixture(const HyperfineFit& fit, const SiteModel& model);

// The mixture's P(B) as a histogram would hold it: the probability of each bin of fields b +- step/2, b on the
// step's multiples over every component's mean +- 4 sd (0 T and up), each with its statistical sigma propagated as
// fieldMixture's. Empty as fieldMixture is.
std::vector<HistogramBin> mixtureBins(const HyperfineFit& fit, const SiteModel& model, double step);

} // namespace velofold
