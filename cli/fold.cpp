#include "fold.h"

#include "console.h"
#include "drawing.h"

#include "calibration/calibrationfile.h"
#include "files/bigfile.h"
#include "files/outputcheck.h"
#include "files/outputwrite.h"
#include "files/textexport.h"
#include "pipeline/fold.h"
#include "pipeline/foldtable.h"
#include "pipeline/foldtext.h"
#include "pipeline/plotsize.h"
#include "plot/report.h"
#include "store/reduction.h"
#include "text/numbers.h"
#include "text/result.h"

#include <cstdio>
#include <optional>

namespace velofold::cli {

namespace {

    struct Output {
        NamedOutput named;
        const char* what;
    };

    // What the options ask for, every one checked before a file is read or written.
    struct FoldPlan {
        FoldRequest request;
        PlotSize plotSize;
        std::vector<Output> outputs; // in the order they are written
        bool toStandardOutput = false;

        const Output* output(const std::string& option) const
        {
            for (const Output& o : outputs)
                if (o.named.option == option)
                    return &o;
            return nullptr;
        }
    };

    template <typename T> T usable(Parsed<T> parsed)
    {
        if (!parsed.value)
            throw UsageError { parsed.error };
        return *parsed.value;
    }

    void checkOptionValues(const FoldOptions& options, FoldPlan& plan)
    {
        const int dashes = int(options.spcPath == kStdout) + int(options.datPath == kStdout)
            + int(options.bigPath == kStdout) + int(options.pngPath == kStdout) + int(options.tablePath == kStdout);
        if (dashes > 1)
            throw UsageError { "only one output may go to standard output" };
        const std::optional<PlotSize> plotSize = parsePlotSize(options.pngSize);
        if (!plotSize)
            throw UsageError { "--size: '" + options.pngSize + "' is not of the form WxH (1 to 16384 pixels each)" };
        plan.plotSize = *plotSize;
        if (!options.reportPath.empty() && !reportFormatOf(options.reportPath))
            throw UsageError { "--report: '" + options.reportPath + "' does not end in .pdf or .svg" };
        const ShiftText shift = usable(parseShift(options.shift));
        const WindowBounds window = usable(parseWindow(options.window));
        plan.request.files = options.files;
        plan.request.choice = { window.low, window.high, shift.automatic, shift.shift, options.bestWindow };
        plan.request.excludeFlagged = options.excludeFlagged;
    }

    // No output may land on an input (the calibration file is read like the runs), on another output or on a
    // standard stream's file.
    void checkOutputs(const FoldOptions& options, FoldPlan& plan)
    {
        const auto add = [&](const char* option, const std::string& path, const char* what) {
            if (!path.empty())
                plan.outputs.push_back({ nameOutput(option, path, std::string(option) == "--big"), what });
        };
        add("--big", options.bigPath, ".big matrix");
        add("--spc", options.spcPath, ".spc spectrum");
        add("--dat", options.datPath, ".dat table");
        add("--png", options.pngPath, "PNG plot");
        add("--table", options.tablePath, "velocity table");
        add("--report", options.reportPath, "report");
        std::vector<NamedOutput> named;
        for (const Output& output : plan.outputs) {
            named.push_back(output.named);
            plan.toStandardOutput = plan.toStandardOutput || goesToStandardOutput(output.named);
        }
        std::vector<std::string> inputs = options.files;
        if (!options.calibrationPath.empty())
            inputs.push_back(options.calibrationPath);
        if (const std::optional<std::string> clash = findOutputClash(inputs, named))
            throw UsageError { *clash };
        if (!drawingBuilt() && !options.pngPath.empty())
            throw UsageError { "--png: this velofold-cli was built without its drawing (no Qt)" };
        if (!drawingBuilt() && !options.reportPath.empty())
            throw UsageError { "--report: this velofold-cli was built without its drawing (no Qt)" };
        if (!options.calibrationPath.empty() && options.tablePath.empty() && options.reportPath.empty())
            throw UsageError { "--calibration needs --table or --report" };
    }

    bool write(const Output& output, const std::string& bytes)
    {
        const FileResult written = writeOutput(output.named, output.what, bytes);
        if (!written)
            printError(written.message);
        return written.ok;
    }

    bool writeTable(
        const Output& table, const FoldOptions& options, const FoldResult& folded, const CalibrationRecord* calibration)
    {
        const std::int32_t shift = folded.outcome.shift;
        return write(table, formatFoldTable(*folded.store, folded.files, shift, options.calibrationPath, calibration));
    }

    bool writeDrawn(const Output& output, const Result<std::string>& drawn)
    {
        if (!drawn) {
            printError(drawn.error());
            return false;
        }
        return write(output, *drawn);
    }

    // The outputs in their order; false after the message of the first that fails.
    bool writeOutputs(
        const FoldOptions& options, const FoldPlan& plan, FoldResult& folded, const CalibrationRecord* calibration)
    {
        SpectrumStore& store = *folded.store;
        // The velocities of the table and of the report's axis hold at the calibration's own shift.
        if (calibration && calibration->shift != signedShift(folded.outcome.shift))
            printError(messageLine(warning("the calibration was made at shift " + formatInteger(calibration->shift)
                + ", this fold uses " + formatInteger(folded.outcome.shift))));
        if (const Output* big = plan.output("--big");
            big && !write(*big, std::string(reinterpret_cast<const char*>(store.WorkMatrix), kMatrixBytes)))
            return false;
        if (const Output* spc = plan.output("--spc"); spc && !write(*spc, formatSpectrumText(store)))
            return false;
        if (const Output* dat = plan.output("--dat"); dat && !write(*dat, formatAmplitudeTable(store)))
            return false;
        if (const Output* table = plan.output("--table"); table && !writeTable(*table, options, folded, calibration))
            return false;
        if (const Output* png = plan.output("--png")) {
            store.FoldAutoMin = !options.zeroFloor;
            if (!writeDrawn(*png,
                    drawing().draw(PlotPng { store, folded.outcome.shift, plan.plotSize.width, plan.plotSize.height })))
                return false;
        }
        if (const Output* figure = plan.output("--report")) {
            const ReportInfo info = foldReportInfo(plan.request, folded, options.calibrationPath, calibration);
            if (!writeDrawn(*figure, drawing().draw(FoldReport { store, info, *reportFormatOf(options.reportPath) })))
                return false;
        }
        return true;
    }

    int fold(const FoldOptions& options)
    {
        FoldPlan plan;
        checkOptionValues(options, plan);
        checkOutputs(options, plan);

        std::optional<CalibrationRecord> calibration;
        if (!options.calibrationPath.empty()) {
            CalibrationFileRead read = readCalibrationFile(options.calibrationPath);
            if (!read.ok) {
                printError(read.message);
                return 1;
            }
            calibration = std::move(read.record);
        }

        FoldResult folded = foldFiles(plan.request);
        for (const std::string& message : folded.messages)
            printError(message);
        if (!folded.ok)
            return 1;
        if (!writeOutputs(options, plan, folded, calibration ? &*calibration : nullptr))
            return 1;
        if (!plan.toStandardOutput) {
            const std::string text = formatFoldSummary(plan.request, folded);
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
    return runSubcommand([&] { return fold(options); });
}

} // namespace velofold::cli
