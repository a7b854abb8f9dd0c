#pragma once

// The steps of fit apart from its options: fold the runs, read the calibration and hold the fold to its shift, fit
// each model through the fitter handed in (the command's is the fitting module, so Ceres stays out of here), rank
// the models and write what was found.

#include "calibration/calibrationfile.h"
#include "fold.h"
#include "hyperfine/fitdata.h"
#include "hyperfine/fitresult.h"

#include "plot/fitreport.h"
#include "text/cell.h"
#include "text/result.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace velofold {

// "site1.is=0.3" (a start) or, fixed, a value held: the parameter's name or a short key after the site: is, qs (a
// doublet's quadrupole splitting, a sextet's quadrupole shift 2 eps), qshift, bhf, ratio, width, area. The short
// keys are resolved against each model (see settingsFor).
struct SettingText {
    std::string text;
    bool fixed = false;
};

struct FitRequest {
    FoldRequest fold;
    bool shiftGiven = false; // else the fold uses the calibration's shift
    std::string calibrationPath;
    std::vector<SiteModel> models; // in the order given
    std::vector<SettingText> settings; // the same for every model
    std::vector<std::string> links; // "site2.width=site1.width", the same for every model (see linksFor)
};

// The models of a fit from their texts ("sextet+doublet"), each with the baseline's shape ("flat" or "parabolic")
// and the sextets' line ratio free or held; nothing with the error, which starts with what is at fault ("model: ",
// "baseline: "), when one cannot be read.
std::optional<std::vector<SiteModel>> parseFitModels(
    const std::vector<std::string>& texts, const std::string& baseline, bool freeRatio, std::string& error);

// Gives the models' sites the names "siteN=LABEL" says (--name): nothing, or a usage error's message (starting with
// "--name: ") for a text that is no such pair, a site that no model has, a site named twice or an empty name.
std::optional<std::string> nameSites(std::vector<SiteModel>& models, const std::vector<std::string>& texts);

// "site1 doublet", or with a name "Fe3+ (site1 doublet)": how reports and captions call a site.
std::string siteLabel(const SiteModel& model, int site);

// A usage error's message (starting with the option), or nothing when every setting names a site some model has and
// a parameter of every model that has the site, with a usable value.
std::optional<std::string> checkFitRequest(const FitRequest& request);

// The settings as the fit of one model takes them, short keys turned into the model's parameter names; a setting of a
// site the model lacks is left out (another ranked model's: checkFitRequest refuses one that no model has). Throws
// std::invalid_argument with the message for a text that cannot be read (checkFitRequest says so first).
std::vector<ParameterSetting> settingsFor(const SiteModel& model, const std::vector<SettingText>& settings);

// The links of one model from their texts, short keys resolved against it. Throws std::invalid_argument with the
// message for a text that cannot be read (checkFitRequest says so first).
std::vector<ParameterLink> linksFor(const SiteModel& model, const std::vector<std::string>& links);

// A parameter as the summary prints it: its name (the baseline's level is "baseline-counts"), its value in the
// precision its kind's table gives, and its total sigma in three significant digits ("fixed" for a held one). The
// cells are the same figures before they are written, for series --fit's columns.
std::string printedParameterName(const std::string& name);
Cell parameterValueCell(const FittedParameter& parameter);
Cell parameterSigmaCell(const FittedParameter& parameter);
std::string printedParameterValue(const FittedParameter& parameter);
std::string printedParameterSigma(const FittedParameter& parameter);

// Why a fold at `shift` cannot take the velocities of a calibration made at `calibrated` (named by its path, when it
// has one).
std::string calibrationShiftRefusal(const std::string& calibrationPath, std::int32_t calibrated, std::int32_t shift);

// Why a run folded at the calibration's shift `calibrated` is refused because its halves agree clearly better at
// another (both named, and the calibration by its path when it has one); nothing when they agree best there or
// within what noise gives. The store is the run's, its window set.
std::optional<std::string> ownFoldElsewhere(
    const SpectrumStore& store, const std::string& calibrationPath, std::int32_t calibrated);

// The warning for a fit whose chi2 per degree of freedom lies above what counting noise gives; nothing for one that
// does not.
std::optional<Message> chi2Warning(const HyperfineFit& fit);

// The warning for a fit whose residuals hold a window that counting noise does not give (see residualStructure),
// naming its velocity and whether a site seems missing there or the model has a line the data lack; nothing else.
std::optional<Message> structureWarning(const HyperfineFit& fit);

// Fits one model; nothing with the reason in error when the fitter could not run at all.
using SpectrumFitter = std::function<std::optional<HyperfineFit>(const std::uint64_t (&spectrum)[kHalf],
    const Calibration& calibration, std::int32_t shift, const HyperfineFitOptions& options, std::string& error)>;

// Fits one model with its options; nothing with the reason in error when the fitter could not run at all.
using ModelFitter = std::function<std::optional<HyperfineFit>(const HyperfineFitOptions& options, std::string& error)>;

// Fits every model with the settings and links through fitOne and ranks them. False, with the reason as the last
// message, when fitOne could not run, the best model was refused (with several models, every refused one's), or a
// refused model's solution has a BIC more than 10 below the best model that passes (naming both, with the refusal);
// otherwise a refused model's warning and the chi2's (chi2Warning) are added.
bool fitModels(const std::vector<SiteModel>& models, const std::vector<SettingText>& settings,
    const std::vector<std::string>& links, const ModelFitter& fitOne, std::vector<HyperfineFit>& fits,
    std::vector<ModelRank>& ranks, std::vector<Message>& messages);

// The summary's lines from the fits on: with several models one "rank:" line each, then the best fit's figures and
// each parameter with its total sigma.
std::string formatFitFigures(
    const std::vector<SiteModel>& models, const std::vector<HyperfineFit>& fits, const std::vector<ModelRank>& ranks);

// A JSON number with enough digits to read the same double back, null for what JSON has no number for.
std::string jsonNumber(double value);

// The JSON object's members from the ranking on, and its end: the best fit's figures, each parameter with its sigmas
// apart (a calibration-sigma of null where the velocities' uncertainty is not known) and the correlation matrix.
std::string formatFitJsonFigures(
    const std::vector<SiteModel>& models, const std::vector<HyperfineFit>& fits, const std::vector<ModelRank>& ranks);

// The JSON object's members in place of formatFitJsonFigures' for fits refused: "ok": false, the reason, and the
// ranking, where a model refused because solutions fit about equally well lists each under "solutions" with its
// chi2, chi2 per degree of freedom and parameters (as "parameters" holds them), the best first.
std::string formatFitJsonRefusal(
    const std::vector<HyperfineFit>& fits, const std::vector<ModelRank>& ranks, const std::string& reason);

struct FitRun {
    bool ok = false;
    // For standard error, in order: the runs' and the fold's messages (notes), then the failure when not ok (errors)
    // or the warnings on the fit.
    std::vector<Message> messages;
    FoldResult folded;
    CalibrationRecord calibration;
    std::vector<HyperfineFit> fits; // one per model, in the order given
    std::vector<ModelRank> ranks; // by BIC; ok only when the best fit is
};

// Folds the runs of a fit at the choice it is handed: the request's, held to the calibration's shift.
using FitFolder = std::function<FoldResult(const FoldChoice& choice)>;

// Refuses, with the reason as the last message: a calibration that cannot be read, a fold at another shift than the
// calibration's (both named), an automatic shift that cannot be decided, and a best model that was refused (its
// reason; with several models, every refused one's). The runs are the request's files folded, unless a folder is
// handed in.
FitRun runFit(const FitRequest& request, const SpectrumFitter& fitter, const FitFolder& folder = {});

// runFit once the calibration is in hand, the runs folded by folder: for callers whose runs or calibration are not
// (only) files. request.calibrationPath only names the calibration in the refusal of another shift.
FitRun fitCalibrated(
    const FitRequest& request, CalibrationRecord calibration, const FitFolder& folder, const SpectrumFitter& fitter);

// fitCalibrated's fold into run, whose calibration is set: false, the reason the last message, when the fold failed or
// is refused as fitCalibrated refuses it.
bool foldCalibrated(const FitRequest& request, const FitFolder& folder, FitRun& run);

// Why a run that is not ok was refused, without the fold's warnings before it: one reason a line.
std::string fitRefusal(const FitRun& run);

// The summary: the fold's head lines, with several models one "rank:" line each, then the best fit's figures and
// each parameter with its total sigma.
std::string formatFitSummary(const FitRequest& request, const FitRun& run);

// The same as a JSON object with the statistical and calibration sigmas apart, the correlation matrix with the
// parameters' names, the ranking and where it came from (runs, window, shift, calibration); for a run whose fits were
// all refused, where it came from and formatFitJsonRefusal.
std::string formatFitJson(const FitRequest& request, const FitRun& run);

// The figure of the best fit: the channels it used in mm/s with their counts, the fitted curve, each site's part
// (the baseline less that site's absorption alone), and a caption of how it was made with every parameter and its
// 1-sigma uncertainty.
FitFigure fitFigure(const FitRequest& request, const FitRun& run);

// fitFigure's figure of a fit to data however made: the provenance its caption starts with, and what its
// uncertainties hold ("every uncertainty 1 sigma, " ...).
FitFigure fitFigureOf(const SiteModel& model, const HyperfineFit& fit, const SpectrumData& data,
    const std::string& provenance, const std::string& uncertainty);

} // namespace velofold
