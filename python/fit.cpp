// The fit: hyperfine site models fitted to calibrated runs, and the Fit with its parameters and ranking.

#include "convert.h"

#include "files/foldedtable.h"
#include "hyperfine/fitcurve.h"
#include "hyperfine/fitdata.h"
#include "hyperfine/globalsearch.h"
#include "hyperfine/hyperfinefit.h"
#include "pipeline/absorberoption.h"
#include "pipeline/fitrun.h"
#include "pipeline/histogramrun.h"
#include "pipeline/intensityoption.h"
#include "pipeline/lineshapeoption.h"
#include "text/numbers.h"

namespace velofold::python {

namespace {

    // {"site1.is": 0.3} as the command's "site1.is=0.3", the value written so that it reads back the same.
    void addSettings(std::vector<SettingText>& settings, const py::handle& given, const char* what, bool fixed)
    {
        // Checked before the cast so that a list of pairs, or None, gets a message naming the
        // argument rather than pybind11's cast error.
        if (!py::isinstance<py::dict>(given))
            throw py::type_error(std::string(what) + ": a dict of parameter names and values");
        for (const auto& [key, value] : given.cast<py::dict>()) {
            if (!py::isinstance<py::str>(key))
                throw py::type_error(std::string(what) + ": " + py::repr(key).cast<std::string>() + " is not a name");
            // A bool has __float__ as well and would pass as 1.0 or 0.0, so it is excluded by
            // name. A str has no __float__, so the text "0.3" is refused rather than parsed.
            if (isBoolean(value) || !py::hasattr(value, "__float__"))
                throw py::type_error(std::string(what) + ": " + key.cast<std::string>() + ": "
                    + py::repr(value).cast<std::string>() + " is not a number");
            // A Python int is made a float before it is written, so {"site1.is": 1} is stored as
            // "site1.is=1.0". The name is not judged here; checkFitRequest sees the whole request
            // later.
            settings.push_back({ key.cast<std::string>() + "="
                    + py::repr(py::float_(py::reinterpret_borrow<py::object>(value))).cast<std::string>(),
                fixed });
        }
    }

    // A fit's request and what it found; refused runs never become one. The fold's store is let go once fitted: kept
    // with every result, 2 MiB each, it held a thousand times what the result shows.
    struct FitOutcome {
        // Its models stay in step with run.fits: best and bestModel use one index for both, so the
        // models must not be reordered, added or removed once the fit has run.
        FitRequest request;
        FitRun run; // without run.folded.store
        // Copied out of the store before fitRuns lets it go, because the window property is read
        // long afterwards. Both stay 0 for velocity and counts, where that property gives None
        // instead.
        std::uint32_t low = 0; // the window folded
        std::uint32_t high = 0;
        bool velocitiesGiven = false; // fitted to velocity and counts arrays: no fold, no calibration
        FitCurve curve; // the best fit's, made while the fold's counts are at hand
        // Entry i belongs to entry i of histograms; the histograms property pairs the two by
        // index, so neither may be sorted or filtered alone.
        std::vector<HistogramRequest> histogramRequests; // dist
        std::vector<HistogramResult> histograms; // made while the fold's counts are at hand
        // Its bins are empty when there is no mixture, which the mixture property shows as None.
        MixtureDistribution mixture; // components
        // Needs at least one rank, and the first must be the best fit. fitRuns and fitPoints raise
        // on a run that is not ok before they come here, so a Fit handed to Python has one.
        const HyperfineFit& best() const { return run.fits[std::size_t(run.ranks.front().index)]; }
        const SiteModel& bestModel() const { return request.models[std::size_t(run.ranks.front().index)]; }
    };

    // The fitting step that fitRuns hands to fitCalibrated. It runs with the GIL released, so it
    // may not touch Python. An exception from the search becomes a message and an empty result,
    // the same form in which the search reports a fit it could not make.
    std::optional<HyperfineFit> fitWithCeres(const std::uint64_t (&spectrum)[kHalf], const Calibration& calibration,
        std::int32_t shift, const HyperfineFitOptions& options, std::string& error)
    {
        try {
            return searchSpectrum(spectrum, calibration, shift, options);
        } catch (const std::exception& exception) {
            error = std::string("the fit failed: ") + exception.what();
            return std::nullopt;
        }
    }

    // A fitted figure as the module's Parameter; its calibration part None where the velocities were given.
    py::object parameterOf(const FittedParameter& p, bool velocityUncertaintyKnown, bool fixed)
    {
        // The class is looked up at each call, so it must be reachable as velofold.Parameter by
        // then. The values are passed by position and must keep the field order given in
        // addResultTuples. The caller passes fixed itself, since combinations and the total area
        // are shown as not held whatever their own flag says.
        return py::module_::import("velofold")
            .attr("Parameter")(p.value, p.sigma, p.statisticalSigma,
                velocityUncertaintyKnown ? py::object(py::float_(p.calibrationSigma)) : py::object(py::none()), fixed);
    }

    // A run's fits all refused: FitRefused (a ValueError) with the reason, and in its solutions the solutions that fit
    // about equally well of every model refused for them, each a Solution, the best of a model first.
    [[noreturn]] void raiseRefused(const std::vector<HyperfineFit>& fits, const std::string& reason)
    {
        // raiseError cannot serve here: it passes Python a text, while this exception must exist
        // as an object first so that the solutions can be hung on it.
        const py::module_ velofold = py::module_::import("velofold");
        const py::object solution = velofold.attr("Solution");
        // Stays empty when no fit has rivals; the exception then carries the reason alone.
        py::list solutions;
        for (const HyperfineFit& fit : fits)
            for (const RivalSolution& rival : fit.rivals) {
                // A new dict for each rival, keyed by the printed names, so a solution's
                // parameters are looked up just like those of a finished Fit.
                py::dict parameters;
                for (const FittedParameter& p : rival.parameters)
                    parameters[py::str(printedParameterName(p.name))]
                        = parameterOf(p, fit.velocityUncertaintyKnown, p.fixed);
                solutions.append(solution(fit.model, rival.chi2, rival.chi2PerDegree, parameters));
            }
        // Bytes that are no UTF-8, as a path in the reason may hold, become \x escapes instead of
        // a decoding error that would hide the refusal.
        const py::object text = py::reinterpret_steal<py::object>(
            PyUnicode_DecodeUTF8(reason.data(), py::ssize_t(reason.size()), "backslashreplace"));
        if (!text)
            throw py::error_already_set();
        const py::object refused = velofold.attr("FitRefused")(text);
        // Set on the instance, where it hides the empty list that the class carries as its
        // default.
        refused.attr("solutions") = solutions;
        // Given an instance of the type, Python raises that very object, so the solutions
        // attribute is still there when the caller catches it.
        PyErr_SetObject(velofold.attr("FitRefused").ptr(), refused.ptr());
        throw py::error_already_set();
    }

    std::vector<double> toPoints(const py::object& given, const char* what)
    {
        // forcecast converts what numpy can, so a list of ints arrives as float64. ensure clears
        // numpy's error and returns an empty handle when it cannot, which is why the handle is
        // tested before ndim.
        const auto array = py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(given);
        if (!array || array.ndim() != 1)
            throw py::type_error(std::string(what) + ": a one-dimensional array of numbers");
        // Copied into a vector, so the fit can read the values with the GIL released whatever
        // becomes of the Python array. A plain number has no dimension and a table has two; both
        // were refused above, while an array of length 0 passes.
        return std::vector<double>(array.data(), array.data() + array.size());
    }

    // The models fitted to points given as arrays, as fit fits a folded table: no calibration, so no calibration's
    // part in the sigmas.
    void fitPoints(FitOutcome& outcome, const py::object& velocity, const py::object& counts)
    {
        // Both arrays are converted before either is judged, so a wrong type is reported ahead of
        // a fault in the values.
        const std::vector<double> v = toPoints(velocity, "velocity");
        const std::vector<double> n = toPoints(counts, "counts");
        // Must come before velocityData, which is given the points as already accepted.
        if (std::optional<std::string> fault = foldedPointsFault(v, n))
            throw py::value_error("velocity, counts: " + *fault);
        const SpectrumData data = velocityData(v, n);
        FitRun& run = outcome.run;
        {
            // The search runs without the GIL, so the lambda below works on plain C++ data alone.
            // It catches what the search throws, as fitWithCeres does, and hands the text on
            // through error.
            py::gil_scoped_release released;
            run.ok = fitModels(
                outcome.request.models, outcome.request.settings, outcome.request.links,
                [&](const HyperfineFitOptions& options, std::string& error) -> std::optional<HyperfineFit> {
                    try {
                        return searchVelocities(data, options);
                    } catch (const std::exception& exception) {
                        error = std::string("the fit failed: ") + exception.what();
                        return std::nullopt;
                    }
                },
                run.fits, run.ranks, run.messages);
        }
        outcome.velocitiesGiven = true;
        // Two kinds of failure: with no ranks no model got as far as being ranked, and a plain
        // ValueError says why; with ranks present the models were refused, and FitRefused brings
        // their rival solutions. The last message is the reason in both, so a failed run must
        // leave at least one.
        if (!run.ok && run.ranks.empty())
            throw py::value_error(run.messages.back().text);
        if (!run.ok)
            raiseRefused(run.fits, run.messages.back().text);
        // Made after both refusals, because best and bestModel read the first rank.
        outcome.curve = fitCurve(outcome.bestModel(), outcome.best(), data);
        // Warnings come after the result is complete. If a filter turns one into an exception, the
        // call ends there and the outcome is dropped.
        for (const Message& message : run.messages)
            warn(message.text);
    }

    // Which of the two calls this is: runs with a calibration, or velocity and counts (true).
    bool pointsGiven(const py::object& runs, const py::object& calibration, const py::object& velocity,
        const py::object& counts, const py::object& shift, const py::object& window, bool bestWindow)
    {
        // One of the two is enough to choose this form; the next check then asks for the other. A
        // call with velocity alone is thus told that counts are needed, not that runs are.
        const bool points = !velocity.is_none() || !counts.is_none();
        if (points && (velocity.is_none() || counts.is_none()))
            throw py::type_error("velocity and counts are given together");
        if (points && (!runs.is_none() || !calibration.is_none()))
            throw py::type_error("velocity and counts are fitted alone: no runs, no calibration (the velocities are "
                                 "given)");
        // Shift and window are compared with None, so even shift=0 is refused here.
        // best_window=False cannot be told from its default and passes.
        if (points && (!shift.is_none() || !window.is_none() || bestWindow))
            throw py::type_error("shift, window and best_window are moot for velocity and counts: they are folded");
        // Neither form is complete: runs without a calibration end here, and so does a call with
        // no arguments.
        if (!points && (runs.is_none() || calibration.is_none()))
            throw py::type_error("fit: runs and a calibration, or velocity and counts");
        return points;
    }

    std::vector<SiteModel> modelsOf(const py::object& model, const std::string& baseline, bool freeRatio,
        bool freeOuterRatio, bool texture, const py::object& beam, const std::string& absorber,
        const py::object& sourceWidth, const std::string& lineshape, const py::object& couple)
    {
        // bindFit gives model a default of None, as it does runs and calibration, so Python itself
        // does not notice when it is left out.
        if (model.is_none())
            throw py::type_error("fit: model is required");
        // A single string becomes a list of one, so "sextet+doublet" is one model and ["sextet",
        // "doublet"] are two. An empty list comes back empty and is refused below.
        const std::vector<std::string> texts = toStrings(model, "model");
        if (texts.empty())
            throw py::value_error("model: no model given; sites joined by +, e.g. sextet+doublet");
        std::string error;
        // The models are parsed first and the options are then applied to them in place, one after
        // another: intensities, beam, absorber, line shape. A refusal at one step leaves the later
        // ones undone, so the first fault found is the one reported.
        std::optional<std::vector<SiteModel>> models = parseFitModels(texts, baseline, freeRatio, error);
        if (!models)
            throw py::value_error(error);
        // The first two characters of the reason are cut off before it is raised. The steps below
        // do the same, so a reason must have at least two characters or substr throws.
        if (const std::optional<std::string> why = applyIntensities(*models, freeRatio, freeOuterRatio, texture))
            throw py::value_error(why->substr(2));
        if (!beam.is_none()) {
            // A str of two letters would pass as a pair, so it is excluded. The test for a
            // sequence stands before the length, because len raises its own error on an object
            // without one.
            if (!py::isinstance<py::sequence>(beam) || py::isinstance<py::str>(beam) || py::len(beam) != 2)
                throw py::value_error("beam: (theta, phi), two angles in degrees");
            // The order is theta, then phi; swapping them gives no error, just another direction.
            const py::sequence angles = beam.cast<py::sequence>();
            if (const std::optional<std::string> why
                = applyBeam(*models, std::array<double, 2> { angles[0].cast<double>(), angles[1].cast<double>() }))
                throw py::value_error(why->substr(2));
        }
        // The width travels on as text. Seventeen significant digits are enough to read any double
        // back unchanged, so 0.097 from Python reaches the fit as the same number.
        const std::string width
            = sourceWidth.is_none() ? std::string() : formatSignificant(sourceWidth.cast<double>(), 17);
        // The width is handed over whatever the absorber is, so whether the two go together is
        // decided in there.
        if (const std::optional<std::string> why = applyAbsorber(*models, absorber, width))
            throw py::value_error(why->substr(2));
        // An omitted couple arrives as an empty list and gives no texts; a single string counts as
        // one coupling.
        if (const std::optional<std::string> why = applyLineShape(*models, lineshape, toStrings(couple, "couple")))
            throw py::value_error(why->substr(2));
        return std::move(*models);
    }

    void setFoldChoice(FitRequest& request, const py::object& shift, const py::object& window, bool bestWindow)
    {
        // None leaves shiftGiven and the shift as the request began, so the calibration's shift
        // can apply. shift=0 is a given shift and not the same as None.
        if (!shift.is_none()) {
            // toShift returns nothing for "auto". So shift=3 gives autoShift false and shift 3,
            // while "auto" gives autoShift true and shift 0.
            const std::optional<std::int32_t> fixed = toShift(shift);
            request.shiftGiven = true;
            request.fold.choice.autoShift = !fixed;
            request.fold.choice.shift = fixed.value_or(0);
        }
        if (!window.is_none() && bestWindow)
            throw py::value_error("window and best_window cannot be given together");
        // True whenever no window is given, even with best_window=False: the argument cannot turn
        // the best window off.
        request.fold.choice.bestWindow = window.is_none();
        // Tells an explicit wish from the default. With neither argument bestWindow is true and
        // windowAsked false; with best_window=True both are true; with a window bestWindow is
        // false and windowAsked true.
        request.fold.choice.windowAsked = !window.is_none() || bestWindow;
        if (!window.is_none()) {
            const Window bounds = toWindow(window);
            request.fold.choice.low = bounds.low;
            request.fold.choice.high = bounds.high;
        }
    }

    // A Calibration as it is, or one read from its path, which the fit then names.
    CalibrationRecord calibrationOf(const py::object& calibration, std::string& calibrationPath)
    {
        CalibrationRecord record;
        if (py::isinstance<CalibrationRecord>(calibration)) {
            // A copy: fitRuns moves the record into the fit, and the caller's Calibration must
            // keep its contents for the next call.
            record = calibration.cast<CalibrationRecord>();
        } else if (py::isinstance<py::str>(calibration) || py::isinstance<py::bytes>(calibration)
            || py::hasattr(calibration, "__fspath__")) {
            // calibrationPath is the request's own field, filled before the file is read. With a
            // Calibration object it is left as it was, since there is no path to name.
            calibrationPath = toPath(calibration, "calibration");
            record = loadCalibration(calibrationPath);
        } else {
            throw py::type_error(
                "calibration: " + py::str(py::type::of(calibration).attr("__name__")).cast<std::string>()
                + " is neither a Calibration nor a path");
        }
        return record;
    }

    // dist and components, read as --dist and --components are: the models split into their components, their links
    // added, the histograms asked for.
    void distributionsOf(FitOutcome& outcome, const py::object& dist, const py::object& components, bool points)
    {
        FitRequest& request = outcome.request;
        // Splitting comes before the histogram requests are parsed, because it changes the models
        // and links those requests are read against. The function therefore runs after modelsOf
        // and before checkFitRequest.
        if (!components.is_none()) {
            // bool is a subclass of int in Python, so True would ask for one component unless
            // excluded. A numpy integer is no Python int and is refused too.
            if (isBoolean(components) || !py::isinstance<py::int_>(components))
                throw py::type_error("components: " + py::repr(components).cast<std::string>() + " is not an int");
            if (const std::optional<std::string> why
                = splitComponents(request.models, request.links, components.cast<int>()))
                throw py::value_error(why->substr(2));
        }
        // An empty dist gives no requests. A text that cannot be read is reported here, before the
        // two checks on what dist may be combined with.
        if (const std::optional<std::string> why
            = parseHistogramRequests(toStrings(dist, "dist"), request.models, outcome.histogramRequests))
            throw py::value_error(why->substr(2));
        // The two refusals below concern dist alone, so components with velocity and counts is let
        // through.
        if (outcome.histogramRequests.empty())
            return;
        // addDistributions relies on this: fitPoints' path gives it no spectrum, which is
        // acceptable because no histogram can be asked for there.
        if (points)
            throw py::value_error("dist is for runs, whose counts a histogram's weights follow; not for velocity and "
                                  "counts");
        if (!components.is_none())
            throw py::value_error("dist and components are two forms of one distribution: one at a time");
    }

    // The mixture among the best fit's combinations and its P(B), and the histograms from the best fit.
    void addDistributions(FitOutcome& outcome, const SpectrumData& data)
    {
        // Changes the fits in place, for the whole list and not just the best one. The models are
        // passed beside it in the same order.
        addMixtures(outcome.request.models, outcome.run.fits);
        outcome.mixture = mixtureDistribution(outcome.bestModel(), outcome.best());
        // Past this line the data must be a real spectrum; before it, data is not read at all.
        if (outcome.histogramRequests.empty())
            return;
        Result<std::vector<HistogramResult>> found
            = histogramsOf(data, outcome.bestModel(), outcome.best(), outcome.histogramRequests);
        if (!found)
            throw py::value_error(found.error());
        // The messages are read while found still holds the histograms; moving them out first
        // would leave nothing to loop over.
        for (const HistogramResult& histogram : *found)
            for (const Message& message : histogram.messages)
                warn(message.text);
        outcome.histograms = std::move(*found);
    }

    std::unique_ptr<FitOutcome> fitRuns(const py::object& runs, const py::object& calibration, const py::object& model,
        const py::object& velocity, const py::object& counts, const py::object& shift, const py::object& window,
        bool bestWindow, const py::object& start, const py::object& fix, const std::string& baseline, bool freeRatio,
        bool freeOuterRatio, bool texture, const py::object& beam, const std::string& absorber,
        const py::object& sourceWidth, const std::string& lineshape, const py::object& couple, const py::object& dist,
        const py::object& components)
    {
        // Checks the arguments and builds the whole request first, so a bad setting is reported
        // before any run is read or fitted. Then the two forms part: velocity and counts go to
        // fitPoints, runs are folded and fitted through fitCalibrated. Whatever needs the folded
        // counts is worked out before the store is let go.
        auto outcome = std::make_unique<FitOutcome>();
        FitRequest& request = outcome->request;
        // Comes first because the later steps depend on which form the call has, and because it
        // spares a mixed call a misleading message about its model.
        const bool points = pointsGiven(runs, calibration, velocity, counts, shift, window, bestWindow);
        request.models = modelsOf(
            model, baseline, freeRatio, freeOuterRatio, texture, beam, absorber, sourceWidth, lineshape, couple);
        // Needs the finished models, and may replace them by their split form, so it stands
        // between modelsOf and the settings that name their parameters.
        distributionsOf(*outcome, dist, components, points);
        setFoldChoice(request, shift, window, bestWindow);
        // Both dicts end up in one list, start values first, told apart by the flag. A name given
        // in both therefore appears twice, and this function does not settle which one holds.
        addSettings(request.settings, start, "start", false);
        addSettings(request.settings, fix, "fix", true);
        // The request is judged as a whole, after the models, fold choice and settings are in; a
        // part added after this line would go unchecked.
        if (const std::optional<std::string> refused = checkFitRequest(request))
            throw py::value_error(*refused);
        if (points) {
            fitPoints(*outcome, velocity, counts);
            // The braces stand for an empty spectrum, which is not read since dist was refused for
            // this form. The mixture is still made here from the fit alone.
            addDistributions(*outcome, {});
            return outcome;
        }

        // The first file read of the call, after the request has passed its checks. It may fail
        // with the calibration's own error before any run is opened.
        CalibrationRecord record = calibrationOf(calibration, request.calibrationPath);
        // Kept in this scope until the fit is over: it owns the array references behind the
        // pointers that the lambda below loads from.
        const Runs sources = toRuns(runs);
        request.fold.files = sources.names;

        // The runs are read when the fit folds them, after the calibration's shift was checked, as the command does.
        FileResult loaded = FileResult::success();
        {
            // Covers the loading, folding and fitting. The lambda and fitWithCeres run inside, so
            // neither may raise a Python exception or warn; both leave a note of what went wrong
            // for the code after the block.
            py::gil_scoped_release released;
            outcome->run = fitCalibrated(
                request, std::move(record),
                [&](const FoldChoice& choice) {
                    auto store = std::make_unique<SpectrumStore>();
                    RunShape shape = RunShape::Matrix;
                    // The outcome is written to the variable outside, since the FoldResult
                    // returned on failure says nothing about the file. If the lambda is not
                    // called, that variable keeps its initial success and the refusal is found in
                    // the run instead.
                    loaded = loadRunsToReduce(*store, sources.sources, &shape);
                    if (!loaded)
                        return FoldResult {};
                    // The store's ownership passes into the fold result, and from there reaches
                    // outcome->run.folded.
                    return foldStore(std::move(store), sources.names, choice, shape);
                },
                fitWithCeres);
        }
        // Tested before anything is read from the run, so a file that cannot be opened ends in
        // OSError and not in a refusal of the fit.
        if (!loaded)
            raiseFileError(loaded);
        const FitRun& run = outcome->run;
        // On a refused run just the fold's messages are given as warnings, which relies on their
        // standing first in run.messages. With one fold message and three in all, a refused run
        // warns of the first and leaves the rest to fitRefusal; a good run warns of all three.
        const std::size_t warnings = run.ok ? run.messages.size() : run.folded.messages.size();
        // Python's warnings carry their own category: the text alone.
        for (std::size_t i = 0; i < warnings; ++i)
            warn(run.messages[i].text);
        // The same split as in fitPoints: ValueError when nothing was ranked, FitRefused with its
        // solutions when the models were. Code that catches ValueError catches both.
        if (!run.ok && run.ranks.empty())
            throw py::value_error(fitRefusal(run));
        if (!run.ok)
            raiseRefused(run.fits, fitRefusal(run));
        // Uses the shift the fold ended with, not the one asked for, which may have been "auto".
        // It reads the store, as do the window's two copies below, so they stand before the reset.
        const SpectrumData data
            = spectrumData(run.folded.store->FoldedSpectrum, run.calibration.calibration, run.folded.outcome.shift);
        outcome->curve = fitCurve(outcome->bestModel(), outcome->best(), data);
        addDistributions(*outcome, data);
        outcome->low = run.folded.store->AmpLow;
        outcome->high = run.folded.store->AmpHigh;
        // From here on run.folded.store is null. The properties work from the fits, the curve, the
        // histograms and the copied window, and a new property must not reach for the store.
        outcome->run.folded.store.reset();
        return outcome;
    }

    void addResultTuples(py::module_& m)
    {
        // The module argument makes these classes name velofold as their home, which is where
        // pickle looks for them. The field orders below are a contract: the tuples are filled by
        // position elsewhere, so a field moved here must be moved there too.
        const py::object namedtuple = py::module_::import("collections").attr("namedtuple");
        m.attr("Parameter") = namedtuple("Parameter",
            std::vector<std::string> { "value", "sigma", "sigma_statistical", "sigma_calibration", "fixed" },
            py::arg("module") = "velofold");
        m.attr("Parameter").attr("__doc__")
            = "A fitted parameter: value, sigma (total), its statistical and calibration parts, and fixed (held).";
        // Filled by the ranking property, with reason None for a model that is ok and the four
        // criteria None for one that is not.
        m.attr("Rank") = namedtuple("Rank",
            std::vector<std::string> { "model", "ok", "reason", "bic", "aic", "delta_bic", "delta_aic" },
            py::arg("module") = "velofold");
        m.attr("Rank").attr("__doc__")
            = "A model's place in the ranking: ok with its criteria, or refused with the reason (the rest None).";
        // Filled by raiseRefused: the sum chi2 before the one per degree of freedom.
        m.attr("Solution") = namedtuple("Solution",
            std::vector<std::string> { "model", "chi2", "chi2_per_dof", "parameters" }, py::arg("module") = "velofold");
        m.attr("Solution").attr("__doc__") = "One of the solutions that fit about equally well: the model, chi2 (the "
                                             "sum) and per degree of freedom, and a dict of str to Parameter.";
        // Returns a new reference, hence the steal. The name has to be dotted, since Python splits
        // it into module and class.
        const py::object refused = py::reinterpret_steal<py::object>(PyErr_NewExceptionWithDoc("velofold.FitRefused",
            "A fit refused (a ValueError): the reason, and in solutions the solutions that fit about equally "
            "well when that is why (a list of Solution, the best of a model first; empty otherwise).",
            PyExc_ValueError, nullptr));
        if (!refused)
            throw py::error_already_set();
        // A default on the class, so code that catches the exception may read solutions even if
        // none were set. The list is shared by such instances, whereas raiseRefused gives its own.
        refused.attr("solutions") = py::list();
        m.attr("FitRefused") = refused;
    }

    void addRankingProperties(py::class_<FitOutcome>& fitClass)
    {
        fitClass
            .def_property_readonly(
                "model", [](const FitOutcome& f) { return f.best().model; },
                "str: the best model, e.g. 'sextet+doublet'.")
            .def_property_readonly(
                "ranking",
                [](const FitOutcome& f) {
                    // Looked up once per access and not stored, so it must be reachable as
                    // velofold.Rank when the property is read.
                    const py::object rank = py::module_::import("velofold").attr("Rank");
                    py::list ranking;
                    // The order is that of the ranks as the fit left them; nothing is sorted here.
                    // The first entry is the model that best returns.
                    for (const ModelRank& r : f.run.ranks)
                        ranking.append(r.ok
                                ? rank(r.model, true, py::none(), r.bic, r.aic, r.deltaBic, r.deltaAic)
                                : rank(r.model, false, r.reason, py::none(), py::none(), py::none(), py::none()));
                    return ranking;
                },
                "list of Rank: every model by increasing BIC, then the refused ones in the order given.")
            .def_property_readonly(
                "chi2", [](const FitOutcome& f) { return f.best().chi2PerDegree; },
                "float: chi2 per degree of freedom.")
            .def_property_readonly(
                "dof", [](const FitOutcome& f) { return f.best().dof; }, "int: degrees of freedom.")
            .def_property_readonly(
                "aic", [](const FitOutcome& f) { return f.best().aic; }, "float: chi2 + 2 k.")
            .def_property_readonly(
                "bic", [](const FitOutcome& f) { return f.best().bic; }, "float: chi2 + k ln n.")
            .def_property_readonly(
                "channels", [](const FitOutcome& f) { return f.best().channels; }, "int: the folded channels fitted.");
    }

    void addParameterProperties(py::class_<FitOutcome>& fitClass)
    {
        fitClass
            .def_property_readonly(
                "names",
                [](const FitOutcome& f) {
                    // Passed through the same renaming as the keys of parameters and units, so a
                    // name from this list can be used to look up either one. Entry i also labels
                    // row and column i of the correlation.
                    std::vector<std::string> names;
                    for (const FittedParameter& p : f.best().parameters)
                        names.push_back(printedParameterName(p.name));
                    return names;
                },
                "list of str: the parameters' names as the command prints them, in the order of the correlation.")
            .def_property_readonly(
                "parameters",
                [](const FitOutcome& f) {
                    // Built anew at each access, so changing the dict in Python leaves the fit as
                    // it was. Code that reads many values does better to keep the dict than to ask
                    // for it in a loop.
                    py::dict parameters;
                    for (const FittedParameter& p : f.best().parameters)
                        parameters[py::str(printedParameterName(p.name))]
                            = parameterOf(p, f.best().velocityUncertaintyKnown, p.fixed);
                    return parameters;
                },
                "dict of str to Parameter: value and 1-sigma uncertainties in the parameter's unit (see units), named "
                "as the command prints them, e.g. 'site1.isomer-shift'; sigma_calibration None where the velocities "
                "were given, their uncertainty not known.")
            .def_property_readonly(
                "combinations",
                [](const FitOutcome& f) {
                    py::dict combinations;
                    // These names are used as they stand, without the renaming that parameters
                    // get, and fixed is given as False because a combination is worked out rather
                    // than set.
                    for (const FittedParameter& c : f.best().combinations)
                        combinations[py::str(c.name)] = parameterOf(c, f.best().velocityUncertaintyKnown, false);
                    return combinations;
                },
                "dict of str to Parameter: what the sites' parameters fix together, as the command prints it after "
                "the site (a combined site's quadrupole-energy, quadrupole-shift and quadrupole-mixing); empty for "
                "kinds without any.")
            .def_property_readonly(
                "total_area",
                [](const FitOutcome& f) {
                    // Takes the first entry of totalAreas, so a fit that reaches Python must have
                    // at least one.
                    return parameterOf(f.best().totalAreas.front(), f.best().velocityUncertaintyKnown, false);
                },
                "Parameter: the total absorption area, mm/s: the sites' areas summed, the fractional absorption of the "
                "baseline's counts integrated over velocity (printed as total-area); its sigma_calibration the "
                "velocity scale's part.")
            .def_property_readonly(
                "units",
                [](const FitOutcome& f) {
                    py::dict units;
                    // The keys are made just as in parameters, so the two dicts have the same
                    // names.
                    for (const FittedParameter& p : f.best().parameters)
                        units[py::str(printedParameterName(p.name))] = p.unit;
                    return units;
                },
                "dict of str to str: each parameter's unit, named as in parameters: 'mm/s', 'T', 'counts', 'share' "
                "(an area's part of the total), or '' for a plain number.")
            .def_property_readonly(
                "correlation",
                [](const FitOutcome& f) {
                    const HyperfineFit& fit = f.best();
                    const py::ssize_t n = py::ssize_t(fit.parameters.size());
                    py::array_t<double> matrix({ n, n });
                    // The correlation is stored flat and must hold n * n values: three parameters
                    // give nine, and element (1, 2) is the one at 1 * 3 + 2 = 5.
                    std::copy_n(fit.correlation.begin(), std::size_t(n * n), matrix.mutable_data());
                    return matrix;
                },
                "numpy.ndarray of float64, (n, n): the correlation of the parameters in the order of names; zero in "
                "the "
                "rows and columns of fixed ones.");
    }

    void addCurveProperties(py::class_<FitOutcome>& fitClass)
    {
        // These arrays are copies of the stored curve, made at each access, so writing to one
        // changes neither the Fit nor the next array handed out. Element i of each belongs to the
        // same point.
        fitClass
            .def_property_readonly(
                "velocity", [](const FitOutcome& f) { return toArray(f.curve.velocity); },
                "numpy.ndarray of float64: the velocity of each point fitted, mm/s relative to alpha-iron (the "
                "channels where the shift wraps left out), in the folded spectrum's order.")
            .def_property_readonly(
                "counts", [](const FitOutcome& f) { return toArray(f.curve.counts); },
                "numpy.ndarray of float64: the counts of each point fitted.")
            .def_property_readonly(
                "model_counts", [](const FitOutcome& f) { return toArray(f.curve.model); },
                "numpy.ndarray of float64: the best model's counts at each point.")
            .def_property_readonly(
                "baseline_curve", [](const FitOutcome& f) { return toArray(f.curve.baseline); },
                "numpy.ndarray of float64: the model's baseline at each point, the counts with no absorption.")
            .def_property_readonly(
                "site_counts",
                [](const FitOutcome& f) {
                    // With two sites and 250 points the shape is (2, 250). The point count comes
                    // from velocity, so a site's own curve must be at least that long.
                    const py::ssize_t sites = py::ssize_t(f.curve.sites.size());
                    const py::ssize_t n = py::ssize_t(f.curve.velocity.size());
                    py::array_t<double> parts({ sites, n });
                    // mutable_data(s, 0) is the start of row s; a new array is laid out row by
                    // row, so one copy of n values fills exactly that row.
                    for (py::ssize_t s = 0; s < sites; ++s)
                        std::copy_n(f.curve.sites[std::size_t(s)].begin(), n, parts.mutable_data(s, 0));
                    return parts;
                },
                "numpy.ndarray of float64, (sites, points): row s is the baseline less site s+1's absorption alone, "
                "the part the report draws for it.")
            .def_property_readonly(
                "lines",
                [](const FitOutcome& f) {
                    const std::size_t n = f.curve.lines.size();
                    // Integers are written straight into the array, since toArray makes float64
                    // alone; the other three columns are gathered as vectors first.
                    py::array_t<std::int64_t> site { py::ssize_t(n) };
                    std::vector<double> position, width, depth;
                    for (std::size_t l = 0; l < n; ++l) {
                        const FitCurve::Line& line = f.curve.lines[l];
                        // Sites are counted from 0 inside and from 1 in names, so site 0 is shown
                        // as 1, to match "site1".
                        site.mutable_data()[l] = line.site + 1;
                        position.push_back(line.position);
                        width.push_back(line.width);
                        depth.push_back(line.depth);
                    }
                    // The four arrays have one length, and element l of each describes the same
                    // line.
                    py::dict lines;
                    lines["site"] = site;
                    lines["position"] = toArray(position);
                    lines["width"] = toArray(width);
                    lines["depth"] = toArray(depth);
                    return lines;
                },
                "dict of str to numpy.ndarray, one entry per line of the best model: 'site' (1 for site1...), "
                "'position' (mm/s relative to alpha-iron), 'width' (full width at half maximum, mm/s) and 'depth' "
                "(the line's fractional absorption of the baseline at its centre, alone: area * 2 / (pi width)).");
    }

    void addFoldProperties(py::class_<FitOutcome>& fitClass)
    {
        fitClass
            .def_property_readonly(
                "shift",
                [](const FitOutcome& f) {
                    // The shift the fold really used, so after "auto" it is the number found. The
                    // py::object casts give the two branches one type, which the conditional
                    // needs.
                    return f.velocitiesGiven ? py::object(py::none())
                                             : py::object(py::int_(f.run.folded.outcome.shift));
                },
                "int: the fold shift used; None for velocity and counts given.")
            .def_property_readonly(
                "window",
                [](const FitOutcome& f) {
                    // Reads the copies in the outcome, not the store, which is gone by the time a
                    // Fit reaches Python.
                    return f.velocitiesGiven ? py::object(py::none()) : py::object(py::make_tuple(f.low, f.high));
                },
                "(int, int): the amplitude window folded; None for velocity and counts given.");
    }

    // Turns a list of bins into three arrays with a common index. Only the name of the first
    // varies: the mixture uses "field", a histogram the key of the parameter it distributes. The
    // caller adds its own entries to the dict afterwards.
    py::dict binsOf(const char* key, const std::vector<HistogramBin>& bins)
    {
        std::vector<double> value, probability, sigma;
        for (const HistogramBin& bin : bins) {
            value.push_back(bin.value);
            probability.push_back(bin.probability);
            sigma.push_back(bin.sigma);
        }
        py::dict made;
        made[key] = toArray(value);
        made["probability"] = toArray(probability);
        made["sigma"] = toArray(sigma);
        return made;
    }

    void addDistributionProperties(py::class_<FitOutcome>& fitClass)
    {
        fitClass
            .def_property_readonly(
                "histograms",
                [](const FitOutcome& f) {
                    const py::object parameter = py::module_::import("velofold").attr("Parameter");
                    py::list histograms;
                    // Request and result are paired by index, so histogramsOf must answer in the
                    // order it was asked.
                    for (std::size_t i = 0; i < f.histograms.size(); ++i) {
                        const HistogramRequest& asked = f.histogramRequests[i];
                        const Histogram& h = f.histograms[i].histogram;
                        // The temporary string lives until the end of this statement, so its
                        // pointer is valid throughout the call; binsOf must not keep it.
                        py::dict made = binsOf(std::string(asked.of->key).c_str(), h.bins);
                        // Counted from 0 inside, so site 0 is written "site1", as in the
                        // parameters' names.
                        made["site"] = "site" + std::to_string(asked.site + 1);
                        made["distributed"] = std::string(asked.of->parameter);
                        py::dict figures;
                        // parameterOf is not used: histograms exist for runs alone, where a
                        // calibration is given, so its part of the sigma is shown as a number and
                        // not as None.
                        for (const FittedParameter& p : f.histograms[i].figures)
                            figures[py::str(p.name)]
                                = parameter(p.value, p.sigma, p.statisticalSigma, p.calibrationSigma, false);
                        made["figures"] = figures;
                        // Stored as a sum and shown per degree: 240 over a dof of 200 gives 1.2.
                        // The unsmoothed one is divided by the same dof, so the two can be
                        // compared directly.
                        made["chi2"] = h.chi2 / h.dof;
                        made["chi2_unsmoothed"] = h.chi2Unsmoothed / h.dof;
                        made["dof"] = h.dof;
                        made["smoothing"] = h.strength;
                        made["smoothing_rule"] = std::string(kSmoothingRule);
                        histograms.append(made);
                    }
                    return histograms;
                },
                "list of dict, one per dist: 'site', 'distributed' (the parameter), 'figures' (a dict of Parameter: "
                "the mean, sd and most probable value, named as the command prints them, "
                "'site1.histogram.hyperfine-field'...), the bins as numpy arrays ('field' or 'quadrupole-splitting', "
                "'probability', 'sigma'), 'chi2' and 'chi2_unsmoothed' per degree, 'dof', 'smoothing' and "
                "'smoothing_rule'.")
            .def_property_readonly(
                "mixture",
                [](const FitOutcome& f) -> py::object {
                    // The lambda names its return type because None and a dict are different types
                    // in C++ and it could not be deduced from the two returns.
                    if (f.mixture.bins.empty())
                        return py::none();
                    py::dict made = binsOf("field", f.mixture.bins);
                    made["components"] = f.mixture.components;
                    made["step"] = kMixtureStep;
                    return made;
                },
                "dict or None: with components, the mixture's P(B) per 0.5 T bin as numpy arrays 'field', "
                "'probability' and 'sigma' (the components' statistical sigmas by the delta method), with "
                "'components' and 'step'; its mean, sd and most probable field are among the combinations.");
    }

    void addFitClass(py::module_& m)
    {
        // No constructor is bound, so Python gets a Fit from the fit function and cannot build an
        // empty one, for which best would have no rank to read. The unique_ptr that fitRuns
        // returns hands ownership to the Python object.
        py::class_<FitOutcome> fitClass(
            m, "Fit", "The result of fit: the best model's parameters, its figures and the ranking.");
        addRankingProperties(fitClass);
        addParameterProperties(fitClass);
        addCurveProperties(fitClass);
        addFoldProperties(fitClass);
        addDistributionProperties(fitClass);
        fitClass.def("__repr__", [](const FitOutcome& f) {
            return "<velofold.Fit " + f.best().model + ", chi2 " + formatDecimal(f.best().chi2PerDegree, 3) + ", dof "
                + std::to_string(f.best().dof) + ">";
        });
    }

    // Shown by help() as it stands, being a raw string: line breaks and indentation are part of
    // the text. It describes two call forms because one function serves both. The defaults in its
    // signatures are written by hand and have to follow those in bindFit.
    const char* const kFitDoc = R"(fit(runs, calibration, model, *, shift=None, window=None, best_window=False,
    start={}, fix={}, baseline="flat", free_ratio=False, free_outer_ratio=False, texture=False, beam=None,
    absorber="thin", source_width=None, lineshape="lorentzian", couple=[], dist=[], components=None)
fit(*, velocity, counts, model, start={}, fix={}, baseline="flat", free_ratio=False, free_outer_ratio=False,
    texture=False, beam=None, absorber="thin", source_width=None, lineshape="lorentzian", couple=[],
    components=None)

Fit hyperfine site models to the calibrated folded runs, as `velofold-cli fit`;
or to a folded spectrum given as velocities and counts, as `velofold-cli fit`
fits a folded table (see `read_table`).

Parameters
----------
runs : path, numpy.ndarray, or a sequence of them
    The runs to sum, as for `fold`.
calibration : Calibration or path
    The velocities; one made at another fold shift is refused.
velocity, counts : numpy.ndarray, instead of runs and calibration
    mm/s relative to the alpha-iron centroid, running one way, and the
    counts at them (whole, not negative), at least 64 points. The sigmas
    then hold no calibration's part (sigma_calibration None).
model : str or list of str
    Sites joined by +, e.g. "sextet+doublet"; several are ranked by BIC.
shift : int, "auto" or None, optional
    Fold shift; None (default) takes the calibration's.
window : (int, int) or None, optional
    Amplitude window as typed bounds; None (default) folds over the best.
best_window : bool, optional
    The best window, which is also the default; not with a window.
start, fix : dict of str to float, optional
    Start values and held values, {"site1.is": 0.3}, names and short keys
    as for `--start` and `--fix`.
baseline : {"flat", "parabolic"}, optional
free_ratio : bool, optional
    Fit a sextet's line 2 to 3 ratio instead of holding 2, and a doublet's upper line over its lower instead of
    holding 1 (siteN.line-ratio).
free_outer_ratio : bool, optional
    Fit a sextet's line 1 to 3 ratio instead of holding 3 (siteN.outer-ratio).
texture : bool, optional
    Fit each doublet's, sextet's and combined site's siteN.texture, the mean cos^2 of the angle between the beam
    and the site's preferred axis (1/3 a powder), as `fit --texture`; not with free_ratio.
beam : (float, float), optional
    A single crystal's gamma direction (theta, phi in degrees) in each combined site's gradient axes, as
    `fit --beam`: siteN.beam-theta, siteN.beam-phi and siteN.texture 1 held, which tells apart the members of the
    family a powder leaves open.
absorber : {"thin", "thick"}, optional
    thick fits the transmission integral, with absorber.thickness (t_a) and absorber.resonant-fraction among the
    parameters and the sites' widths their own, as `fit --absorber thick`.
source_width : float, optional
    With absorber="thick": the source line's full width at half maximum, mm/s (default the natural 0.097).
lineshape : {"lorentzian", "voigt"}, optional
    voigt convolves every site's lines with a Gaussian whose full width siteN.gaussian-width each site fits, as
    `fit --lineshape voigt`.
couple : str or list of str, optional
    Field distributions (bdist) whose isomer shift is linear in the field, "siteN" or "siteN.is=a+b*B", as
    `fit --couple`: siteN.isomer-shift-slope among the parameters.
dist : str or list of str, optional
    Histograms of distributions after the fit, "siteN.field=LOW:HIGH:STEP" (T, a bdist) or
    "siteN.quadrupole-splitting=LOW:HIGH:STEP" (mm/s, a qsdist or doublet), as `fit --dist`: see histograms.
    For runs only.
components : int, optional
    The model's bdist as a sum of that many Gaussian components, as `fit --components`: the mixture's mean, sd and
    most probable field among the combinations, its P(B) in mixture. Not beside dist.

Returns
-------
Fit
    The best model's parameters, total_area, figures and ranking, and its curve as numpy arrays: velocity, counts,
    model_counts, baseline_curve, site_counts and lines; histograms and mixture.

Raises
------
FitRefused
    A refused fit, a ValueError: the command's reason, and in solutions those that fit about equally well when
    that is why, each a Solution (model, chi2, chi2_per_dof, parameters as a dict of str to Parameter).
ValueError
    A bad setting, or a refused run.
OSError
    A run's or the calibration's file cannot be read.
TypeError
    An argument of the wrong type.
OverflowError
    A window bound or shift beyond 32-bit integers.

Warns
-----
UserWarning
    What the command warns of: a refused model beside the best, a chi2 above
    counting noise, a fold that kept its shift or window.

Examples
--------
>>> cal = velofold.calibrate("iron.big")
>>> result = velofold.fit(["a.big", "b.big"], cal, ["doublet", "sextet"])
>>> result.parameters["site1.isomer-shift"].value
)";

} // namespace

// Adds the result types, the Fit class and then the function. pybind11 matches the py::arg list to
// fitRuns' parameters by position, so the two orders must agree: exchanging free_ratio and
// free_outer_ratio on one side would compile and quietly swap their meaning. Arguments after
// kw_only must be named by the caller. The default dicts and lists are made once and shared
// between calls, so fitRuns and its helpers may read them but must not change them.
void bindFit(py::module_& m)
{
    addResultTuples(m);
    addFitClass(m);
    m.def("fit", &fitRuns, py::arg("runs") = py::none(), py::arg("calibration") = py::none(),
        py::arg("model") = py::none(), py::kw_only(), py::arg("velocity") = py::none(), py::arg("counts") = py::none(),
        py::arg("shift") = py::none(), py::arg("window") = py::none(), py::arg("best_window") = false,
        py::arg("start") = py::dict(), py::arg("fix") = py::dict(), py::arg("baseline") = "flat",
        py::arg("free_ratio") = false, py::arg("free_outer_ratio") = false, py::arg("texture") = false,
        py::arg("beam") = py::none(), py::arg("absorber") = "thin", py::arg("source_width") = py::none(),
        py::arg("lineshape") = "lorentzian", py::arg("couple") = py::list(), py::arg("dist") = py::list(),
        py::arg("components") = py::none(), kFitDoc);
}

} // namespace velofold::python
