#pragma once

// series --fit: one site model fitted to every run of a series, its parameters as columns of the summary, and the
// figure of the fitted parameters against the runs.

#include "fitrun.h"
#include "histogramrun.h"
#include "series.h"

#include "calibration/calibrationfile.h"
#include "hyperfine/sitemodel.h"
#include "plot/trendreport.h"

#include <optional>
#include <regex>
#include <string>
#include <vector>

namespace velofold {

struct SeriesFit {
    SiteModel model;
    std::vector<SettingText> settings; // checked (checkFitRequest) beforehand
    std::string calibrationPath;
    CalibrationRecord calibration; // read from calibrationPath
    bool autoShift = false; // each run's shift is found on its own
    std::vector<std::string> links; // as fit's --link, checked beforehand
    // A shift typed (--shift): folded there regardless of where the run's halves agree best.
    bool shiftGiven = false;
    // --dist: each histogram's mean, sd and most probable value; --components (the model holding the components and
    // links the split made): the mixture's. Columns after the total area, as the parameters'.
    std::vector<HistogramRequest> histograms;
    bool mixture = false;
};

// The columns fit_chi2 and fit_dof, then every parameter of the model in the fit's order and the sites' combinations
// (combinationColumns), named as fit's summary names them, each followed by its total sigma (<name>-sigma, "fixed" for
// a held one), printed as fit prints them, and its statistical sigma alone (<name>-statistical-sigma): the part that
// differs between runs, where the calibration's is common to every run of one calibration. apply fits the run's folded
// spectrum through the fitter, which it calls from several threads at once. The run fails with the fit's reason when
// its fold is at another shift than the calibration's or cannot be decided (foldRefusal), when the fitter cannot run
// or when the fit is refused; a chi2 above counting noise is a note.
RunExtension fitExtension(const SeriesFit& fit, SpectrumFitter fitter);

// Why a run folded for the fit cannot take the calibration's velocities: its automatic shift cannot be decided, it
// was folded at another shift than the calibration's, or, no shift typed, its halves agree clearly better at another
// (ownFoldElsewhere); nothing when it can.
std::optional<std::string> foldRefusal(const SeriesFit& fit, const SpectrumStore& store, const RunResult& folded);

// A parameter's three cells in those columns; three empty ones for none.
void appendParameterCells(std::vector<Cell>& cells, const FittedParameter* parameter);

// What a site's spectrum determines of its parameters together (a combined site's quadrupole-energy,
// quadrupole-shift and quadrupole-mixing), as columns after the parameters' and before total-area, three each as a
// parameter's: named as fit prints them, with the site (0-based) and the unit.
struct CombinationColumn {
    std::string name; // "site1.quadrupole-energy"
    int site = -1;
    std::string unit; // "mm/s"
};
std::vector<CombinationColumn> combinationColumns(const SiteModel& model);

// The fit's combination of that name, the joint fit's for one of its spectra (0-based) first; none when it has none.
const FittedParameter* combinationNamed(const HyperfineFit& fit, const std::string& name, std::size_t spectrum = 0);

// Sites of one kind keep their labels from run to run: each fitted run's sites of one kind (those the rule may
// renumber, see sitelabels.h) trade columns to lie nearest, in their sigmas, to the last fitted run before it, in
// the series' order, so that a trend follows one site where the rule's order would change (fields that cross). The
// first fitted run keeps the fit's numbering. extension is the series' whole one, the fit's columns among its others.
void followSites(const SeriesFit& fit, const RunExtension& extension, std::vector<RunResult>& results);

// The number a run's file name (without its folder) holds where the regex finds it: the first capture group's text
// when the regex has one, else the whole match, read whole as a number the C locale's way. Nothing when the regex
// finds nothing there or what it finds is not a finite number.
std::optional<double> numberInName(const std::string& run, const std::regex& pattern);

// What the trend's x is: the run's place in the list (from 1), or a number from its name.
struct TrendX {
    std::vector<double> values; // one per run
    std::string fromName; // the regex, when the numbers come from the names
    std::string label; // the axis's title (--x-label); empty: what x is
};

// A usage error's message (starting with "--panels: ") for a panel that names no parameter of the model as the
// summary names it, or one named twice; nothing when every one is.
std::optional<std::string> trendPanelsFault(const SiteModel& model, const std::vector<std::string>& panels);

// A line drawn over a column's panel: a law's curve at the trend's x.
struct TrendCurve {
    std::string column; // "site1.isomer-shift"
    std::vector<double> x;
    std::vector<double> y;
};

// A panel per fitted parameter that is neither held nor fixed by the model (a lone site's area), its points from
// the runs that were fitted, each at its x with the value and sigma its summary columns write (so the figure shows
// what the table says); the caption names the model, the calibration, what x is, and how many runs failed and are
// left out. extension is the series' whole one, the fit's columns among its others. The panels named, in their
// order; none named, every site's parameter, the baseline's not (counts are no physics). A site named (--name) is
// titled by its name. shared: the columns every run shares (a joint fit's), drawn as a line at their one value
// rather than as points; curves: lines drawn over their columns' panels.
TrendFigure trendFigure(const SeriesFit& fit, const std::vector<std::string>& runs,
    const std::vector<RunResult>& results, const RunExtension& extension, const TrendX& x,
    const std::vector<std::string>& panels = {}, const std::vector<std::string>& shared = {},
    const std::vector<TrendCurve>& curves = {});

} // namespace velofold
