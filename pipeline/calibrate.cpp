/*
 * Takes runs to a calibration record, the text of its file and a printed summary. calibrateRuns
 * loads the runs into one store, folds it, passes the folded spectrum to the caller's fitter and
 * fills the record from the fit and from the store's window; a step that fails returns at once.
 * The finished record is formatted and parsed back before it is handed on. The summary only reads
 * that result, and needs the same request to settle the fold's choice again.
 */
#include "calibrate.h"

#include "analysis/autoshift.h"
#include "store/reduction.h"
#include "text/numbers.h"
#include "text/stamp.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace velofold {

namespace {

    // A thick foil's own figures, each with its sigma, named as fit names a thick absorber's.
    std::string thickFoilLines(const ThickFoil& foil)
    {
        // One row gives two output lines, the value and its "-sigma". The decimals apply to the
        // value alone; a sigma is written to three significant digits, so a small one does not
        // round to zero.
        const struct {
            const char* key;
            double value;
            double sigma;
            int decimals;
        } figures[] = {
            { "absorber.thickness", foil.thickness, foil.thicknessSigma, 3 },
            { "absorber.resonant-fraction", foil.resonantFraction, foil.resonantFractionSigma, 4 },
            { "absorber.width", foil.width, foil.widthSigma, 4 },
            { "absorber.line-ratio", foil.lineRatio, foil.lineRatioSigma, 3 },
        };
        std::string lines = "absorber: thick\nsource-width: " + formatDecimal(foil.sourceWidth, 3) + "\n";
        for (const auto& figure : figures)
            lines += std::string(figure.key) + ": " + formatFixed(figure.value, figure.decimals) + "\n" + figure.key
                + "-sigma: " + formatSignificant(figure.sigma, 3) + "\n";
        return lines;
    }

    // The figures calibrate prints after the fold's head lines, in the summary's order.
    std::string calibrationLines(const Calibration& c)
    {
        // Pointers are sorted rather than the fields, which leaves the table in its own order.
        // They point into what calibrationFields() gives, so that must outlive this function.
        std::vector<const CalibrationField*> fields;
        for (const CalibrationField& field : calibrationFields())
            fields.push_back(&field);
        std::sort(fields.begin(), fields.end(),
            [](const CalibrationField* a, const CalibrationField* b) { return a->summaryPlace < b->summaryPlace; });
        std::string lines = "drive: " + std::string(driveName(c.drive)) + "\n";
        for (const CalibrationField* field : fields) {
            // A field this calibration does not have is left out altogether, not printed as zero.
            if (!hasField(c, *field))
                continue;
            lines += std::string(field->key) + ": " + formatFieldValue(*field, c) + "\n";
            if (field->sigma)
                lines += std::string(field->key) + "-sigma: " + formatFieldSigma(*field, c) + "\n";
        }
        // Said only when not all six, so the summary of a six-line calibration stays as it was.
        if (c.lines != LineSet::All)
            lines += std::string("lines: ") + lineSetName(c.lines) + "\n";
        if (c.thickFoil)
            lines += thickFoilLines(*c.thickFoil);
        return lines;
    }

    // The record as its file, refused when fold would not read it back: nothing half-usable is handed on.
    Result<Calibrated> withFile(Calibrated calibrated)
    {
        calibrated.file = formatCalibrationFile(calibrated.record);
        // Size is tested as well as the parse, and the message tells the two apart: the parser's
        // own reason if it refused, the limit if the text parsed but is too long.
        const CalibrationFileParse reread = parseCalibrationFile(calibrated.file);
        if (!reread.record || calibrated.file.size() > kLargestCalibrationFile)
            return fail("cannot form a calibration file that fold would read ("
                + (reread.record ? "larger than " + std::to_string(kLargestCalibrationFile) + " bytes"
                                 : reread.record.error())
                + ")");
        // Counted from the text read back, not from the record, so it tells how many runs the file
        // really lists.
        calibrated.runsListed = reread.record->runs.size();
        return std::move(calibrated);
    }

} // namespace

Result<Calibrated> calibrateRuns(const CalibrateRequest& request, const CalibrationFitter& fitter)
{
    Calibrated calibrated;
    calibrated.store = std::make_unique<SpectrumStore>();
    // The store lives on the heap, so this reference holds while calibrated itself is moved.
    SpectrumStore& store = *calibrated.store;
    if (const FileResult loaded = loadRunsToReduce(store, request.runs, &calibrated.shape); !loaded)
        return fail(loaded.message, loaded.malformed ? Failure::Kind::Malformed : Failure::Kind::System);
    // The shape is known only once the runs are loaded, so the choice cannot be settled earlier.
    FoldChoice choice = choiceForShape(request.choice, calibrated.shape);
    choice.shiftOverBand = true;
    calibrated.folded = foldLoaded(store, choice);
    const FoldOutcome& folded = calibrated.folded;
    // Only an automatic shift can be refused as undecided; a shift the caller gave is taken as it
    // is.
    if (choice.autoShift && !folded.fit.decided)
        return fail(shiftUndecided(folded.fit));

    // Two failures are kept apart: a fitter that could not run passes its failure on unchanged,
    // while a fit without a calibration becomes a message naming the window and shift it was tried
    // at.
    const Result<CalibrationFit> fitted = fitter(store.FoldedSpectrum, request.fit);
    if (!fitted)
        return fitted.failure();
    if (!fitted->calibration)
        return fail("window " + std::to_string(store.AmpLow) + ":" + std::to_string(store.AmpHigh) + ", shift "
            + std::to_string(folded.shift) + ": not taken for alpha-iron: " + fitted->calibration.error());

    calibrated.warnings = fitted->warnings;
    CalibrationRecord& record = calibrated.record;
    record.calibration = *fitted->calibration;
    record.runs = request.names;
    // Numeric fields only, so the locale has no say.
    record.date = formatStampTime("%Y-%m-%dT%H:%M:%SZ");
    record.windowLow = store.AmpLow;
    record.windowHigh = store.AmpHigh;
    record.shift = signedShift(folded.shift);
    // Comes last because the file is formed from the record: a field set after this would be
    // missing from the file.
    return withFile(std::move(calibrated));
}

std::string formatCalibrateSummary(const CalibrateRequest& request, const Calibrated& calibrated)
{
    const FoldOutcome& folded = calibrated.folded;
    std::string summary = formatFoldHead(
        *calibrated.store, choiceForShape(request.choice, calibrated.shape).bestWindow, folded.best, folded.shift);
    if (request.choice.autoShift)
        summary += "fold-point: " + formatDecimal(folded.fit.foldOffset, 3)
            + "\nfold-point-sigma: " + formatSignificant(folded.fit.foldOffsetSigma, 3) + "\n";
    return summary + calibrationLines(calibrated.record.calibration);
}

} // namespace velofold
