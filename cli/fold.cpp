#include "fold.h"

#include "calibrate.h"
#include "check.h"
#include "console.h"
#include "drawing.h"
#include "foldloaded.h"
#include "plotsize.h"

#include "analysis/autoshift.h"
#include "analysis/bestwindow.h"
#include "files/atomicwrite.h"
#include "files/bigfile.h"
#include "files/outputcheck.h"
#include "files/textexport.h"
#include "plot/report.h"
#include "text/numbers.h"
#include "text/strtoint.h"
#include "velofold/version.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <unistd.h>

namespace velofold::cli {

namespace {

    constexpr const char* kStdout = "-";
    constexpr const char* kAutoShift = "auto";

    struct UsageError {
        std::string message;
    };

    struct Window {
        std::uint32_t low = 0;
        std::uint32_t high = 0;
    };

    Window parseWindow(const std::string& text)
    {
        const std::size_t colon = text.find(':');
        if (colon == std::string::npos)
            throw UsageError { "--window: '" + text + "' is not of the form L:R" };
        try {
            // Typed bounds are kept as their unsigned two's complement; the reduction orders and clamps them.
            return { std::uint32_t(StrToInt(std::string_view(text).substr(0, colon))),
                std::uint32_t(StrToInt(std::string_view(text).substr(colon + 1))) };
        } catch (const ConversionError& error) {
            throw UsageError { std::string("--window: ") + error.what() };
        }
    }

    struct Output {
        NamedOutput named;
        const char* what;
    };

    bool writeOutput(const Output& output, const std::string& bytes)
    {
        if (output.named.descriptor >= 0) {
            // Past stdio: whatever it holds must go out first.
            std::fflush(stdout);
            const FileResult result
                = WriteDescriptor(output.named.descriptor, "standard output", bytes.data(), bytes.size());
            if (!result) {
                const std::size_t why = result.message.find(" (");
                printError(std::string("cannot write the ") + output.what + " to standard output"
                    + (why == std::string::npos ? std::string() : result.message.substr(why)));
            }
            return result.ok;
        }
        const FileResult result = WriteFile(output.named.name, bytes.data(), bytes.size());
        if (!result)
            printError(result.message);
        return result.ok;
    }

    // Now in UTC, or SOURCE_DATE_EPOCH's time when it is set, so that a report can be made again byte for byte.
    std::string reportDate()
    {
        std::time_t now = std::time(nullptr);
        if (const char* epoch = std::getenv("SOURCE_DATE_EPOCH"))
            now = std::time_t(std::strtoll(epoch, nullptr, 10));
        std::tm utc {};
        char text[32] = "";
        if (gmtime_r(&now, &utc))
            std::strftime(text, sizeof text, "%Y-%m-%d %H:%M UTC", &utc);
        return text;
    }

    ReportInfo reportInfo(const FoldOptions& options, const std::vector<std::string>& files, bool autoShift,
        const FoldShiftFit& fit, const BestWindow& best, const CalibrationRecord* calibration)
    {
        ReportInfo info;
        if (calibration) {
            const Calibration& c = calibration->calibration;
            ReportCalibration figures;
            figures.source = options.calibrationPath;
            // The figure's axis is the linear v(k) = (k - i0) dv; a sine drive's axis stays in channels.
            if (c.drive == DriveShape::Linear) {
                figures.velocityPerChannel = Measured { c.velocityPerChannel, c.velocityPerChannelSigma };
                figures.zeroChannel = Measured { c.zeroChannel, c.zeroChannelSigma };
            }
            figures.maxVelocity = Measured { c.vmax, c.vmaxSigma };
            figures.lineWidth = Measured { c.lineWidth, 0.0 };
            info.calibration = figures;
        }
        info.files = files;
        if (autoShift) {
            info.shiftChoice = ShiftChoice::Automatic;
            info.chi2PerDegree = fit.chi2PerDegree;
            info.foldOffset = fit.foldOffset;
        }
        if (options.bestWindow) {
            info.windowChoice = best.found ? WindowChoice::Best : WindowChoice::BestNotFound;
            info.significance = best.significance;
        }
        info.version = kVersion;
        info.date = reportDate();
        return info;
    }

    std::string summary(const SpectrumStore& store, const FoldOptions& options, bool autoShift, const FoldShiftFit& fit,
        const BestWindow& best, std::int32_t shift)
    {
        std::uint64_t total = 0;
        for (std::uint64_t count : store.FoldedSpectrum)
            total += count;
        std::string text = "files: " + FormatInteger(store.FilesOpened) + "\nwindow: " + FormatUnsigned(store.AmpLow)
            + " " + FormatUnsigned(store.AmpHigh) + "\n";
        if (options.bestWindow)
            text += "significance: " + (best.found ? FormatFixed(best.significance, 3) : std::string("none")) + "\n";
        text += "shift: " + FormatInteger(shift) + "\n";
        if (autoShift) {
            if (fit.degreesOfFreedom > 0)
                text += "chi2: " + FormatFixed(fit.chi2PerDegree, 3)
                    + "\nfold-offset: " + FormatFixed(fit.foldOffset, 2) + "\n";
            else
                text += "chi2: none\nfold-offset: none\n";
        }
        text += "folded-counts: " + FormatUnsigned(total) + "\n";
        return text;
    }

    int fold(const FoldOptions& options)
    {
        // Every option is checked before a file is read or written.
        const int dashes = int(options.spcPath == kStdout) + int(options.datPath == kStdout)
            + int(options.bigPath == kStdout) + int(options.pngPath == kStdout) + int(options.tablePath == kStdout);
        if (dashes > 1)
            throw UsageError { "only one output may go to standard output" };
        const std::optional<PlotSize> plotSize = parsePlotSize(options.pngSize);
        if (!plotSize)
            throw UsageError { "--size: '" + options.pngSize + "' is not of the form WxH (1 to 16384 pixels each)" };
        if (!options.reportPath.empty() && !ReportFormatOf(options.reportPath))
            throw UsageError { "--report: '" + options.reportPath + "' does not end in .pdf or .svg" };
        const bool autoShift = options.shift == kAutoShift;
        std::int32_t shift = 0;
        try {
            if (!autoShift)
                shift = StrToInt(options.shift);
        } catch (const ConversionError& error) {
            throw UsageError { std::string("--shift: ") + error.what() + ", nor auto" };
        }
        const Window window = parseWindow(options.window);

        // In the order they are written.
        std::vector<Output> outputs;
        const auto add = [&](const char* option, const std::string& path, const char* what) {
            if (!path.empty())
                outputs.push_back(
                    { { option, path, path == kStdout ? STDOUT_FILENO : -1, std::string(option) == "--big" }, what });
        };
        add("--big", options.bigPath, ".big matrix");
        add("--spc", options.spcPath, ".spc spectrum");
        add("--dat", options.datPath, ".dat table");
        add("--png", options.pngPath, "PNG plot");
        add("--table", options.tablePath, "velocity table");
        add("--report", options.reportPath, "report");
        std::vector<NamedOutput> named;
        bool toStandardOutput = false;
        for (const Output& output : outputs) {
            named.push_back(output.named);
            toStandardOutput = toStandardOutput || GoesToStandardOutput(output.named);
        }
        // The calibration file is read like the runs: no output may land on it.
        std::vector<std::string> inputs = options.files;
        if (!options.calibrationPath.empty())
            inputs.push_back(options.calibrationPath);
        if (const std::optional<std::string> clash = FindOutputClash(inputs, named))
            throw UsageError { *clash };
        if (!drawingBuilt() && !options.pngPath.empty())
            throw UsageError { "--png: this velofold-cli was built without its drawing (no Qt)" };
        if (!drawingBuilt() && !options.reportPath.empty())
            throw UsageError { "--report: this velofold-cli was built without its drawing (no Qt)" };
        const auto output = [&](const char* option) {
            for (const Output& o : outputs)
                if (o.named.option == option)
                    return &o;
            return static_cast<const Output*>(nullptr);
        };

        if (!options.calibrationPath.empty() && options.tablePath.empty() && options.reportPath.empty())
            throw UsageError { "--calibration needs --table or --report" };
        std::optional<CalibrationFileRead> calibration;
        if (!options.calibrationPath.empty()) {
            calibration = readCalibrationFile(options.calibrationPath);
            if (!calibration->ok) {
                printError(calibration->message);
                return 1;
            }
        }

        std::vector<std::string> files = options.files;
        if (options.excludeFlagged) {
            std::optional<std::vector<std::string>> passing = runsThatPass(files);
            if (!passing)
                return 1;
            files = std::move(*passing);
        }
        auto store = std::make_unique<SpectrumStore>();
        if (const FileResult loaded = LoadMatrixFilesToReduce(*store, files); !loaded) {
            printError(loaded.message);
            return 1;
        }
        const FoldOutcome folded
            = FoldLoaded(*store, { window.low, window.high, autoShift, shift, options.bestWindow });
        shift = folded.shift;
        const FoldShiftFit& fit = folded.fit;
        const BestWindow& best = folded.best;
        if (autoShift && fit.degreesOfFreedom == 0)
            printError("--shift auto: the window holds no counts, so there is nothing to fold; shift 0 kept");
        if (options.bestWindow && !best.found)
            printError("no amplitude window has a positive baseline; keeping " + std::to_string(store->AmpLow) + ":"
                + std::to_string(store->AmpHigh));

        if (const Output* big = output("--big");
            big && !writeOutput(*big, std::string(reinterpret_cast<const char*>(store->WorkMatrix), kMatrixBytes)))
            return 1;
        if (const Output* spc = output("--spc"); spc && !writeOutput(*spc, FormatSpectrumText(*store)))
            return 1;
        if (const Output* dat = output("--dat"); dat && !writeOutput(*dat, FormatAmplitudeTable(*store)))
            return 1;
        if (const Output* table = output("--table")) {
            const CalibrationRecord* record = calibration ? &calibration->record : nullptr;
            if (record && record->shift != appliedShift(shift))
                printError("warning: the calibration was made at shift " + FormatInteger(record->shift)
                    + ", this fold uses " + FormatInteger(shift));
            if (!writeOutput(*table, formatFoldTable(*store, files, shift, options.calibrationPath, record)))
                return 1;
        }
        if (const Output* png = output("--png")) {
            store->FoldAutoMin = !options.zeroFloor;
            const Drawn image = drawPlotPng(*store, std::to_string(shift), plotSize->width, plotSize->height);
            if (!image.bytes) {
                printError(image.error);
                return 1;
            }
            if (!writeOutput(*png, *image.bytes))
                return 1;
        }
        if (const Output* figure = output("--report")) {
            const Drawn report = drawReport(*store,
                reportInfo(options, files, autoShift, fit, best, calibration ? &calibration->record : nullptr),
                *ReportFormatOf(options.reportPath));
            if (!report.bytes) {
                printError(report.error);
                return 1;
            }
            if (!writeOutput(*figure, *report.bytes))
                return 1;
        }

        if (!toStandardOutput) {
            std::string text = summary(*store, options, autoShift, fit, best, shift);
            if (options.excludeFlagged)
                text += "excluded: " + FormatUnsigned(std::uint64_t(options.files.size() - files.size())) + "\n";
            std::fwrite(text.data(), 1, text.size(), stdout);
        }
        return 0;
    }

} // namespace

CLI::App* addFoldCommand(CLI::App& app, FoldOptions& options)
{
    CLI::App* command
        = app.add_subcommand("fold", "Sum .big runs, fold them over an amplitude window and write results");
    command->add_option("FILE.big", options.files, "Runs to sum (all of one measurement)")
        ->required()
        ->check(fileName());
    command->add_option("-w,--window", options.window, "Amplitude window L:R, as typed bounds (default 1:128)");
    command->add_option("-s,--shift", options.shift,
        "Fold shift in channels, used modulo 512, or auto: the shift that best aligns the two halves (default 0)");
    command->add_flag("--best-window", options.bestWindow,
        "Fold over the amplitude window whose area stands out most from its baseline noise");
    command->add_option("--spc", options.spcPath, "Write the folded spectrum (.spc); - for standard output")
        ->check(fileName());
    command->add_option("--dat", options.datPath, "Write the amplitude table (.dat); - for standard output")
        ->check(fileName());
    command->add_option("--big", options.bigPath, "Write the shifted working matrix (.big); - for standard output")
        ->check(fileName());
    command->add_option("--png", options.pngPath, "Write the window's plot as a PNG image; - for standard output")
        ->check(fileName());
    command->add_option("--size", options.pngSize, "Size WxH of the PNG plot in pixels (default 800x500)");
    command
        ->add_option("--calibration", options.calibrationPath,
            "Calibration file written by calibrate: the velocities of the --table and of the --report's axis")
        ->check(fileName());
    command
        ->add_option("--table", options.tablePath,
            "Write the folded spectrum for fitting programs: '# ' header lines, then 'velocity counts sigma' per "
            "channel "
            "(mm/s with 4 decimals, counts, sqrt(counts)) by increasing velocity; without --calibration the first "
            "column is the channel number; - for standard output")
        ->check(fileName());
    command->add_flag("--zero-floor", options.zeroFloor,
        "Start the folded spectrum's scale at 0 instead of its minimum, as after a right click on the plot");
    command
        ->add_option("--report", options.reportPath,
            "Write a labelled figure of the fold with a caption of how it was made, as FILE.pdf or FILE.svg")
        ->check(fileName());
    command->add_flag("--exclude-flagged", options.excludeFlagged,
        "Check the runs against each other first, as check does, and sum only those that pass; says on standard "
        "error which it leaves out");
    return command;
}

int runFold(const FoldOptions& options)
{
    try {
        return fold(options);
    } catch (const UsageError& error) {
        printError(error.message);
        return 2;
    }
}

} // namespace velofold::cli
