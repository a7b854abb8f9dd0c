/*
 * Turns the parsed options of the fit subcommand into a hyperfine fit and its outputs. The content
 * of the input files picks one of three routes: a folded table, several runs fitted jointly, or
 * runs summed (or one .spc) into one spectrum. Each route builds a request, checks the outputs
 * before it starts fitting, runs the fit, prints its messages, writes the report and JSON asked
 * for, and ends with a summary unless standard output is already taken. Options that cannot be
 * used leave as UsageError exceptions, while failures of the data, the fit or the writing are
 * printed and give exit code 1.
 */
#include "fit.h"

#include "console.h"
#include "drawing.h"
#include "fitting.h"

#include "calibration/calibrationdoubts.h"
#include "files/outputcheck.h"
#include "files/outputwrite.h"
#include "files/spectrumfile.h"
#include "pipeline/absorberoption.h"
#include "pipeline/eachfit.h"
#include "pipeline/fitrun.h"
#include "pipeline/foldedfit.h"
#include "pipeline/foldtext.h"
#include "pipeline/histogramrun.h"
#include "pipeline/intensityoption.h"
#include "pipeline/lineshapeoption.h"

#include "text/numbers.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <functional>

namespace velofold::cli {

namespace {

    // Builds one SiteModel for each --model, then lets every further option alter the whole list
    // in place: intensities, beam, line shape, absorber and at last the names. The first step that
    // objects ends the command with its reason, so later steps only see models the earlier ones
    // accepted.
    std::vector<SiteModel> modelsOf(const FitOptions& options)
    {
        if (options.models.empty())
            throw UsageError { "--model is required: sites joined by +, e.g. sextet+doublet" };
        std::string error;
        // On failure the result is empty and the reason lies in error. The dashes are put in front
        // below, so the parser's message has to begin with an option's name.
        std::optional<std::vector<SiteModel>> models
            = parseFitModels(options.models, options.baseline, options.freeRatio, error);
        if (!models)
            throw UsageError { "--" + error };
        // From here on the convention is reversed: these functions return a reason when they
        // refuse and nothing when they succeed.
        if (const std::optional<std::string> why
            = applyIntensities(*models, options.freeRatio, options.freeOuterRatio, options.texture))
            throw UsageError { *why };
        // The beam is applied only when given. The line shape and absorber steps below run even
        // with empty text, so it is up to them what an option left out means.
        if (!options.beam.empty())
            if (const std::optional<std::string> why = applyBeam(*models, options.beam))
                throw UsageError { *why };
        if (const std::optional<std::string> why = applyLineShape(*models, options.lineshape, options.couples))
            throw UsageError { *why };
        if (const std::optional<std::string> why = applyAbsorber(*models, options.absorber, options.sourceWidth))
            throw UsageError { *why };
        if (const std::optional<std::string> unnamed = nameSites(*models, options.names))
            throw UsageError { *unnamed };
        // The list sits inside an optional, so a plain return would copy it; the move hands over
        // its contents.
        return std::move(*models);
    }

    // Merges --start and --fix into one list, where the flag tells a value that is held (true)
    // from one that only starts the fit (false). All starts come before all fixes whatever their
    // order on the command line: --fix site1.width=0.3 --start site1.is=0.1 gives the isomer shift
    // with false, then the width with true.
    std::vector<SettingText> settingsOf(const FitOptions& options)
    {
        std::vector<SettingText> settings;
        for (const std::string& text : options.starts)
            settings.push_back({ text, false });
        for (const std::string& text : options.fixes)
            settings.push_back({ text, true });
        return settings;
    }

    // What the inputs are, by their content: a folded table or a .spc (fitted alone), or runs (nothing).
    Result<std::optional<SpectrumKind>> foldedInput(const std::vector<std::string>& files)
    {
        // Stops at the first folded file. One run followed by a table is refused as surely as a
        // table followed by a run, because the test below looks at the number of files and not at
        // the position.
        for (const std::string& file : files) {
            // A file whose kind cannot be read is a failure of the data, returned to the caller to
            // print, and not a usage error.
            Result<SpectrumKind> kind = readSpectrumKind(file);
            if (!kind)
                return kind.failure();
            if (*kind != SpectrumKind::FoldedTable && *kind != SpectrumKind::FoldedSpc)
                continue;
            if (files.size() > 1)
                throw UsageError { file + " is a folded spectrum, which is fitted alone, not beside other files" };
            return std::optional<SpectrumKind>(*kind);
        }
        // A successful result holding an empty optional means that no file was folded. Callers
        // have to tell it from a failed result, so they test the Result first and the optional
        // inside it second.
        return std::optional<SpectrumKind>();
    }

    // Builds and checks the request for runs and for a .spc; the joint fit of --each uses it too,
    // with spc false. Options are refused here when they belong to a folded table or contradict
    // each other, so that none is silently ignored.
    FitRequest requestOf(const FitOptions& options, std::vector<SiteModel> models, bool spc)
    {
        if (!options.columns.empty() || !options.velocityReference.empty() || !options.sourceShift.empty())
            throw UsageError { "--columns, --velocity-reference and --source-shift are a folded table's: the "
                               "velocities of runs and of a .spc come from the calibration" };
        FitRequest request;
        request.fold.files = options.files;
        request.calibrationPath = options.calibrationPath;
        // The parser does not mark --calibration as required, because a folded table must come
        // without one. Its absence is therefore caught here, where the input is known to need it.
        if (options.calibrationPath.empty())
            throw UsageError { "--calibration is required: the velocities of the fit come from it" };
        // Only the window options are refused for a .spc; a --shift is still parsed and passed on
        // below.
        if (spc && (!options.window.empty() || options.bestWindow))
            throw UsageError { "--window and --best-window are moot for a .spc, which is folded already" };
        request.models = std::move(models);
        // Without --shift the shift fields keep the values the request was constructed with, and
        // shiftGiven is how later code tells a chosen shift from an absent one.
        if (!options.shift.empty()) {
            const Parsed<ShiftText> shift = parseShift(options.shift);
            if (!shift.value)
                throw UsageError { shift.error };
            request.shiftGiven = true;
            request.fold.choice.autoShift = shift.value->automatic;
            request.fold.choice.shift = shift.value->shift;
        }
        if (!options.window.empty() && options.bestWindow)
            throw UsageError { "--window and --best-window cannot be given together" };
        // The best window follows from the absence of --window and not from the flag, so
        // --best-window only spells out the default. With neither option bestWindow is true and
        // windowAsked false; with --window 100:200 they are false and true, and low and high
        // become 100 and 200.
        request.fold.choice.bestWindow = options.window.empty();
        request.fold.choice.windowAsked = !options.window.empty();
        if (!options.window.empty()) {
            const Parsed<WindowBounds> window = parseWindow(options.window);
            if (!window.value)
                throw UsageError { window.error };
            request.fold.choice.low = window.value->low;
            request.fold.choice.high = window.value->high;
        }
        request.settings = settingsOf(options);
        request.links = options.links;
        // This check comes last because it needs the models, settings and links together.
        if (const std::optional<std::string> unusable = checkFitRequest(request))
            throw UsageError { *unusable };
        return request;
    }

    // The usage errors of --json and --report: a report's format, a drawing built, one output at most on standard
    // output, none on an input.
    void checkOutputs(const FitOptions& options, const std::vector<std::string>& inputs)
    {
        const NamedOutput json = nameOutput("--json", options.jsonPath);
        const NamedOutput report = nameOutput("--report", options.reportPath);
        // This test is what lets writeFitOutputs dereference reportFormatOf without looking: a
        // path ending in .pdf or .svg passes, fit.png stops here.
        if (!options.reportPath.empty() && !reportFormatOf(options.reportPath))
            throw UsageError { "--report: '" + options.reportPath + "' does not end in .pdf or .svg" };
        // Asked before the fit, so that a build without the drawing says so at once and not after
        // the fitting is done.
        if (!options.reportPath.empty() && !drawingBuilt())
            throw UsageError { "--report: this velofold-cli was built without its drawing (no Qt)" };
        if (options.transmission && options.reportPath.empty())
            throw UsageError { "--transmission needs --report: it is the report's axis" };
        // Only outputs that were asked for enter the comparison with the inputs; an option left
        // out has an empty path, which names no file.
        std::vector<NamedOutput> outputs;
        if (!options.jsonPath.empty())
            outputs.push_back(json);
        if (!options.reportPath.empty())
            outputs.push_back(report);
        if (goesToStandardOutput(json) && goesToStandardOutput(report))
            throw UsageError { "only one output may go to standard output" };
        // The inputs are whatever the caller lists. For runs and a .spc that includes the
        // calibration file, so that an output cannot overwrite it either.
        if (!outputs.empty())
            if (const std::optional<std::string> clash = findOutputClash(inputs, outputs))
                throw UsageError { *clash };
    }

    // The report, then the JSON, each formed only when asked for; false once one could not be written (said).
    bool writeFitOutputs(
        const FitOptions& options, const std::function<FitFigure()>& figure, const std::function<std::string()>& json)
    {
        // The figure is formed only inside this branch. Callers without a report may therefore
        // pass an empty function, which would throw std::bad_function_call if it were called.
        if (!options.reportPath.empty()) {
            FitFigure drawnFigure = figure();
            // The axis is set here, after the figure is formed, so the functions that build
            // figures need not know about --transmission.
            drawnFigure.transmission = options.transmission;
            const Result<std::string> drawn
                = drawing().draw(FitReport { std::move(drawnFigure), *reportFormatOf(options.reportPath) });
            // A report that cannot be drawn or written ends the outputs: the JSON is then not
            // attempted. In the other direction, a report already written stays when the JSON
            // fails.
            if (!drawn) {
                printError(drawn.error());
                return false;
            }
            if (const FileResult written = writeOutput(nameOutput("--report", options.reportPath), "report", *drawn);
                !written) {
                printError(written.message);
                return false;
            }
        }
        if (!options.jsonPath.empty()) {
            const NamedOutput output = nameOutput("--json", options.jsonPath);
            if (const FileResult written = writeOutput(output, "fit", json()); !written) {
                // For an output that has a descriptor the message speaks of standard output; for a
                // named file the writer's own message is used.
                printError(output.descriptor >= 0 ? "cannot write the fit to standard output" : written.message);
                return false;
            }
        }
        return true;
    }

    // The JSON of fits that were all refused, when asked: the reasons, and the solutions that fit equally well.
    void writeRefusalJson(const FitOptions& options, bool fitted, const std::function<std::string()>& json)
    {
        // The callers set fitted when the run has ranks, which means that models were fitted and
        // ranked even though none was accepted. A run that stopped before that has no reasons or
        // solutions to list, so nothing is written.
        if (!fitted || options.jsonPath.empty())
            return;
        // The copy drops the report path, which keeps the empty figure function passed below from
        // being called. A refused fit thus writes its JSON but draws nothing.
        FitOptions jsonAlone = options;
        jsonAlone.reportPath.clear();
        // The result is not needed: a failed write has been printed already, and the callers
        // return 1 after this in either case.
        writeFitOutputs(jsonAlone, {}, json);
    }

    // An output went to standard output, which then gets no summary.
    bool summaryElsewhere(const FitOptions& options)
    {
        // A summary behind a JSON document or a drawing on the same stream would spoil it for
        // whatever reads it.
        return goesToStandardOutput(nameOutput("--json", options.jsonPath))
            || goesToStandardOutput(nameOutput("--report", options.reportPath));
    }

    // Builds the request for a folded table, the counterpart of requestOf. The table brings its
    // own velocities and is already folded, so the calibration, shift and window options are
    // errors here, while the columns and the velocity reference, refused for runs, are read.
    TableFitRequest tableRequestOf(const FitOptions& options, std::vector<SiteModel> models)
    {
        // The first file is the only one, since foldedInput refuses a folded spectrum beside other
        // files.
        const std::string& path = options.files.front();
        if (!options.calibrationPath.empty())
            throw UsageError { "--calibration: " + path + " is a folded table, whose velocities are given" };
        if (!options.shift.empty() || !options.window.empty() || options.bestWindow)
            throw UsageError { "--shift, --window and --best-window are moot for a folded table: " + path
                + " is folded already" };

        TableFitRequest request;
        request.path = path;
        // Without --columns the request keeps its constructed columns, which the option's help
        // describes as velocity, counts and an optional sigma.
        if (!options.columns.empty()) {
            Result<TableColumns> columns = parseTableColumns(options.columns);
            if (!columns)
                throw UsageError { "--" + columns.error() };
            request.columns = *columns;
        }
        // The reference and the shift are judged as a pair: source needs a shift, any other
        // reference must not have one, and an unknown word is refused before the shift is looked
        // at.
        if (options.velocityReference == "source") {
            double shift = NAN;
            const std::string& text = options.sourceShift;
            const auto parsed = std::from_chars(text.data(), text.data() + text.size(), shift);
            // Empty text would fail the parse test below as well; testing it first gives the
            // message that says which option to add.
            if (text.empty())
                throw UsageError { "--velocity-reference source needs --source-shift S, the source's shift against "
                                   "the alpha-iron centroid in mm/s" };
            // The parse has to use up the whole text, so 0.11mm is refused because reading stops
            // at the first m. The finite test is needed besides, since from_chars also accepts inf
            // and nan as numbers.
            if (parsed.ec != std::errc() || parsed.ptr != text.data() + text.size() || !std::isfinite(shift))
                throw UsageError { "--source-shift: '" + text + "' is not a number of mm/s" };
            // The limit is on the size of the shift, whatever its sign. It is printed with one
            // decimal, so a limit with more digits would show rounded in the message.
            if (std::fabs(shift) > kFarthestSourceShift)
                throw UsageError { "--source-shift: " + text + " mm/s lies beyond every cobalt-57 source, each within "
                    + formatDecimal(kFarthestSourceShift, 1) + " mm/s of the alpha-iron centroid" };
            request.sourceShift = shift;
        } else if (!options.velocityReference.empty() && options.velocityReference != "alpha-iron") {
            throw UsageError { "--velocity-reference: '" + options.velocityReference
                + "' is not alpha-iron or source" };
        } else if (!options.sourceShift.empty()) {
            // Reached both without a reference and with alpha-iron typed out: a shift would have
            // no effect on velocities that are already relative to alpha-iron, so it is refused.
            throw UsageError { "--source-shift is for --velocity-reference source" };
        }
        // This request exists only to put the table's models, settings and links through the same
        // check as those of runs. Its files and calibration stay empty and it is never fitted.
        FitRequest check;
        // A copy, because the models are still needed below; the settings are moved back out of
        // the checked request instead.
        check.models = models;
        check.settings = settingsOf(options);
        check.links = options.links;
        if (const std::optional<std::string> unusable = checkFitRequest(check))
            throw UsageError { *unusable };
        request.models = std::move(models);
        request.settings = std::move(check.settings);
        request.links = options.links;
        return request;
    }

    // --components: each model's bdist split, the links that tie the components appended to the options'.
    std::vector<SiteModel> splitModels(FitOptions& options)
    {
        std::vector<SiteModel> models = modelsOf(options);
        // The links that tie the components are added to the caller's options, so this has to run
        // before requestOf or tableRequestOf copies the links. Split afterwards, the components
        // would be fitted without their ties.
        if (options.components)
            if (const std::optional<std::string> why = splitComponents(models, options.links, *options.components))
                throw UsageError { *why };
        return models;
    }

    // Fits a folded table from request to summary. It returns 1 once a reason has been printed and
    // 0 when everything asked for was written.
    int fitTable(const FitOptions& options, std::vector<SiteModel> models)
    {
        const TableFitRequest request = tableRequestOf(options, std::move(models));
        checkOutputs(options, options.files);
        // The lambda translates between two conventions: fitVelocities returns a Result, while
        // runTableFit wants an optional and the reason in a string.
        TableFitRun run = runTableFit(
            request, [](const SpectrumData& data, const HyperfineFitOptions& fitOptions, std::string& error) {
                Result<HyperfineFit> fit = fitting().fitVelocities(data, fitOptions);
                if (!fit) {
                    error = fit.error();
                    return std::optional<HyperfineFit>();
                }
                return std::optional<HyperfineFit>(std::move(*fit));
            });
        // Done before anything reads the fits, so that the refusal JSON, the report and the
        // summary all see the same completed results.
        addMixtures(request.models, run.fits);
        for (const Message& message : run.messages)
            printError(messageLine(message));
        if (!run.ok) {
            writeRefusalJson(options, !run.ranks.empty(), [&] { return formatTableFitJson(request, run); });
            return 1;
        }
        if (!writeFitOutputs(
                options, [&] { return tableFitFigure(request, run); },
                [&] { return formatTableFitJson(request, run); }))
            return 1;
        if (summaryElsewhere(options))
            return 0;
        const std::string text = formatTableFitSummary(request, run);
        // Written by length and not as a format string, so that percent signs in the text, for
        // instance in a site's name, come out unchanged.
        std::fwrite(text.data(), 1, text.size(), stdout);
        return 0;
    }

    // fit --each: the usage errors of what one joint fit cannot take, then the fit of every run at once.
    int fitEach(const FitOptions& options, std::vector<SiteModel> models)
    {
        if (options.share.empty())
            throw UsageError { "--each needs --share: the parameters every run shares (fit the runs alone otherwise)" };
        if (options.files.size() < 2)
            throw UsageError { "--each needs two runs or more, each its own spectrum" };
        // The shared parameters are looked up in the first model alone further down, which is
        // right only when there is just one.
        if (models.size() > 1)
            throw UsageError { "--each fits one --model" };
        // When both options are given the message names --report; --dist is named only when there
        // is no report path.
        if (!options.reportPath.empty() || !options.dists.empty())
            throw UsageError { std::string(options.reportPath.empty() ? "--dist" : "--report")
                + " is one spectrum's: not for --each" };
        // The false is certain: fit has refused --each for a .spc and sent a folded table
        // elsewhere before coming here.
        const FitRequest request = requestOf(options, std::move(models), false);
        std::vector<std::string> shared;
        // The names are resolved against the request's model and links, so the request has to be
        // complete first; shared receives the list that the fit, the JSON and the summary use.
        if (const std::optional<std::string> why
            = parseShared(options.share, request.models.front(), request.links, shared))
            throw UsageError { *why };
        std::vector<std::string> inputs = options.files;
        inputs.push_back(options.calibrationPath);
        checkOutputs(options, inputs);
        const EachFitRun run = runEachFit(request, shared,
            [](const std::vector<SpectrumData>& spectra, const Calibration& velocities,
                const SpectraFitOptions& fitOptions,
                std::string& error) { return fitHyperfineSpectra(spectra, velocities, fitOptions, error); });
        for (const Message& message : run.messages)
            printError(messageLine(message));
        // Unlike the two other routes, a refused joint fit writes no JSON, only the messages
        // above.
        if (!run.ok)
            return 1;
        // The empty figure function is never called, since --report was refused at the start.
        if (!writeFitOutputs(options, {}, [&] { return formatEachJson(request, shared, run); }))
            return 1;
        if (summaryElsewhere(options))
            return 0;
        const std::string text = formatEachSummary(request, shared, run);
        std::fwrite(text.data(), 1, text.size(), stdout);
        return 0;
    }

    // Chooses the route and carries out the one for a single spectrum itself. The order of the
    // tests matters: a folded table leaves first, then --each, so the code after them deals only
    // with one spectrum from summed runs or a .spc.
    int fit(const FitOptions& given)
    {
        // A copy of its own, because splitting the components adds links and the caller's options
        // are constant.
        FitOptions options = given;
        // The models come before any file is read, so a mistake in --model is told even when the
        // inputs cannot be read.
        std::vector<SiteModel> models = splitModels(options);
        const Result<std::optional<SpectrumKind>> folded = foldedInput(options.files);
        if (!folded) {
            printError(folded.error());
            return 1;
        }
        std::vector<HistogramRequest> histograms;
        // Parsed against the models after --components has split them, and before they are moved
        // into a request, which would leave nothing to compare with.
        if (const std::optional<std::string> unusable = parseHistogramRequests(options.dists, models, histograms))
            throw UsageError { *unusable };
        // An empty optional equals no kind, so runs fall through this test, as they do in the
        // comparison for a .spc below.
        if (*folded == SpectrumKind::FoldedTable) {
            if (!histograms.empty())
                throw UsageError { "--dist is for runs and a .spc, whose counts a histogram's weights follow" };
            return fitTable(options, std::move(models));
        }
        // With the table gone, any kind still present is a .spc, a single spectrum that has
        // nothing to share.
        if (*folded && (options.each || !options.share.empty()))
            throw UsageError { "--each and --share are for runs, each folded as its own spectrum" };
        if (options.each && options.components)
            throw UsageError { "--components is one spectrum's: not for --each" };
        if (options.components && !histograms.empty())
            throw UsageError { "--dist and --components are two forms of one distribution: one at a time" };
        if (options.each)
            return fitEach(options, std::move(models));
        // Every use of --share with --each has returned by now, so what is left is --share alone.
        if (!options.share.empty())
            throw UsageError { "--share needs --each: one spectrum has nothing to share" };
        const bool spc = *folded == SpectrumKind::FoldedSpc;
        const FitRequest request = requestOf(options, std::move(models), spc);
        // The calibration counts as an input, so that neither the report nor the JSON may name its
        // file.
        std::vector<std::string> inputs = options.files;
        inputs.push_back(options.calibrationPath);
        checkOutputs(options, inputs);

        // One fitter serves both ways of getting the spectrum. The array reference fixes its
        // length at kHalf channels, which a bare pointer would not check.
        const SpectrumFitter fitter
            = [](const std::uint64_t(&spectrum)[kHalf], const Calibration& calibration, std::int32_t shift,
                  const HyperfineFitOptions& fitOptions,
                  std::string& error) { return fitHyperfine(spectrum, calibration, shift, fitOptions, error); };
        // Qualified because this namespace has a runFit of its own, the entry point at the end,
        // which takes the options and not a request.
        FitRun run = spc ? runSpcFit(request, fitter) : velofold::runFit(request, fitter);
        addMixtures(request.models, run.fits);
        for (const Message& message : run.messages)
            printError(messageLine(message));
        if (!run.ok) {
            // The ranks may be empty when the run failed early, and then no JSON is written.
            writeRefusalJson(options, !run.ranks.empty(), [&] { return formatFitJson(request, run); });
            return 1;
        }
        // The histograms build on the finished fit. If one fails the command ends here, before the
        // report or the JSON is begun, even though the fit itself succeeded.
        const Result<std::vector<HistogramResult>> found = fitHistograms(request, run, histograms);
        if (!found) {
            printError(found.error());
            return 1;
        }
        for (const HistogramResult& histogram : *found)
            for (const Message& message : histogram.messages)
                printError(messageLine(message));
        // The first rank is the best model, and its index counts in the order the models were
        // given. The models and the fits share that index: if the third of three models wins,
        // index is 2 and picks both the third model and its fit. Taking the front relies on the
        // test of run.ok above, as the ranks may otherwise be empty.
        const int best = run.ranks.front().index;
        const MixtureDistribution mixture
            = mixtureDistribution(request.models[std::size_t(best)], run.fits[std::size_t(best)]);
        if (!writeFitOutputs(
                options,
                [&] {
                    // The additions nest from the inside out: the plain figure gains the
                    // histograms, then the mixture. The JSON below is put together in the same
                    // order, so both outputs carry the same results.
                    return withMixtureFigure(withHistogramFigure(fitFigure(request, run), histograms, *found), mixture);
                },
                [&] {
                    return withMixtureJson(
                        withHistogramsJson(formatFitJson(request, run), histograms, *found), mixture);
                }))
            return 1;
        if (summaryElsewhere(options))
            return 0;
        const std::string text = formatFitSummary(request, run) + formatHistogramSummary(histograms, *found);
        std::fwrite(text.data(), 1, text.size(), stdout);
        return 0;
    }

    // Binds the input files, the calibration and the models. The parser checks only the file
    // names; what the files contain is found out later by foldedInput.
    void addSubjectOptions(CLI::App* command, FitOptions& options)
    {
        command
            ->add_option("FILE", options.files,
                "Runs to sum (all of one measurement): .big files or raw one-row spectra (1024 counts as text); or one "
                "folded spectrum, a table of velocity and counts (no calibration) or a .spc (with --calibration); told "
                "apart by content")
            ->required()
            ->check(fileName());
        command
            ->add_option("--calibration", options.calibrationPath,
                "Calibration file written by calibrate (required): the velocity of every channel. A calibration made "
                "at "
                "another fold shift than this fold's is refused")
            ->check(fileName());
        // One value an option, so that the runs after it stay runs.
        command
            ->add_option("-m,--model", options.models,
                "Sites joined by +, each " + siteKindNames()
                    + ", numbered site1, site2... in the order given (required). Repeat to fit several models and rank "
                      "them by BIC")
            ->allow_extra_args(false);
    }

    // Shift and window are stored as text, with empty meaning not given. requestOf parses them,
    // while a folded table refuses them without looking at their values.
    void addFoldOptions(CLI::App* command, FitOptions& options)
    {
        command->add_option("-s,--shift", options.shift,
            "Fold shift in channels, used modulo 512, or auto: the shift that best aligns the two halves (over the "
            "best "
            "window's rows, as calibrate finds it, unless --window is given; default: the calibration's shift)");
        command->add_option("-w,--window", options.window,
            "Amplitude window L:R, as typed bounds (default: the best window, as fold --best-window finds it)");
        command->add_flag("--best-window", options.bestWindow,
            "Fold over the amplitude window whose area stands out most from its baseline noise (the default)");
    }

    // Most of these values are stored as typed and judged in modelsOf, once the sites they refer
    // to exist. Defaults named in the help texts are therefore not set here but come from the
    // functions that read the text.
    void addModelOptions(CLI::App* command, FitOptions& options)
    {
        command->add_option("--baseline", options.baseline,
            "Shape of the baseline: flat (default) or parabolic (for the geometric effect of a short source distance)");
        command
            ->add_option("--couple", options.couples,
                "A field distribution's isomer shift linear in the field, siteN or siteN.is=a+b*B (repeatable, a "
                "bdist): "
                "siteN.isomer-shift is then the shift at the mean field and siteN.isomer-shift-slope its change per "
                "tesla, which spreads the lines unequally")
            ->allow_extra_args(false);
        command
            ->add_option("--dist", options.dists,
                "A distribution's histogram, siteN.field=LOW:HIGH:STEP in T (a bdist) or "
                "siteN.quadrupole-splitting=LOW:HIGH:STEP in mm/s (a qsdist or doublet), repeatable: after the fit, "
                "the bins' nonnegative weights with the Gaussian's shape held, smoothed as far as chi2 rises by at "
                "most sqrt(2 dof), then solved with the shape; printed as siteN.histogram.hyperfine-field (the mean), "
                "-sd, most-probable-field and p(B), or the splitting's")
            ->allow_extra_args(false);
        // Stored as an optional: its presence is what makes splitModels split, and what makes fit
        // refuse it beside --dist or --each.
        command->add_option("--components", options.components,
            "A bdist as a sum of N Gaussian components of fields (Voigt lines): N bdist sites sharing the isomer "
            "shift, quadrupole shift, width and line ratio, each with its own mean, sd and area; printed besides, "
            "the mixture's mean (mixture.hyperfine-field), sd and most probable field with sigmas through the "
            "covariance");
        command->add_option("--lineshape", options.lineshape,
            "Shape of every line: lorentzian (default) or voigt, a Lorentzian convolved with a Gaussian whose full "
            "width "
            "at half maximum each site fits (siteN.gaussian-width, mm/s; short key gwidth), evaluated exactly");
        // This flag is read twice in modelsOf, by the parser of the models and again by the step
        // that applies the intensities.
        command->add_flag("--free-ratio", options.freeRatio,
            "Fit the area ratio of a sextet's lines 2 and 3 (siteN.line-ratio) instead of holding the powder's 2, and "
            "a doublet's upper line over its lower (siteN.line-ratio) instead of holding them equal");
        command->add_flag("--free-outer-ratio", options.freeOuterRatio,
            "Fit the area ratio of a sextet's lines 1 and 3 (siteN.outer-ratio) instead of holding the thin absorber's "
            "3");
        command->add_flag("--texture", options.texture,
            "Fit each doublet's, sextet's and combined site's texture (siteN.texture): the mean cos^2 of the angle "
            "between the beam and the site's preferred axis (a sextet's field, a doublet's or combined site's "
            "principal "
            "gradient axis), the texture symmetric about it; 1/3 is a powder's, 1 every axis along the beam, 0 across");
        command->add_option("--beam", options.beam,
            "THETA,PHI: a single crystal or an oriented foil: the gamma beam's direction (degrees) in each combined "
            "site's gradient axes, held as siteN.beam-theta and siteN.beam-phi with siteN.texture 1 (with --texture, "
            "the foil's spread about that direction is fitted); the beam tells apart what a powder's family leaves "
            "open");
        command->add_option("--absorber", options.absorber,
            "thin (default): counts B * (1 - the lines' absorption), right while the absorber's effective thickness "
            "t_a "
            "stays below about 0.5 (see the README's table); thick: the transmission integral, which fits "
            "absorber.thickness (t_a of the whole absorber) and absorber.resonant-fraction (of the counts in the "
            "window) beside the sites, whose widths are then the absorber's own");
        // Handed over together with --absorber in a single call, so the two can be judged against
        // each other.
        command->add_option("--source-width", options.sourceWidth,
            "With --absorber thick: the source line's full width at half maximum, mm/s (default the natural 0.097, "
            "which a good single-line source comes within a few hundredths of; a broader source's excess otherwise "
            "goes into the sites' widths)");
    }

    // Binds what acts on single parameters. Starts and fixes join into one list in settingsOf,
    // links travel apart from them, and checkFitRequest judges them all together.
    void addParameterOptions(CLI::App* command, FitOptions& options)
    {
        command
            ->add_option("--start", options.starts,
                "A start value siteN.KEY=V (repeatable), KEY a parameter's name (isomer-shift, quadrupole-splitting, "
                "hyperfine-field, quadrupole-shift, line-ratio, asymmetry, theta, phi, width, area) or short: is, qs "
                "(a "
                "doublet's or combined site's splitting, a sextet's quadrupole shift 2 eps), qshift, bhf, ratio, eta; "
                "baseline=V for the baseline. The same for every "
                "--model. Starts are found automatically without it")
            ->allow_extra_args(false);
        command
            ->add_option("--fix", options.fixes,
                "Hold a parameter at a value, siteN.KEY=V as for --start (repeatable); an area holds its share of the "
                "total, and the areas not held share what the held ones leave")
            ->allow_extra_args(false);
        command
            ->add_option("--link", options.links,
                "A parameter that follows another (repeatable): siteN.KEY=siteM.KEY (equal, e.g. one width for two "
                "doublets), siteN.KEY=C*siteM.KEY (a constant ratio, e.g. site2.area=0.5*site1.area) or "
                "siteN.KEY=K*siteM.KEY, K a name, for a ratio the fit finds and prints as K. The linked parameter is "
                "printed with its target's sigma carried over; it takes no --start or --fix")
            ->allow_extra_args(false);
        // The flag and --share need each other, but each half is checked in its own place: fitEach
        // refuses the flag without shared names, and fit refuses the names without the flag.
        command->add_flag("--each", options.each,
            "Fit every run given as its own spectrum (two or more, each folded alone, its own baseline), all at once "
            "with the --share parameters common to all: prints runs, model, shared, chi2 and dof of the whole, each "
            "shared parameter and its -sigma, then per run runN.file, window, shift, its own chi2 and dof and its "
            "parameters");
        command->add_option("--share", options.share,
            "With --each: the parameters every run shares, KEY[,KEY...] as for --start (not an area, a share of its "
            "own run's absorption), e.g. site1.width");
    }

    // Binds the outputs. The parser checks the paths as file names only; format, available drawing
    // and clashes wait for checkOutputs, which knows the inputs.
    void addOutputOptions(CLI::App* command, FitOptions& options)
    {
        command->add_flag("--transmission", options.transmission,
            "Draw the report's spectrum as relative transmission, the counts over the fitted baseline, in place of "
            "counts "
            "per channel (the residuals stay (counts - fit) / sqrt(fit))");
        command
            ->add_option("--name", options.names,
                "A site's name, siteN=NAME (repeatable), e.g. site1=Fe3+: printed as siteN.name in the summary, in the "
                "JSON's site-names and beside the site's number in the report")
            ->allow_extra_args(false);
        command
            ->add_option("--json", options.jsonPath,
                "Write the fit as JSON: every parameter with its statistical and calibration sigma apart, the "
                "correlation "
                "matrix, the ranking and the provenance (runs, window, shift, calibration); - for standard output, "
                "which "
                "then gets no summary")
            ->check(fileName());
        command
            ->add_option("--report", options.reportPath,
                "Write the figure of the best fit as FILE.pdf or FILE.svg: the spectrum in mm/s with the fitted curve "
                "and "
                "each site's part, the normalised residuals beneath, and every parameter with its uncertainty in the "
                "caption")
            ->check(fileName());
    }

    // Only a folded table takes these options. requestOf refuses them for runs and a .spc, so an
    // option added here needs a test there too.
    void addTableOptions(CLI::App* command, FitOptions& options)
    {
        command->add_option("--columns", options.columns,
            "A folded table's velocity and counts columns V,N, counted from 1 (without it: velocity counts [sigma])");
        command->add_option("--velocity-reference", options.velocityReference,
            "What a folded table's velocities are relative to: alpha-iron (the default, its centroid) or source");
        // Kept as text and not as a number, so that an option left out can be told from a shift of
        // 0.
        command->add_option("--source-shift", options.sourceShift,
            "With --velocity-reference source: the source's shift against the alpha-iron centroid, mm/s (+0.11 for "
            "cobalt in rhodium, within 0.6 either way as every cobalt-57 source), added to the table's velocities");
    }

    const char* const kFitFooter
        = "Model: counts(v) = B * (1 - sum of d * L(v; c, W)) over the lines of the sites, L a Lorentzian of full "
          "width "
          "at half maximum W and peak 1 (a thin absorber); singlet: one line at the isomer shift; doublet: two equal "
          "lines at isomer-shift -+ quadrupole-splitting/2; sextet: lines at isomer-shift + (hyperfine-field/33 T) * "
          "the alpha-iron positions, lines 1 and 6 moved by +quadrupole-shift/2, lines 2-5 by -quadrupole-shift/2, "
          "areas 3:2:1:1:2:3; bdist: a Gaussian distribution of sextets' fields, of mean hyperfine-field and standard "
          "deviation hyperfine-field-sd (T, short key sd), the sextets sharing the other parameters, each line a Voigt "
          "profile; qsdist: the same of doublets' quadrupole-splitting (its -sd in mm/s). A distribution whose sd the "
          "spectrum does not tell from none (its square within 3 of its sigmas of zero) is refused, naming the "
          "discrete site "
          "to fit instead; combined: the field and a gradient of any strengths, the 3/2 level's Hamiltonian "
          "diagonalised exactly for hyperfine-field, quadrupole-splitting (eQVzz/2), asymmetry (eta) and the field's "
          "theta and phi (degrees, each given in 0..90) in the gradient's axes, eight lines with a powder's "
          "intensities; "
          "its spectrum fixes quadrupole-energy (E_Q), quadrupole-shift (2 eps) and quadrupole-mixing (d), printed "
          "after the site, but not the four apart: the fit is refused, naming them, unless asymmetry and phi or theta "
          "are held. Velocities (mm/s) are relative to the alpha-iron centroid; the channels where the fold's "
          "rotation wraps are left out; weights are Poisson's. Prints the fold's lines and calibration (its file), "
          "with "
          "several models one line "
          "per model 'rank: N MODEL bic=... aic=... delta-bic=... delta-aic=...' by increasing BIC (a refused one as "
          "'rank: - MODEL refused: reason'), then for the best: model, weights (poisson), channels (those fitted), "
          "excluded-channels (the first and last left out), chi2 (per degree of freedom), dof, "
          "aic, bic, baseline (its shape) and baseline-counts, per site siteN.type and each parameter (mm/s; field in "
          "T; area a share of the total absorption) followed by its -sigma: the statistical part (scaled by "
          "sqrt(chi2 per degree of freedom) when that is above 1) and the calibration's in quadrature, 'fixed' for a "
          "held one; then total-area and its -sigma: the sites' absorption areas summed, mm/s relative to the "
          "baseline. "
          "Exit 1 with "
          "the reason when the fit does not converge, when parameters cannot be told apart (they are named), when a "
          "line falls outside the measured velocities, when the spectrum shows no absorption the fit can tell from "
          "counting noise (fewer than 10 counts a channel, a width that ends at 0.194 mm/s, the narrowest a "
          "transmission line can be, twice the natural width 0.097 mm/s, below which no width is fitted, "
          "chi2 lowered by less than 30 below a baseline alone's, or a site's area less than 3 sigma above zero), or "
          "when the calibration was made at another shift.";

} // namespace

// Registers the subcommand and ties its options to the given FitOptions. The parser keeps
// references to its fields, so that object must outlive the parsing, and runFit may read it only
// afterwards. The returned command belongs to app and must not be deleted by the caller.
CLI::App* addFitCommand(CLI::App& app, FitOptions& options)
{
    CLI::App* command = app.add_subcommand("fit",
        "Fit hyperfine site models to the calibrated folded spectrum of runs, or to a folded spectrum given as a "
        "table or a .spc: isomer shift, splitting, field, width and area of each site with 1-sigma uncertainties that "
        "carry the calibration's");
    // The order of these calls is the order in which the help lists the options; it has no effect
    // on the fit.
    addSubjectOptions(command, options);
    addFoldOptions(command, options);
    addModelOptions(command, options);
    addParameterOptions(command, options);
    addOutputOptions(command, options);
    addTableOptions(command, options);
    command->footer(kFitFooter);
    return command;
}

// Runs the fit inside runSubcommand, so that the UsageError exceptions thrown throughout the code
// above reach that wrapper. Calling fit directly would let them pass to the caller.
int runFit(const FitOptions& options)
{
    return runSubcommand([&] { return fit(options); });
}

} // namespace velofold::cli
