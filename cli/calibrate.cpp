#include "calibrate.h"

#include "console.h"
#include "fitting.h"
#include "foldloaded.h"

#include "analysis/autoshift.h"
#include "analysis/bandshift.h"
#include "analysis/bestwindow.h"
#include "analysis/calibration.h"
#include "files/atomicwrite.h"
#include "files/bigfile.h"
#include "files/outputcheck.h"
#include "files/velocitytable.h"
#include "text/numbers.h"
#include "text/strtoint.h"

#include <charconv>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <unistd.h>

namespace velofold::cli {

namespace {

    constexpr const char* kStdout = "-";
    constexpr std::uintmax_t kLargestCalibrationFile = 64 * 1024;

    int usage(const std::string& message)
    {
        printError(message);
        return 2;
    }

    int failure(const std::string& message)
    {
        printError(message);
        return 1;
    }

    std::string utcNow()
    {
        const std::time_t now = std::time(nullptr);
        std::tm parts {};
        gmtime_r(&now, &parts);
        char text[32];
        // Numeric fields only, so the locale has no say.
        std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
        return text;
    }

    std::string figures(const Calibration& c)
    {
        return std::string("drive ") + (c.drive == DriveShape::Linear ? "linear" : "sine") + ", velocity-per-channel "
            + FormatSignificant(c.velocityPerChannel, 9) + " +- " + FormatSignificant(c.velocityPerChannelSigma, 3)
            + " mm/s, zero-channel " + FormatDecimal(c.zeroChannel, 4) + " +- "
            + FormatSignificant(c.zeroChannelSigma, 3) + ", vmax " + FormatDecimal(c.vmax, 4) + " +- "
            + FormatSignificant(c.vmaxSigma, 3) + " mm/s, linearity " + FormatDecimal(c.linearity, 4) + " mm/s";
    }

    std::string joined(const std::vector<std::string>& names)
    {
        std::string out;
        for (const std::string& name : names)
            out += (out.empty() ? "" : " ") + name;
        return out;
    }

    int calibrate(const CalibrateOptions& options)
    {
        CalibrationOptions fitOptions;
        fitOptions.rising = options.rising;
        if (options.drive == "linear")
            fitOptions.drive = DriveShape::Linear;
        else if (options.drive == "sine")
            fitOptions.drive = DriveShape::Sine;
        else
            return usage("--drive: '" + options.drive + "' is not linear or sine");
        if (!options.maxLinearity.empty()) {
            const std::string& text = options.maxLinearity;
            double value = 0.0;
            const auto parsed = std::from_chars(text.data(), text.data() + text.size(), value);
            if (parsed.ec != std::errc() || parsed.ptr != text.data() + text.size() || !(value > 0.0 && value <= 10.0))
                return usage("--max-linearity: '" + text + "' is not a number of mm/s above 0 and at most 10");
            fitOptions.maxLinearity = value;
        }
        const bool autoShift = options.shift == "auto";
        std::int32_t shift = 0;
        try {
            if (!autoShift)
                shift = StrToInt(options.shift);
        } catch (const ConversionError& error) {
            return usage(std::string("--shift: ") + error.what() + ", nor auto");
        }
        auto store = std::make_unique<SpectrumStore>();
        const bool bestWindow = options.window.empty();
        if (!bestWindow) {
            const std::size_t colon = options.window.find(':');
            if (colon == std::string::npos)
                return usage("--window: '" + options.window + "' is not of the form L:R");
            try {
                // Typed bounds, as fold takes them: the reduction orders and clamps them.
                store->AmpLow = std::uint32_t(StrToInt(std::string_view(options.window).substr(0, colon)));
                store->AmpHigh = std::uint32_t(StrToInt(std::string_view(options.window).substr(colon + 1)));
            } catch (const ConversionError& error) {
                return usage(std::string("--window: ") + error.what());
            }
        }
        const NamedOutput output { "-o", options.outPath, options.outPath == kStdout ? STDOUT_FILENO : -1, false };
        if (!options.outPath.empty())
            if (const std::optional<std::string> clash = FindOutputClash(options.files, { output }))
                return usage(*clash);

        const std::uint32_t low = store->AmpLow;
        const std::uint32_t high = store->AmpHigh;
        if (const FileResult loaded = LoadMatrixFilesToReduce(*store, options.files); !loaded)
            return failure(loaded.message);
        FoldOutcome folded;
        if (autoShift && bestWindow) {
            const BandShift band = findShiftOverBestWindow(*store);
            folded = { band.fit.shift, band.fit, band.best };
        } else {
            folded
                = FoldLoaded(*store, { bestWindow ? 1u : low, bestWindow ? 128u : high, autoShift, shift, bestWindow });
        }
        shift = folded.shift;
        if (autoShift && !folded.fit.decided)
            return failure(shiftUndecided(folded.fit));
        const BestWindow& best = folded.best;

        std::string fitError;
        const std::optional<CalibrationFit> fitted = fitCalibration(store->FoldedSpectrum, fitOptions, fitError);
        if (!fitted)
            return failure(fitError);
        const CalibrationFit& fit = *fitted;
        if (!fit.ok)
            return failure("window " + std::to_string(store->AmpLow) + ":" + std::to_string(store->AmpHigh) + ", shift "
                + std::to_string(shift) + ": not taken for alpha-iron: " + fit.reason);

        CalibrationRecord record;
        record.calibration = fit.calibration;
        record.runs = options.files;
        record.date = utcNow();
        record.windowLow = store->AmpLow;
        record.windowHigh = store->AmpHigh;
        record.shift = appliedShift(shift);
        const std::string text = FormatCalibrationFile(record);
        if (output.descriptor >= 0) {
            std::fflush(stdout);
            if (const FileResult written
                = WriteDescriptor(output.descriptor, "standard output", text.data(), text.size());
                !written)
                return failure("cannot write the calibration to standard output");
            return 0;
        }
        if (!options.outPath.empty())
            if (const FileResult written = WriteFile(options.outPath, text.data(), text.size()); !written)
                return failure(written.message);

        const Calibration& c = fit.calibration;
        std::string summary = "files: " + std::to_string(store->FilesOpened)
            + "\nwindow: " + std::to_string(store->AmpLow) + " " + std::to_string(store->AmpHigh) + "\n";
        if (bestWindow)
            summary
                += "significance: " + (best.found ? FormatDecimal(best.significance, 3) : std::string("none")) + "\n";
        summary += "shift: " + std::to_string(shift) + "\n";
        if (autoShift)
            summary += "fold-point: " + FormatDecimal(folded.fit.foldOffset, 3)
                + "\nfold-point-sigma: " + FormatSignificant(folded.fit.foldOffsetSigma, 3) + "\n";
        summary += std::string("drive: ") + (c.drive == DriveShape::Linear ? "linear" : "sine") + "\n";
        summary += "velocity-per-channel: " + FormatSignificant(c.velocityPerChannel, 9) + "\n";
        summary += "velocity-per-channel-sigma: " + FormatSignificant(c.velocityPerChannelSigma, 3) + "\n";
        summary += "zero-channel: " + FormatDecimal(c.zeroChannel, 4) + "\n";
        summary += "zero-channel-sigma: " + FormatSignificant(c.zeroChannelSigma, 3) + "\n";
        summary += "vmax: " + FormatDecimal(c.vmax, 4) + "\n";
        summary += "vmax-sigma: " + FormatSignificant(c.vmaxSigma, 3) + "\n";
        summary += "drive-amplitude: " + FormatDecimal(c.driveAmplitude, 4) + "\n";
        summary += "drive-amplitude-sigma: " + FormatSignificant(c.driveAmplitudeSigma, 3) + "\n";
        summary += "source-shift: " + FormatDecimal(c.sourceShift, 4) + "\n";
        summary += "source-shift-sigma: " + FormatSignificant(c.sourceShiftSigma, 3) + "\n";
        if (c.drive == DriveShape::Sine) {
            summary += "amplitude: " + FormatDecimal(c.amplitude, 4) + "\n";
            summary += "amplitude-sigma: " + FormatSignificant(c.amplitudeSigma, 3) + "\n";
            summary += "phase-channel: " + FormatDecimal(c.phaseChannel, 4) + "\n";
            summary += "phase-channel-sigma: " + FormatSignificant(c.phaseChannelSigma, 3) + "\n";
        }
        summary += "linearity: " + FormatDecimal(c.linearity, 4) + "\n";
        summary += "line-width: " + FormatDecimal(c.lineWidth, 4) + "\n";
        summary += "chi2: " + FormatDecimal(c.chi2PerDegree, 3) + "\n";
        if (!options.outPath.empty())
            summary += "calibration: " + options.outPath + "\n";
        std::fputs(summary.c_str(), stdout);
        return 0;
    }

} // namespace

CLI::App* addCalibrateCommand(CLI::App& app, CalibrateOptions& options)
{
    CLI::App* command = app.add_subcommand("calibrate",
        "Calibrate the velocity axis from alpha-iron runs: fold them, fit the six lines and the drive, print the "
        "figures with their 1-sigma uncertainties and write them as a calibration file for fold --calibration");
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
    command->add_option("--max-linearity", options.maxLinearity,
        "Refuse runs with a line centre further than this from the drive, mm/s, by more than 3 of the centre's own "
        "sigmas (default 0.05)");
    command->add_option("-o,--output", options.outPath, "Write the calibration file; - for standard output")
        ->check(fileName());
    command->footer(
        "Prints velocity-per-channel (mm/s, signed), zero-channel (the folded channel of the alpha-iron centroid), "
        "vmax (the largest |v| over channels 0..511 relative to the alpha-iron centroid, not the drive's setting), "
        "drive-amplitude (the drive's largest velocity relative to the source: 256 |velocity-per-channel| for a "
        "linear drive, |A| for a sine drive) and source-shift (the velocity at folded channel 255.5, where the drive "
        "turns round: +0.11 mm/s for a cobalt-in-rhodium source, -0.11 when the sign of the axis is wrong), each with "
        "its -sigma; with --shift auto the fold point (the sub-channel shift) and its sigma; linearity (largest "
        "distance of the six "
        "centres from the drive, mm/s), line-width (mm/s) and chi2 (six-line fit, per degree of freedom). Exit 1 "
        "with the reason when the spectrum is not taken for alpha-iron: fewer than six clear lines, a fit that does "
        "not converge, a fitted line less than 3 sigma deep, centres out of order, a chi2 per degree of freedom above "
        "the limit of counting noise and model error (about 1.85: a wrong shift or damaged channels), or a centre "
        "beyond --max-linearity; and when --shift auto cannot decide between two shifts.");
    return command;
}

int runCalibrate(const CalibrateOptions& options) { return calibrate(options); }

CalibrationFileRead readCalibrationFile(const std::string& path)
{
    CalibrationFileRead read;
    std::error_code error;
    const bool regular = std::filesystem::is_regular_file(path, error);
    const std::uintmax_t size = regular ? std::filesystem::file_size(path, error) : 0;
    if (!regular || error) {
        read.message = "cannot open calibration file " + path;
        return read;
    }
    if (size > kLargestCalibrationFile) {
        read.message = path + ": too large for a calibration file";
        return read;
    }
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    if (!in || in.bad()) {
        read.message = "cannot read calibration file " + path;
        return read;
    }
    CalibrationFileParse parse = ParseCalibrationFile(text.str());
    if (!parse.ok) {
        read.message = path + ": " + parse.error;
        return read;
    }
    read.ok = true;
    read.record = std::move(parse.record);
    return read;
}

std::int32_t appliedShift(std::int32_t shift)
{
    const std::int32_t s = std::int32_t(std::uint32_t(shift) & (kHalf - 1));
    return s > 255 ? s - kHalf : s;
}

std::string formatFoldTable(const SpectrumStore& store, const std::vector<std::string>& files, std::int32_t shift,
    const std::string& calibrationPath, const CalibrationRecord* calibration)
{
    std::vector<std::string> header = { "Velofold folded spectrum", "files: " + joined(files),
        "window: " + std::to_string(store.AmpLow) + " " + std::to_string(store.AmpHigh),
        "shift: " + std::to_string(shift) };
    std::vector<double> velocities;
    if (calibration) {
        header.push_back("calibration: " + calibrationPath);
        header.push_back("calibration figures: " + figures(calibration->calibration));
        header.push_back("calibration made from " + joined(calibration->runs) + " at window "
            + std::to_string(calibration->windowLow) + " " + std::to_string(calibration->windowHigh) + ", shift "
            + std::to_string(calibration->shift) + ", on " + calibration->date);
        for (int k = 0; k < kHalf; ++k)
            velocities.push_back(calibration->calibration.velocity(k));
    } else {
        header.push_back("calibration: none");
    }
    return FormatVelocityTable(store, velocities, header);
}

} // namespace velofold::cli
