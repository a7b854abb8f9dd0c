// The Python module velofold: the command line's fold, calibrate, fit, simulate and .big reading on numpy arrays.
// Wiring only; every number comes from the same core functions velofold-cli calls.

#include "analysis/calibration.h"
#include "analysis/calibrationfile.h"
#include "analysis/hyperfinefit.h"
#include "files/bigfile.h"
#include "pipeline/fitrun.h"
#include "pipeline/fold.h"
#include "sim/simulate.h"
#include "store/reduction.h"
#include "text/numbers.h"
#include "text/stamp.h"
#include "velofold/version.h"

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <climits>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace py = pybind11;

namespace velofold::python {

namespace {

    // Sets the Python error first and then throws error_already_set, whose constructor picks up
    // the pending error; without one there would be nothing to carry. Like warn and the other
    // helpers that touch Python objects, it must be called with the interpreter lock held.
    [[noreturn]] void raiseOsError(const std::string& message)
    {
        PyErr_SetString(PyExc_OSError, message.c_str());
        throw py::error_already_set();
    }

    // A refused run: the bytes are no run (ValueError), or the system would not give them (OSError).
    [[noreturn]] void raiseFileError(const FileResult& result)
    {
        // malformed tells the two kinds of refusal apart, and both carry the reader's own message.
        // Neither branch returns, so a caller can go on after its check as if the run had been
        // read.
        if (result.malformed)
            throw py::value_error(result.message);
        raiseOsError(result.message);
    }

    // PyErr_WarnEx returns nonzero when the user's warning filters turn the warning into an
    // exception. That exception is then already set and error_already_set passes it on; without
    // the check the code would run on with an error pending.
    void warn(const std::string& message)
    {
        if (PyErr_WarnEx(PyExc_UserWarning, message.c_str(), 1) != 0)
            throw py::error_already_set();
    }

    // what is the argument's name and opens each message, so that the caller sees which setting
    // was refused. A value of the wrong type raises TypeError, while an integer such as 2147483648
    // raises ValueError.
    std::int32_t toInt32(const py::handle& value, const char* what)
    {
        // bool is a subclass of int in Python, so True would otherwise pass as 1. A float is
        // refused rather than rounded, and so is a numpy integer scalar, which is no subclass of
        // int.
        if (!py::isinstance<py::int_>(value) || py::isinstance<py::bool_>(value))
            throw py::type_error(std::string(what) + ": " + py::repr(value).cast<std::string>() + " is not an integer");
        // Read as long long so that 2147483648 still has its own value at the range check;
        // narrowed first, it would arrive as -2147483648 and pass.
        const long long number = value.cast<py::int_>().cast<long long>();
        if (number < INT32_MIN || number > INT32_MAX)
            throw py::value_error(std::string(what) + ": " + std::to_string(number) + " is out of range");
        return std::int32_t(number);
    }

    // The runs of a fold: paths (str, bytes, os.PathLike) or (129, 1024) numpy.uint32 arrays, one or a sequence.
    struct Runs {
        // Same length and order as names. A source made from a path has a null data pointer; one
        // made from an array points into memory that an entry of arrays keeps alive, so a Runs
        // must outlive the fold that reads it.
        std::vector<RunSource> sources;
        std::vector<std::string> names; // as a calibration records them
        std::vector<py::array> arrays; // held while the fold reads them
    };

    // Strings, bytes and arrays can be iterated too, so they have to be recognised before toRuns
    // tries a sequence: "a.big" would otherwise become five runs of one letter, and a matrix 129
    // runs of one row.
    bool isSingleRun(const py::handle& run)
    {
        const py::object pathLike = py::module_::import("os").attr("PathLike");
        return py::isinstance<py::str>(run) || py::isinstance<py::bytes>(run) || py::isinstance(run, pathLike)
            || py::isinstance<py::array>(run);
    }

    // Adds one run to sources and names together, and to arrays when it is a numpy array. A path
    // is only recorded here, so a file that does not exist is noticed when the runs are loaded;
    // the type and shape of an array are checked at once.
    void addRun(Runs& runs, const py::handle& run)
    {
        // Taken before the run is added, so it equals the run's position in the sequence: the
        // first one is runs[0], also when a single run was given without a list.
        const std::string index = "runs[" + std::to_string(runs.sources.size()) + "]";
        if (!py::isinstance<py::array>(run)) {
            const py::object fsdecode = py::module_::import("os").attr("fsdecode");
            // Tested before fsdecode is called, so that the error names the run's index and type;
            // fsdecode's own message could not say which of several runs was wrong.
            if (!py::isinstance<py::str>(run) && !py::isinstance<py::bytes>(run) && !py::hasattr(run, "__fspath__"))
                throw py::type_error(index + ": " + py::str(py::type::of(run).attr("__name__")).cast<std::string>()
                    + " is neither a path nor a numpy array");
            std::string name = fsdecode(run).cast<std::string>();
            // Stores a copy, since the next line moves name into the source.
            runs.names.push_back(name);
            runs.sources.push_back({ std::move(name), nullptr });
            return;
        }
        py::array array = py::reinterpret_borrow<py::array>(run);
        // Compares by identity with numpy's own uint32 descriptor, so a byte-swapped uint32 is
        // refused as well. The counts are later read through a raw pointer, where another width or
        // byte order would be misread without notice.
        if (!array.dtype().is(py::dtype::of<std::uint32_t>()))
            throw py::type_error(index + ": counts of dtype " + py::str(array.dtype()).cast<std::string>()
                + ", not uint32; convert with .astype(numpy.uint32) once they are known to fit");
        // ndim has to come first: asking a one-dimensional array for shape(1) raises an index
        // error of its own, and the message below would not be reached.
        if (array.ndim() != 2 || array.shape(0) != kRows || array.shape(1) != kColumns)
            throw py::value_error(index + ": shape "
                + py::str(py::tuple(py::cast(std::vector<py::ssize_t>(array.shape(), array.shape() + array.ndim()))))
                      .cast<std::string>()
                + ", not (129, 1024)");
        // The pointer taken below carries no strides, so the rows must lie one after another. A
        // sliced or Fortran-ordered array, such as the transpose of a (1024, 129) one, is copied
        // into that order; an array already in it is read in place.
        if (!(array.flags() & py::array::c_style))
            array = py::array::ensure(array, py::array::c_style);
        // Named as the core names a file: right after "file", hence the leading space.
        runs.sources.push_back({ " " + index, static_cast<const std::uint32_t*>(array.data()) });
        runs.names.push_back(index);
        // Moving the handle leaves the numpy buffer where it is, so the pointer stored in the
        // source stays valid. Without this reference a copy made above would be freed on return.
        runs.arrays.push_back(std::move(array));
    }

    // Turns the runs argument into a list the loader can read without Python. The order given is
    // kept and duplicates stay, so the same path twice is two sources. An empty sequence gives an
    // empty list and is not refused here.
    Runs toRuns(const py::handle& given)
    {
        Runs runs;
        if (isSingleRun(given)) {
            addRun(runs, given);
        } else {
            // Any iterable will do, a generator included. It is walked once, and addRun keeps its
            // own reference to each array, so arrays that only the generator held live on.
            if (!py::isinstance<py::iterable>(given))
                throw py::type_error("runs: a path, a numpy array or a sequence of them");
            for (const py::handle run : given)
                addRun(runs, run);
        }
        return runs;
    }

    // Bounds as typed, not yet ordered or clamped, so low may be above high. calibrate uses the
    // defaults when no window is given, as the window its first reduction runs over before the
    // search.
    struct Window {
        std::uint32_t low = 1;
        std::uint32_t high = 128;
    };

    // The bounds go through toInt32 one by one, so (1.0, 128) is a TypeError. The window (-1, 5)
    // becomes low 4294967295 and high 5; no order is checked here.
    Window toWindow(const py::handle& window)
    {
        const py::sequence bounds = window.cast<py::sequence>();
        // A string is a sequence as well, so "12" would count as two bounds and fail later with a
        // message about its first letter; the separate test refuses it as a whole.
        if (py::isinstance<py::str>(window) || bounds.size() != 2)
            throw py::value_error("window: " + py::repr(window).cast<std::string>() + " is not a pair (low, high)");
        // Typed bounds are kept as their unsigned two's complement, as the command line keeps them; the reduction
        // orders and clamps them.
        return { std::uint32_t(toInt32(bounds[0], "window")), std::uint32_t(toInt32(bounds[1], "window")) };
    }

    // shift=0 | "auto": the fold shift, or nothing for the automatic one.
    std::optional<std::int32_t> toShift(const py::handle& shift)
    {
        // An empty optional stands for "auto". Callers pass !fixed as autoShift and value_or(0) as
        // shift, which keeps a typed 0, a real fixed shift, apart from the automatic one.
        if (py::isinstance<py::str>(shift)) {
            if (shift.cast<std::string>() == "auto")
                return std::nullopt;
            throw py::value_error("shift: '" + shift.cast<std::string>() + "' is neither an integer nor auto");
        }
        return toInt32(shift, "shift");
    }

    // A fold's store with what the sequence found; the result's arrays are views of the store.
    struct Folded {
        // Held through a pointer, so the store's arrays keep their address even if the Folded
        // itself is moved. The numpy views point straight into them.
        std::unique_ptr<SpectrumStore> store = std::make_unique<SpectrumStore>();
        FoldOutcome outcome;
        // These two flags remember what was asked for, since the outcome alone does not tell a
        // step that was skipped from one that was run. The properties chi2, fold_offset and
        // significance give None by them.
        bool autoShift = false;
        bool bestWindow = false;
    };

    // Loads and folds with the interpreter lock released, then turns a refused run into an
    // exception and the outcomes worth a word into warnings. fold hands the result to Python,
    // while calibrate keeps it as an intermediate step.
    std::unique_ptr<Folded> foldRuns(const Runs& runs, const FoldChoice& choice)
    {
        auto folded = std::make_unique<Folded>();
        folded->autoShift = choice.autoShift;
        folded->bestWindow = choice.bestWindow;
        FileResult loaded;
        {
            // Nothing in this block may touch a Python object. The sources hold just strings and
            // raw pointers, and a refusal is kept in loaded, to be raised once the end of the
            // block has taken the lock back.
            py::gil_scoped_release released;
            loaded = loadRunsToReduce(*folded->store, runs.sources);
            if (loaded)
                folded->outcome = foldLoaded(*folded->store, choice);
        }
        if (!loaded)
            raiseFileError(loaded);
        // What the command line says on standard error while it goes on.
        if (choice.autoShift && folded->outcome.fit.degreesOfFreedom == 0)
            warn("shift='auto': the window holds no counts, so there is nothing to fold; shift 0 kept");
        // When no window is found, foldLoaded does not reduce again, so the store still holds the
        // bounds of the fold that is returned and the message can read them from there.
        if (choice.bestWindow && !folded->outcome.best.found)
            warn("no amplitude window has a positive baseline; keeping " + std::to_string(folded->store->AmpLow) + ":"
                + std::to_string(folded->store->AmpHigh));
        return folded;
    }

    // A read-only view of the store's array, keeping the result that owns the store alive.
    template <typename T> py::array view(const py::object& owner, const T* data, std::vector<py::ssize_t> shape)
    {
        // Empty strides stand for C order, worked out from the shape. Passing owner as the base
        // makes numpy refer to the store's memory instead of copying it, and hold a reference to
        // the result for as long as the view exists.
        py::array array(py::dtype::of<T>(), std::move(shape), {}, data, owner);
        // With a base that is no array, pybind11 marks the view writable, so the flag is cleared
        // by hand. All views share the one store: a write through folded, for example, would also
        // change what total returns.
        py::detail::array_proxy(array.ptr())->flags &= ~py::detail::npy_api::NPY_ARRAY_WRITEABLE_;
        return array;
    }

    // A fresh matrix of 129 x 1024 = 132096 counts in C order, the layout that matrixOf relies on.
    // read_big and simulate each fill one and return it, so the array owns its memory.
    py::array_t<std::uint32_t> newMatrix()
    {
        py::array_t<std::uint32_t> matrix({ py::ssize_t(kRows), py::ssize_t(kColumns) });
        // numpy does not clear the memory of a new array, so without this the cells would start
        // with whatever was there before.
        std::fill_n(matrix.mutable_data(), std::size_t(kRows) * kColumns, 0u);
        return matrix;
    }

    // Lets core code write straight into numpy's buffer. The dimensions are not checked, so this
    // is for arrays from newMatrix, and the reference lasts no longer than the array it was taken
    // from.
    Matrix& matrixOf(py::array_t<std::uint32_t>& array) { return *reinterpret_cast<Matrix*>(array.mutable_data()); }

    // Takes an integer from 0 to most, inclusive. Each refusal is a ValueError with the same
    // wording, be it a float, a bool, a negative or too large a number; range is the upper limit
    // as the message prints it.
    std::uint64_t parseCount(const py::handle& value, const char* what, std::uint64_t most, const std::string& range)
    {
        if (py::isinstance<py::int_>(value) && !py::isinstance<py::bool_>(value)) {
            const py::int_ number = value.cast<py::int_>();
            // Compared as Python integers, which have no fixed width. 2**64 is therefore found too
            // large and -1 too small before the conversion, which at that point is known to fit 64
            // unsigned bits.
            if (number.cast<py::object>() >= py::int_(0) && number.cast<py::object>() <= py::int_(most))
                return PyLong_AsUnsignedLongLong(number.ptr());
        }
        throw py::value_error(std::string(what) + ": " + py::repr(value).cast<std::string>()
            + " is not a whole number from 0 to " + range);
    }

    // Shared by Calibration.load and by fit when it is given a path, so both raise the same
    // exceptions for the same file.
    CalibrationRecord loadCalibration(const std::string& path)
    {
        CalibrationFileRead read = readCalibrationFile(path);
        // Tested before ok, so that a file with wrong contents becomes a ValueError; what is left
        // after it is a file that could not be read, an OSError.
        if (read.malformed)
            throw py::value_error(read.message);
        if (!read.ok)
            raiseOsError(read.message);
        // The move is spelled out because a member of a local variable is not moved by a plain
        // return; it would be copied.
        return std::move(read.record);
    }

    const char* const kModuleDoc = R"(Velofold from Python: read, simulate, fold, calibrate and fit Mossbauer .big runs.

The same core as velofold-cli: every number equals the command line's for the
same runs and settings. Arrays are numpy arrays; a fold's arrays are read-only
views of its result, which they keep alive.

Functions
---------
read_big      One .big run as a (129, 1024) uint32 array.
fold          Sum runs and fold them over an amplitude window.
calibrate     Calibrate the velocity axis from alpha-iron runs.
fit           Fit hyperfine site models to calibrated runs.
simulate      A simulated run, the same for a seed on every machine.

Classes
-------
Fold          The result of fold.
Calibration   A velocity calibration, fitted or loaded from a file.
Fit           The result of fit; Parameter and Rank are its named tuples.
)";

    const char* const kReadBigDoc = R"(read_big(path)

Read one .big run.

Parameters
----------
path : str or os.PathLike
    The .big file: 129 rows of 1024 little-endian 32-bit counts. A longer
    file is read from its first 528,384 bytes.

Returns
-------
numpy.ndarray
    The counts, dtype uint32, shape (129, 1024), all rows as the file holds
    them.

Raises
------
OSError
    The file cannot be opened or read, or is not a regular file.
ValueError
    The file is shorter than a run.
)";

    // The first line repeats by hand the defaults that the binding of fold sets with py::arg, so
    // the two have to be changed together. The same holds for the other function docstrings.
    const char* const kFoldDoc = R"(fold(runs, window=(1, 128), shift=0, best_window=False)

Sum runs and fold them over an amplitude window, as `velofold-cli fold`.

Parameters
----------
runs : path, numpy.ndarray, or a sequence of them
    The runs to sum (all of one measurement): .big paths, or arrays of shape
    (129, 1024) and dtype uint32 as `read_big` returns them. Rows 0 to 127 are
    summed.
window : (int, int), optional
    Amplitude window (low, high) as typed bounds: the fold orders them and
    clamps them to row 128, a negative bound counting as beyond every row.
    Default (1, 128).
shift : int or "auto", optional
    Fold shift in channels, used modulo 512, or "auto": the shift that best
    aligns the two halves of every row. Default 0.
best_window : bool, optional
    Fold over the amplitude window whose area stands out most from its
    baseline noise. Default False.

Returns
-------
Fold
    The folded spectrum and the amplitude table, with the window and shift
    used; the numbers of `velofold-cli fold --spc --dat`.

Raises
------
OSError
    A run's file cannot be opened or read.
ValueError
    A file shorter than a run, a sum of counts past 4294967295 in some cell,
    an array of another shape, or a bad window or shift.
TypeError
    A run that is neither a path nor an array, or an array not of uint32.

Warns
-----
UserWarning
    With shift="auto" when the window holds no counts (shift 0 is kept), and
    with best_window when no window has a positive baseline (the window stays).

Notes
-----
The lock on the interpreter is released while the runs are read and folded,
so folds may run in threads. Arrays given as runs must not change meanwhile.

Examples
--------
>>> result = velofold.fold(["run1.big", "run2.big"], shift="auto")
>>> result.folded.shape
(512,)
)";

    // The signature shows lines="sextet", while the binding's default is None. None has the same
    // effect, but lets the function notice a pattern that was given together with sites.
    const char* const kSimulateDoc
        = R"(simulate(seed=1, shift=0, counts=1000000000, lines="sextet", vmax=10.0, drift=0, gain=1.0,
         sites=None, depth=0.2)

A simulated run, as `velofold-cli simulate` writes it.

Poisson counts of a resonant band with the absorption lines of a pattern,
the same for a seed on every machine.

Parameters
----------
seed : int, optional
    Seed of the counts, 0 to 18446744073709551615. Default 1.
shift : int, optional
    Rotation of the second half: the fold shift that aligns the run.
    Default 0.
counts : int, optional
    Expected total count of the matrix, at most 10**12. Default 10**9.
lines : {"sextet", "doublet", "singlet"}, optional
    Absorption pattern; the sextet is alpha-iron. Default "sextet".
sites : str or list of str, optional
    Sites with known parameters instead of lines, as `--site` takes them,
    e.g. "doublet:is=0.35,qs=0.7,area=0.4" (keys is, qs, bhf, ratio, width,
    area).
depth : float, optional
    With sites: the fraction of resonant photons absorbed at the deepest
    line centre, above 0 and at most 0.5. Default 0.2.
vmax : float, optional
    Velocity amplitude V of the drive in mm/s, above 0 and at most 100:
    folded channel k sees (255.5 - k) * V / 256. Default 10.
drift : int, optional
    A bad run: the drive's rotation moves steadily from shift to
    shift + drift channels, -512 to 512. Default 0.
gain : float, optional
    A bad run: pulse heights multiplied by gain, 0.25 to 4. Default 1.

Returns
-------
numpy.ndarray
    The counts, dtype uint32, shape (129, 1024): the bytes of the .big file
    the command line writes for the same settings.

Raises
------
ValueError
    A setting out of its range.
)";

    // The default of max_linearity is written out here, while the binding takes
    // kDefaultMaxLinearity; a change of that constant has to be carried into this text.
    const char* const kCalibrateDoc
        = R"(calibrate(runs, window=None, shift="auto", drive="linear", rising=False, max_linearity=0.05)

Calibrate the velocity axis from alpha-iron runs, as `velofold-cli calibrate`.

Folds the runs, fits the six lines and the drive to the folded spectrum.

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
    The runs are not taken for alpha-iron (the message says why), a refused
    run as for `fold`, or a bad setting.
)";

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
    fault (the message names it).
)";

    const char* const kVelocitiesDoc = R"(velocities(shift=None)

The velocity of every folded channel, by the drive model.

Parameters
----------
shift : int, optional
    The shift of the fold the velocities are for. A calibration holds for
    folds at its own shift; another one is warned of, as `velofold-cli fold
    --table` does.

Returns
-------
numpy.ndarray
    Velocities in mm/s relative to the alpha-iron centroid, float64, shape
    (512,), for folded channels 0 to 511.

Warns
-----
UserWarning
    The calibration was made at another shift.
)";

    const char* const kFitDoc = R"(fit(runs, calibration, model, *, shift=None, window=None, best_window=False,
    start={}, fix={}, baseline="flat", free_ratio=False)

Fit hyperfine site models to the calibrated folded runs, as `velofold-cli fit`.

Parameters
----------
runs : path, numpy.ndarray, or a sequence of them
    The runs to sum, as for `fold`.
calibration : Calibration or path
    The velocities; one made at another fold shift is refused.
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
    Fit a sextet's line 2 to 3 ratio instead of holding 2.

Returns
-------
Fit

Raises
------
ValueError
    A refused fit (the command's reason), a bad setting, or a refused run.
OSError
    A run's or the calibration's file cannot be read.
TypeError
    An argument of the wrong type.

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

    // The value is passed in even when it is absent, so callers can hand over a field that no step
    // has filled in; Python then sees None instead of a number that looks measured.
    py::object doubleOrNone(bool present, double value) { return present ? py::cast(value) : py::none(); }

    // None, one string, or a sequence of strings.
    std::vector<std::string> toStrings(const py::handle& given, const char* what)
    {
        std::vector<std::string> texts;
        // None and an empty sequence give the same empty list. fitRuns refuses that as no model,
        // while simulate takes it as no sites.
        if (given.is_none())
            return texts;
        // Has to come before the test for an iterable, since a string is one: "sextet" would
        // otherwise be taken for six models of one letter.
        if (py::isinstance<py::str>(given))
            return { given.cast<std::string>() };
        if (!py::isinstance<py::iterable>(given))
            throw py::type_error(std::string(what) + ": a string or a sequence of strings");
        for (const py::handle item : given) {
            if (!py::isinstance<py::str>(item))
                throw py::type_error(
                    std::string(what) + ": " + py::repr(item).cast<std::string>() + " is not a string");
            texts.push_back(item.cast<std::string>());
        }
        return texts;
    }

    // {"site1.is": 0.3} as the command's "site1.is=0.3", the value written so that it reads back the same.
    void addSettings(std::vector<SettingText>& settings, const py::handle& given, const char* what, bool fixed)
    {
        // Appends to settings, so fitRuns can call it once for start and once for fix; fixed marks
        // which of the two an entry came from. An empty dict adds nothing.
        if (!py::isinstance<py::dict>(given))
            throw py::type_error(std::string(what) + ": a dict of parameter names and values");
        for (const auto& [key, value] : given.cast<py::dict>()) {
            if (!py::isinstance<py::str>(key))
                throw py::type_error(std::string(what) + ": " + py::repr(key).cast<std::string>() + " is not a name");
            // Bools are refused first because Python counts them as integers. numpy.float64 is a
            // subclass of float and passes, while numpy.float32 is not and has to be converted by
            // the caller.
            if (py::isinstance<py::bool_>(value)
                || !(py::isinstance<py::int_>(value) || py::isinstance<py::float_>(value)))
                throw py::type_error(std::string(what) + ": " + key.cast<std::string>() + ": "
                    + py::repr(value).cast<std::string>() + " is not a number");
            // repr of a Python float is the shortest text that reads back as the same double. An
            // integer is made a float first, so {"site1.is": 3} becomes "site1.is=3.0".
            settings.push_back({ key.cast<std::string>() + "="
                    + py::repr(py::float_(py::reinterpret_borrow<py::object>(value))).cast<std::string>(),
                fixed });
        }
    }

    // A fit's request and what it found; refused runs never become one.
    struct FitOutcome {
        FitRequest request;
        FitRun run;
        // ranks is in order of merit and fits is not, so the best fit is reached through the index
        // of the first rank. This needs at least one rank whose index names a fit; fitRuns throws
        // unless run.ok is set, before an outcome gets out.
        const HyperfineFit& best() const { return run.fits[std::size_t(run.ranks.front().index)]; }
    };

    // The solver that fitRuns hands to fitCalibrated. It runs without the interpreter lock and so
    // uses no Python. An exception becomes an empty result with its text in error, instead of
    // unwinding through fitCalibrated.
    std::optional<HyperfineFit> fitWithCeres(const std::uint64_t (&spectrum)[kHalf], const Calibration& calibration,
        std::int32_t shift, const HyperfineFitOptions& options, std::string& error)
    {
        try {
            return fitSpectrum(spectrum, calibration, shift, options);
        } catch (const std::exception& exception) {
            error = std::string("the fit failed: ") + exception.what();
            return std::nullopt;
        }
    }

    // Checks the cheap things first: models and settings, then the calibration, then the types of
    // the runs, and last the run files, which are read inside the fit. A mistyped setting is thus
    // reported before any file is opened, and moving a step changes which error a caller sees
    // first.
    std::unique_ptr<FitOutcome> fitRuns(const py::object& runs, const py::object& calibration, const py::object& model,
        const py::object& shift, const py::object& window, bool bestWindow, const py::object& start,
        const py::object& fix, const std::string& baseline, bool freeRatio)
    {
        auto outcome = std::make_unique<FitOutcome>();
        FitRequest& request = outcome->request;
        const std::vector<std::string> texts = toStrings(model, "model");
        if (texts.empty())
            throw py::value_error("model: no model given; sites joined by +, e.g. sextet+doublet");
        std::string error;
        std::optional<std::vector<SiteModel>> models = parseFitModels(texts, baseline, freeRatio, error);
        if (!models)
            throw py::value_error(error);
        request.models = std::move(*models);
        // Three cases: None leaves shiftGiven unset, for the calibration's shift; "auto" sets it
        // together with autoShift; 5 sets it with autoShift off and shift 5.
        if (!shift.is_none()) {
            const std::optional<std::int32_t> fixed = toShift(shift);
            request.shiftGiven = true;
            request.fold.choice.autoShift = !fixed;
            request.fold.choice.shift = fixed.value_or(0);
        }
        if (!window.is_none() && bestWindow)
            throw py::value_error("window and best_window cannot be given together");
        // Without a window the best one is searched for whatever best_window says, so
        // best_window=True matters only for the refusal above. With a window the search is off and
        // the typed bounds are taken.
        request.fold.choice.bestWindow = window.is_none();
        if (!window.is_none()) {
            const Window bounds = toWindow(window);
            request.fold.choice.low = bounds.low;
            request.fold.choice.high = bounds.high;
        }
        addSettings(request.settings, start, "start", false);
        addSettings(request.settings, fix, "fix", true);
        // Returns the reason when the request is refused and nothing when it may go on. It has to
        // follow the lines above, which fill in the models, shift, window and settings it looks
        // at.
        if (const std::optional<std::string> refused = checkFitRequest(request))
            throw py::value_error(*refused);

        CalibrationRecord record;
        if (py::isinstance<CalibrationRecord>(calibration)) {
            // The cast copies the record. It is moved into fitCalibrated below, and a move out of
            // the caller's own Calibration would leave that object emptied after its first fit.
            record = calibration.cast<CalibrationRecord>();
        } else if (py::isinstance<py::str>(calibration) || py::isinstance<py::bytes>(calibration)
            || py::hasattr(calibration, "__fspath__")) {
            // Kept in the request as well as used for reading. When a Calibration object is given,
            // there is no path and this field stays as it was.
            request.calibrationPath = py::module_::import("os").attr("fsdecode")(calibration).cast<std::string>();
            record = loadCalibration(request.calibrationPath);
        } else {
            throw py::type_error(
                "calibration: " + py::str(py::type::of(calibration).attr("__name__")).cast<std::string>()
                + " is neither a Calibration nor a path");
        }
        // Has to live until the fit is over: the callback below reads sources.sources with the
        // lock released, and the arrays behind those pointers are held by this object.
        const Runs sources = toRuns(runs);
        request.fold.files = sources.names;

        // The runs are read when the fit folds them, after the calibration's shift was checked, as the command does.
        FileResult loaded = FileResult::success();
        {
            py::gil_scoped_release released;
            // fitCalibrated calls back twice over: the lambda loads and folds the runs, and
            // fitWithCeres fits a model. Both work on C++ data alone, as they run while the lock
            // is released.
            outcome->run = fitCalibrated(
                request, std::move(record),
                [&](const FoldChoice& choice) {
                    auto store = std::make_unique<SpectrumStore>();
                    // loaded is captured by reference, so the reason outlives the callback; the
                    // empty FoldResult returned on failure does not carry it. It starts as a
                    // success, so if the fit is refused before any run is read, the check after
                    // the block passes and the fit's own reason is raised.
                    loaded = loadRunsToReduce(*store, sources.sources);
                    if (!loaded)
                        return FoldResult {};
                    return foldStore(std::move(store), sources.names, choice);
                },
                fitWithCeres);
        }
        // Comes before the look at run.ok: a fold that failed for want of a readable run should be
        // raised as that file's error, with its OSError or ValueError, and not as a refused fit.
        if (!loaded)
            raiseFileError(loaded);
        const FitRun& run = outcome->run;
        // For a refused fit, only as many messages are warned of as the fold itself produced. That
        // counts on the fold's messages standing first in run.messages; the refusal is raised
        // separately below.
        const std::size_t warnings = run.ok ? run.messages.size() : run.folded.messages.size();
        for (std::size_t i = 0; i < warnings; ++i) {
            const std::string& message = run.messages[i];
            // Drops the nine characters of "warning: ", since Python already puts the category
            // UserWarning in front of the text. rfind with position 0 looks at the start only, so
            // the word elsewhere in a message is kept.
            warn(message.rfind("warning: ", 0) == 0 ? message.substr(9) : message);
        }
        // Raised after the warnings, so the caller learns of a kept shift or window even when the
        // fit is refused. If filters make warnings errors, the first warning is raised instead.
        if (!run.ok)
            throw py::value_error(fitRefusal(run));
        return outcome;
    }

} // namespace

} // namespace velofold::python

using namespace velofold;
using namespace velofold::python;

// Runs when the module is first imported and binds the functions above. pybind11 turns an
// exception that leaves a bound function into its Python counterpart, which is why the helpers
// throw instead of returning codes.
PYBIND11_MODULE(velofold, m)
{
    // Signatures as Python users write them, in the docstrings: pybind11's would show C++ types.
    py::options signatures;
    // The setting lasts as long as the options object, whose destructor restores the earlier one.
    // It therefore has to be a named local made before the first def.
    signatures.disable_function_signatures();
    m.doc() = kModuleDoc;
    m.attr("__version__") = kVersion;

    m.def(
        "read_big",
        [](const py::object& path) {
            // fsdecode takes str, bytes and path objects and raises TypeError itself for anything
            // else, so no check of the type is needed here.
            const std::string name = py::module_::import("os").attr("fsdecode")(path).cast<std::string>();
            py::array_t<std::uint32_t> matrix = newMatrix();
            FileResult read;
            {
                py::gil_scoped_release released;
                // Reads straight into the numpy buffer. No other thread can reach the new array
                // yet, so it may be filled without the lock; after a refusal it is dropped and not
                // returned half filled.
                read = readMatrixFile(name, matrixOf(matrix));
            }
            if (!read)
                raiseFileError(read);
            return matrix;
        },
        py::arg("path"), kReadBigDoc);

    // No constructor is bound, so Python code gets a Fold from the function fold. The array
    // properties take the Python object itself instead of a Folded reference, because view needs
    // that object as the owner to keep alive.
    py::class_<Folded>(m, "Fold",
        "The result of fold: the folded spectrum, the amplitude table and how they were made.\n\n"
        "Its arrays are read-only views of the result's own store, without copies.")
        .def_property_readonly(
            "folded",
            [](const py::object& self) { return view(self, self.cast<Folded&>().store->FoldedSpectrum, { kHalf }); },
            "numpy.ndarray of uint64, shape (512,): the folded spectrum, the counts of the .spc file.")
        .def_property_readonly(
            "total",
            [](const Folded& f) {
                // Added up anew on each access, in 64 bits like the channels themselves, from the
                // same array that folded shows.
                std::uint64_t total = 0;
                for (std::uint64_t count : f.store->FoldedSpectrum)
                    total += count;
                return total;
            },
            "int: the sum of the folded spectrum (folded-counts).")
        .def_property_readonly(
            "amplitude",
            [](const py::object& self) { return view(self, self.cast<Folded&>().store->AmplitudeSpectrum, { kRows }); },
            "numpy.ndarray of uint64, shape (129,): the counts of every amplitude row.")
        .def_property_readonly(
            "baseline",
            [](const py::object& self) { return view(self, self.cast<Folded&>().store->RowBaseline, { kRows }); },
            "numpy.ndarray of float32, shape (129,): every row's baseline, the .dat file's second column.")
        .def_property_readonly(
            "area", [](const py::object& self) { return view(self, self.cast<Folded&>().store->RowArea, { kRows }); },
            "numpy.ndarray of float32, shape (129,): every row's area, the .dat file's third column.")
        .def_property_readonly(
            "effect",
            [](const py::object& self) { return view(self, self.cast<Folded&>().store->RowEffect, { kRows }); },
            "numpy.ndarray of float32, shape (129,): every row's effect, the .dat file's fourth column.")
        .def_property_readonly(
            "matrix",
            [](const py::object& self) {
                // The address of the first cell gives view a plain pointer to counts. Passing the
                // matrix itself would give a pointer to a whole row, which has no numpy dtype.
                return view(self, &self.cast<Folded&>().store->WorkMatrix[0][0], { kRows, kColumns });
            },
            "numpy.ndarray of uint32, shape (129, 1024): the shifted working matrix, the --big output.")
        .def_property_readonly(
            "window", [](const Folded& f) { return py::make_tuple(f.store->AmpLow, f.store->AmpHigh); },
            "(int, int): the amplitude window folded, ordered and clamped.")
        .def_property_readonly(
            "shift", [](const Folded& f) { return f.outcome.shift; }, "int: the fold shift used.")
        .def_property_readonly(
            "files", [](const Folded& f) { return f.store->FilesOpened; }, "int: the number of runs summed.")
        .def_property_readonly(
            "significance",
            [](const Folded& f) {
                // Both conditions are needed: without best_window nothing was searched for, and a
                // search that found nothing has no significance to report.
                return doubleOrNone(f.bestWindow && f.outcome.best.found, f.outcome.best.significance);
            },
            "float or None: with best_window, how far the window's area stands out from its baseline noise; None "
            "without best_window or when no window was found.")
        .def_property_readonly(
            "chi2",
            [](const Folded& f) {
                // Zero degrees of freedom is the same sign that foldRuns warns of: the window held
                // no counts, nothing was fitted, and a chi2 per degree would have no meaning.
                // fold_offset follows the same rule.
                return doubleOrNone(f.autoShift && f.outcome.fit.degreesOfFreedom > 0, f.outcome.fit.chi2PerDegree);
            },
            "float or None: with shift='auto', chi2 per degree of freedom of the two halves at the shift; None "
            "otherwise or when the window holds no counts.")
        .def_property_readonly(
            "fold_offset",
            [](const Folded& f) {
                return doubleOrNone(f.autoShift && f.outcome.fit.degreesOfFreedom > 0, f.outcome.fit.foldOffset);
            },
            "float or None: with shift='auto', the sub-channel shift where chi2 is least; None as for chi2.")
        .def("__repr__", [](const Folded& f) {
            // Two runs folded over rows 1 to 128 at shift 0 read <velofold.Fold of 2 run(s),
            // window 1:128, shift 0>. The bounds and the shift are those used, not those asked
            // for.
            return "<velofold.Fold of " + std::to_string(f.store->FilesOpened) + " run(s), window "
                + std::to_string(f.store->AmpLow) + ":" + std::to_string(f.store->AmpHigh) + ", shift "
                + std::to_string(f.outcome.shift) + ">";
        });

    m.def(
        "fold",
        [](const py::object& runs, const py::object& window, const py::object& shift, bool bestWindow) {
            // The three conversions raise for a bad argument before foldRuns opens a file, since
            // toRuns merely records paths. sources stays in scope until the fold is done and so
            // keeps given arrays alive.
            const Runs sources = toRuns(runs);
            const Window bounds = toWindow(window);
            const std::optional<std::int32_t> fixed = toShift(shift);
            // Fills FoldChoice by position: low, high, autoShift, shift, bestWindow. Reordering
            // its fields would break this call and the one in calibrate. For shift="auto" the
            // middle pair is true and 0; for shift=5 it is false and 5.
            return foldRuns(sources, { bounds.low, bounds.high, !fixed, fixed.value_or(0), bestWindow });
        },
        py::arg("runs"), py::arg("window") = py::make_tuple(1, 128), py::arg("shift") = 0,
        py::arg("best_window") = false, kFoldDoc);

    m.def(
        "simulate",
        [](const py::object& seed, std::int32_t shift, const py::object& counts, const py::object& lines, double vmax,
            std::int32_t drift, double gain, const py::object& sites, double depth) {
            SimulationSettings settings;
            // Taken as a Python object and not as a C++ integer, so that the whole unsigned 64-bit
            // range is accepted and a refusal carries this module's own message.
            settings.seed = parseCount(seed, "seed", UINT64_MAX, "18446744073709551615");
            settings.shift = shift;
            settings.counts = parseCount(counts, "counts", kMaxSimulatedCounts, std::to_string(kMaxSimulatedCounts));
            const std::string pattern = lines.is_none() ? "sextet" : lines.cast<std::string>();
            const std::optional<LinePattern> parsed = parseLinePattern(pattern);
            if (!parsed)
                throw py::value_error("lines: '" + pattern + "' is not sextet, doublet or singlet");
            settings.lines = *parsed;
            // Works because the default of lines is None: any pattern given along with sites is
            // refused, even "sextet", which would be used without sites.
            if (!sites.is_none() && !lines.is_none())
                throw py::value_error("lines and sites cannot be given together");
            for (const std::string& text : toStrings(sites, "sites")) {
                std::string error;
                const std::optional<SiteSpec> site = parseSiteSpec(text, error);
                if (!site)
                    throw py::value_error("sites: " + error);
                settings.sites.push_back(*site);
            }
            // settleAreas takes the list as a whole and may refuse it, so it has to wait until the
            // loop has read the last site. An empty list skips it, and the pattern from lines
            // stands.
            if (std::string error; !settings.sites.empty() && !settleAreas(settings.sites, error))
                throw py::value_error("sites: " + error);
            // Written as a negated range and not as two tests for being outside, because
            // comparisons with NaN are false: NaN fails the range and is refused. The checks of
            // vmax and gain take the same form for the same reason.
            if (!(depth > 0.0 && depth <= kMaxSimulatedDepth))
                throw py::value_error("depth: " + py::repr(py::float_(depth)).cast<std::string>()
                    + " is not a decimal number above 0 and at most 0.5");
            settings.depth = depth;
            if (!(vmax > 0.0 && vmax <= kMaxSimulatedVmax))
                throw py::value_error("vmax: " + py::repr(py::float_(vmax)).cast<std::string>()
                    + " is not a velocity above 0 and at most 100 mm/s");
            settings.vmax = vmax;
            if (drift < -kMaxSimulatedDrift || drift > kMaxSimulatedDrift)
                throw py::value_error("drift: " + std::to_string(drift) + " is not from -512 to 512");
            settings.drift = drift;
            if (!(gain >= kMinSimulatedGain && gain <= kMaxSimulatedGain))
                throw py::value_error("gain: " + py::repr(py::float_(gain)).cast<std::string>()
                    + " is not a decimal number from 0.25 to 4");
            settings.gain = gain;
            // Made after the last check, so a refused setting costs no matrix. The simulation then
            // fills it without the lock, while no other thread can reach it.
            py::array_t<std::uint32_t> matrix = newMatrix();
            {
                py::gil_scoped_release released;
                simulateRun(settings, matrixOf(matrix));
            }
            return matrix;
        },
        py::arg("seed") = 1, py::arg("shift") = 0, py::arg("counts") = 1'000'000'000, py::arg("lines") = py::none(),
        py::arg("vmax") = 10.0, py::arg("drift") = 0, py::arg("gain") = 1.0, py::arg("sites") = py::none(),
        py::arg("depth") = 0.2, kSimulateDoc);

    // Kept in a variable because the loop over figures further down adds more properties to the
    // class. No constructor is bound; instances come from calibrate and load.
    py::class_<CalibrationRecord> calibration(m, "Calibration",
        "A velocity calibration: the drive's figures with their 1-sigma uncertainties, and the runs, window and "
        "shift it was made from.\n\nMade by calibrate, or read from a file by Calibration.load.");
    calibration
        .def_static(
            "load",
            [](const py::object& path) {
                return loadCalibration(py::module_::import("os").attr("fsdecode")(path).cast<std::string>());
            },
            py::arg("path"), kCalibrationLoadDoc)
        .def(
            "velocities",
            [](const CalibrationRecord& record, const std::optional<std::int32_t>& shift) {
                // calibrate stores its shift through signedShift, so the given one is brought to
                // the same form before they are compared; the message prints it as the caller
                // wrote it. Without a shift nothing is compared, and the velocities are returned
                // after a warning too.
                if (shift && signedShift(*shift) != record.shift)
                    warn("the calibration was made at shift " + std::to_string(record.shift) + ", this fold uses "
                        + std::to_string(*shift));
                py::array_t<double> velocities(kHalf);
                double* v = velocities.mutable_data();
                for (int k = 0; k < kHalf; ++k)
                    v[k] = record.calibration.velocity(k);
                return velocities;
            },
            py::arg("shift") = py::none(), kVelocitiesDoc)
        .def_property_readonly(
            "drive",
            [](const CalibrationRecord& r) { return r.calibration.drive == DriveShape::Linear ? "linear" : "sine"; },
            "str: the drive model, 'linear' or 'sine'.")
        .def_readonly("runs", &CalibrationRecord::runs, "list of str: the runs it was made from.")
        .def_readonly("date", &CalibrationRecord::date, "str: when it was made, UTC, ISO 8601.")
        .def_property_readonly(
            "window", [](const CalibrationRecord& r) { return py::make_tuple(r.windowLow, r.windowHigh); },
            "(int, int): the amplitude window of the fold it was made from.")
        .def_readonly("shift", &CalibrationRecord::shift, "int: the shift of that fold, -256 to 255.")
        .def("__repr__", [](const CalibrationRecord& r) {
            return std::string("<velofold.Calibration, ")
                + (r.calibration.drive == DriveShape::Linear ? "linear" : "sine") + " drive, vmax "
                + py::repr(py::float_(r.calibration.vmax)).cast<std::string>() + " mm/s>";
        });
    // One read-only number of a Calibration: its Python name, the member that holds it and its
    // docstring. With a pointer to member, one loop can bind them all instead of a lambda for
    // each.
    struct Figure {
        const char* name;
        double Calibration::*field;
        const char* doc;
    };
    const Figure figures[] = {
        { "velocity_per_channel", &Calibration::velocityPerChannel,
            "float: mm/s per channel, signed; for a sine drive the slope at the zero channel." },
        { "velocity_per_channel_sigma", &Calibration::velocityPerChannelSigma, "float: its 1-sigma uncertainty." },
        { "zero_channel", &Calibration::zeroChannel, "float: the folded channel of the alpha-iron centroid." },
        { "zero_channel_sigma", &Calibration::zeroChannelSigma, "float: its 1-sigma uncertainty." },
        { "vmax", &Calibration::vmax, "float: the largest |v| over channels 0..511, mm/s." },
        { "vmax_sigma", &Calibration::vmaxSigma, "float: its 1-sigma uncertainty." },
        { "amplitude", &Calibration::amplitude, "float: sine drive only, A in mm/s." },
        { "amplitude_sigma", &Calibration::amplitudeSigma, "float: its 1-sigma uncertainty." },
        { "phase_channel", &Calibration::phaseChannel,
            "float: sine drive only, the channel where the drive stands still." },
        { "phase_channel_sigma", &Calibration::phaseChannelSigma, "float: its 1-sigma uncertainty." },
        { "linearity", &Calibration::linearity, "float: largest distance of the six centres from the drive, mm/s." },
        { "line_width", &Calibration::lineWidth, "float: full width at half maximum of the lines, mm/s." },
        { "chi2", &Calibration::chi2PerDegree, "float: chi2 of the six-line fit per degree of freedom." },
    };
    for (const Figure& figure : figures)
        calibration.def_property_readonly(
            figure.name, [field = figure.field](const CalibrationRecord& r) { return r.calibration.*field; },
            figure.doc);

    m.def(
        "calibrate",
        [](const py::object& runs, const py::object& window, const py::object& shift, const std::string& drive,
            bool rising, double maxLinearity) {
            CalibrationOptions options;
            options.rising = rising;
            if (drive == "linear")
                options.drive = DriveShape::Linear;
            else if (drive == "sine")
                options.drive = DriveShape::Sine;
            else
                throw py::value_error("drive: '" + drive + "' is not linear or sine");
            // The negated range refuses NaN as well as 0 and below. This and the drive are checked
            // before any run is read.
            if (!(maxLinearity > 0.0 && maxLinearity <= 10.0))
                throw py::value_error("max_linearity: " + py::repr(py::float_(maxLinearity)).cast<std::string>()
                    + " is not a number of mm/s above 0 and at most 10");
            options.maxLinearity = maxLinearity;
            const Runs sources = toRuns(runs);
            // No window means the best one. The default bounds 1 to 128 then serve for the
            // automatic shift and the first reduction, and the window found replaces them in the
            // store.
            const bool bestWindow = window.is_none();
            const Window bounds = bestWindow ? Window {} : toWindow(window);
            const std::optional<std::int32_t> fixed = toShift(shift);
            const std::unique_ptr<Folded> folded
                = foldRuns(sources, { bounds.low, bounds.high, !fixed, fixed.value_or(0), bestWindow });
            CalibrationFit fit;
            {
                py::gil_scoped_release released;
                // folded is a local C++ object that Python has not seen, so its spectrum can be
                // read here while the lock is released.
                fit = calibrateSpectrum(folded->store->FoldedSpectrum, options);
            }
            const SpectrumStore& store = *folded->store;
            // Names the window and shift actually used, read from the store and the outcome. With
            // the defaults the caller typed neither, and needs them to understand why the lines
            // were not recognised.
            if (!fit.ok)
                throw py::value_error("window " + std::to_string(store.AmpLow) + ":" + std::to_string(store.AmpHigh)
                    + ", shift " + std::to_string(folded->outcome.shift) + ": not taken for alpha-iron: " + fit.reason);
            CalibrationRecord record;
            record.calibration = fit.calibration;
            record.runs = sources.names;
            record.date = formatStampTime("%Y-%m-%dT%H:%M:%SZ");
            // Taken from the store after the fold, so the record holds the window that was really
            // folded, including one found by the search, and not the typed bounds.
            record.windowLow = store.AmpLow;
            record.windowHigh = store.AmpHigh;
            // Stored in signedShift's form, the one velocities compares against.
            record.shift = signedShift(folded->outcome.shift);
            return record;
        },
        py::arg("runs"), py::arg("window") = py::none(), py::arg("shift") = "auto", py::arg("drive") = "linear",
        py::arg("rising") = false, py::arg("max_linearity") = kDefaultMaxLinearity, kCalibrateDoc);

    const py::object namedtuple = py::module_::import("collections").attr("namedtuple");
    // The order of the field names is a contract: the parameters property fills them by position.
    // module is given so that the class belongs to velofold; namedtuple would otherwise guess it
    // from the calling frame, and pickle could not find the class.
    m.attr("Parameter") = namedtuple("Parameter",
        std::vector<std::string> { "value", "sigma", "sigma_statistical", "sigma_calibration", "fixed" },
        py::arg("module") = "velofold");
    m.attr("Parameter").attr("__doc__")
        = "A fitted parameter: value, sigma (total), its statistical and calibration parts, and fixed (held).";
    // Filled by position in the ranking property, so a field added or moved here has to be changed
    // in both of its calls.
    m.attr("Rank") = namedtuple("Rank",
        std::vector<std::string> { "model", "ok", "reason", "bic", "aic", "delta_bic", "delta_aic" },
        py::arg("module") = "velofold");
    m.attr("Rank").attr("__doc__")
        = "A model's place in the ranking: ok with its criteria, or refused with the reason (the rest None).";

    py::class_<FitOutcome>(m, "Fit", "The result of fit: the best model's parameters, its figures and the ranking.")
        .def_property_readonly(
            "model", [](const FitOutcome& f) { return f.best().model; }, "str: the best model, e.g. 'sextet+doublet'.")
        .def_property_readonly(
            "ranking",
            [](const FitOutcome& f) {
                // Looked up in the imported module at each access, so the bound function holds no
                // Python reference of its own that would have to be released at interpreter
                // shutdown.
                const py::object rank = py::module_::import("velofold").attr("Rank");
                py::list ranking;
                for (const ModelRank& r : f.run.ranks)
                    ranking.append(r.ok
                            ? rank(r.model, true, py::none(), r.bic, r.aic, r.deltaBic, r.deltaAic)
                            : rank(r.model, false, r.reason, py::none(), py::none(), py::none(), py::none()));
                return ranking;
            },
            "list of Rank: every model by increasing BIC, then the refused ones in the order given.")
        .def_property_readonly(
            "chi2", [](const FitOutcome& f) { return f.best().chi2PerDegree; }, "float: chi2 per degree of freedom.")
        .def_property_readonly(
            "dof", [](const FitOutcome& f) { return f.best().dof; }, "int: degrees of freedom.")
        .def_property_readonly(
            "aic", [](const FitOutcome& f) { return f.best().aic; }, "float: chi2 + 2 k.")
        .def_property_readonly(
            "bic", [](const FitOutcome& f) { return f.best().bic; }, "float: chi2 + k ln n.")
        .def_property_readonly(
            "channels", [](const FitOutcome& f) { return f.best().channels; }, "int: the folded channels fitted.")
        .def_property_readonly(
            "names",
            [](const FitOutcome& f) {
                // Walks the same list in the same order as parameters and correlation do: names[i]
                // is a key of the dict and also labels row and column i of the matrix.
                std::vector<std::string> names;
                for (const FittedParameter& p : f.best().parameters)
                    names.push_back(printedParameterName(p.name));
                return names;
            },
            "list of str: the parameters' names as the command prints them, in the order of the correlation.")
        .def_property_readonly(
            "parameters",
            [](const FitOutcome& f) {
                const py::object parameter = py::module_::import("velofold").attr("Parameter");
                py::dict parameters;
                for (const FittedParameter& p : f.best().parameters)
                    parameters[py::str(printedParameterName(p.name))]
                        = parameter(p.value, p.sigma, p.statisticalSigma, p.calibrationSigma, p.fixed);
                return parameters;
            },
            "dict of str to Parameter: value and 1-sigma uncertainties (mm/s; field in T; area a share of the "
            "total), named as the command prints them, e.g. 'site1.isomer-shift'.")
        .def_property_readonly(
            "correlation",
            [](const FitOutcome& f) {
                const HyperfineFit& fit = f.best();
                const py::ssize_t n = py::ssize_t(fit.parameters.size());
                py::array_t<double> matrix({ n, n });
                // The correlation is stored flat, row after row, and must hold n * n numbers: with
                // n = 3, entry 5 is row 1, column 2. It is copied, so unlike the arrays of a Fold
                // this one is the caller's own and can be written to.
                std::copy_n(fit.correlation.begin(), std::size_t(n * n), matrix.mutable_data());
                return matrix;
            },
            "numpy.ndarray of float64, (n, n): the correlation of the parameters in the order of names; zero in the "
            "rows and columns of fixed ones.")
        .def_property_readonly(
            "shift", [](const FitOutcome& f) { return f.run.folded.outcome.shift; }, "int: the fold shift used.")
        .def_property_readonly(
            "window",
            [](const FitOutcome& f) { return py::make_tuple(f.run.folded.store->AmpLow, f.run.folded.store->AmpHigh); },
            "(int, int): the amplitude window folded.")
        .def("__repr__", [](const FitOutcome& f) {
            return "<velofold.Fit " + f.best().model + ", chi2 " + formatDecimal(f.best().chi2PerDegree, 3) + ", dof "
                + std::to_string(f.best().dof) + ">";
        });

    // The arguments are matched to fitRuns by position, so their order must follow its parameters.
    // The dicts for start and fix are made once at import and shared by all calls that omit them,
    // which works because addSettings merely reads them.
    m.def("fit", &fitRuns, py::arg("runs"), py::arg("calibration"), py::arg("model"), py::kw_only(),
        py::arg("shift") = py::none(), py::arg("window") = py::none(), py::arg("best_window") = false,
        py::arg("start") = py::dict(), py::arg("fix") = py::dict(), py::arg("baseline") = "flat",
        py::arg("free_ratio") = false, kFitDoc);
}
