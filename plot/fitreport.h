#pragma once

#include "plot/report.h"
#include "plot/reportcanvas.h"

#include <string>
#include <vector>

namespace velofold {

// What the figure of a hyperfine fit shows, in plain numbers: the plot room knows nothing of sites or fits.
struct FitFigure {
    // One entry per folded channel used by the fit (wrapped channels left out), in any order of velocity.
    std::vector<double> velocity; // mm/s, relative to the alpha-iron centroid
    std::vector<double> counts;
    std::vector<double> model; // the fitted spectrum at each velocity
    struct Site {
        std::string label; // e.g. "site1 doublet"; drawn escaped
        std::vector<double> curve; // the baseline less this site's absorption alone, at each velocity
    };
    std::vector<Site> sites;
    // A distribution's histogram (fit --dist), drawn in a panel beside the spectrum: per bin the distributed value
    // (a field), its probability and that probability's sigma.
    struct Distribution {
        std::string label; // "site1 P(B)"; drawn escaped
        int site = -1; // 0-based: drawn in that site's colour
        std::vector<double> value;
        std::vector<double> probability;
        std::vector<double> sigma;
    };
    std::vector<Distribution> distributions;
    std::string distributionAxis = "Hyperfine field (T)";
    // With transmission, the spectrum is drawn over each point's baseline (the fitted counts with no absorption, as
    // long as velocity): counts, fit and sites as relative transmission, the residuals as they are.
    bool transmission = false;
    std::vector<double> baseline;
    // Caption paragraphs: how the spectrum was made, the model and its chi2, one line per site with its parameters
    // and 1-sigma uncertainties. Names in them are escaped by whoever fills them.
    std::vector<std::string> caption;
    std::string version;
    std::string date;
};

// Where the figure put things, for the tests.
struct FitReportLayout {
    RectF spectrumFrame;
    RectF residualFrame;
    ReportAxis velocityAxis; // shared by both frames
    ReportAxis counts;
    ReportAxis residuals; // (counts - model) / sqrt(model)
    bool points = false; // points with error bars; else lines: the points stand too close
    // The distributions' panel beside both frames; empty without distributions.
    RectF distributionFrame;
    ReportAxis distributionValues;
    ReportAxis probability;
};

// The spectrum in mm/s with the fitted curve and each site's subspectrum, a panel of normalised residuals beneath,
// and the caption, on the canvas's whole surface; with distributions, their histograms in a panel (c) beside both.
// Points without a finite velocity or count are left out, and a model that is not positive gives no residual; the
// caption says how many. A figure without points is drawn with empty frames and says so. Throws std::invalid_argument
// when counts, model or a site's curve is not as long as the velocities: a caller's fault, not the data's.
FitReportLayout drawFitReport(const FitFigure& figure, ReportCanvas& canvas);

} // namespace velofold
