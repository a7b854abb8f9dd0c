#pragma once

// What a fit reports of its vector: every spectrum's parameters in the layout's order (those common to every
// spectrum once, first, named as one spectrum's fit names them; the others as "spectrumN.site1.width"), each fitted
// factor after the parameter whose link first names it, areas as shares of their spectrum's. Without links or shared
// parameters, one for each place of the fit's vector, in its order.

#include "fitproblem.h"

#include <string>
#include <vector>

namespace velofold {

struct ReportedParameter {
    std::string name;
    int slot = -1; // of the layout; -1 for a fitted factor
    int factor = -1; // into the problem's links.factors
    int spectrum = 0; // whose values it is evaluated with
    int site = -1;
};

std::vector<ReportedParameter> reportedParameters(const FitProblem& problem);

// The reported values at p and their derivatives by the fit's vector (reported.size() x problem.count, row-major).
void reportedFigures(const FitProblem& problem, const std::vector<ReportedParameter>& reported,
    const std::vector<double>& p, std::vector<double>& values, std::vector<double>& jacobian);

// Held: a held area, or one whose value depends on held places alone.
bool reportedHeld(const FitProblem& problem, const ReportedParameter& reported, const std::vector<double>& p,
    const std::vector<bool>& fixed);

} // namespace velofold
