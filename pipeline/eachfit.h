#pragma once

// fit --each: several runs, each folded alone and its own spectrum, fitted at once as series --fit --share fits them.

#include "fitrun.h"
#include "sharedfit.h"

#include <string>
#include <vector>

namespace velofold {

struct EachFitRun {
    bool ok = false;
    std::vector<Message> messages; // as FitRun's, each run's fold messages named by its file
    CalibrationRecord calibration;
    std::vector<FitRun> folds; // one per run, in the order given, folded only
    std::vector<SpectrumData> spectra;
    HyperfineFit fit; // its parameters named by run: "run2.site1.isomer-shift"
};

// Folds each of the request's files alone as fit folds them (refusing as fitCalibrated does, the run named) and fits
// them at once with request's only model, `shared` common to all.
EachFitRun runEachFit(const FitRequest& request, const std::vector<std::string>& shared, const SpectraFitter& fitter);

// The runs and what they share, chi2 per degree of freedom and dof of the whole, each shared parameter with its sigma,
// then each run's file, window, shift, own chi2 and dof and parameters after "runN.".
std::string formatEachSummary(const FitRequest& request, const std::vector<std::string>& shared, const EachFitRun& run);

// The same as a JSON object: the runs (file, window, shift, own chi2 and dof), the shared names, and the joint fit's
// figures, parameters and correlation as fit --json writes them.
std::string formatEachJson(const FitRequest& request, const std::vector<std::string>& shared, const EachFitRun& run);

} // namespace velofold
