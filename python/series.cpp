// fit_series: one model fitted to every run of a series, as velofold-cli series --fit does, alone or at once with
// shared parameters, and laws of temperature over the runs.

#include "convert.h"

#include "hyperfine/globalsearch.h"
#include "hyperfine/hyperfinefit.h"
#include "hyperfine/jointsearch.h"
#include "hyperfine/parameterlinks.h"
#include "pipeline/fitrun.h"
#include "pipeline/runpool.h"
#include "pipeline/series.h"
#include "pipeline/seriesfit.h"
#include "pipeline/serieslaw.h"
#include "pipeline/sharedfit.h"

#include <cmath>

namespace velofold::python {

namespace {

    // A cell as Python takes it: its number, or None for an empty one and a held parameter's sigma.
    py::object cellObject(const Cell& cell)
    {
        if (!cell.hasNumber())
            return py::none();
        // A Cell carries its number in one value member for each kind, so the kind decides the
        // Python type: an Integer cell of 12 comes out as 12, not 12.0.
        if (cell.kind == Cell::Kind::Integer)
            return py::int_(std::int64_t(cell.value));
        return py::float_(cell.value);
    }

    // Calls the module's Parameter with five positional arguments, so their order here has to stay
    // that of the named tuple's fields. It creates Python objects and therefore needs the GIL.
    py::object parameterTuple(const py::module_& module, const FittedParameter& p)
    {
        return module.attr("Parameter")(p.value, p.sigma, p.statisticalSigma, p.calibrationSigma, p.fixed);
    }

    // Keys the tuples by printed name. With sharedOnly, names that begin with "spectrum" are left
    // out: rfind with position 0 matches at the start only, so a name that holds the word further
    // on is kept. The joint fit asks for this filter; the laws take every parameter.
    py::dict parametersOf(const py::module_& module, const std::vector<FittedParameter>& parameters, bool sharedOnly)
    {
        py::dict out;
        for (const FittedParameter& p : parameters)
            if (!sharedOnly || p.name.rfind("spectrum", 0) != 0)
                out[py::str(printedParameterName(p.name))] = parameterTuple(module, p);
        return out;
    }

    // What the series found: a row a run (a dict of its columns, for pandas.DataFrame), each column as a numpy array
    // (NaN where a run has no number), the joint fit's shared parameters and each law's.
    py::dict resultOf(const std::vector<std::string>& names, const std::vector<RunResult>& results,
        const RunExtension& extension, const SharedFit* joint, const std::vector<SeriesLaw>& laws)
    {
        // Importing at call time finds the module already loaded, so Parameter is the same class
        // that Python users get from velofold.
        const py::module_ module = py::module_::import("velofold");
        py::list table;
        // One vector for each extension column. The loop below pushes exactly one value a run into
        // each, so entry k of every array belongs to row k of the table.
        std::vector<std::vector<double>> columns(extension.columns.size());
        for (std::size_t k = 0; k < names.size(); ++k) {
            // Names and results are matched by index alone: results must hold at least as many
            // entries as names, in the same order.
            const RunResult& result = results[k];
            py::dict row;
            row["file"] = names[k];
            row["status"] = result.ok ? "ok" : "failed";
            // Notes are joined to the message with "; ", and the separator is left out while the
            // text is still empty: message "a" with notes "b" and "c" gives "a; b; c", without a
            // message "b; c".
            std::string message = result.message;
            for (const Message& note : result.notes)
                message += (message.empty() ? "" : "; ") + messageLine(note);
            row["message"] = message;
            row["shift"] = result.shift;
            row["window"] = py::make_tuple(result.low, result.high);
            for (std::size_t c = 0; c < extension.columns.size(); ++c) {
                // A run may bring fewer values than there are columns. The rest take a default
                // Cell, so the index stays within the vector and the row still gets every key.
                const Cell cell = c < result.extensionValues.size() ? result.extensionValues[c] : Cell {};
                row[py::str(extension.columns[c])] = cellObject(cell);
                // NaN is pushed rather than nothing, because a skipped value would move all later
                // runs up one place in this column.
                columns[c].push_back(cell.hasNumber() ? cell.value : NAN);
            }
            table.append(row);
        }
        py::dict arrays;
        for (std::size_t c = 0; c < extension.columns.size(); ++c)
            arrays[py::str(extension.columns[c])] = toArray(columns[c]);
        py::dict out;
        out["table"] = table;
        out["columns"] = arrays;
        // The key is present in every result, as None, and is replaced by a dict only when a joint
        // fit was asked for. A joint fit that failed still gives the dict, with ok false and its
        // reason.
        out["shared"] = py::none();
        if (joint) {
            py::dict shared;
            shared["ok"] = joint->ok;
            shared["reason"] = joint->reason;
            shared["chi2"] = joint->fit.chi2PerDegree;
            shared["dof"] = joint->fit.dof;
            shared["parameters"] = parametersOf(module, joint->fit.parameters, true);
            out["shared"] = shared;
        }
        py::dict lawsOut;
        for (const SeriesLaw& law : laws) {
            py::dict one;
            one["law"] = lawName(law.law.kind);
            one["ok"] = law.fit.ok;
            one["reason"] = law.fit.reason;
            one["runs"] = law.runs;
            // Given per degree of freedom, as for the joint fit: a chi2 of 12 with 4 degrees gives
            // 3. With no degrees left the quotient has no meaning, so NaN takes its place.
            one["chi2"] = law.fit.dof > 0 ? law.fit.chi2 / law.fit.dof : NAN;
            one["dof"] = law.fit.dof;
            one["parameters"] = parametersOf(module, law.fit.parameters, false);
            lawsOut[py::str(law.law.parameter)] = one;
        }
        out["laws"] = lawsOut;
        return out;
    }

    // The checked arguments on their way from askedOf to seriesFitRuns. Names in shared are
    // already full parameter names, and the calibration inside fit is still to be filled by
    // seriesFitRuns.
    struct SeriesAsked {
        SeriesFit fit;
        std::vector<std::string> shared;
        std::vector<TemperatureLaw> laws;
        std::vector<double> temperatures;
    };

    // The arguments checked as the command checks its options, before any run is read.
    SeriesAsked askedOf(const std::string& model, const py::object& share, const py::object& link,
        const py::object& law, const py::object& temperatures, const py::object& start, const py::object& fix,
        std::size_t runs)
    {
        SeriesAsked asked;
        FitRequest request;
        std::string error;
        // The model comes first because shares, links and laws are all resolved or checked against
        // its sites.
        std::optional<SiteModel> parsed = parseSiteModel(model, error);
        if (!parsed)
            throw py::value_error("model: " + error);
        request.models.push_back(*parsed);
        // Start and fix values go into one list of "name=value" texts, told apart by the fixed
        // flag. The value passes through Python's float and its repr, which reads back to the same
        // double and uses a decimal point in any locale: {"site1.is": 0.35} becomes
        // "site1.is=0.35", and an integer 1 becomes "1.0".
        for (const auto& [given, fixed] : { std::pair { &start, false }, std::pair { &fix, true } })
            for (const auto& [key, value] : given->cast<py::dict>())
                request.settings.push_back({ key.cast<std::string>() + "="
                        + py::repr(py::float_(py::reinterpret_borrow<py::object>(value))).cast<std::string>(),
                    fixed });
        if (!link.is_none())
            request.links = toStrings(link, "link");
        // Links have to be in the request by now, since this check covers models, settings and
        // links together.
        if (const std::optional<std::string> refused = checkFitRequest(request))
            throw py::value_error(*refused);
        if (!share.is_none())
            for (const std::string& name : toStrings(share, "share"))
                asked.shared.push_back(parameterFullName(name, *parsed));
        // Runs with an empty share too. It needs the links because a shared parameter and a linked
        // one can concern the same value.
        if (const std::string why = checkShared(*parsed, asked.shared, linksFor(*parsed, request.links)); !why.empty())
            throw py::value_error("share: " + why);
        if (!law.is_none())
            for (const std::string& text : toStrings(law, "law")) {
                // Only the part before the first '=' is a parameter name. For "site1.is=debye" the
                // split is at 8: "site1.is" is resolved to its full name and "=debye" is put back
                // behind it. Text without '=' goes on unchanged, for parseTemperatureLaw to judge.
                const std::size_t equals = text.find('=');
                const std::string resolved = equals == std::string::npos
                    ? text
                    : parameterFullName(text.substr(0, equals), *parsed) + text.substr(equals);
                std::optional<TemperatureLaw> one = parseTemperatureLaw(resolved, error);
                if (!one)
                    throw py::value_error("law: " + error);
                // The shared names must be complete before this check. The reason is shown from
                // its third character on, so checkLaw has to return at least two characters, or
                // substr throws std::out_of_range.
                if (const std::optional<std::string> why = checkLaw(*one, *parsed, asked.shared))
                    throw py::value_error(why->substr(2));
                asked.laws.push_back(std::move(*one));
            }
        // Lists, integer arrays and strided arrays are converted to one contiguous array of
        // doubles before the copy into the vector.
        if (!temperatures.is_none())
            asked.temperatures = py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(temperatures)
                                     .cast<std::vector<double>>();
        // The length matters only when there is a law: three runs then need three temperatures,
        // the k-th belonging to the k-th run.
        if (!asked.laws.empty() && asked.temperatures.size() != runs)
            throw py::value_error("law needs temperatures: one a run, " + std::to_string(runs) + " here");
        // The initialisers are positional and must follow the order of SeriesFit's members.
        asked.fit = SeriesFit { *parsed, request.settings, {}, {}, false, request.links, false };
        return asked;
    }

    // Works in three stages: Python arguments are turned into C++ values, the folds and fits run
    // without the GIL, and resultOf builds the Python result once the GIL is held again.
    py::dict seriesFitRuns(const py::object& runs, const py::object& calibration, const std::string& model,
        const py::object& share, const py::object& link, const py::object& law, const py::object& temperatures,
        const py::object& start, const py::object& fix, unsigned jobs)
    {
        std::vector<std::string> names;
        // Any iterable will do, a generator included. It is walked once, and the names are kept
        // because their number is needed for checking the temperatures.
        for (const py::handle& run : py::iter(runs))
            names.push_back(toPath(run, "runs"));
        if (names.empty())
            throw py::value_error("runs: no run to fit");
        // Comes before the calibration is loaded, so that a wrong argument is reported without
        // reading a file.
        SeriesAsked asked = askedOf(model, share, link, law, temperatures, start, fix, names.size());
        // A Calibration object is copied in and leaves the path unset; a path is both kept and
        // loaded.
        if (py::isinstance<CalibrationRecord>(calibration)) {
            asked.fit.calibration = calibration.cast<CalibrationRecord>();
        } else {
            asked.fit.calibrationPath = toPath(calibration, "calibration");
            asked.fit.calibration = loadCalibration(asked.fit.calibrationPath);
        }
        // As series --fit plans its folds: the best window, the calibration's shift found over the resonant band.
        SeriesPlan plan;
        plan.bestWindow = true;
        plan.shiftOverBand = true;
        // Has to follow the loading above, which sets this shift.
        plan.shift = asked.fit.calibration.shift;
        // Shared by the gathering extension, which gets it for the folding stage, and fitShared,
        // which reads it afterwards.
        const auto gathered = std::make_shared<GatheredSpectra>();
        // Runs inside foldSeries while the GIL is released, so it must not touch a Python object.
        // A std::exception becomes the error text and an empty result, which keeps it from ending
        // the whole series.
        const SpectrumFitter fitter
            = [](const std::uint64_t(&spectrum)[kHalf], const Calibration& velocities, std::int32_t shift,
                  const HyperfineFitOptions& options, std::string& error) -> std::optional<HyperfineFit> {
            try {
                return searchSpectrum(spectrum, velocities, shift, options);
            } catch (const std::exception& exception) {
                error = std::string("the fit failed: ") + exception.what();
                return std::nullopt;
            }
        };
        // Without shared names each run is fitted as part of its own processing. With them the
        // spectra are only gathered here and the fit waits for fitShared.
        const RunExtension extension = chainExtensions(calibrationExtension(asked.fit.calibration),
            asked.shared.empty() ? fitExtension(asked.fit, fitter) : gatherExtension(asked.fit, gathered));
        // Declared outside the block below so that they outlive it and can be turned into Python
        // objects after the GIL is back.
        std::vector<RunResult> results;
        SharedFit joint;
        std::vector<SeriesLaw> laws;
        {
            py::gil_scoped_release released;
            // The order of the three stages is fixed: the joint fit needs the gathered spectra and
            // results, and the laws need the results and, if there is one, the joint fit. A jobs
            // value of 0 stands for defaultJobs().
            results = foldSeries(names, {}, plan, &extension, jobs == 0 ? defaultJobs() : jobs, {});
            if (!asked.shared.empty())
                joint = fitShared(asked.fit, asked.shared, *gathered, names, results, extension,
                    [](const std::vector<SpectrumData>& spectra, const Calibration& velocities,
                        const SpectraFitOptions& options, std::string& error) -> std::optional<HyperfineFit> {
                        try {
                            return searchSpectra(spectra, velocities, options);
                        } catch (const std::exception& exception) {
                            error = std::string("the joint fit failed: ") + exception.what();
                            return std::nullopt;
                        }
                    });
            laws = fitSeriesLaws(
                asked.laws, asked.temperatures, results, extension, asked.shared.empty() ? nullptr : &joint);
        }
        return resultOf(names, results, extension, asked.shared.empty() ? nullptr : &joint, laws);
    }

    // The first line is a handwritten signature, since the module switches off pybind11's own. A
    // change to the arguments or defaults in bindSeries has to be repeated here.
    const char* const kFitSeriesDoc
        = R"(fit_series(runs, calibration, model, *, share=None, link=None, law=None, temperatures=None, start={}, fix={}, jobs=0)

Fit one model to every run of a series, as velofold-cli series --fit does:
each run folded on its own (the best window, the calibration's shift) and
fitted alone, or with share all at once, the parameters named one value
common to every run and the others each run's own.

runs          paths of .big runs (str, bytes or os.PathLike)
calibration   a Calibration or the path of a calibration file
model         sites joined by +, e.g. "sextet+doublet"
share         names of the parameters every run shares ("site1.is", "site1.width")
link          links as fit's --link, e.g. "site2.width=site1.width"
law           laws of temperature, e.g. "site1.is=debye", "total-area=debye",
              "site1.bhf=power"; needs temperatures
temperatures  one temperature (K) a run, in the order of runs
start, fix    dicts of parameter names and values, as for fit

Returns a dict: "table", a list of one dict a run (its file, status, message,
shift, window and every column series --fit writes), which pandas.DataFrame
takes as it stands; "columns", each column as a numpy array, NaN where a run
has none; "shared", the joint fit's chi2 (per degree of freedom), dof and
shared parameters (Parameter tuples), or None; and "laws", per parameter its
law's chi2, dof and parameters. A run that fails is marked so in its row;
ValueError for what the command refuses before reading a run.)";

} // namespace

void bindSeries(py::module_& m)
{
    // The two dict defaults are created once, at binding, and serve every call, so askedOf may
    // only read them.
    m.def("fit_series", &seriesFitRuns, py::arg("runs"), py::arg("calibration"), py::arg("model"), py::kw_only(),
        py::arg("share") = py::none(), py::arg("link") = py::none(), py::arg("law") = py::none(),
        py::arg("temperatures") = py::none(), py::arg("start") = py::dict(), py::arg("fix") = py::dict(),
        py::arg("jobs") = 0u, kFitSeriesDoc);
}

} // namespace velofold::python
