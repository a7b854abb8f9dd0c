// The fold: a .big run read, runs folded, and the Fold that holds what they gave.

#include "convert.h"

#include "files/bigfile.h"

#include <algorithm>
#include <array>

namespace velofold::python {

namespace {

    // Python shows this text as the function's help, so its sizes must follow the matrix
    // constants. 528,384 is 129 rows × 1024 columns × 4 bytes a count.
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
    The file is shorter than a run, or the path holds a null byte.
)";

    // Registers read_big. The path conversion, the array's creation and the error all touch Python
    // and happen with the interpreter lock held; the file read between them runs without it, so
    // other Python threads go on during the disk access.
    void addReadBig(py::module_& m)
    {
        m.def(
            "read_big",
            [](const py::object& path) {
                const std::string name = toPath(path, "path");
                py::array_t<std::uint32_t> matrix = newMatrix();
                // Declared outside the inner block because it is filled while the lock is released
                // and examined once the lock is back.
                FileResult read;
                {
                    // The lock is released until the closing brace, where the destructor takes it
                    // again, even on an exception. Code added inside this block must not create,
                    // copy or drop a Python object.
                    py::gil_scoped_release released;
                    read = readMatrixFile(name, matrixOf(matrix));
                }
                // Raising needs the lock, so this test stays below the block. On failure the new
                // array is dropped on the way out and the caller never sees a partly filled
                // matrix.
                if (!read)
                    raiseFileError(read);
                return matrix;
            },
            py::arg("path"), kReadBigDoc);
    }

    // Turns an absent number into None, so that Python callers cannot mistake a leftover field for
    // a result. The value argument is evaluated in either case, so it has to be readable even when
    // present is false.
    py::object doubleOrNone(bool present, double value) { return present ? py::cast(value) : py::none(); }

    // What a Fold shows, copied out of the store it was folded in: a kept store is 2 MiB, of which the working
    // matrix is a quarter and the spectra a few kilobytes.
    struct KeptFold {
        // Copies everything by value and keeps no pointer into made or its store, both of which
        // may go as soon as the constructor returns. made.store must not be null.
        explicit KeptFold(const Folded& made)
            : matrix(&made.store->WorkMatrix[0][0], &made.store->WorkMatrix[0][0] + std::size_t(kRows) * kColumns)
            , low(made.store->AmpLow)
            , high(made.store->AmpHigh)
            , files(made.store->FilesOpened)
            , outcome(made.outcome)
            , autoShift(made.autoShift)
            , bestWindow(made.bestWindow)
        {
            const SpectrumStore& store = *made.store;
            // The arrays have no initialisers and hold indeterminate values until these copies
            // fill them end to end. An array added to the struct needs its own copy here.
            std::copy_n(store.FoldedSpectrum, kHalf, folded.begin());
            std::copy_n(store.AmplitudeSpectrum, kRows, amplitude.begin());
            std::copy_n(store.RowBaseline, kRows, baseline.begin());
            std::copy_n(store.RowArea, kRows, area.begin());
            std::copy_n(store.RowEffect, kRows, effect.begin());
        }

        // The count of row r, column c is at r * kColumns + c: row 2, column 5 is element 2 × 1024
        // + 5 = 2053. Views point into this buffer, so it must not be resized once the object is
        // in Python's hands.
        std::vector<std::uint32_t> matrix; // rows of kColumns
        // Held inside the object itself, so moving a KeptFold changes the addresses of these
        // arrays. Views are therefore taken only through the Python object that owns the final
        // instance.
        std::array<std::uint64_t, kHalf> folded;
        std::array<std::uint64_t, kRows> amplitude;
        std::array<float, kRows> baseline;
        std::array<float, kRows> area;
        std::array<float, kRows> effect;
        // The bounds after folding, not as typed. By the rule documented for fold, a window of
        // (-1, 5) reads back as (5, 128): the negative bound counts as beyond every row, is
        // ordered last and clamped to 128.
        std::uint32_t low;
        std::uint32_t high;
        std::int32_t files;
        FoldOutcome outcome;
        bool autoShift;
        bool bestWindow;
    };

    // Registers the result type without a constructor, so Python code gets a Fold only from fold.
    // The array getters take the Python object rather than a KeptFold reference, because view
    // needs the owner along with the data pointer; the scalar getters return values and need no
    // owner.
    void addFoldClass(py::module_& m)
    {
        py::class_<KeptFold>(m, "Fold",
            "The result of fold: the folded spectrum, the amplitude table and how they were made.\n\n"
            "Its arrays are read-only views of what the result holds, without copies.")
            .def_property_readonly(
                "folded",
                [](const py::object& self) { return view(self, self.cast<KeptFold&>().folded.data(), { kHalf }); },
                "numpy.ndarray of uint64, shape (512,): the folded spectrum, the counts of the .spc file.")
            .def_property_readonly(
                "total",
                [](const KeptFold& f) {
                    // Summed anew at each access, in 64 bits like the bins themselves.
                    std::uint64_t total = 0;
                    for (std::uint64_t count : f.folded)
                        total += count;
                    return total;
                },
                "int: the sum of the folded spectrum (folded-counts).")
            .def_property_readonly(
                "amplitude",
                [](const py::object& self) { return view(self, self.cast<KeptFold&>().amplitude.data(), { kRows }); },
                "numpy.ndarray of uint64, shape (129,): the counts of every amplitude row.")
            .def_property_readonly(
                "baseline",
                [](const py::object& self) { return view(self, self.cast<KeptFold&>().baseline.data(), { kRows }); },
                "numpy.ndarray of float32, shape (129,): every row's baseline, the .dat file's second column.")
            .def_property_readonly(
                "area",
                [](const py::object& self) { return view(self, self.cast<KeptFold&>().area.data(), { kRows }); },
                "numpy.ndarray of float32, shape (129,): every row's area, the .dat file's third column.")
            .def_property_readonly(
                "effect",
                [](const py::object& self) { return view(self, self.cast<KeptFold&>().effect.data(), { kRows }); },
                "numpy.ndarray of float32, shape (129,): every row's effect, the .dat file's fourth column.")
            .def_property_readonly(
                "matrix",
                [](const py::object& self) {
                    return view(self, self.cast<KeptFold&>().matrix.data(), { kRows, kColumns });
                },
                "numpy.ndarray of uint32, shape (129, 1024): the shifted working matrix, the --big output.")
            .def_property_readonly(
                "window", [](const KeptFold& f) { return py::make_tuple(f.low, f.high); },
                "(int, int): the amplitude window folded, ordered and clamped.")
            .def_property_readonly(
                "shift", [](const KeptFold& f) { return f.outcome.shift; }, "int: the fold shift used.")
            .def_property_readonly(
                "files", [](const KeptFold& f) { return f.files; }, "int: the number of runs summed.")
            .def_property_readonly(
                "significance",
                [](const KeptFold& f) {
                    // Two conditions: a best window was requested, and the search found one.
                    // Without the first, the outcome's best fields say nothing about this fold.
                    return doubleOrNone(f.bestWindow && f.outcome.best.found, f.outcome.best.significance);
                },
                "float or None: with best_window, how far the window's area stands out from its baseline noise; None "
                "without best_window or when no window was found.")
            .def_property_readonly(
                "chi2",
                [](const KeptFold& f) {
                    // A fixed shift gives None, and so does an automatic one with zero degrees of
                    // freedom, where a chi2 per degree has no meaning.
                    return doubleOrNone(f.autoShift && f.outcome.fit.degreesOfFreedom > 0, f.outcome.fit.chi2PerDegree);
                },
                "float or None: with shift='auto', chi2 per degree of freedom of the two halves at the shift; None "
                "otherwise or when the window holds no counts.")
            .def_property_readonly(
                "fold_offset",
                [](const KeptFold& f) {
                    // The same test as for chi2, so the two are either both numbers or both None;
                    // keep them in step.
                    return doubleOrNone(f.autoShift && f.outcome.fit.degreesOfFreedom > 0, f.outcome.fit.foldOffset);
                },
                "float or None: with shift='auto', the sub-channel shift where chi2 is least; None as for chi2.")
            .def("__repr__", [](const KeptFold& f) {
                // Two runs with window 1 to 128 and shift 0 give "<velofold.Fold of 2 run(s),
                // window 1:128, shift 0>".
                return "<velofold.Fold of " + std::to_string(f.files) + " run(s), window " + std::to_string(f.low) + ":"
                    + std::to_string(f.high) + ", shift " + std::to_string(f.outcome.shift) + ">";
            });
    }

    // The signature and defaults written here are plain text, repeated by hand from the py::arg
    // values in bindFold; change both together.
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
    an array of another shape, a path with a null byte, or a bad window or
    shift.
TypeError
    A run that is neither a path nor an array, an array not of uint32, or a
    window bound or shift that is no integer (numpy's integers are taken).
OverflowError
    A window bound or shift beyond -2147483648 to 2147483647.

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

} // namespace

// Adds read_big, the Fold class and fold to the module. The class is registered before fold so
// that pybind11 can name it in fold's generated signature.
void bindFold(py::module_& m)
{
    addReadBig(m);
    addFoldClass(m);
    m.def(
        "fold",
        [](const py::object& runs, const py::object& window, const py::object& shift, bool bestWindow) {
            // The arguments are converted in the order runs, window, shift, all before any
            // folding, so when several are bad the first in that order is the one reported.
            const Runs sources = toRuns(runs);
            const Window bounds = toWindow(window);
            // An empty optional stands for "auto"; a number is a fixed shift.
            const std::optional<std::int32_t> fixed = toShift(shift);
            // Filled by position, so reordering FoldChoice's fields would silently mix up the
            // values. shift=3 gives false and 3 for the automatic flag and the shift; "auto" gives
            // true and 0.
            FoldChoice choice { bounds.low, bounds.high, !fixed, fixed.value_or(0), bestWindow };
            // A window other than every row's, or the best one, is asked for: moot for one-row runs.
            choice.windowAsked = bestWindow || bounds.low != 1 || bounds.high != 128;
            // The temporary from foldRuns lives until the end of this statement, long enough for
            // KeptFold to copy out of it. Returning the Folded itself would keep the whole store
            // in memory for as long as Python holds the result.
            return KeptFold(*foldRuns(sources, choice));
        },
        py::arg("runs"), py::arg("window") = py::make_tuple(1, 128), py::arg("shift") = 0,
        py::arg("best_window") = false, kFoldDoc);
}

} // namespace velofold::python
