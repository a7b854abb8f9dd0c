#include "series.h"

#include "calibrate.h"
#include "check.h"
#include "console.h"
#include "drawing.h"
#include "foldloaded.h"
#include "runpool.h"

#include "files/atomicwrite.h"
#include "files/bigfile.h"
#include "files/outputcheck.h"
#include "files/textexport.h"
#include "text/csv.h"
#include "text/numbers.h"
#include "text/strtoint.h"

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>

namespace velofold::cli {

namespace {

    constexpr const char* kStdout = "-";

    struct UsageError {
        std::string message;
    };

    // Everything but the matrices and the derived arrays (which a load and a reduction rewrite) as a fresh store
    // has it: whatever a run's outputs read, none of it comes from the runs its thread did before.
    void resetSettings(SpectrumStore& store)
    {
        static_assert(std::is_trivially_copyable_v<SpectrumStore> && std::is_standard_layout_v<SpectrumStore>);
        constexpr std::size_t from = offsetof(SpectrumStore, AmpLow);
        struct Settings {
            char bytes[sizeof(SpectrumStore) - from];
        };
        static const Settings fresh = [] {
            Settings settings;
            const auto blank = std::make_unique<SpectrumStore>();
            std::memcpy(settings.bytes, reinterpret_cast<const char*>(blank.get()) + from, sizeof settings.bytes);
            return settings;
        }();
        std::memcpy(reinterpret_cast<char*>(&store) + from, fresh.bytes, sizeof fresh.bytes);
    }

    // Rows 0..127 as loaded, after a reduction: its row totals hold rows 1..127 (a rotation moves no count between
    // rows), so only row 0 is summed again.
    std::uint64_t totalCounts(const SpectrumStore& store)
    {
        std::uint64_t total = 0;
        for (std::uint32_t count : store.SumMatrix[0])
            total += count;
        for (int i = 1; i <= kMeasuredRows; ++i)
            total += store.AmplitudeSpectrum[i];
        return total;
    }

    FileResult writeOutput(const std::string& path, const std::string& bytes)
    {
        // WriteFile keeps the name of the one temporary under way for its signal handler, so that an interrupt
        // removes it: one write at a time.
        static std::mutex writing;
        const std::lock_guard lock(writing);
        return WriteFile(path, bytes.data(), bytes.size());
    }

    SeriesPlan makePlan(const SeriesOptions& options)
    {
        SeriesPlan plan;
        plan.autoShift = options.shift == "auto";
        try {
            if (!plan.autoShift)
                plan.shift = StrToInt(options.shift);
        } catch (const ConversionError& error) {
            throw UsageError { std::string("--shift: ") + error.what() + ", nor auto" };
        }
        const std::size_t colon = options.window.find(':');
        if (colon == std::string::npos)
            throw UsageError { "--window: '" + options.window + "' is not of the form L:R" };
        try {
            // Typed bounds are kept as their unsigned two's complement; the reduction orders and clamps them.
            plan.low = std::uint32_t(StrToInt(std::string_view(options.window).substr(0, colon)));
            plan.high = std::uint32_t(StrToInt(std::string_view(options.window).substr(colon + 1)));
        } catch (const ConversionError& error) {
            throw UsageError { std::string("--window: ") + error.what() };
        }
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

    // What a velocity calibration adds to every run: its figures in the summary, and with --table the folded
    // spectrum for fitting programs as fold --table writes it (channel numbers without a calibration). Nothing,
    // after a message, when the calibration file cannot be read.
    std::optional<RunExtension> calibrationExtension(const std::string& path, bool table)
    {
        auto record = std::make_shared<std::optional<CalibrationRecord>>();
        if (!path.empty()) {
            CalibrationFileRead read = readCalibrationFile(path);
            if (!read.ok) {
                printError(read.message);
                return std::nullopt;
            }
            *record = std::move(read.record);
        }
        RunExtension extension;
        if (*record)
            extension.columns = { "velocity_per_channel", "zero_channel", "vmax", "calibration_shift" };
        extension.apply = [path, record, table](const SpectrumStore& store, const std::string& run) {
            RunExtension::Output output;
            const CalibrationRecord* calibration = *record ? &**record : nullptr;
            if (calibration) {
                const Calibration& c = calibration->calibration;
                output.values = { FormatSignificant(c.velocityPerChannel, 9), FormatDecimal(c.zeroChannel, 4),
                    FormatDecimal(c.vmax, 4), std::to_string(calibration->shift) };
                // The velocities hold for the shift the calibration was made at; another rotates them.
                if (appliedShift(store.FoldShift) != calibration->shift)
                    output.note = "folded at shift " + std::to_string(store.FoldShift)
                        + " but the calibration was made at shift " + std::to_string(calibration->shift);
            }
            if (table)
                output.files.emplace_back(".txt", formatFoldTable(store, { run }, store.FoldShift, path, calibration));
            return output;
        };
        return extension;
    }

    std::string summaryHeader(bool check, const RunExtension* extension)
    {
        std::string header = "file,status,total_counts,window_counts,shift,chi2,fold_offset,window_low,window_high,"
                             "significance";
        if (check)
            header
                += ",check,check_flags,shift_offset,consistency_chi2,pulse_height_chi2,moved_fraction,centroid_shift";
        if (extension)
            for (const std::string& column : extension->columns)
                header += ',' + csvField(column);
        return header + ",message\n";
    }

    std::string summaryLine(const std::string& run, const RunResult& result, const SeriesPlan& plan,
        const CheckedRun* checked, const RunExtension* extension)
    {
        std::string line = csvField(run);
        const auto add = [&line](const std::string& field) { line += ',' + field; };
        add(result.ok ? "ok" : "failed");
        if (result.ok) {
            add(std::to_string(result.totalCounts));
            add(std::to_string(result.windowCounts));
            add(std::to_string(result.shift));
            add(plan.autoShift ? FormatFixed(result.fit.chi2PerDegree, 3) : "");
            add(plan.autoShift ? FormatFixed(result.fit.foldOffset, 2) : "");
            add(std::to_string(result.low));
            add(std::to_string(result.high));
            add(plan.bestWindow && result.best.found ? FormatFixed(result.best.significance, 3) : "");
        } else {
            for (int k = 0; k < 8; ++k)
                add("");
        }
        if (checked) {
            if (checked->ok) {
                add(checked->verdict.flags == 0 ? "pass" : "flagged");
                add(flagNames(checked->verdict.flags));
                add(std::to_string(checked->verdict.shiftOffset));
                add(checked->verdict.spectrum.tested ? FormatFixed(checked->verdict.spectrum.chi2PerDegree, 3) : "");
                add(checked->verdict.pulseHeight.tested ? FormatFixed(checked->verdict.pulseHeight.chi2PerDegree, 3)
                                                        : "");
                add(checked->verdict.pulseHeight.tested ? FormatFixed(checked->verdict.movedFraction, 4) : "");
                add(checked->verdict.pulseHeight.tested ? FormatFixed(checked->verdict.centroidShift, 3) : "");
            } else {
                for (int k = 0; k < 7; ++k)
                    add("");
            }
        }
        if (extension)
            for (std::size_t k = 0; k < extension->columns.size(); ++k)
                add(k < result.extensionValues.size() ? csvField(result.extensionValues[k]) : "");
        std::string message = result.message;
        if (checked && !checked->ok && message.empty())
            message = checked->message;
        add(csvField(message));
        return line + '\n';
    }

    int series(const SeriesOptions& options)
    {
        SeriesPlan plan = makePlan(options);
        const std::vector<std::string> runs = expandRunNames(options.files, std::cin);
        if (runs.empty())
            throw UsageError { "no run to fold" };
        const bool summaryFile = !options.summaryPath.empty() && options.summaryPath != kStdout;
        std::optional<InputFiles> inputs;
        if (summaryFile || plan.spc || plan.dat || plan.png || options.table) {
            std::vector<std::string> names = runs;
            if (!options.calibrationPath.empty())
                names.push_back(options.calibrationPath);
            inputs.emplace(std::move(names));
            plan.inputs = &*inputs;
        }
        if (summaryFile) {
            plan.written.push_back({ "--summary", options.summaryPath, -1, false });
            if (const std::optional<std::string> clash = FindOutputClash(*inputs, plan.written))
                throw UsageError { *clash };
        }
        const unsigned jobs = options.jobs == 0 ? defaultJobs() : options.jobs;
        std::optional<RunExtension> calibration;
        if (options.table || !options.calibrationPath.empty()) {
            calibration = calibrationExtension(options.calibrationPath, options.table);
            if (!calibration)
                return 1;
        }
        const RunExtension* extension = calibration ? &*calibration : nullptr;
        const bool writesFiles = plan.spc || plan.dat || plan.png || (extension && extension->apply);

        std::optional<CheckReport> check;
        if (options.check)
            check = checkFiles(runs, jobs);

        // Two runs of one name would write the same outputs: the later one fails rather than overwrite.
        std::vector<std::string> stems(runs.size());
        std::vector<std::string> clashes(runs.size());
        if (writesFiles) {
            std::map<std::string, std::size_t> first;
            for (std::size_t k = 0; k < runs.size(); ++k) {
                stems[k] = outputStem(runs[k]);
                const auto [at, added] = first.emplace(stems[k], k);
                if (!added)
                    clashes[k] = "its outputs would overwrite those of " + runs[at->second];
            }
            std::error_code error;
            std::filesystem::create_directories(plan.outDir, error);
            if (error) {
                printError("--out-dir: cannot make " + plan.outDir + " (" + error.message() + ")");
                return 1;
            }
        }

        RunPool pool(jobs, "series");
        // Qt's application object and fonts belong to one thread: every plot is drawn on the calling thread.
        const PngDrawer drawPng = [&pool](SpectrumStore& store, std::int32_t shift, PlotSize size) {
            Drawn png;
            pool.onCallingThread([&] { png = drawPlotPng(store, std::to_string(shift), size.width, size.height); });
            return png;
        };
        std::vector<RunResult> results(runs.size());
        pool.run(runs.size(), [&](std::size_t k, SpectrumStore& store) {
            if (!clashes[k].empty())
                results[k].message = clashes[k];
            else
                results[k] = foldRun(runs[k], stems[k], plan, store, extension, drawPng);
        });

        std::string summary = summaryHeader(check.has_value(), extension);
        int code = 0;
        for (std::size_t k = 0; k < runs.size(); ++k) {
            const CheckedRun* checked = check ? &check->runs[k] : nullptr;
            summary += summaryLine(runs[k], results[k], plan, checked, extension);
            if (!results[k].ok) {
                printError(runs[k] + ": " + results[k].message);
                code = 1;
            }
            if (checked && checked->ok && checked->verdict.flags != 0)
                code = 1;
        }
        if (options.summaryPath.empty() || options.summaryPath == kStdout) {
            if (std::fwrite(summary.data(), 1, summary.size(), stdout) != summary.size() || std::fflush(stdout) != 0) {
                printError("cannot write the summary to standard output");
                return 1;
            }
        } else if (const FileResult written = writeOutput(options.summaryPath, summary); !written) {
            printError(written.message);
            return 1;
        }
        return code;
    }

} // namespace

std::string outputStem(const std::string& run)
{
    std::string name = std::filesystem::path(run).filename().string();
    if (name.size() > 4 && name.compare(name.size() - 4, 4, ".big") == 0)
        name.resize(name.size() - 4);
    return name;
}

RunResult foldRun(const std::string& run, const std::string& stem, const SeriesPlan& plan, SpectrumStore& store,
    const RunExtension* extension, const PngDrawer& drawPng)
{
    RunResult result;
    resetSettings(store);
    if (const FileResult loaded = LoadMatrixFilesToReduce(store, { run }); !loaded) {
        result.message = loaded.message;
        return result;
    }
    const FoldOutcome folded = FoldLoaded(store, { plan.low, plan.high, plan.autoShift, plan.shift, plan.bestWindow });
    result.shift = folded.shift;
    result.fit = folded.fit;
    result.best = folded.best;
    result.totalCounts = totalCounts(store);
    if (plan.bestWindow && !folded.best.found)
        result.message = "no amplitude window has a positive baseline; kept the typed window";
    result.low = store.AmpLow;
    result.high = store.AmpHigh;
    for (std::uint64_t count : store.FoldedSpectrum)
        result.windowCounts += count;

    const std::string base = (std::filesystem::path(plan.outDir) / stem).string();
    RunExtension::Output extra;
    if (extension && extension->apply) {
        extra = extension->apply(store, run);
        if (!extra.error.empty()) {
            result.message = extra.error;
            return result;
        }
    }
    // All of the run's outputs are checked before the first is written: none may land on a run, the calibration
    // or the summary.
    std::vector<NamedOutput> outputs;
    if (plan.spc)
        outputs.push_back({ "--spc", base + ".spc", -1, false });
    if (plan.dat)
        outputs.push_back({ "--dat", base + ".dat", -1, false });
    for (const auto& file : extra.files)
        outputs.push_back({ "--table", base + file.first, -1, false });
    if (plan.png)
        outputs.push_back({ "--png", base + ".png", -1, false });
    if (plan.inputs)
        if (std::optional<std::string> clash = FindOutputClash(*plan.inputs, outputs, plan.written)) {
            result.message = std::move(*clash);
            return result;
        }

    const auto write = [&](const std::string& suffix, const std::string& bytes) {
        const FileResult written = writeOutput(base + suffix, bytes);
        if (!written)
            result.message = written.message;
        return written.ok;
    };
    if ((plan.spc && !write(".spc", FormatSpectrumText(store)))
        || (plan.dat && !write(".dat", FormatAmplitudeTable(store))))
        return result;
    for (const auto& [suffix, bytes] : extra.files)
        if (!write(suffix, bytes))
            return result;
    result.extensionValues = std::move(extra.values);
    if (result.message.empty())
        result.message = std::move(extra.note);
    if (plan.png) {
        const Drawn png = drawPng ? drawPng(store, result.shift, plan.pngSize) : Drawn { {}, "no drawing" };
        if (!png.bytes) {
            result.message = "cannot draw the PNG plot: " + png.error;
            return result;
        }
        if (!write(".png", *png.bytes))
            return result;
    }
    result.ok = true;
    return result;
}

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
    try {
        return series(options);
    } catch (const UsageError& error) {
        printError(error.message);
        return 2;
    }
}

} // namespace velofold::cli
