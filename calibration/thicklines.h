#pragma once

// The calibration foil's lines through the transmission integral (transmission.h), for a foil too thick for
// Lorentzians: counts = scale B(u) [1 - f (1 - T(v))], T over the foil's six lines of one width W at shares
// 3 : x : 1 : 1 : x : 3, t_a and f fitted. The centres stay free in channels, as the thin line fit leaves them, so that
// the drive is fitted through them alike; a drive through the thin fit's centres maps channels to velocities while
// the lines are fitted (its error of a part in 10^4 moves t_a and W by as much and the centres by nothing, the lines
// being symmetric). Internal to the calibration's fit.

#include "calibration.h"

#include <Eigen/Core>
#include <ceres/ceres.h>

#include <array>
#include <string>
#include <vector>

namespace velofold::detail {

struct ThickLineStart {
    int lines = 6; // 6, or 4: lines 2 to 5, the outer two placed beyond the ends as the thin fit places them
    double scale = 1.0; // counts per unit of the baseline
    double baseline[3] {}; // the thin fit's, in units of scale
    std::array<double, 6> centres {}; // the thin fit's, channels
    double width = 0.0; // the thin fit's line width, mm/s
    DriveShape drive = DriveShape::Linear;
    double q[3] {}; // the drive through the thin fit's centres (drivemodel.h)
    double sourceWidth = kNaturalLineWidth;
};

struct ThickLineFit {
    bool converged = false;
    std::string message;
    std::array<double, 6> centres {}; // channels, the first `lines`
    Eigen::MatrixXd centreCovariance;
    double chi2PerDegree = 0.0;
    int degrees = 0;
    std::vector<double> residuals; // (counts - model) / sigma, every channel
    ThickFoil foil;
};

// Every fit of the calibration is small and dense: QR, no output, and a result only when it converged to a finite
// cost.
bool solveQuietly(ceres::Problem& problem, double tolerance, ceres::Solver::Summary& summary);

// Uncertainties scaled up by chi2 per degree of freedom when that exceeds 1, as the thin fit's.
ThickLineFit fitThickLines(const double* counts, const double* weights, const ThickLineStart& start);

} // namespace velofold::detail
