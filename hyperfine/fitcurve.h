#pragma once

// A fit's curve at its spectrum's points, as the report draws it and a notebook takes it: the model's counts, the
// baseline, each site's part and each site's lines.

#include "fitdata.h"
#include "fitresult.h"
#include "sitemodel.h"

#include <vector>

namespace velofold {

struct FitCurve {
    // One entry per point fitted (channels where the shift wraps left out), in the spectrum's order.
    std::vector<double> velocity; // mm/s relative to the alpha-iron centroid
    std::vector<double> counts; // measured
    std::vector<double> model; // the fitted counts
    std::vector<double> baseline; // the fitted counts with no absorption
    std::vector<std::vector<double>> sites; // per site: the baseline less that site's absorption alone
    struct Line {
        int site = 0; // 0-based
        double position = 0.0; // mm/s relative to the alpha-iron centroid
        double width = 0.0; // full width at half maximum, mm/s
        double depth = 0.0; // the line's fractional absorption at its centre, alone: area * 2 / (pi width)
    };
    std::vector<Line> lines; // by site, in each site's order
};

// The curve at the fit's values for its first spectrum (see HyperfineFit::modelValues) and the data it was fitted to.
FitCurve fitCurve(const SiteModel& model, const HyperfineFit& fit, const SpectrumData& data);

} // namespace velofold
