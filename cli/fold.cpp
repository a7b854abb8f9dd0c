#include "fold.h"

#include "calibrate.h"
#include "check.h"
#include "plotsize.h"

#include "analysis/autoshift.h"
#include "analysis/bestwindow.h"
#include "files/atomicwrite.h"
#include "files/bigfile.h"
#include "files/textexport.h"
#include "store/reduction.h"
#include "text/strtoint.h"
#include "velofold/version.h"
#ifdef VELOFOLD_WITH_DRAWING
#include "plot/plotimage.h"
#include "plot/report.h"
#include "plot/reportwriter.h"
#endif

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>

namespace velofold::cli {

namespace {

    constexpr const char* kStdout = "-";
    constexpr const char* kAutoShift = "auto";

    struct UsageError {
        std::string message;
    };

    void parseWindow(const std::string& text, SpectrumStore& store)
    {
        const std::size_t colon = text.find(':');
        if (colon == std::string::npos)
            throw UsageError { "--window: '" + text + "' is not of the form L:R" };
        try {
            // Typed bounds are kept as their unsigned two's complement; the reduction orders and clamps them.
            store.AmpLow = std::uint32_t(StrToInt(std::string_view(text).substr(0, colon)));
            store.AmpHigh = std::uint32_t(StrToInt(std::string_view(text).substr(colon + 1)));
        } catch (const ConversionError& error) {
            throw UsageError { std::string("--window: ") + error.what() };
        }
    }

    bool writeOutput(const std::string& path, const std::string& bytes, const std::string& what)
    {
        if (path.empty())
            return true;
        if (path == kStdout) {
            if (std::fwrite(bytes.data(), 1, bytes.size(), stdout) != bytes.size() || std::fflush(stdout) != 0) {
                std::fprintf(stderr, "velofold-cli: cannot write the %s to standard output\n", what.c_str());
                return false;
            }
            return true;
        }
        const FileResult result = WriteFile(path, bytes.data(), bytes.size());
        if (!result)
            std::fprintf(stderr, "velofold-cli: %s\n", result.message.c_str());
        return result.ok;
    }

#ifdef VELOFOLD_WITH_DRAWING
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
#endif

    int fold(const FoldOptions& options)
    {
        const int toStdout = int(options.spcPath == kStdout) + int(options.datPath == kStdout)
            + int(options.bigPath == kStdout) + int(options.pngPath == kStdout) + int(options.tablePath == kStdout);
        if (toStdout > 1)
            throw UsageError { "only one output may go to standard output" };
        const std::optional<PlotSize> plotSize = parsePlotSize(options.pngSize);
        if (!plotSize)
            throw UsageError { "--size: '" + options.pngSize + "' is not of the form WxH (1 to 16384 pixels each)" };
#ifndef VELOFOLD_WITH_DRAWING
        if (!options.pngPath.empty())
            throw UsageError { "--png: this velofold-cli was built without its drawing (no Qt)" };
        if (!options.reportPath.empty())
            throw UsageError { "--report: this velofold-cli was built without its drawing (no Qt)" };
#else
        if (!options.reportPath.empty() && !ReportFormatOf(options.reportPath))
            throw UsageError { "--report: '" + options.reportPath + "' does not end in .pdf or .svg" };
#endif
        const bool autoShift = options.shift == kAutoShift;
        std::int32_t shift = 0;
        try {
            if (!autoShift)
                shift = StrToInt(options.shift);
        } catch (const ConversionError& error) {
            throw UsageError { std::string("--shift: ") + error.what() + ", nor auto" };
        }

        if (!options.calibrationPath.empty() && options.tablePath.empty() && options.reportPath.empty())
            throw UsageError { "--calibration needs --table or --report" };
        for (const std::string& input : options.files)
            if (options.tablePath != kStdout && sameFile(options.tablePath, input))
                throw UsageError { "--table: '" + options.tablePath + "' is one of the runs" };
        std::optional<CalibrationFileRead> calibration;
        if (!options.calibrationPath.empty()) {
            calibration = readCalibrationFile(options.calibrationPath);
            if (!calibration->ok) {
                std::fprintf(stderr, "velofold-cli: %s\n", calibration->message.c_str());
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
        if (const FileResult loaded = LoadMatrixFiles(*store, files); !loaded) {
            std::fprintf(stderr, "velofold-cli: %s\n", loaded.message.c_str());
            return 1;
        }
        parseWindow(options.window, *store);
        FoldShiftFit fit;
        if (autoShift) {
            fit = findFoldShift(*store);
            shift = fit.shift;
        }
        Reduce(*store, std::to_string(shift));
        BestWindow best;
        if (options.bestWindow) {
            best = findBestWindow(*store);
            if (best.found) {
                store->AmpLow = best.low;
                store->AmpHigh = best.high;
                Reduce(*store, std::to_string(shift));
            } else {
                std::fprintf(stderr, "velofold-cli: no amplitude window has a positive baseline; keeping %u:%u\n",
                    store->AmpLow, store->AmpHigh);
            }
        }

        const std::string big(reinterpret_cast<const char*>(store->WorkMatrix), kMatrixBytes);
        if (!writeOutput(options.bigPath, big, ".big matrix")
            || !writeOutput(options.spcPath, FormatSpectrumText(*store), ".spc spectrum")
            || !writeOutput(options.datPath, FormatAmplitudeTable(*store), ".dat table"))
            return 1;
        if (!options.tablePath.empty()) {
            const CalibrationRecord* record = calibration ? &calibration->record : nullptr;
            if (record && record->shift != appliedShift(shift))
                std::fprintf(stderr, "velofold-cli: warning: the calibration was made at shift %d, this fold uses %d\n",
                    record->shift, shift);
            if (!writeOutput(options.tablePath, formatFoldTable(*store, files, shift, options.calibrationPath, record),
                    "velocity table"))
                return 1;
        }
#ifdef VELOFOLD_WITH_DRAWING
        if (!options.pngPath.empty()) {
            store->FoldAutoMin = !options.zeroFloor;
            const std::optional<std::string> png
                = RenderPlotPng(*store, std::to_string(shift), plotSize->width, plotSize->height);
            if (!png) {
                std::fprintf(stderr, "velofold-cli: cannot encode the PNG plot\n");
                return 1;
            }
            if (!writeOutput(options.pngPath, *png, "PNG plot"))
                return 1;
        }
        if (!options.reportPath.empty()) {
            const std::optional<std::string> report = RenderReport(*store,
                reportInfo(options, files, autoShift, fit, best, calibration ? &calibration->record : nullptr),
                *ReportFormatOf(options.reportPath));
            if (!report) {
                std::fprintf(stderr, "velofold-cli: cannot make the report\n");
                return 1;
            }
            if (!writeOutput(options.reportPath, *report, "report"))
                return 1;
        }
#endif

        if (toStdout == 0) {
            std::uint64_t total = 0;
            for (std::uint64_t count : store->FoldedSpectrum)
                total += count;
            std::printf("files: %d\nwindow: %u %u\n", store->FilesOpened, store->AmpLow, store->AmpHigh);
            if (options.bestWindow) {
                if (best.found)
                    std::printf("significance: %.3f\n", best.significance);
                else
                    std::printf("significance: none\n");
            }
            std::printf("shift: %d\n", shift);
            if (autoShift)
                std::printf("chi2: %.3f\nfold-offset: %.2f\n", fit.chi2PerDegree, fit.foldOffset);
            std::printf("folded-counts: %llu\n", static_cast<unsigned long long>(total));
            if (options.excludeFlagged)
                std::printf("excluded: %zu\n", options.files.size() - files.size());
        }
        return 0;
    }

} // namespace

CLI::App* addFoldCommand(CLI::App& app, FoldOptions& options)
{
    CLI::App* command
        = app.add_subcommand("fold", "Sum .big runs, fold them over an amplitude window and write results");
    command->add_option("FILE.big", options.files, "Runs to sum (all of one measurement)")->required();
    command->add_option("-w,--window", options.window, "Amplitude window L:R, as typed bounds (default 1:128)");
    command->add_option("-s,--shift", options.shift,
        "Fold shift in channels, used modulo 512, or auto: the shift that best aligns the two halves (default 0)");
    command->add_flag("--best-window", options.bestWindow,
        "Fold over the amplitude window whose area stands out most from its baseline noise");
    command->add_option("--spc", options.spcPath, "Write the folded spectrum (.spc); - for standard output");
    command->add_option("--dat", options.datPath, "Write the amplitude table (.dat); - for standard output");
    command->add_option("--big", options.bigPath, "Write the shifted working matrix (.big); - for standard output");
    command->add_option("--png", options.pngPath, "Write the window's plot as a PNG image; - for standard output");
    command->add_option("--size", options.pngSize, "Size WxH of the PNG plot in pixels (default 800x500)");
    command->add_option("--calibration", options.calibrationPath,
        "Calibration file written by calibrate: the velocities of the --table and of the --report's axis");
    command->add_option("--table", options.tablePath,
        "Write the folded spectrum for fitting programs: '# ' header lines, then 'velocity counts sigma' per channel "
        "(mm/s with 4 decimals, counts, sqrt(counts)) by increasing velocity; without --calibration the first "
        "column is the channel number; - for standard output");
    command->add_flag("--zero-floor", options.zeroFloor,
        "Start the folded spectrum's scale at 0 instead of its minimum, as after a right click on the plot");
    command->add_option("--report", options.reportPath,
        "Write a labelled figure of the fold with a caption of how it was made, as FILE.pdf or FILE.svg");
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
        std::fprintf(stderr, "velofold-cli: %s\n", error.message.c_str());
        return 2;
    }
}

} // namespace velofold::cli
