#include "calibrate.h"

#include "analysis/autoshift.h"
#include "store/reduction.h"
#include "text/numbers.h"
#include "text/stamp.h"

#include <utility>

namespace velofold {

namespace {

    // The figures calibrate prints after the fold's head lines.
    std::string calibrationLines(const Calibration& c)
    {
        std::string lines = std::string("drive: ") + (c.drive == DriveShape::Linear ? "linear" : "sine") + "\n";
        lines += "velocity-per-channel: " + formatSignificant(c.velocityPerChannel, 9) + "\n";
        lines += "velocity-per-channel-sigma: " + formatSignificant(c.velocityPerChannelSigma, 3) + "\n";
        lines += "zero-channel: " + formatDecimal(c.zeroChannel, 4) + "\n";
        lines += "zero-channel-sigma: " + formatSignificant(c.zeroChannelSigma, 3) + "\n";
        lines += "vmax: " + formatDecimal(c.vmax, 4) + "\n";
        lines += "vmax-sigma: " + formatSignificant(c.vmaxSigma, 3) + "\n";
        lines += "drive-amplitude: " + formatDecimal(c.driveAmplitude, 4) + "\n";
        lines += "drive-amplitude-sigma: " + formatSignificant(c.driveAmplitudeSigma, 3) + "\n";
        lines += "source-shift: " + formatDecimal(c.sourceShift, 4) + "\n";
        lines += "source-shift-sigma: " + formatSignificant(c.sourceShiftSigma, 3) + "\n";
        if (c.drive == DriveShape::Sine) {
            lines += "amplitude: " + formatDecimal(c.amplitude, 4) + "\n";
            lines += "amplitude-sigma: " + formatSignificant(c.amplitudeSigma, 3) + "\n";
            lines += "phase-channel: " + formatDecimal(c.phaseChannel, 4) + "\n";
            lines += "phase-channel-sigma: " + formatSignificant(c.phaseChannelSigma, 3) + "\n";
        }
        lines += "linearity: " + formatDecimal(c.linearity, 4) + "\n";
        lines += "line-width: " + formatDecimal(c.lineWidth, 4) + "\n";
        lines += "chi2: " + formatDecimal(c.chi2PerDegree, 3) + "\n";
        return lines;
    }

    // The record as its file, refused when fold would not read it back: nothing half-usable is handed on.
    Result<Calibrated> withFile(Calibrated calibrated)
    {
        calibrated.file = formatCalibrationFile(calibrated.record);
        const CalibrationFileParse reread = parseCalibrationFile(calibrated.file);
        if (!reread.record || calibrated.file.size() > kLargestCalibrationFile)
            return fail("cannot form a calibration file that fold would read ("
                + (reread.record ? "larger than " + std::to_string(kLargestCalibrationFile) + " bytes"
                                 : reread.record.error())
                + ")");
        calibrated.runsListed = reread.record->runs.size();
        return std::move(calibrated);
    }

} // namespace

Result<Calibrated> calibrateRuns(const CalibrateRequest& request, const CalibrationFitter& fitter)
{
    Calibrated calibrated;
    calibrated.store = std::make_unique<SpectrumStore>();
    SpectrumStore& store = *calibrated.store;
    if (const FileResult loaded = loadRunsToReduce(store, request.runs); !loaded)
        return fail(loaded.message, loaded.malformed ? Failure::Kind::Malformed : Failure::Kind::System);
    FoldChoice choice = request.choice;
    choice.shiftOverBand = true;
    calibrated.folded = foldLoaded(store, choice);
    const FoldOutcome& folded = calibrated.folded;
    if (choice.autoShift && !folded.fit.decided)
        return fail(shiftUndecided(folded.fit));

    const Result<CalibrationFit> fitted = fitter(store.FoldedSpectrum, request.fit);
    if (!fitted)
        return fitted.failure();
    if (!fitted->calibration)
        return fail("window " + std::to_string(store.AmpLow) + ":" + std::to_string(store.AmpHigh) + ", shift "
            + std::to_string(folded.shift) + ": not taken for alpha-iron: " + fitted->calibration.error());

    CalibrationRecord& record = calibrated.record;
    record.calibration = *fitted->calibration;
    record.runs = request.names;
    // Numeric fields only, so the locale has no say.
    record.date = formatStampTime("%Y-%m-%dT%H:%M:%SZ");
    record.windowLow = store.AmpLow;
    record.windowHigh = store.AmpHigh;
    record.shift = signedShift(folded.shift);
    return withFile(std::move(calibrated));
}

std::string formatCalibrateSummary(const CalibrateRequest& request, const Calibrated& calibrated)
{
    const FoldOutcome& folded = calibrated.folded;
    std::string summary = formatFoldHead(*calibrated.store, request.choice.bestWindow, folded.best, folded.shift);
    if (request.choice.autoShift)
        summary += "fold-point: " + formatDecimal(folded.fit.foldOffset, 3)
            + "\nfold-point-sigma: " + formatSignificant(folded.fit.foldOffsetSigma, 3) + "\n";
    return summary + calibrationLines(calibrated.record.calibration);
}

} // namespace velofold
