// The calibration: made from alpha-iron runs or read from a file, and the velocities it gives.

#include "convert.h"

#include "calibration/calibration.h"
#include "calibration/calibrationdoubts.h"
#include "pipeline/absorberoption.h"
#include "pipeline/calibrate.h"
#include "text/numbers.h"

namespace velofold::python {

namespace {

    const char* const kCalibrationLoadDoc = R"(load(path)

Read a calibration file written by `velofold-cli calibrate -o`.

Parameters
----------
path : str or os.PathLike
    The calibration file.

Returns
-------
Calibration

Raises
------
OSError
    The file cannot be opened or read.
ValueError
    The file is too large, of another format or version, or has a line at
    fault (the message names it), or the path holds a null byte.
)";

    // The shape and channel numbers in this text are typed out; they have to agree with kHalf, the
    // length the arrays below are made with.
    const char* const kVelocitiesDoc = R"(velocities(shift=None)

The velocity of every folded channel, by the drive model, with the channels
where the fold's shift wraps masked.

Parameters
----------
shift : int, optional
    The shift of the fold the velocities are for; None (default) takes the
    calibration's own. A calibration holds for folds at its own shift;
    another one is warned of, as `velofold-cli fold --table` does.

Returns
-------
numpy.ma.MaskedArray
    Velocities in mm/s relative to the alpha-iron centroid, float64, shape
    (512,), for folded channels 0 to 511, as Fold.folded holds them. Masked
    are the channels where the shift wraps (for a shift s of -256 to 255,
    the last s or the first -s): each adds two columns of opposite velocities,
    so no one velocity is theirs, and `velofold-cli fold --table` leaves them
    out. `.mask` is a (512,) bool array for every shift; `.compressed()`
    gives the table's velocities, `.data` every channel's by the formula.

Raises
------
TypeError, OverflowError
    A shift that is no integer, or one beyond 32-bit integers.

Warns
-----
UserWarning
    The calibration was made at another shift.
)";

    // Registers the class in two passes: first the members written out by hand, then the
    // properties generated from the calibrationFields table, so that a figure added to the table
    // appears in Python with no change here. No constructor is bound and the properties are
    // read-only, so Python code can neither build a record directly nor assign to its figures.
    void addCalibrationClass(py::module_& m)
    {
        py::class_<CalibrationRecord> calibration(m, "Calibration",
            "A velocity calibration: the drive's figures with their 1-sigma uncertainties, and the runs, window and "
            "shift it was made from.\n\nMade by calibrate, or read from a file by Calibration.load.");
        calibration
            .def_static(
                "load", [](const py::object& path) { return loadCalibration(toPath(path, "path")); }, py::arg("path"),
                kCalibrationLoadDoc)
            .def(
                "velocities",
                [](const CalibrationRecord& record, const py::object& given) {
                    // Without an argument the record's own shift is used, so the mask fits the
                    // fold the calibration was made from.
                    const std::int32_t shift = given.is_none() ? record.shift : toInteger<std::int32_t>(given, "shift");
                    // The given shift goes through signedShift first, because record.shift is held
                    // in the range -256 to 255. A mismatch only warns: the velocities come from
                    // the record without regard to the shift, which decides the mask alone.
                    if (signedShift(shift) != record.shift)
                        warn("the calibration was made at shift " + std::to_string(record.shift) + ", this fold uses "
                            + std::to_string(signedShift(shift)));
                    py::array_t<double> velocities(kHalf);
                    py::array_t<bool> wrapped(kHalf);
                    // These raw pointers carry no bounds checks, so the loop below must stay
                    // within kHalf, the length of both arrays.
                    double* v = velocities.mutable_data();
                    bool* w = wrapped.mutable_data();
                    const ChannelRange range = wrappedChannels(shift);
                    for (int k = 0; k < kHalf; ++k) {
                        v[k] = record.calibration.velocity(k);
                        // The range is half-open. By the rule in the docstring, shift 3 masks
                        // channels 509 to 511, shift -3 masks 0 to 2, and shift 0 has a count of 0
                        // and masks none.
                        w[k] = k >= range.first && k < range.first + range.count;
                    }
                    // shrink=False: .mask stays an array when nothing wraps, so that v[~v.mask] holds for every shift.
                    return py::module_::import("numpy.ma")
                        .attr("MaskedArray")(velocities, py::arg("mask") = wrapped, py::arg("shrink") = false);
                },
                py::arg("shift") = py::none(), kVelocitiesDoc)
            .def_property_readonly(
                "drive", [](const CalibrationRecord& r) { return std::string(driveName(r.calibration.drive)); },
                "str: the drive model, 'linear' or 'sine'.")
            .def_property_readonly(
                "runs",
                [](const CalibrationRecord& r) {
                    // As os.fsdecode reads a path: a name that is no UTF-8 keeps its bytes, for open() to find.
                    const py::object fsdecode = py::module_::import("os").attr("fsdecode");
                    // A std::string returned directly would be decoded by pybind11 as strict UTF-8
                    // and raise on other bytes, hence py::bytes and fsdecode for each name. The
                    // list is built anew at each access, so changing it in Python leaves the
                    // record as it was.
                    py::list runs;
                    for (const std::string& run : r.runs)
                        runs.append(fsdecode(py::bytes(run)));
                    return runs;
                },
                "list of str: the runs it was made from.")
            .def_readonly("date", &CalibrationRecord::date, "str: when it was made, UTC, ISO 8601.")
            .def_property_readonly(
                "window", [](const CalibrationRecord& r) { return py::make_tuple(r.windowLow, r.windowHigh); },
                "(int, int): the amplitude window of the fold it was made from.")
            .def_readonly("shift", &CalibrationRecord::shift, "int: the shift of that fold, -256 to 255.")
            .def_property_readonly(
                "thick_foil",
                [](const CalibrationRecord& r) -> py::object {
                    // Tested before the dereference below, since a record need not hold the
                    // figures of a thick foil.
                    if (!r.calibration.thickFoil)
                        return py::none();
                    const ThickFoil& foil = *r.calibration.thickFoil;
                    // A new dict at each access; editing it does not reach the record.
                    py::dict figures;
                    figures["source_width"] = foil.sourceWidth;
                    figures["thickness"] = foil.thickness;
                    figures["thickness_sigma"] = foil.thicknessSigma;
                    figures["resonant_fraction"] = foil.resonantFraction;
                    figures["resonant_fraction_sigma"] = foil.resonantFractionSigma;
                    figures["width"] = foil.width;
                    figures["width_sigma"] = foil.widthSigma;
                    figures["line_ratio"] = foil.lineRatio;
                    figures["line_ratio_sigma"] = foil.lineRatioSigma;
                    // The lambda declares py::object because its two branches return different
                    // types, None and a dict. The move hands over the dict's reference instead of
                    // adding one.
                    return std::move(figures);
                },
                "dict or None: a foil calibrated with absorber=\"thick\": source_width (held), thickness (t_a), "
                "resonant_fraction, width (the foil's own, as line_width) and line_ratio (lines 2 and 5 over 3 and 4), "
                "each but the source's with its _sigma; None when fitted thin, or read from a file, which keeps them "
                "as comments only.")
            .def("__repr__", [](const CalibrationRecord& r) {
                // Looked up in the same table that the generated properties come from, so the name
                // and unit shown here follow it. The value goes through Python's own float repr,
                // which gives the shortest digits that read back as the same number.
                const CalibrationField& vmax = calibrationField("vmax");
                return "<velofold.Calibration, " + std::string(driveName(r.calibration.drive)) + " drive, "
                    + std::string(vmax.key) + " " + py::repr(py::float_(r.calibration.*vmax.value)).cast<std::string>()
                    + " " + std::string(vmax.unit) + ">";
            });
        // value and sigma are pointers to members of the calibration. The getters capture them by
        // value, so they do not depend on the loop variable once the loop has ended.
        for (const CalibrationField& field : calibrationFields()) {
            // The name and the description are temporary strings that live until the end of this
            // call; pybind11 keeps what it needs of them.
            calibration.def_property_readonly(
                fieldColumnName(field.key).c_str(),
                [value = field.value](const CalibrationRecord& r) { return r.calibration.*value; },
                ("float: " + std::string(field.meaning) + ".").c_str());
            // A figure without an uncertainty gets no _sigma property at all, so asking for one
            // raises AttributeError in Python instead of giving a number that means nothing.
            if (field.sigma)
                calibration.def_property_readonly((fieldColumnName(field.key) + "_sigma").c_str(),
                    [sigma = field.sigma](const CalibrationRecord& r) { return r.calibration.*sigma; },
                    "float: its 1-sigma uncertainty.");
        }
    }

    // The signature in the first line is written by hand and must change together with the py::arg
    // defaults in bindCalibrate. There max_linearity takes its default from kDefaultMaxLinearity,
    // while here it is typed out as 0.05.
    const char* const kCalibrateDoc
        = R"(calibrate(runs, window=None, shift="auto", drive="linear", rising=False, max_linearity=0.05, absorber="thin", source_width=None)

Calibrate the velocity axis from alpha-iron runs, as `velofold-cli calibrate`.

Folds the runs (with shift="auto" and the best window, at the shift found
over the window's rows), fits the six lines and the drive to the folded
spectrum.

Parameters
----------
runs : path, numpy.ndarray, or a sequence of them
    Alpha-iron runs to sum, as for `fold`.
window : (int, int) or None, optional
    Amplitude window as typed bounds; None (default) folds over the best
    window, as fold(best_window=True) finds it.
shift : int or "auto", optional
    Fold shift, or "auto" (default).
drive : {"linear", "sine"}, optional
    Drive model for folded channel i: linear v(i) = (i - i0) * dv (default),
    or a sine over the 1024 columns.
rising : bool, optional
    Velocity rises with the folded channel. Default False: it falls, as for a
    drive whose first half sweeps from -V to +V.
max_linearity : float, optional
    Refuse runs with a line centre further than this from the drive, mm/s,
    by more than 3 of the centre's own sigmas; above 0, at most 10.
    Default 0.05.
absorber : {"thin", "thick"}, optional
    thin (default): the lines as Lorentzians, right for foils of effective
    thickness up to about 2; thick: the lines through the transmission
    integral, for a foil of any thickness, with its thickness, resonant
    fraction, width and line ratio fitted (Calibration.thick_foil), as
    `velofold-cli calibrate --absorber thick`.
source_width : float, optional
    With absorber="thick": the source line's full width at half maximum,
    mm/s (default the natural 0.097).

Returns
-------
Calibration
    The fitted figures with their 1-sigma uncertainties, and the window and
    shift of the fold.

Raises
------
OSError
    A run's file cannot be opened or read.
ValueError
    The runs are not taken for alpha-iron (the message says why), the data
    cannot decide between two shifts (shift="auto"; give the shift), a
    refused run as for `fold`, or a bad setting.

Warns
-----
UserWarning
    A thin fit of a foil that looks thick, naming absorber="thick", and the
    doubts `velofold-cli calibrate` prints.
TypeError, OverflowError
    A window or shift as for `fold`.
)";

} // namespace

void bindCalibrate(py::module_& m)
{
    // The class goes first because pybind11 writes a function's signature when it is defined: with
    // Calibration not yet registered, the help of calibrate would show the C++ type name as its
    // return type.
    addCalibrationClass(m);
    // Works in three stages: the Python arguments become a CalibrateRequest, calibrateRuns works
    // on it without the interpreter lock, and the outcome becomes an exception or a record with
    // warnings. The absorber, drive and max_linearity are checked before the runs are converted,
    // the window and shift after that, but all of them before any folding starts.
    m.def(
        "calibrate",
        [](const py::object& runs, const py::object& window, const py::object& shift, const std::string& drive,
            bool rising, double maxLinearity, const std::string& absorber, const py::object& sourceWidth) {
            CalibrationOptions options;
            AbsorberChoice choice;
            // parseAbsorber takes the width as text. 17 significant digits are enough for any
            // double to read back unchanged, so the detour loses nothing.
            const std::string width
                = sourceWidth.is_none() ? std::string() : formatSignificant(sourceWidth.cast<double>(), 17);
            // A returned text is the reason for a refusal; otherwise choice has been filled in.
            // The first two characters of the reason are dropped for Python, so it must have at
            // least two, or substr itself would throw.
            if (const std::optional<std::string> why = parseAbsorber(absorber, width, choice))
                throw py::value_error(why->substr(2));
            options.thickAbsorber = choice.thick;
            options.sourceWidth = choice.sourceWidth;
            options.rising = rising;
            // An unknown name is refused instead of falling back on the default drive.
            if (const std::optional<DriveShape> shape = driveNamed(drive))
                options.drive = *shape;
            else
                throw py::value_error("drive: '" + drive + "' is not linear or sine");
            // Written as a negated range so that NaN, which fails both comparisons, is refused
            // along with 0, negative numbers and anything above 10.
            if (!(maxLinearity > 0.0 && maxLinearity <= 10.0))
                throw py::value_error("max_linearity: " + py::repr(py::float_(maxLinearity)).cast<std::string>()
                    + " is not a number of mm/s above 0 and at most 10");
            options.maxLinearity = maxLinearity;
            const Runs sources = toRuns(runs);
            const bool bestWindow = window.is_none();
            // With no window given the bounds are those of a default Window, and bestWindow in the
            // request asks for the search.
            const Window bounds = bestWindow ? Window {} : toWindow(window);
            // Empty stands for "auto".
            const std::optional<std::int32_t> fixed = toShift(shift);
            // The inner braces are filled by position: low, high, automatic shift, fixed shift,
            // best window. With shift=10 and no window the last three are false, 10 and true; with
            // shift="auto" the fixed shift is 0 as a filler beside a true flag.
            CalibrateRequest request { sources.sources, sources.names,
                { bounds.low, bounds.high, !fixed, fixed.value_or(0), bestWindow }, options };
            // Kept for mootWindowNote below, which weighs the caller's choice against the shape of
            // the fold.
            request.choice.windowAsked = !bestWindow;
            // Declared outside the block so that the result can be assigned without the lock and
            // read once it is held again.
            std::optional<Result<Calibrated>> calibrated;
            {
                // Lets other Python threads run during the fold and fit. Until the closing brace
                // no Python object may be touched, so exceptions and warnings wait until after it.
                py::gil_scoped_release released;
                // The fit is handed in as a function of the folded spectrum and the options. Its
                // parameter is a reference to an array, which fixes the length at kHalf when
                // compiling.
                calibrated = calibrateRuns(request,
                    [](const std::uint64_t(&spectrum)[kHalf], const CalibrationOptions& fit) -> Result<CalibrationFit> {
                        return calibrateSpectrum(spectrum, fit);
                    });
            }
            // The first star opens the optional, and the test is then on the Result inside. The
            // lines below read its value, so they rely on raiseFailure leaving by an exception.
            if (!*calibrated)
                raiseFailure(calibrated->failure());
            if (const std::optional<std::string> moot = mootWindowNote(request.choice, (*calibrated)->shape))
                warn(*moot);
            // These doubts are worked out from the fitted figures, whereas the loop after this one
            // passes on what was noted during the calibration itself.
            for (const Message& doubt : calibrationDoubts((*calibrated)->record.calibration, "", false))
                warn(doubt.text);
            // The fit names the command's option; Python's is the keyword.
            for (Message said : (*calibrated)->warnings) {
                const std::string option = "--absorber thick";
                // said is a copy, so the stored warning keeps its wording. Only the first
                // occurrence is replaced: "try --absorber thick" becomes "try absorber="thick"",
                // and a text without the option passes unchanged.
                if (const std::size_t at = said.text.find(option); at != std::string::npos)
                    said.text.replace(at, option.size(), "absorber=\"thick\"");
                warn(said.text);
            }
            // Only the record goes to Python. It can be moved out because calibrated is local and
            // nothing reads it afterwards.
            return std::move((*calibrated)->record);
        },
        py::arg("runs"), py::arg("window") = py::none(), py::arg("shift") = "auto", py::arg("drive") = "linear",
        py::arg("rising") = false, py::arg("max_linearity") = kDefaultMaxLinearity, py::arg("absorber") = "thin",
        py::arg("source_width") = py::none(), kCalibrateDoc);
}

} // namespace velofold::python
