/*
 * Turns run files, or a store already loaded, into one folded spectrum and describes the result as
 * summary text and report facts. foldFiles checks and loads the runs, foldStore fits the choice to
 * their shape, and foldLoaded does the reducing. The store carries state between these steps: its
 * amplitude bounds have to be set before Reduce, and the summary later reads the window back from
 * it. formatFoldSummary dereferences the result's store, so it needs a result that is ok.
 */
#include "fold.h"

#include "runchecks.h"

#include "analysis/bandshift.h"

#include "files/bigfile.h"
#include "store/reduction.h"
#include "text/numbers.h"
#include "text/stamp.h"
#include "velofold/version.h"

#include <string>

namespace velofold {

FoldOutcome foldLoaded(SpectrumStore& store, const FoldChoice& choice)
{
    FoldOutcome outcome;
    store.AmpLow = choice.low;
    store.AmpHigh = choice.high;
    outcome.shift = choice.shift;
    // No Reduce follows on this path: the store is returned as findShiftOverBestWindow leaves it,
    // so that call has to leave it reduced at the band's window and shift. The braces fill
    // FoldOutcome by position: shift, fit, best.
    if (choice.autoShift && choice.bestWindow && choice.shiftOverBand) {
        const BandShift band = findShiftOverBestWindow(store);
        return { band.fit.shift, band.fit, band.best };
    }
    // The shift is settled before the best window is sought and is not searched again once the
    // window moves.
    if (choice.autoShift) {
        outcome.fit = findFoldShift(store);
        outcome.shift = outcome.fit.shift;
    }
    // findBestWindow receives the store alone, so the reduction at the chosen shift has to come
    // first.
    Reduce(store, outcome.shift);
    if (choice.bestWindow) {
        outcome.best = findBestWindow(store);
        if (outcome.best.found) {
            store.AmpLow = outcome.best.low;
            store.AmpHigh = outcome.best.high;
            // New bounds do not refold by themselves. Without this second pass the spectrum would
            // still be the sum over the earlier window while the summary names the new one.
            Reduce(store, outcome.shift);
        }
    }
    return outcome;
}

FoldChoice choiceForShape(FoldChoice choice, RunShape shape)
{
    // Equal bounds make a window of a single row. With bestWindow off, foldLoaded skips both the
    // search and its band branch, even when shiftOverBand is set; autoShift is left as it was, so
    // an automatic shift is still found over that row.
    if (shape == RunShape::OneRow) {
        choice.low = kOneRow;
        choice.high = kOneRow;
        choice.bestWindow = false;
    }
    return choice;
}

std::optional<std::string> mootWindowNote(const FoldChoice& choice, RunShape shape)
{
    if (shape != RunShape::OneRow || !choice.windowAsked)
        return std::nullopt;
    return "the window is moot for raw one-row spectra, whose counts lie in row " + std::to_string(kOneRow)
        + " alone: that row is folded";
}

namespace {

    // Expects the choice already fitted to the shape. With the one asked for, one-row runs would
    // be told that no window was found although none was sought.
    void noteFoldWarnings(FoldResult& result, const FoldChoice& choice)
    {
        if (choice.autoShift && result.outcome.fit.degreesOfFreedom == 0)
            result.messages.push_back(
                "--shift auto: the window holds no counts, so there is nothing to fold; shift 0 kept");
        // The bounds come from the store rather than the choice, so the message names those the
        // fold really used.
        if (choice.bestWindow && !result.outcome.best.found)
            result.messages.push_back("no amplitude window has a positive baseline; keeping "
                + std::to_string(result.store->AmpLow) + ":" + std::to_string(result.store->AmpHigh));
    }

} // namespace

// Takes ownership of the store and has no failing path: an empty window or a missing best window
// adds a warning, and the result is still ok.
FoldResult foldStore(
    std::unique_ptr<SpectrumStore> store, std::vector<std::string> files, const FoldChoice& asked, RunShape shape)
{
    FoldResult result;
    result.files = std::move(files);
    result.store = std::move(store);
    result.shape = shape;
    if (std::optional<std::string> note = mootWindowNote(asked, shape))
        result.messages.push_back(std::move(*note));
    const FoldChoice choice = choiceForShape(asked, shape);
    result.outcome = foldLoaded(*result.store, choice);
    noteFoldWarnings(result, choice);
    result.ok = true;
    return result;
}

FoldResult foldFiles(const FoldRequest& request)
{
    std::vector<std::string> files = request.files;
    std::vector<std::string> messages;
    if (request.excludeFlagged) {
        PassingRuns passing = runsThatPass(request.files);
        messages = std::move(passing.messages);
        // No list of runs means the check itself failed. The result then names the files as
        // requested, since none were singled out, and has no store.
        if (!passing.runs) {
            FoldResult result;
            result.files = std::move(files);
            result.messages = std::move(messages);
            return result;
        }
        files = std::move(*passing.runs);
    }
    auto store = std::make_unique<SpectrumStore>();
    RunShape shape = RunShape::Matrix;
    if (const FileResult loaded = loadRunFilesToReduce(*store, files, shape); !loaded) {
        FoldResult result;
        result.files = std::move(files);
        result.messages = std::move(messages);
        result.messages.push_back(loaded.message);
        return result;
    }
    FoldResult result = foldStore(std::move(store), std::move(files), request.choice, shape);
    // foldStore starts a message list of its own, so the check's messages are put in front of it
    // here to keep the documented order.
    result.messages.insert(result.messages.begin(), messages.begin(), messages.end());
    return result;
}

std::string formatFoldHead(const SpectrumStore& store, bool bestWindow, const BestWindow& best, std::int32_t shift)
{
    std::string text = "files: " + formatInteger(store.FilesOpened) + "\nwindow: " + formatUnsigned(store.AmpLow) + " "
        + formatUnsigned(store.AmpHigh) + "\n";
    if (bestWindow)
        text += "significance: " + (best.found ? formatFixed(best.significance, 3) : std::string("none")) + "\n";
    return text + "shift: " + formatInteger(shift) + "\n";
}

std::string formatFoldSummary(const FoldRequest& request, const FoldResult& result)
{
    const SpectrumStore& store = *result.store;
    const FoldOutcome& outcome = result.outcome;
    std::uint64_t total = 0;
    for (std::uint64_t count : store.FoldedSpectrum)
        total += count;
    // The request still holds the choice as asked, so it is fitted to the shape again. Otherwise
    // one-row runs would print "significance: none" for a search that never ran.
    std::string text
        = formatFoldHead(store, choiceForShape(request.choice, result.shape).bestWindow, outcome.best, outcome.shift);
    if (request.choice.autoShift) {
        // Zero degrees of freedom marks a fit that had no counts to work on, so its figures are
        // printed as "none" rather than as numbers.
        if (outcome.fit.degreesOfFreedom > 0)
            text += "chi2: " + formatFixed(outcome.fit.chi2PerDegree, 3)
                + "\nfold-offset: " + formatFixed(outcome.fit.foldOffset, 2) + "\n";
        else
            text += "chi2: none\nfold-offset: none\n";
    }
    text += "folded-counts: " + formatUnsigned(total) + "\n";
    // The result lists just the runs that passed, so the difference is the number left out: 10
    // requested and 8 summed print "excluded: 2".
    if (request.excludeFlagged)
        text += "excluded: " + formatUnsigned(std::uint64_t(request.files.size() - result.files.size())) + "\n";
    return text;
}

namespace {

    ReportCalibration reportCalibration(const std::string& source, const Calibration& c)
    {
        ReportCalibration figures;
        figures.source = source;
        // The figure's axis is the linear v(k) = (k - i0) dv; a sine drive's axis stays in channels.
        const auto measured = [&](const char* key) {
            // The table entry holds pointers to Calibration members. A key without a sigma member
            // has a null pointer there, which must not be applied, and reports 0.0.
            const CalibrationField& field = calibrationField(key);
            return Measured { c.*field.value, field.sigma ? c.*field.sigma : 0.0 };
        };
        if (c.drive == DriveShape::Linear) {
            figures.velocityPerChannel = measured("velocity-per-channel");
            figures.zeroChannel = measured("zero-channel");
        }
        figures.maxVelocity = measured("vmax");
        figures.lineWidth = measured("line-width");
        return figures;
    }

} // namespace

// A null calibration leaves the caption's calibration unset, and calibrationPath is then not used.
ReportInfo foldReportInfo(const FoldRequest& request, const FoldResult& result, const std::string& calibrationPath,
    const CalibrationRecord* calibration)
{
    ReportInfo info;
    if (calibration)
        info.calibration = reportCalibration(calibrationPath, calibration->calibration);
    info.files = result.files;
    if (request.choice.autoShift) {
        info.shiftChoice = ShiftChoice::Automatic;
        info.chi2PerDegree = result.outcome.fit.chi2PerDegree;
        info.foldOffset = result.outcome.fit.foldOffset;
    }
    if (request.choice.bestWindow) {
        info.windowChoice = result.outcome.best.found ? WindowChoice::Best : WindowChoice::BestNotFound;
        info.significance = result.outcome.best.significance;
    }
    info.version = kVersion;
    info.date = formatStampTime("%Y-%m-%d %H:%M UTC");
    return info;
}

} // namespace velofold
