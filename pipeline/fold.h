#pragma once

#include "analysis/autoshift.h"
#include "analysis/bestwindow.h"
#include "calibration/calibrationfile.h"
#include "files/bigfile.h"
#include "plot/report.h"
#include "store/store.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velofold {

// How a command folds the runs it loaded.
struct FoldChoice {
    std::uint32_t low = 1; // typed bounds, which the reduction orders and clamps
    std::uint32_t high = 128;
    bool autoShift = false;
    std::int32_t shift = 0; // without autoShift
    bool bestWindow = false;
    // With autoShift and bestWindow: the shift over the best window's rows, as calibrate finds it, rather than over
    // every row (fit; fold keeps its own).
    bool shiftOverBand = false;
    // The window, or the best one, was asked for rather than taken by default: moot for one-row runs, which say so.
    bool windowAsked = false;
};

// The choice for runs of this shape: raw one-row spectra are folded over their row alone (kOneRow), whatever window
// was chosen or would be sought; the others as chosen.
FoldChoice choiceForShape(FoldChoice choice, RunShape shape);

// What a front end tells when the window asked for is moot (one-row runs), or nothing.
std::optional<std::string> mootWindowNote(const FoldChoice& choice, RunShape shape);

struct FoldOutcome {
    std::int32_t shift = 0;
    FoldShiftFit fit; // with autoShift
    BestWindow best; // with bestWindow; when none is found the window stays as chosen
};

// Sets the window, finds the shift when it is automatic, reduces, and with bestWindow moves to the best window and
// reduces again: the same steps for fold, calibrate and every run of a series.
FoldOutcome foldLoaded(SpectrumStore& store, const FoldChoice& choice);

// Runs to sum and how to fold them.
struct FoldRequest {
    std::vector<std::string> files;
    FoldChoice choice;
    bool excludeFlagged = false; // check the runs against each other first and sum only those that pass
};

struct FoldResult {
    bool ok = false;
    // For standard error, in order: the runs left out and why, warnings on the fold, and last the failure when not ok.
    std::vector<std::string> messages;
    std::vector<std::string> files; // the runs summed
    std::unique_ptr<SpectrumStore> store; // when ok: reduced at the outcome's window and shift
    FoldOutcome outcome;
    RunShape shape = RunShape::Matrix; // of the runs summed
    bool readFolded = false; // the spectrum was read folded (a .spc): no window, no fold made here
};

// Folds runs already loaded into the store (files, as the result names them): foldLoaded at choiceForShape with the
// warnings of foldFiles, the moot window's note first.
FoldResult foldStore(std::unique_ptr<SpectrumStore> store, std::vector<std::string> files, const FoldChoice& choice,
    RunShape shape = RunShape::Matrix);

// Loads the request's runs, .big files or raw one-row spectra (loadRunFilesToReduce), (those that pass the check, with
// excludeFlagged) into a store of its own and folds them.
FoldResult foldFiles(const FoldRequest& request);

// The summary lines fold and calibrate start with: "files:", "window:", "significance:" (when the best window was
// sought) and "shift:".
std::string formatFoldHead(const SpectrumStore& store, bool bestWindow, const BestWindow& best, std::int32_t shift);

// What fold prints when no output went to standard output: the head, "chi2:" and "fold-offset:" for an automatic
// shift, "folded-counts:", and "excluded:" when flagged runs were left out.
std::string formatFoldSummary(const FoldRequest& request, const FoldResult& result);

// The caption facts of fold --report: the runs, how the shift and window were chosen, the calibration (when one was
// read from calibrationPath), this program's version and the date (SOURCE_DATE_EPOCH's, when set).
ReportInfo foldReportInfo(const FoldRequest& request, const FoldResult& result, const std::string& calibrationPath,
    const CalibrationRecord* calibration);

} // namespace velofold
