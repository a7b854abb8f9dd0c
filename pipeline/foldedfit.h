#pragma once

// fit on folded spectra given as files: a table's velocities taken as they stand, with no calibration, or a .spc's
// channels with a calibration's velocities.

#include "fitrun.h"
#include "fold.h"

#include "files/foldedtable.h"
#include "hyperfine/fitdata.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace velofold {

struct TableFitRequest {
    std::string path;
    TableColumns columns;
    // Velocities relative to the source, whose shift against the alpha-iron centroid this is: the fit's velocities
    // are the table's plus it. Without it the table's are relative to alpha-iron.
    std::optional<double> sourceShift;
    std::vector<SiteModel> models;
    std::vector<SettingText> settings;
    std::vector<std::string> links;
};

// Fits one model to velocities given; nothing with the reason in error when the fitter could not run at all.
using VelocityFitter = std::function<std::optional<HyperfineFit>(
    const SpectrumData& data, const HyperfineFitOptions& options, std::string& error)>;

struct TableFitRun {
    bool ok = false;
    // For standard error: the failure when not ok (errors), or the warnings on the fit.
    std::vector<Message> messages;
    std::size_t points = 0;
    SpectrumData data; // the points fitted, velocities relative to alpha-iron
    std::vector<HyperfineFit> fits; // one per model, in the order given
    std::vector<ModelRank> ranks;
};

// Reads the table (refused naming its line, readFoldedTableFile) and fits every model to it (fitModels).
TableFitRun runTableFit(const TableFitRequest& request, const VelocityFitter& fitter);

// "table:", "points:", "velocities:" (relative to what, their uncertainty not known), then formatFitFigures.
std::string formatTableFitSummary(const TableFitRequest& request, const TableFitRun& run);

// The same as fit's JSON object: where it came from (the table, its points and velocities, no calibration) and
// formatFitJsonFigures, every calibration-sigma null.
std::string formatTableFitJson(const TableFitRequest& request, const TableFitRun& run);

// The figure of the best fit, as fitFigure draws one: its caption names the table and says that the uncertainties
// hold no calibration's part.
FitFigure tableFitFigure(const TableFitRequest& request, const TableFitRun& run);

// The fold of fit on a .spc: its channels as they stand at the shift chosen, read folded. An automatic shift is
// refused (a .spc holds no rows to find it from), as is a file that is no .spc (its line named).
FoldResult foldedSpc(const std::string& path, const FoldChoice& choice);

// runFit on a .spc (foldedSpc): without shiftGiven the .spc is taken as folded at the calibration's shift, which a
// note says, since the file does not record its own.
FitRun runSpcFit(const FitRequest& request, const SpectrumFitter& fitter);

} // namespace velofold
