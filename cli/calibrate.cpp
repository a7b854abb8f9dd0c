/*
 * Turns the option texts of calibrate into one request, has calibrateRuns fold and fit the runs,
 * and reports the outcome. Option values are judged first, and a bad one leaves as a UsageError,
 * which runSubcommand turns into exit code 2; from calibrateRuns on, failures come back as results
 * and end in code 1. Notes and doubts go to standard error, while standard output carries either
 * the summary or the calibration itself. The parser fills the same options object that is read
 * later, so it has to outlive the parse.
 */
#include "calibrate.h"

#include "console.h"
#include "fitting.h"

#include "calibration/calibration.h"
#include "calibration/calibrationdoubts.h"
#include "calibration/calibrationfile.h"
#include "files/outputcheck.h"
#include "files/outputwrite.h"
#include "pipeline/absorberoption.h"
#include "pipeline/calibrate.h"
#include "pipeline/fold.h"
#include "pipeline/foldtext.h"
#include "text/escape.h"
#include "text/result.h"

#include <charconv>
#include <cstdio>
#include <memory>

namespace velofold::cli {

namespace {

    // Prints the message and hands back code 1, but does not itself end the subcommand: callers
    // have to return its result.
    int failure(const std::string& message)
    {
        printError(message);
        return 1;
    }

    CalibrationOptions fitOptionsOf(const CalibrateOptions& options)
    {
        CalibrationOptions fitOptions;
        fitOptions.rising = options.rising;
        // The drive is kept as text until here, so an unknown name becomes a UsageError that
        // quotes what was typed.
        if (const std::optional<DriveShape> drive = driveNamed(options.drive))
            fitOptions.drive = *drive;
        else
            throw UsageError { "--drive: '" + options.drive + "' is not linear or sine" };
        // An empty text leaves the limit at the default that CalibrationOptions itself carries.
        if (!options.maxLinearity.empty()) {
            const std::string& text = options.maxLinearity;
            double value = 0.0;
            const auto parsed = std::from_chars(text.data(), text.data() + text.size(), value);
            // from_chars stops at the first character that does not fit, so the end is compared as
            // well: "0.1mm" yields 0.1 but leaves the pointer at the first m, and is refused. The
            // range test is a negated "inside" so that "nan", which from_chars accepts and for
            // which both comparisons are false, is refused too. 0 is refused, 10 is taken.
            if (parsed.ec != std::errc() || parsed.ptr != text.data() + text.size() || !(value > 0.0 && value <= 10.0))
                throw UsageError { "--max-linearity: '" + text + "' is not a number of mm/s above 0 and at most 10" };
            fitOptions.maxLinearity = value;
        }
        AbsorberChoice absorber;
        // Here a value means refusal, the reverse of driveNamed above: the optional holds the
        // reason, and absorber is read only when it is empty.
        if (const std::optional<std::string> why = parseAbsorber(options.absorber, options.sourceWidth, absorber))
            throw UsageError { *why };
        fitOptions.thickAbsorber = absorber.thick;
        fitOptions.sourceWidth = absorber.sourceWidth;
        return fitOptions;
    }

    // The fold calibrate makes: the typed window, or the best window when none is typed.
    FoldChoice foldChoiceOf(const CalibrateOptions& options)
    {
        const Parsed<ShiftText> shift = parseShift(options.shift);
        if (!shift.value)
            throw UsageError { shift.error };
        FoldChoice choice;
        choice.autoShift = shift.value->automatic;
        choice.shift = shift.value->shift;
        // The two flags are opposites here, both taken from whether a window text was given.
        choice.bestWindow = options.window.empty();
        choice.windowAsked = !options.window.empty();
        // With the best window, low and high keep the defaults of FoldChoice and no text is
        // parsed.
        if (!choice.bestWindow) {
            const Parsed<WindowBounds> window = parseWindow(options.window);
            if (!window.value)
                throw UsageError { window.error };
            choice.low = window.value->low;
            choice.high = window.value->high;
        }
        return choice;
    }

    // The options are all judged before calibrateRuns is called, so a usage error costs no fit and
    // writes no output. The checks run in order and the first to throw wins: with both a bad drive
    // and a bad shift, only the drive is reported.
    int calibrate(const CalibrateOptions& options)
    {
        CalibrateRequest request;
        request.fit = fitOptionsOf(options);
        request.choice = foldChoiceOf(options);
        // Without -o the path is empty; the uses of output below are each guarded by the same test
        // of outPath.
        const NamedOutput output = nameOutput("-o", options.outPath);
        // Checked against the input runs ahead of any writing, since the calibration would
        // otherwise be written only after the whole fit had been done.
        if (!options.outPath.empty())
            if (const std::optional<std::string> clash = findOutputClash(options.files, { output }))
                throw UsageError { *clash };
        for (const std::string& file : options.files)
            request.runs.push_back({ file, nullptr });
        // Filled from the same list in the same order as runs, so the name at an index belongs to
        // the run at that index.
        request.names = options.files;

        // The fit is passed in as a callback, so fitting() is first called when calibrateRuns has
        // a spectrum to fit; runs that fail earlier never reach it. The array reference keeps the
        // length kHalf in the type.
        const Result<Calibrated> calibrated
            = calibrateRuns(request, [](const std::uint64_t(&spectrum)[kHalf], const CalibrationOptions& fit) {
                  return fitting().calibrateSpectrum(spectrum, fit);
              });
        if (!calibrated)
            return failure(calibrated.error());
        // This note, the doubts and the warnings leave the exit code alone. They go to standard
        // error, so they cannot mix with a calibration written to standard output.
        if (const std::optional<std::string> note = mootWindowNote(request.choice, calibrated->shape))
            printError(*note);
        for (const Message& doubt : calibrationDoubts(calibrated->record.calibration, "", false))
            printError(messageLine(doubt));
        for (const Message& said : calibrated->warnings)
            printError(messageLine(said));
        // Told only when a calibration is to be written, as the shortfall concerns the file's list
        // of names: with 300 runs given and 250 listed it reads "250 of the 300 runs".
        if (!options.outPath.empty() && calibrated->runsListed < options.files.size())
            printError("the calibration file lists " + std::to_string(calibrated->runsListed) + " of the "
                + std::to_string(options.files.size()) + " runs by name; it holds at most "
                + std::to_string(kLargestCalibrationFile / 1024) + " KiB");
        // Standard output under any name (-, /dev/stdout, /dev/fd/1, ...) gets the calibration alone.
        const bool toStandardOutput = !options.outPath.empty() && goesToStandardOutput(output);
        // Writing comes before the summary, so a failed write returns 1 without having printed
        // figures that would look like success.
        if (!options.outPath.empty()) {
            if (const FileResult written = writeOutput(output, "calibration", calibrated->file); !written)
                // A failure on standard output is told without its reason, as it always was.
                return failure(toStandardOutput ? "cannot write the calibration to standard output" : written.message);
            if (toStandardOutput)
                return 0;
        }

        std::string summary = formatCalibrateSummary(request, *calibrated);
        // Reached with a path only when the output is not standard output. The path is escaped so
        // that a line break in a file name cannot add a line to the summary.
        if (!options.outPath.empty())
            summary += "calibration: " + escapeControls(options.outPath) + "\n";
        std::fputs(summary.c_str(), stdout);
        return 0;
    }

} // namespace

// Binds each option to a member of options by reference; one that is not typed leaves the member's
// initial value. Apart from file names, values are stored as text unchecked here and judged later
// by fitOptionsOf and foldChoiceOf.
CLI::App* addCalibrateCommand(CLI::App& app, CalibrateOptions& options)
{
    CLI::App* command = app.add_subcommand("calibrate",
        "Calibrate the velocity axis from alpha-iron runs: fold them, fit the six lines (the inner four when the "
        "drive leaves the outer two outside) and the drive, print the figures with their 1-sigma uncertainties and "
        "write them as a calibration file for fold --calibration");
    // A name without dashes makes this positional, and the vector lets it take several; the check
    // runs on each name, so a single empty one fails the parse.
    command->add_option("FILE.big", options.files, "Alpha-iron runs to sum (all of one measurement)")
        ->required()
        ->check(fileName());
    command->add_option("-w,--window", options.window,
        "Amplitude window L:R, as typed bounds (default: the best window, as fold --best-window finds it)");
    command->add_option("-s,--shift", options.shift,
        "Fold shift in channels, used modulo 512, or auto: the shift that best aligns the two halves (default auto)");
    command->add_option("--drive", options.drive,
        "Drive model for folded channel i, v(i) in mm/s relative to the alpha-iron centroid. linear (default): "
        "v(i) = (i - i0) * dv. sine: v(i) = A * (sin(2*pi*(i - p)/1024) - sin(2*pi*(i0 - p)/1024)), a drive whose "
        "velocity follows a sine over the 1024 columns; p is the channel where the drive stands still, "
        "velocity-per-channel the slope at i0");
    command->add_flag("--rising", options.rising,
        "Velocity rises with the folded channel. Alpha-iron is symmetric, so the sign cannot be measured; by "
        "default it falls, as for a drive whose first half sweeps from -V to +V (folded channel k is column 511 - k)");
    // The 0.05 is only text here, while the value used is the default in CalibrationOptions:
    // change both together.
    command->add_option("--max-linearity", options.maxLinearity,
        "Refuse runs with a line centre further than this from the drive, mm/s, by more than 3 of the centre's own "
        "sigmas (default 0.05)");
    command->add_option("--absorber", options.absorber,
        "thin (default): the lines as Lorentzians, right for foils of effective thickness t_a up to about 2; thick: "
        "the lines through the transmission integral, for a foil of any thickness, with absorber.thickness (t_a), "
        "absorber.resonant-fraction (of the counts in the window), the foil's own line width and the ratio of lines 2 "
        "and 5 to 3 and 4 fitted beside the centres");
    command->add_option("--source-width", options.sourceWidth,
        "With --absorber thick: the source line's full width at half maximum, mm/s (default the natural 0.097)");
    command->add_option("-o,--output", options.outPath, "Write the calibration file; - for standard output")
        ->check(fileName());
    // Example for a linear drive with velocity-per-channel -0.04 and zero-channel 250:
    // drive-amplitude is 256 x 0.04 = 10.24 mm/s, while vmax is taken at channel 511, 261 x 0.04 =
    // 10.44 mm/s. The two differ because they are measured from different zeros.
    command->footer(
        "Prints velocity-per-channel (mm/s, signed), zero-channel (the folded channel of the alpha-iron centroid), "
        "vmax (the largest |v| over channels 0..511 relative to the alpha-iron centroid, not the drive's setting), "
        "drive-amplitude (the drive's largest velocity relative to the source: 256 |velocity-per-channel| for a "
        "linear drive, |A| for a sine drive) and source-shift (the velocity at folded channel 255.5, where the drive "
        "turns round: +0.11 mm/s for a cobalt-in-rhodium source, -0.11 when the sign of the axis is wrong), each with "
        "its -sigma; with --shift auto the fold point (the sub-channel shift) and its sigma; linearity (largest "
        "distance of the fitted centres from the drive, mm/s), line-width (mm/s) and chi2 (the line fit, per degree "
        "of freedom); lines 2-5 when the drive was fitted to the inner four lines (a linear drive of about +-3.3 to "
        "+-5.3 mm/s). With --absorber thick also absorber: thick and source-width, then absorber.thickness (t_a), "
        "absorber.resonant-fraction, absorber.width (the foil's own, as line-width then is) and absorber.line-ratio "
        "(lines 2 and 5 over 3 and 4, 2 without texture), each with its -sigma, which the file keeps as comments. A "
        "thin fit whose lines 1 and 6 are less than 2.7 times as deep as lines 3 and 4 (3 in a thin foil) warns, or "
        "refused for its chi2 says, that the foil looks thick. Exit 1 with the reason when the spectrum is not taken "
        "for alpha-iron: fewer than four clear "
        "lines, or four or five on a sine drive; line 2 or 5 less than a quarter of its width from an end, or an "
        "outer line inside the range of a drive fitted to the inner four; a fit that does not converge, a fitted line "
        "less than 3 sigma deep, centres out of order, a chi2 per degree "
        "of freedom above the limit of counting noise and model error (about 1.85: a wrong shift or damaged "
        "channels), a centre beyond --max-linearity, or a sine drive that turns round more than a channel inside the "
        "folded half; and when --shift auto cannot decide between two shifts.");
    return command;
}

int runCalibrate(const CalibrateOptions& options)
{
    return runSubcommand([&] { return calibrate(options); });
}

} // namespace velofold::cli
