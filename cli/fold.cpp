/*
 * Carries out the fold subcommand, from its command line to its exit code. addFoldCommand ties the
 * options to a FoldOptions that parsing fills; runFold then turns them into a FoldPlan, and the
 * usage errors are thrown while that plan is built, before a run or the calibration is read. After
 * that come the calibration, the fold itself, the outputs and the summary, and the first step that
 * fails ends the run with code 1. The plan's request steers the fold and also goes to the report
 * and the summary, so all three work from the same choices.
 */
#include "fold.h"

#include "console.h"
#include "drawing.h"

#include "calibration/calibrationdoubts.h"
#include "calibration/calibrationfile.h"
#include "files/outputcheck.h"
#include "files/outputwrite.h"
#include "pipeline/fold.h"
#include "pipeline/foldtext.h"
#include "pipeline/outputkinds.h"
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
        // The file the user named, paired with the kind that knows how to make its content. kind
        // points at an element of outputKinds(), so that table has to outlive the plan.
        NamedOutput named;
        const OutputKind* kind;
    };

    // What the options ask for, every one checked before a file is read or written.
    struct FoldPlan {
        FoldRequest request;
        PlotSize plotSize;
        std::vector<Output> outputs; // in the order they are written
        // Set by checkOutputs when some output goes to standard output; fold then leaves out its
        // summary, which would otherwise end up inside the data.
        bool toStandardOutput = false;

        // The planned output of that option, or null when it was not asked for. The pointer leads
        // into outputs and holds only while that vector is not changed.
        const Output* output(const std::string& option) const
        {
            for (const Output& o : outputs)
                if (o.named.option == option)
                    return &o;
            return nullptr;
        }
    };

    // Unwraps a parsed option value; a parse that gave none becomes a usage error with the
    // parser's own message.
    template <typename T> T usable(Parsed<T> parsed)
    {
        if (!parsed.value)
            throw UsageError { parsed.error };
        return *parsed.value;
    }

    void checkOptionValues(const FoldOptions& options, FoldPlan& plan)
    {
        int dashes = 0;
        // Counts the outputs that may stream and were given as kStdout: one is accepted, two would
        // interleave in the same stream and are refused.
        for (const OutputKind& kind : outputKinds())
            dashes += int(kind.mayStream && options.path(kind.option) == kStdout);
        if (dashes > 1)
            throw UsageError { "only one output may go to standard output" };
        // Checked even without --png, since pngSize has a default that parses; a malformed --size
        // is thus an error whatever outputs are asked for.
        const std::optional<PlotSize> plotSize = parsePlotSize(options.pngSize);
        if (!plotSize)
            throw UsageError { "--size: '" + options.pngSize + "' is not of the form WxH (1 to 16384 pixels each)" };
        plan.plotSize = *plotSize;
        // writeOutputs relies on this test: it dereferences reportFormatOf for the report without
        // checking again.
        if (const std::string& report = options.path("--report"); !report.empty() && !reportFormatOf(report))
            throw UsageError { "--report: '" + report + "' does not end in .pdf or .svg" };
        const ShiftText shift = usable(parseShift(options.shift));
        // An empty window stands for 1:128, but the two are not the same request: typing 1:128
        // gives equal bounds and sets windowAsked below, while leaving the option out keeps it
        // false unless --best-window is given.
        const WindowBounds window = usable(parseWindow(options.window.empty() ? "1:128" : options.window));
        plan.request.files = options.files;
        plan.request.choice = { window.low, window.high, shift.automatic, shift.shift, options.bestWindow };
        plan.request.choice.windowAsked = !options.window.empty() || options.bestWindow;
        plan.request.excludeFlagged = options.excludeFlagged;
    }

    // No output may land on an input (the calibration file is read like the runs), on another output or on a
    // standard stream's file.
    void checkOutputs(const FoldOptions& options, FoldPlan& plan)
    {
        // An output is asked for when its path is not empty. The order of outputKinds() becomes
        // the order of plan.outputs, whatever the order on the command line.
        for (const OutputKind& kind : outputKinds())
            if (const std::string& path = options.path(kind.option); !path.empty())
                plan.outputs.push_back({ nameOutput(kind.option, path, kind.matrix), &kind });
        std::vector<NamedOutput> named;
        for (const Output& output : plan.outputs) {
            named.push_back(output.named);
            plan.toStandardOutput = plan.toStandardOutput || goesToStandardOutput(output.named);
        }
        // A copy, so that the calibration file can join the runs in the clash test without being
        // taken for a run to sum.
        std::vector<std::string> inputs = options.files;
        if (!options.calibrationPath.empty())
            inputs.push_back(options.calibrationPath);
        if (const std::optional<std::string> clash = findOutputClash(inputs, named))
            throw UsageError { *clash };
        // A kind without a bytes function can only be made by the drawing. Refusing it here spares
        // the user a whole fold that could not deliver its figure.
        for (const Output& output : plan.outputs)
            if (!output.kind->bytes && !drawingBuilt())
                throw UsageError { output.named.option + ": this velofold-cli was built without its drawing (no Qt)" };
        if (!options.calibrationPath.empty() && options.path("--table").empty() && options.path("--report").empty())
            throw UsageError { "--calibration needs --table or --report" };
    }

    // Prints the reason itself when writing fails, so callers only pass the false on and must not
    // report it again.
    bool write(const Output& output, const std::string& bytes)
    {
        const FileResult written = writeOutput(output.named, output.kind->what, bytes);
        if (!written)
            printError(written.message);
        return written.ok;
    }

    // A drawing can fail before there is anything to write; either failure is printed once and
    // comes back as false.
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
        // A reference to the store inside folded, not a copy: the setting made for the PNG below
        // changes the caller's result.
        SpectrumStore& store = *folded.store;
        // The velocities of the table and of the report's axis hold at the calibration's own shift.
        if (calibration && calibration->shift != signedShift(folded.outcome.shift))
            printError(messageLine(warning("the calibration was made at shift " + formatInteger(calibration->shift)
                + ", this fold uses " + formatInteger(signedShift(folded.outcome.shift)))));
        // The figures come after the outputs made here.
        const OutputSource source { store, folded.files, folded.outcome.shift, options.calibrationPath, calibration };
        // Stops at the first failure and does not take back the outputs written before it, so a
        // run that ends with code 1 may leave some of its files behind.
        for (const Output& output : plan.outputs)
            if (output.kind->bytes && !write(output, output.kind->bytes(source)))
                return false;
        if (const Output* png = plan.output("--png")) {
            // With --zero-floor this turns the automatic minimum off, so the scale starts at 0. It
            // has to be set before the draw call that reads the store.
            store.FoldAutoMin = !options.zeroFloor;
            if (!writeDrawn(*png,
                    drawing().draw(PlotPng { store, folded.outcome.shift, plan.plotSize.width, plan.plotSize.height })))
                return false;
        }
        if (const Output* figure = plan.output("--report")) {
            const ReportInfo info = foldReportInfo(plan.request, folded, options.calibrationPath, calibration);
            if (!writeDrawn(*figure, drawing().draw(FoldReport { store, info, *reportFormatOf(figure->named.name) })))
                return false;
        }
        return true;
    }

    int fold(const FoldOptions& options)
    {
        // Both checks throw on a bad request and must stay ahead of every read. checkOptionValues
        // fills the request and plot size, checkOutputs the outputs and toStandardOutput.
        FoldPlan plan;
        checkOptionValues(options, plan);
        checkOutputs(options, plan);

        std::optional<CalibrationRecord> calibration;
        // Read before the runs, so an unreadable calibration ends the command before any summing.
        // Doubts about a readable one are printed, and the fold goes on.
        if (!options.calibrationPath.empty()) {
            Result<CalibrationRecord> read = readCalibrationFile(options.calibrationPath);
            if (!read) {
                printError(read.error());
                return 1;
            }
            calibration = std::move(*read);
            for (const Message& doubt : calibrationDoubts(calibration->calibration, options.calibrationPath, false))
                printError(messageLine(doubt));
        }

        FoldResult folded = foldFiles(plan.request);
        // Printed before ok is looked at: a fold that succeeded can have messages too, such as the
        // runs that --exclude-flagged left out.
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

namespace {

    // An output's option, its help as fold gives it.
    void addOutput(CLI::App& command, FoldOptions& options, const char* option)
    {
        const OutputKind& kind = outputKind(option);
        // The [] creates an empty entry in the map and CLI11 keeps a reference to its string,
        // which parsing fills later. This works because a std::map does not move its elements when
        // others are added; an entry left empty reads as not asked for.
        command.add_option(kind.option, options.outputs[kind.option], kind.foldHelp)->check(fileName());
    }

} // namespace

// The command keeps references into options, so options has to stay alive and in place until
// parsing is over. The defaults named in the help texts are typed by hand: a change to them in
// FoldOptions, or to the 1:128 in checkOptionValues, has to be repeated here.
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
    addOutput(*command, options, "--spc");
    addOutput(*command, options, "--dat");
    addOutput(*command, options, "--big");
    addOutput(*command, options, "--png");
    command->add_option("--size", options.pngSize, "Size WxH of the PNG plot in pixels (default 800x500)");
    command
        ->add_option("--calibration", options.calibrationPath,
            "Calibration file written by calibrate: the velocities of the --table and of the --report's axis")
        ->check(fileName());
    addOutput(*command, options, "--table");
    command->add_flag("--zero-floor", options.zeroFloor,
        "Start the folded spectrum's scale at 0 instead of its minimum, as after a right click on the plot");
    addOutput(*command, options, "--report");
    command->add_flag("--exclude-flagged", options.excludeFlagged,
        "Check the runs against each other first, as check does, and sum only those that pass; says on standard "
        "error which it leaves out");
    return command;
}

// A UsageError thrown anywhere in fold leaves it as an exception and becomes exit code 2 here; the
// codes 0 and 1 are fold's own return values.
int runFold(const FoldOptions& options)
{
    return runSubcommand([&] { return fold(options); });
}

} // namespace velofold::cli
