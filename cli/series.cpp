#include "series.h"

#include "console.h"
#include "drawing.h"

#include "files/atomicwrite.h"
#include "files/outputcheck.h"
#include "pipeline/foldtext.h"
#include "pipeline/plotsize.h"
#include "pipeline/runchecks.h"
#include "pipeline/runpool.h"
#include "pipeline/series.h"

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <optional>

namespace velofold::cli {

namespace {

    constexpr const char* kStdout = "-";

    SeriesPlan makePlan(const SeriesOptions& options)
    {
        SeriesPlan plan;
        const Parsed<ShiftText> shift = parseShift(options.shift);
        if (!shift.value)
            throw UsageError { shift.error };
        plan.autoShift = shift.value->automatic;
        plan.shift = shift.value->shift;
        const Parsed<WindowBounds> window = parseWindow(options.window);
        if (!window.value)
            throw UsageError { window.error };
        plan.low = window.value->low;
        plan.high = window.value->high;
        plan.bestWindow = options.bestWindow;
        plan.outDir = options.outDir;
        plan.spc = options.spc;
        plan.dat = options.dat;
        plan.png = options.png;
        const std::optional<PlotSize> size = parsePlotSize(options.pngSize);
        if (!size)
            throw UsageError { "--size: '" + options.pngSize + "' is not of the form WxH (1 to 16384 pixels each)" };
        plan.pngSize = *size;
        if (plan.png && !drawingBuilt())
            throw UsageError { "--png: this velofold-cli was built without its drawing (no Qt)" };
        return plan;
    }

    // The runs and the calibration are the inputs no output may land on; the summary file is the first output.
    std::optional<InputFiles> checkSummaryOutput(
        const SeriesOptions& options, const std::vector<std::string>& runs, SeriesPlan& plan)
    {
        const bool summaryFile = !options.summaryPath.empty() && options.summaryPath != kStdout;
        std::optional<InputFiles> inputs;
        if (summaryFile || plan.spc || plan.dat || plan.png || options.table) {
            std::vector<std::string> names = runs;
            if (!options.calibrationPath.empty())
                names.push_back(options.calibrationPath);
            inputs.emplace(std::move(names));
        }
        if (summaryFile) {
            plan.written.push_back({ "--summary", options.summaryPath, -1, false });
            if (const std::optional<std::string> clash = findOutputClash(*inputs, plan.written))
                throw UsageError { *clash };
        }
        return inputs;
    }

    // A summary that cannot be written would be found out only after every run was folded.
    bool summaryWritable(const std::string& path)
    {
        if (path.empty() || path == kStdout)
            return true;
        if (const FileResult writable = checkWritable(path); !writable) {
            printError("--summary: " + writable.message);
            return false;
        }
        return true;
    }

    // The summary's lines in the order given, and the exit code: 1 when a run failed or was flagged.
    int summarize(const std::vector<std::string>& runs, const std::vector<RunResult>& results, const SeriesPlan& plan,
        const CheckReport* check, const RunExtension* extension, std::string& summary)
    {
        summary = seriesSummaryHeader(check != nullptr, extension);
        int code = 0;
        for (std::size_t k = 0; k < runs.size(); ++k) {
            const CheckedRun* checked = check ? &check->runs[k] : nullptr;
            summary += seriesSummaryLine(runs[k], results[k], plan, checked, extension);
            if (!results[k].ok) {
                printError(runs[k] + ": " + results[k].message);
                code = 1;
            }
            if (checked && checked->ok && checked->verdict.flags != 0)
                code = 1;
        }
        return code;
    }

    bool writeSummary(const std::string& path, const std::string& summary)
    {
        if (path.empty() || path == kStdout) {
            if (std::fwrite(summary.data(), 1, summary.size(), stdout) != summary.size() || std::fflush(stdout) != 0) {
                printError("cannot write the summary to standard output");
                return false;
            }
        } else if (const FileResult written = writeFile(path, summary.data(), summary.size()); !written) {
            printError(written.message);
            return false;
        }
        return true;
    }

    int series(const SeriesOptions& options)
    {
        SeriesPlan plan = makePlan(options);
        const std::vector<std::string> runs = expandRunNames(options.files, std::cin);
        if (runs.empty())
            throw UsageError { "no run to fold" };
        const std::optional<InputFiles> inputs = checkSummaryOutput(options, runs, plan);
        if (inputs)
            plan.inputs = &*inputs;
        const unsigned jobs = options.jobs == 0 ? defaultJobs() : options.jobs;
        std::optional<RunExtension> calibration;
        if (options.table || !options.calibrationPath.empty()) {
            std::string error;
            calibration = calibrationExtension(options.calibrationPath, options.table, error);
            if (!calibration) {
                printError(error);
                return 1;
            }
        }
        const RunExtension* extension = calibration ? &*calibration : nullptr;
        // A calibration alone only adds columns to the summary.
        const bool writesFiles = plan.spc || plan.dat || plan.png || options.table;
        if (writesFiles) {
            std::error_code error;
            std::filesystem::create_directories(plan.outDir, error);
            if (error) {
                printError("--out-dir: cannot make " + plan.outDir + " (" + error.message() + ")");
                return 1;
            }
        }
        // The summary's folder may be the one just made.
        if (!summaryWritable(options.summaryPath))
            return 1;

        std::optional<CheckReport> check;
        if (options.check)
            check = checkFiles(runs, jobs);

        // Two runs whose outputs lead to the same files: the later one fails rather than overwrite.
        SeriesStems stems;
        if (writesFiles)
            stems = seriesStems(runs, plan, extension);

        const PngDrawer drawPng = [](SpectrumStore& store, std::int32_t shift, PlotSize size) {
            return drawPlotPng(store, std::to_string(shift), size.width, size.height);
        };
        const std::vector<RunResult> results = foldSeries(runs, stems, plan, extension, jobs, drawPng);
        std::string summary;
        const int code = summarize(runs, results, plan, check ? &*check : nullptr, extension, summary);
        if (!writeSummary(options.summaryPath, summary))
            return 1;
        return code;
    }

} // namespace

CLI::App* addSeriesCommand(CLI::App& app, SeriesOptions& options)
{
    CLI::App* command = app.add_subcommand("series",
        "Fold every run on its own, write its outputs named after it and a summary table (CSV) in the order given");
    command
        ->add_option("RUN.big", options.files, "Runs to fold one by one; - reads names from standard input, one a line")
        ->required();
    command->add_option("-s,--shift", options.shift,
        "Fold shift in channels, used modulo 512, or auto: each run's own best shift (default 0)");
    command->add_option("-w,--window", options.window, "Amplitude window L:R, as typed bounds (default 1:128)");
    command->add_flag("--best-window", options.bestWindow, "Fold each run over its own best amplitude window");
    command->add_option("--out-dir", options.outDir, "Folder of the outputs, made when missing (default .)");
    command->add_flag("--spc", options.spc, "Write DIR/<run>.spc, the folded spectrum");
    command->add_flag("--dat", options.dat, "Write DIR/<run>.dat, the amplitude table");
    command->add_flag("--png", options.png, "Write DIR/<run>.png, the plot");
    command->add_flag("--table", options.table,
        "Write DIR/<run>.txt, the folded spectrum for fitting programs as fold --table writes it: velocity (with "
        "--calibration) or channel, counts, sigma");
    command->add_option("--calibration", options.calibrationPath,
        "Calibration file written by calibrate: the velocities of the tables, and its figures in the summary");
    command->add_option("--size", options.pngSize, "Size WxH of the PNG plots in pixels (default 800x500)");
    command->add_option("-j,--jobs", options.jobs, "Runs folded at once (default: the processor's cores)")
        ->check(CLI::Range(1u, 1024u));
    command->add_option("--summary", options.summaryPath, "Write the summary (CSV) here (default: standard output)");
    command->add_flag("--check", options.check,
        "Check the runs against each other first, as check does, and add its verdict to the summary; any flagged "
        "run makes the exit code 1");
    return command;
}

int runSeries(const SeriesOptions& options)
{
    return runSubcommand([&] { return series(options); });
}

} // namespace velofold::cli
