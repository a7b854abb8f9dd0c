/*
 * Folds a list of runs one by one, optionally fits each of them or all together, and writes their
 * outputs, a CSV summary and a trend figure. The options are first turned into a SeriesPlan, which
 * the folding follows, and a SeriesAsk, which holds the fit, the laws and the expanded run list; a
 * bad combination throws UsageError at that stage. The calibration and the fit then become a
 * RunExtension that adds columns to each run's result. Runs, results, check verdicts, x values and
 * temperatures are matched by index, so their order must not change on the way.
 */
#include "series.h"

#include "console.h"
#include "drawing.h"
#include "fitting.h"

#include "calibration/calibrationdoubts.h"
#include "files/atomicwrite.h"
#include "files/outputcheck.h"
#include "pipeline/absorberoption.h"
#include "pipeline/foldtext.h"
#include "pipeline/histogramrun.h"
#include "pipeline/outputkinds.h"
#include "pipeline/plotsize.h"
#include "pipeline/runchecks.h"
#include "pipeline/runpool.h"
#include "pipeline/series.h"
#include "pipeline/seriesfit.h"
#include "pipeline/serieslaw.h"
#include "pipeline/sharedfit.h"

#include "hyperfine/parameterlinks.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <optional>
#include <regex>

namespace velofold::cli {

namespace {

    // Turns the options into the plan without touching a file. The plan is not final:
    // checkSummaryOutput, seriesExtensions, prepareOutputs and series() still fill in or change
    // fields of it before the runs are folded.
    SeriesPlan makePlan(const SeriesOptions& options)
    {
        SeriesPlan plan;
        // The default is put in here and options.shift stays empty, because seriesExtensions tells
        // a shift left out from a typed 0 by that: with --fit, a missing shift becomes the
        // calibration's while a typed 0 stays 0.
        const Parsed<ShiftText> shift = parseShift(options.shift.empty() ? "0" : options.shift);
        if (!shift.value)
            throw UsageError { shift.error };
        plan.autoShift = shift.value->automatic;
        plan.shift = shift.value->shift;
        // As with the shift, the default stands in for the parse alone, and options.window stays
        // empty so that the lines below can still tell whether a window was typed.
        const Parsed<WindowBounds> window = parseWindow(options.window.empty() ? "1:128" : options.window);
        if (!window.value)
            throw UsageError { window.error };
        plan.low = window.value->low;
        plan.high = window.value->high;
        // A fit takes the best window, as fit does, unless a window is typed.
        plan.bestWindow = options.bestWindow || (!options.fitModel.empty() && options.window.empty());
        // True for what the user asked, not for the best window that --fit brings by itself: with
        // --fit alone bestWindow is true and windowAsked false, with --fit and --window 10:90 it
        // is the other way round.
        plan.windowAsked = !options.window.empty() || options.bestWindow;
        plan.shiftOverBand = !options.fitModel.empty();
        plan.outDir = options.outDir;
        // The outputs follow the order of outputKinds(), not that of the command line. An entry
        // exists for each flag offered, given or not, hence the test of its value too. The plan
        // keeps pointers to the kinds, so that list has to outlive it.
        for (const OutputKind& kind : outputKinds())
            if (const auto asked = options.outputs.find(kind.option); asked != options.outputs.end() && asked->second)
                plan.outputs.push_back(&kind);
        const std::optional<PlotSize> size = parsePlotSize(options.pngSize);
        if (!size)
            throw UsageError { "--size: '" + options.pngSize + "' is not of the form WxH (1 to 16384 pixels each)" };
        plan.pngSize = *size;
        // A kind without a bytes function is one that needs the drawing; refusing it here spares
        // the user a series that would fold its runs and then fail at their plots.
        for (const OutputKind* kind : plan.outputs)
            if (!kind->bytes && !drawingBuilt())
                throw UsageError { std::string(kind->option)
                    + ": this velofold-cli was built without its drawing (no Qt)" };
        return plan;
    }

    // The fit asked for, checked as fit checks it; nothing without --fit.
    std::optional<FitRequest> fitRequestOf(const SeriesOptions& options)
    {
        // Without --fit, an option that only serves a fit is refused rather than ignored. Each
        // message names one option, the first of its pair when both are given: --start and --fix
        // together are reported as --start.
        if (options.fitModel.empty()) {
            if (!options.starts.empty() || !options.fixes.empty())
                throw UsageError { std::string(options.starts.empty() ? "--fix" : "--start") + " needs --fit" };
            if (!options.links.empty() || !options.share.empty())
                throw UsageError { std::string(options.links.empty() ? "--share" : "--link") + " needs --fit" };
            if (!options.laws.empty() || !options.temperaturesPath.empty())
                throw UsageError { std::string(options.laws.empty() ? "--temperatures" : "--law") + " needs --fit" };
            if (!options.trendPath.empty())
                throw UsageError { "--trend needs --fit: it draws the fitted parameters" };
            if (!options.absorber.empty() || !options.sourceWidth.empty())
                throw UsageError { std::string(options.absorber.empty() ? "--source-width" : "--absorber")
                    + " needs --fit: it is the fit's absorber" };
            if (!options.names.empty())
                throw UsageError { "--name needs --fit: it names the fit's sites" };
            if (!options.dists.empty() || options.components)
                throw UsageError { std::string(options.dists.empty() ? "--components" : "--dist")
                    + " needs --fit: it is the fit's distribution" };
            return std::nullopt;
        }
        // seriesExtensions dereferences the calibration record whenever there is a fit request,
        // and relies on this refusal for it.
        if (options.calibrationPath.empty())
            throw UsageError { "--fit needs --calibration: the velocities of the fit come from it" };
        FitRequest request;
        request.calibrationPath = options.calibrationPath;
        std::string error;
        std::optional<SiteModel> model = parseSiteModel(options.fitModel, error);
        if (!model)
            throw UsageError { "--fit: " + error };
        // A series fits one model, so the request's list has a single entry and the code after
        // this reads it as models.front().
        request.models.push_back(*model);
        // The absorber and the site names are applied to the model before the settings, the links
        // and the request as a whole are looked at, so that those are judged against the model as
        // it will be fitted.
        if (const std::optional<std::string> why = applyAbsorber(request.models, options.absorber, options.sourceWidth))
            throw UsageError { *why };
        if (const std::optional<std::string> unnamed = nameSites(request.models, options.names))
            throw UsageError { *unnamed };
        if (const std::optional<std::string> fault = trendPanelsFault(request.models.front(), options.panels))
            throw UsageError { *fault };
        // The flag tells the two kinds of setting apart: false for a start value the fit may move,
        // true for a value held. The starts come first in the list whatever the order on the
        // command line.
        for (const std::string& text : options.starts)
            request.settings.push_back({ text, false });
        for (const std::string& text : options.fixes)
            request.settings.push_back({ text, true });
        // Copied before the split into components, which takes the links along with the models.
        request.links = options.links;
        if (options.components)
            if (const std::optional<std::string> why
                = splitComponents(request.models, request.links, *options.components))
                throw UsageError { *why };
        // Comes last, when the models, settings and links are all in place, since it judges them
        // together.
        if (const std::optional<std::string> why = checkFitRequest(request))
            throw UsageError { *why };
        return request;
    }

    // --dist's histograms, checked against the model; none beside --share, whose joint fit has no one spectrum's.
    std::vector<HistogramRequest> histogramsOf(const SeriesOptions& options, const FitRequest& request)
    {
        std::vector<HistogramRequest> histograms;
        if (const std::optional<std::string> unusable
            = parseHistogramRequests(options.dists, request.models, histograms))
            throw UsageError { *unusable };
        // One of the two is set when this throws, so an empty histogram list means that
        // --components is the option to name.
        if ((!histograms.empty() || options.components) && !options.share.empty())
            throw UsageError { std::string(histograms.empty() ? "--components" : "--dist")
                + " is each run's own fit's: not beside --share" };
        // Reached without --share, or with neither option given; --dist and --components side by
        // side are refused here.
        if (!histograms.empty() && options.components)
            throw UsageError { "--dist and --components are two forms of one distribution: one at a time" };
        return histograms;
    }

    // The names --share gives, short keys resolved against the model, checked against it and the links.
    std::vector<std::string> sharedNames(const SeriesOptions& options, const FitRequest& request)
    {
        // An empty list means that each run is fitted on its own. seriesExtensions and series()
        // choose between single fits and the joint fit by this list being empty or not.
        std::vector<std::string> shared;
        if (options.share.empty())
            return shared;
        if (const std::optional<std::string> why
            = parseShared(options.share, request.models.front(), request.links, shared))
            throw UsageError { *why };
        return shared;
    }

    // The laws asked for, their parameters' short keys resolved, checked against the model and what is shared.
    std::vector<TemperatureLaw> lawsOf(
        const SeriesOptions& options, const FitRequest& request, const std::vector<std::string>& shared)
    {
        std::vector<TemperatureLaw> laws;
        // Each text is PARAMETER=LAW. The part before the first '=' may be a short key and is
        // replaced by its full name, the rest is kept as typed: in site1.is=debye the key site1.is
        // is resolved and =debye put back behind it. A text without '=' goes to the parser
        // unchanged.
        for (const std::string& text : options.laws) {
            const std::size_t equals = text.find('=');
            const std::string resolved = equals == std::string::npos
                ? text
                : parameterFullName(text.substr(0, equals), request.models.front()) + text.substr(equals);
            std::string error;
            std::optional<TemperatureLaw> law = parseTemperatureLaw(resolved, error);
            if (!law)
                throw UsageError { "--law: " + error };
            // Takes the shared names too, because a law is fitted to a parameter's values over the
            // runs and a shared parameter has one value for them all.
            if (const std::optional<std::string> why = checkLaw(*law, request.models.front(), shared))
                throw UsageError { *why };
            laws.push_back(std::move(*law));
        }
        // The two emptiness tests are equal when both sources are missing and when both are given,
        // so this one comparison demands exactly one of them.
        if (!laws.empty() && options.xFromName.empty() == options.temperaturesPath.empty())
            throw UsageError { "--law needs the runs' temperatures: --x-from-name REGEX or --temperatures FILE, one" };
        // The reverse case: a temperature file that no law would use.
        if (laws.empty() && !options.temperaturesPath.empty())
            throw UsageError { "--temperatures needs --law" };
        return laws;
    }

    // Each run's x in the trend: its place in the list, or the number the regex finds in its name.
    TrendX trendX(const SeriesOptions& options, const std::vector<std::string>& runs)
    {
        TrendX x;
        x.label = options.xLabel;
        if (options.xFromName.empty()) {
            // Places count from 1, so three runs stand at 1, 2 and 3. x.fromName stays empty here,
            // and readAsk and fitLaws take that as the sign that x is not a temperature.
            for (std::size_t k = 0; k < runs.size(); ++k)
                x.values.push_back(double(k + 1));
            return x;
        }
        // Compiled once for the whole list; a pattern the library rejects is turned into a usage
        // error instead of leaving as std::regex_error.
        std::regex pattern;
        try {
            pattern = std::regex(options.xFromName, std::regex::ECMAScript);
        } catch (const std::regex_error& error) {
            throw UsageError { "--x-from-name: '" + options.xFromName + "' is not a regular expression (" + error.what()
                + ")" };
        }
        x.fromName = options.xFromName;
        // One name without a number refuses the series. Skipping that run would shift the values
        // after it against their runs, as they are matched by index.
        for (const std::string& run : runs) {
            const std::optional<double> number = numberInName(run, pattern);
            if (!number)
                throw UsageError { "--x-from-name: '" + options.xFromName + "' finds no number in the name of " + run };
            x.values.push_back(*number);
        }
        return x;
    }

    // The runs and the calibration are the inputs no output may land on; the summary file is the first output, the
    // trend the second.
    std::optional<InputFiles> checkSummaryOutput(
        const SeriesOptions& options, const std::vector<std::string>& runs, SeriesPlan& plan)
    {
        // Standard output is no file that an input or another output could share, so it takes no
        // part in the clash checks.
        const bool summaryFile = !options.summaryPath.empty() && options.summaryPath != kStdout;
        const bool trend = !options.trendPath.empty();
        std::optional<InputFiles> inputs;
        // The inputs are gathered only when some file will be written; otherwise there is nothing
        // to compare them with, the result is empty and plan.inputs is not set by series(). The
        // dereferences below hold because summaryFile and trend are both part of this condition.
        if (summaryFile || trend || !plan.outputs.empty()) {
            std::vector<std::string> names = runs;
            if (!options.calibrationPath.empty())
                names.push_back(options.calibrationPath);
            inputs.emplace(std::move(names));
        }
        if (summaryFile) {
            // Entered in plan.written so that the trend, and whatever later reads the plan, can be
            // compared with it.
            plan.written.push_back({ "--summary", options.summaryPath, -1, false });
            if (const std::optional<std::string> clash = findOutputClash(*inputs, plan.written))
                throw UsageError { *clash };
        }
        if (trend) {
            // Compared with the inputs and with plan.written before it joins that list, so that it
            // is held against the outputs already entered and not against itself.
            const NamedOutput output { "--trend", options.trendPath, -1, false };
            if (const std::optional<std::string> clash = findOutputClash(*inputs, { output }, plan.written))
                throw UsageError { *clash };
            plan.written.push_back(output);
        }
        return inputs;
    }

    // A summary or a trend that cannot be written would be found out only after every run was folded.
    bool outputWritable(const std::string& option, const std::string& path)
    {
        // An option not given and standard output both count as writable: there is no path to try.
        if (path.empty() || path == kStdout)
            return true;
        if (const FileResult writable = checkWritable(path); !writable) {
            printError(option + ": " + writable.message);
            return false;
        }
        return true;
    }

    // The figure of the runs fitted; none fitted, no figure, and the exit code is 1 already.
    bool writeTrend(const SeriesOptions& options, const SeriesFit& fit, const std::vector<std::string>& runs,
        const std::vector<RunResult>& results, const RunExtension& extension, const TrendX& x,
        const std::vector<std::string>& shared, const std::vector<TrendCurve>& curves)
    {
        // Compares nothing but the ok flags, which by now include what the fits made of the runs,
        // since series() calls this after followSites or fitShared.
        if (std::none_of(results.begin(), results.end(), [](const RunResult& result) { return result.ok; })) {
            printError("--trend: no run was fitted, so " + options.trendPath + " is not written");
            return false;
        }
        // readAsk has refused a path whose ending gives no report format, so the format can be
        // dereferenced here.
        const Result<std::string> drawn = drawing().draw(
            TrendReport { trendFigure(fit, runs, results, extension, x, options.panels, shared, curves),
                *reportFormatOf(options.trendPath) });
        if (!drawn) {
            printError(drawn.error());
            return false;
        }
        // The figure is complete in memory before the file is written, so a drawing that fails
        // leaves the path as it was.
        if (const FileResult written = writeFile(options.trendPath, drawn->data(), drawn->size()); !written) {
            printError(written.message);
            return false;
        }
        return true;
    }

    // The summary's lines in the order given, and the exit code: 1 when a run failed or was flagged.
    int summarize(const std::vector<std::string>& runs, const std::vector<RunResult>& results, const SeriesPlan& plan,
        const CheckReport* check, const RunExtension* extension, std::string& summary)
    {
        // The header and the lines are given the same check and extension; if one of them were
        // passed to the header alone, the columns would no longer stand under their names.
        summary = seriesSummaryHeader(check != nullptr, extension);
        int code = 0;
        for (std::size_t k = 0; k < runs.size(); ++k) {
            // The report's runs are taken by the same index as the list, because checkFiles was
            // given that very list.
            const CheckedRun* checked = check ? &check->runs[k] : nullptr;
            summary += seriesSummaryLine(runs[k], results[k], plan, checked, extension);
            // A failed run keeps its line in the table and is reported as an error as well, and
            // the loop goes on to the runs after it.
            if (!results[k].ok) {
                printError(runs[k] + ": " + results[k].message);
                code = 1;
            }
            // Flags count only where the check of that run succeeded; a check that is not ok does
            // not change the exit code by itself.
            if (checked && checked->ok && checked->verdict.flags != 0)
                code = 1;
        }
        return code;
    }

    // Writes the summary to standard output when no path or the name for standard output is given,
    // else to the file; false once the failure has been printed.
    bool writeSummary(const std::string& path, const std::string& summary)
    {
        if (path.empty() || path == kStdout) {
            // fwrite may leave the text in the C library's buffer, so a full disk or a closed pipe
            // can show only at the flush; both are tested here, while the failure can still be
            // named as the summary's.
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

    // What the options ask beyond the plan, read and checked before any file is touched.
    struct SeriesAsk {
        // Empty without --fit; shared, histograms and laws are then empty too, as they are read
        // only beside a request.
        std::optional<FitRequest> fitRequest;
        std::vector<HistogramRequest> histograms;
        std::vector<std::string> shared;
        std::vector<TemperatureLaw> laws;
        // The names after expansion, with those read from standard input in place; the other lists
        // that hold one entry a run follow this order.
        std::vector<std::string> runs;
        // Left at its default when neither --trend nor --x-from-name is given.
        TrendX x;
        // One value a run, from the names or from the temperature file, whichever was given; empty
        // when neither was.
        std::vector<double> temperatures;
    };

    // Reads and checks in the order the parts depend on each other: the request holds the model
    // that the shared names are resolved against, and the laws need both. The run names come after
    // these checks, so that a wrong combination of options is reported before the tool waits for
    // names on standard input.
    SeriesAsk readAsk(const SeriesOptions& options)
    {
        SeriesAsk ask;
        ask.fitRequest = fitRequestOf(options);
        if (ask.fitRequest) {
            ask.shared = sharedNames(options, *ask.fitRequest);
            ask.histograms = histogramsOf(options, *ask.fitRequest);
        }
        // The format is worked out again when the figure is drawn; this test is what allows
        // writeTrend to use it unchecked.
        if (!options.trendPath.empty() && !reportFormatOf(options.trendPath))
            throw UsageError { "--trend: '" + options.trendPath + "' does not end in .pdf or .svg" };
        if (!options.trendPath.empty() && !drawingBuilt())
            throw UsageError { "--trend: this velofold-cli was built without its drawing (no Qt)" };
        // The expression has two uses, the trend's axis and the laws' temperatures; with neither
        // asked for, it would have no effect.
        if (!options.xFromName.empty() && options.trendPath.empty() && options.laws.empty())
            throw UsageError { "--x-from-name needs --trend or --law: it places the runs in the figure or gives "
                               "their temperatures" };
        if (ask.fitRequest)
            ask.laws = lawsOf(options, *ask.fitRequest, ask.shared);
        if (!options.xLabel.empty() && options.trendPath.empty())
            throw UsageError { "--x-label needs --trend: it titles the figure's x axis" };
        if (!options.panels.empty() && options.trendPath.empty())
            throw UsageError { "--panels needs --trend: it chooses the figure's panels" };
        ask.runs = expandRunNames(options.files, std::cin);
        // The option is required, yet the list can still end up empty, as when - is given and
        // standard input holds no name.
        if (ask.runs.empty())
            throw UsageError { "no run to fold" };
        // --x-from-name is enough without --trend, because a law then takes its temperatures from
        // these values.
        if (!options.trendPath.empty() || !options.xFromName.empty())
            ask.x = trendX(options, ask.runs);
        // The numbers found in the names serve as the temperatures. A temperature file cannot
        // overwrite them below: lawsOf refuses both sources together, and the file without a law.
        if (!ask.x.fromName.empty())
            ask.temperatures = ask.x.values;
        if (!options.temperaturesPath.empty()) {
            Result<std::vector<double>> read = temperaturesFromFile(options.temperaturesPath, ask.runs);
            if (!read)
                throw UsageError { read.error() };
            ask.temperatures = std::move(*read);
        }
        return ask;
    }

    // Once for the series, not for each run; the sigmas matter where the runs are fitted.
    bool readCalibration(const SeriesOptions& options, std::optional<CalibrationRecord>& record)
    {
        // No calibration is no failure: the record stays empty, and series() then sets
        // plan.calibration to null.
        if (options.calibrationPath.empty())
            return true;
        Result<CalibrationRecord> read = readCalibrationFile(options.calibrationPath);
        if (!read) {
            printError(read.error());
            return false;
        }
        record = std::move(*read);
        // The doubts are printed and nothing more: the series goes on with the calibration and the
        // exit code does not change.
        for (const Message& doubt :
            calibrationDoubts(record->calibration, options.calibrationPath, !options.fitModel.empty()))
            printError(messageLine(doubt));
        return true;
    }

    // What each run adds to its summary line: the calibration's columns, then its fit's or its spectrum gathered
    // for the joint fit.
    struct SeriesExtensions {
        // Kept beside the extension because following the sites, the joint fit and the trend need
        // it once the runs are folded.
        std::optional<SeriesFit> fit;
        // The one extension handed to the folding, the summary and the trend; empty when there is
        // neither a calibration nor a fit.
        std::optional<RunExtension> chained;
        // Held by shared_ptr because two sides use the one object: the extension made for the
        // folding fills it, and series() reads it for the joint fit afterwards.
        std::shared_ptr<GatheredSpectra> gathered = std::make_shared<GatheredSpectra>();
    };

    // Builds what each run does beyond its fold, and may change the plan's shift, so it has to run
    // before foldRuns reads the plan.
    SeriesExtensions seriesExtensions(const SeriesOptions& options, const SeriesAsk& ask,
        const std::optional<CalibrationRecord>& record, SeriesPlan& plan)
    {
        SeriesExtensions made;
        std::optional<RunExtension> calibration;
        if (record)
            calibration = calibrationExtension(*record);
        // The velocities hold at the calibration's shift: the runs are folded there unless told otherwise.
        std::optional<RunExtension> fitting;
        if (ask.fitRequest) {
            const FitRequest& request = *ask.fitRequest;
            // The record is there: fitRequestOf refuses --fit without --calibration, and series()
            // has returned if the file could not be read. The shift's emptiness is passed on as a
            // flag, since the plan's number no longer tells a typed shift from a default.
            made.fit = SeriesFit { request.models.front(), request.settings, options.calibrationPath, *record,
                plan.autoShift, request.links, !options.shift.empty(), ask.histograms, options.components.has_value() };
            // Replaces the 0 that makePlan put in for a missing --shift; a typed shift, 0 or auto
            // included, is left alone.
            if (options.shift.empty())
                plan.shift = record->shift;
            // With shared parameters a run cannot be fitted by itself, so its spectrum is set
            // aside while it folds and fitShared fits them together later. Otherwise each run is
            // fitted as part of its own fold.
            if (!ask.shared.empty())
                fitting = gatherExtension(*made.fit, made.gathered);
            else
                fitting = fitExtension(*made.fit,
                    [](const std::uint64_t(&spectrum)[kHalf], const Calibration& velocities, std::int32_t shift,
                        const HyperfineFitOptions& fitOptions,
                        std::string& error) { return fitHyperfine(spectrum, velocities, shift, fitOptions, error); });
        }
        // Either part may be empty, as with a calibration and no --fit; with a fit both are
        // present.
        if (calibration || fitting)
            made.chained = chainExtensions(std::move(calibration), std::move(fitting));
        return made;
    }

    // Makes the output folder and then tries the summary's and the trend's paths, before the long
    // work of folding starts. False means that the reason has been printed.
    bool prepareOutputs(const SeriesOptions& options, SeriesPlan& plan)
    {
        // A calibration alone only adds columns to the summary.
        if (!plan.outputs.empty()) {
            std::error_code error;
            // create_directories returns true only when it made a folder, so outDirMade stays
            // false for one that was there already; that case sets no error either.
            plan.outDirMade = std::filesystem::create_directories(plan.outDir, error);
            if (error) {
                printError("--out-dir: cannot make " + plan.outDir + " (" + error.message() + ")");
                return false;
            }
        }
        // The summary's folder may be the one just made.
        return outputWritable("--summary", options.summaryPath) && outputWritable("--trend", options.trendPath);
    }

    std::vector<RunResult> foldRuns(
        const std::vector<std::string>& runs, const SeriesPlan& plan, const RunExtension* extension, unsigned jobs)
    {
        // Two runs whose outputs lead to the same files: the later one fails rather than overwrite.
        SeriesStems stems;
        // Without per-run outputs there are no file names to work out, and the stems stay empty.
        if (!plan.outputs.empty())
            stems = seriesStems(runs, plan);

        // Turns the drawing's result into the pair the folding expects: the bytes with an empty
        // reason, or no bytes and the reason.
        const PngDrawer drawPng = [](SpectrumStore& store, std::int32_t shift, PlotSize size) {
            Result<std::string> png = drawing().draw(PlotPng { store, shift, size.width, size.height });
            return png ? Drawn { std::move(*png), {} } : Drawn { std::nullopt, png.error() };
        };
        // Qt's libraries are mapped before the runs fold: every mapping waits for the page faults in flight, and
        // threads filling their stores make many.
        if (plan.asks("--png"))
            static_cast<void>(drawing());
        // The thread preparation is passed inside a lambda, so handing it over does not itself
        // call drawing(), which a series without PNG plots may have no use for.
        return foldSeries(runs, stems, plan, extension, jobs, drawPng, [] { return drawing().prepareThreads(); });
    }

    // The laws' head lines and, where the trend's x is the temperature, their curves; 1 when a law is refused.
    int fitLaws(const SeriesAsk& ask, const std::vector<RunResult>& results, const RunExtension& extension,
        const SharedFit* joint, std::string& head, std::vector<TrendCurve>& curves)
    {
        int code = 0;
        // With joint null the laws rest on the single fits in results, otherwise on the joint fit
        // as well.
        const std::vector<SeriesLaw> fitted = fitSeriesLaws(ask.laws, ask.temperatures, results, extension, joint);
        for (const SeriesLaw& law : fitted)
            if (!law.fit.ok) {
                // A refused law raises the exit code, but the others are still reported and the
                // refused one is still passed to the head's lines.
                printError("--law " + law.law.parameter + ": the law is refused: " + law.fit.reason);
                code = 1;
            }
        // Appended, because head may already hold the joint fit's lines.
        head += formatLawHead(fitted);
        // The trend's x is the temperature only when it comes from the names.
        if (!ask.x.fromName.empty())
            curves = lawCurves(fitted, ask.x.values);
        return code;
    }

    // Runs the whole series in stages: options into plan and ask, calibration, extensions,
    // folders, check, folds, joint fit or site following, summary table, laws, trend, and the
    // summary's writing. A failure before the folds returns 1 at once. After them a failed run,
    // law or trend only sets the code to 1, so that the summary still comes out. Usage errors
    // leave as exceptions.
    int series(const SeriesOptions& options)
    {
        SeriesPlan plan = makePlan(options);
        const SeriesAsk ask = readAsk(options);
        const std::vector<std::string>& runs = ask.runs;
        const std::vector<std::string>& shared = ask.shared;
        const std::optional<InputFiles> inputs = checkSummaryOutput(options, runs, plan);
        // The plan points at this function's own object, which therefore has to live until the
        // runs are folded; the calibration's pointer below is of the same kind.
        if (inputs)
            plan.inputs = &*inputs;
        // The option's range starts at 1, so 0 cannot be typed and stands for a number of jobs not
        // given.
        const unsigned jobs = options.jobs == 0 ? defaultJobs() : options.jobs;
        std::optional<CalibrationRecord> record;
        if (!readCalibration(options, record))
            return 1;
        plan.calibrationPath = options.calibrationPath;
        plan.calibration = record ? &*record : nullptr;
        const SeriesExtensions extensions = seriesExtensions(options, ask, record, plan);
        const std::optional<SeriesFit>& fit = extensions.fit;
        // Null tells the folding and the summary that there are no extra columns.
        const RunExtension* extension = extensions.chained ? &*extensions.chained : nullptr;
        if (!prepareOutputs(options, plan))
            return 1;

        std::optional<CheckReport> check;
        // Looks at the runs as a group, so it is done once here and not inside each fold.
        if (options.check)
            check = checkFiles(runs, jobs);

        std::vector<RunResult> results = foldRuns(runs, plan, extension, jobs);
        // A fit brings an extension with it, so the pointer is not null here. This step needs the
        // results of all the runs, and comes before the summary, laws and trend that read them.
        if (fit && shared.empty())
            followSites(*fit, *extension, results);
        std::string head;
        SharedFit joint;
        // Waits until the folds are done, as their spectra are its input, and gets the results to
        // work on before summarize turns them into text.
        if (!shared.empty()) {
            joint = fitShared(*fit, shared, *extensions.gathered, runs, results, *extension,
                [](const std::vector<SpectrumData>& spectra, const Calibration& velocities,
                    const SpectraFitOptions& fitOptions,
                    std::string& error) { return fitHyperfineSpectra(spectra, velocities, fitOptions, error); });
            head = formatSharedHead(*fit, shared, joint);
        }
        std::string summary;
        int code = summarize(runs, results, plan, check ? &*check : nullptr, extension, summary);
        std::vector<TrendCurve> curves;
        // The laws need --fit, so the extension exists. The returned 1 is only used to raise the
        // code; a 0 must not wipe out a 1 that summarize gave for a failed run.
        if (!ask.laws.empty() && fitLaws(ask, results, *extension, shared.empty() ? nullptr : &joint, head, curves))
            code = 1;
        // Gives the final order: the joint fit's lines, the laws' lines, then the table.
        summary = head + summary;
        // The trend gets the shared names in their printed form, whereas the fit above worked with
        // the names as resolved.
        std::vector<std::string> printedShared;
        for (const std::string& name : shared)
            printedShared.push_back(printedParameterName(name));
        // The summary comes last, as it does after the runs' outputs.
        if (!options.trendPath.empty()
            && !writeTrend(options, *fit, runs, results, *extension, ask.x, printedShared, curves))
            code = 1;
        if (!writeSummary(options.summaryPath, summary))
            return 1;
        return code;
    }

} // namespace

// Declares the subcommand and binds each option to a field of options, which has to stay in place
// until the parse is over. Checks made here concern a single value, such as the range of --jobs;
// whether options fit together is decided later by makePlan and readAsk.
CLI::App* addSeriesCommand(CLI::App& app, SeriesOptions& options)
{
    CLI::App* command = app.add_subcommand("series",
        "Fold every run on its own, write its outputs named after it and a summary table (CSV) in the order given");
    command
        ->add_option("RUN.big", options.files, "Runs to fold one by one; - reads names from standard input, one a line")
        ->required();
    command->add_option("-s,--shift", options.shift,
        "Fold shift in channels, used modulo 512, or auto: each run's own best shift (default 0; with --fit the "
        "calibration's)");
    command->add_option("-w,--window", options.window,
        "Amplitude window L:R, as typed bounds (default 1:128; with --fit the best window, as fit takes it)");
    command->add_flag("--best-window", options.bestWindow, "Fold each run over its own best amplitude window");
    command->add_option("--out-dir", options.outDir, "Folder of the outputs, made when missing (default .)");
    // A kind without a help text for series gets no flag. The flag is bound to the map's own
    // element, created here under the option's name, the same key makePlan looks up.
    for (const OutputKind& kind : outputKinds())
        if (kind.seriesHelp)
            command->add_flag(kind.option, options.outputs[kind.option], kind.seriesHelp);
    command->add_option("--calibration", options.calibrationPath,
        "Calibration file written by calibrate: the velocities of the tables, and its figures in the summary");
    command->add_option("--size", options.pngSize, "Size WxH of the PNG plots in pixels (default 800x500)");
    command->add_option("-j,--jobs", options.jobs, "Runs folded at once (default: the processor's cores)")
        ->check(CLI::Range(1u, 1024u));
    command->add_option("--summary", options.summaryPath, "Write the summary (CSV) here (default: standard output)");
    command->add_flag("--check", options.check,
        "Check the runs against each other first, as check does, and add its verdict to the summary; any flagged "
        "run makes the exit code 1");
    command->add_option("--fit", options.fitModel,
        "Fit this site model to every run, as fit --model does (sites joined by +, e.g. sextet+doublet; needs "
        "--calibration): columns fit_chi2, fit_dof, then each parameter named as fit prints it, its -sigma (the "
        "total 1-sigma, 'fixed' for a held one) and its -statistical-sigma (the counting noise's part alone, which "
        "differs between runs: the calibration's part is common to every run of one calibration). A run whose fit is "
        "refused, or folded at another shift than the "
        "calibration's, fails with the reason");
    command->add_option("--absorber", options.absorber,
        "thin (default) or thick: the absorber of --fit, as for fit (columns absorber.thickness and "
        "absorber.resonant-fraction with a thick one)");
    command->add_option("--source-width", options.sourceWidth,
        "With --absorber thick: the source line's full width at half maximum, mm/s, as for fit (default 0.097)");
    // One value an option, so that the runs after it stay runs.
    command->add_option("--start", options.starts, "A start value siteN.KEY=V of --fit, as for fit (repeatable)")
        ->allow_extra_args(false);
    command->add_option("--fix", options.fixes, "Hold a parameter of --fit at a value, as for fit (repeatable)")
        ->allow_extra_args(false);
    command->add_option("--link", options.links, "A link between parameters of --fit, as for fit (repeatable)")
        ->allow_extra_args(false);
    command
        ->add_option("--dist", options.dists,
            "A distribution's histogram in every run's fit, siteN.field=LOW:HIGH:STEP or "
            "siteN.quadrupole-splitting=LOW:HIGH:STEP, as for fit (repeatable): its mean, sd and most probable value "
            "as columns siteN.histogram.NAME after total-area, each with -sigma and -statistical-sigma")
        ->allow_extra_args(false);
    command->add_option("--components", options.components,
        "A bdist of --fit as a sum of N Gaussian components, as for fit: the mixture's mean, sd and most probable "
        "field as columns mixture.NAME after total-area, each with -sigma and -statistical-sigma");
    // No delimiter is set, unlike for --panels: the value goes to parseShared with its commas.
    command->add_option("--share", options.share,
        "KEY[,KEY...]: fit every run at once (needs --fit), these parameters (siteN.KEY as for --start, baseline over "
        "one --window, or a "
        "--link's fitted factor) one value common to all runs and the others each run's own, each run its own "
        "baseline. The summary then starts with '# ' lines: the runs fitted, chi2 (per degree of freedom) and dof of "
        "the whole, each shared parameter and its -sigma; each run's row holds its own part of chi2 over its own "
        "degrees of freedom and every parameter as the run sees it, the shared ones included. A joint fit refused "
        "fails every run with the reason; a run that does not fold is left out of it");
    command
        ->add_option("--law", options.laws,
            "PARAMETER=LAW (repeatable, needs --fit and the runs' temperatures): fit a law of temperature to a "
            "parameter's values over the runs, with their sigmas (and with --share the joint fit's correlations): "
            "siteN.is=debye, the second-order Doppler shift of a Debye solid (delta0 and theta-m); total-area=debye, "
            "the recoil-free fraction of a Debye solid (area0, the area at 0 K, and theta-d); PARAMETER=power, "
            "value0 (1 - T/tc)^beta near a transition (value0, tc, beta); PARAMETER=brillouin:S, value0 times the "
            "mean-field magnetisation of spin S at T/tn (value0, tn). The summary starts with '# ' lines "
            "giving each law's chi2 (per degree of freedom), dof and parameters with their -sigma")
        ->allow_extra_args(false);
    command->add_option("--temperatures", options.temperaturesPath,
        "The runs' temperatures for --law: a file of NAME KELVIN lines, each run by its name as given or its file "
        "name (or give --x-from-name, the temperature in the run's name)");
    // The check here is on the file name alone; the ending .pdf or .svg is tested in readAsk.
    command
        ->add_option("--trend", options.trendPath,
            "Write FILE.pdf or FILE.svg (needs --fit): a panel per fitted parameter, each run's value with its 1-sigma "
            "error bar against the run's place in the list (or --x-from-name); runs that failed are left out, and the "
            "baseline's counts unless --panels names them")
        ->check(fileName());
    command->add_option("--x-from-name", options.xFromName,
        "Place the runs in the trend at the number this regular expression (ECMAScript) finds in each run's file "
        "name: its first group's, if it has one, else the whole match's, e.g. 't([0-9.]+)K'");
    command->add_option("--x-label", options.xLabel,
        "The title of the trend's x axis, e.g. 'T (K)' (without it: what x is, the place in the list or the number "
        "in the name)");
    // The delimiter splits one value at its commas, so site1.isomer-shift,site1.hyperfine-field
    // gives two entries, the same as giving the option twice.
    command
        ->add_option("--panels", options.panels,
            "The parameters the trend draws, in this order, named as the summary names them, comma-separated or "
            "repeated, e.g. site1.isomer-shift,site1.hyperfine-field (without it: every site's fitted parameter; "
            "baseline-counts and the baseline's shape only when named)")
        ->delimiter(',')
        ->allow_extra_args(false);
    command
        ->add_option("--name", options.names,
            "A site's name for the trend's panels, siteN=NAME (repeatable), e.g. site1=Fe3+, as for fit")
        ->allow_extra_args(false);
    return command;
}

// series() lets its UsageError exceptions through, so it has to be called inside runSubcommand.
int runSeries(const SeriesOptions& options)
{
    return runSubcommand([&] { return series(options); });
}

} // namespace velofold::cli
