#pragma once

// The least-squares problem of a fit of one model to several spectra: the fit's vector holds the shared parameters
// once, then every spectrum's own. The shared ones are one parameter block, each spectrum's own another, and each
// spectrum is a residual block over its own block and the shared one, so that every spectrum's residuals move the
// same shared values.

#include "fitdata.h"
#include "hyperfinemodel.h"
#include "parameterlinks.h"

#include <string>
#include <vector>

namespace velofold {

// A term of one spectrum's parameter: constant times the value at place times the values at the factors' places.
struct PlaceTerm {
    double constant = 1.0;
    int place = 0;
    std::vector<int> factors;
};

struct FitProblem {
    ModelLayout layout; // one spectrum's parameters
    std::vector<const SpectrumData*> spectra;
    ResolvedLinks links;
    // Per spectrum, per slot of the layout: where it is in the fit's vector; -1 for one linked or a held area.
    std::vector<std::vector<int>> place;
    // Per spectrum, per slot: what its value is made of (a linked one's and a held area's, see resolveLinks).
    std::vector<std::vector<std::vector<PlaceTerm>>> sources;
    std::vector<int> slot; // per place in the fit's vector: its slot of the layout; -1 for a fitted factor
    std::vector<int> factor; // per place: the fitted factor (into links.factors); -1 for a slot
    std::vector<int> spectrum; // per place: its spectrum; -1 for a parameter every spectrum shares
    int count = 0;
    // The parameter blocks, ranges of the fit's vector: the shared one (when any is), then each spectrum's own.
    struct Block {
        int first = 0;
        int size = 0;
    };
    std::vector<Block> blocks;
    std::vector<std::vector<int>> blocksOf; // per spectrum: the blocks its residuals depend on
};

// The slots and fitted factors named in shared (as one spectrum's fit names them) are one parameter for every
// spectrum; the others are each spectrum's own, in the order of the spectra; linked slots and held areas are none,
// their values made of the others'. With one spectrum, no links and none shared, the fit's vector is the layout's and
// one block.
FitProblem fitProblem(const SiteModel& model, std::vector<const SpectrumData*> spectra,
    const std::vector<std::string>& shared, const std::vector<ParameterLink>& links = {},
    const std::vector<ParameterSetting>& settings = {});

// One spectrum's parameters, in the layout's order, out of the fit's vector.
std::vector<double> spectrumValues(const FitProblem& problem, int spectrum, const std::vector<double>& p);

// The derivatives of one spectrum's parameter by the places it is made of: (place, derivative) pairs.
std::vector<std::pair<int, double>> slotDerivatives(
    const FitProblem& problem, int spectrum, int slot, const std::vector<double>& p);

struct Solution {
    bool converged = false;
    std::string message;
    double cost = 0.0;
    int iterations = 0;
};

// Weights 1 / sigma per spectrum and channel; lowest bounds per place (-inf: none); fixed places held.
Solution solve(const FitProblem& problem, const std::vector<std::vector<double>>& weights,
    const std::vector<bool>& fixed, const std::vector<double>& lowest, int maxIterations, std::vector<double>& p);

// Every spectrum's weighted residuals (counts - model) / sigma, one after the other, at p and with the velocities
// of each spectrum's channels as the given calibration's or, without one, the spectrum's own.
std::vector<double> residuals(const FitProblem& problem, const std::vector<std::vector<double>>& weights,
    const std::vector<double>& p, const std::vector<std::vector<double>>* velocities = nullptr);

// The derivatives of the residuals by every place of the fit's vector, row-major.
std::vector<double> residualJacobian(
    const FitProblem& problem, const std::vector<std::vector<double>>& weights, const std::vector<double>& p);

} // namespace velofold
