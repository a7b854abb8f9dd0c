// The Python module velofold: the command line's fold, calibrate, fit, simulate and .big reading on numpy arrays.
// Wiring only; every number comes from the same core functions velofold-cli calls. Each subject (fold, simulate,
// calibrate, fit) adds its functions and classes from its own file, its docstrings beside them.

#include "convert.h"

#include "velofold/version.h"

namespace velofold::python {

namespace {

    const char* const kModuleDoc = R"(Velofold from Python: read, simulate, fold, calibrate and fit Mossbauer .big runs.

The same core as velofold-cli: every number equals the command line's for the
same runs and settings. Arrays are numpy arrays; a fold's arrays are read-only
views of its result, which they keep alive.

Functions
---------
read_big      One .big run as a (129, 1024) uint32 array.
read_table    A folded spectrum written as a table: velocities and counts.
fold          Sum runs and fold them over an amplitude window.
calibrate     Calibrate the velocity axis from alpha-iron runs.
fit           Fit hyperfine site models to calibrated runs.
fit_series    Fit one model to every run of a series, alone or sharing parameters.
simulate      A simulated run, the same for a seed on every machine.

Classes
-------
Fold          The result of fold.
Calibration   A velocity calibration, fitted or loaded from a file.
Fit           The result of fit; Parameter and Rank are its named tuples.
FitRefused    A refused fit (a ValueError): the solutions that fit equally well.
)";

} // namespace

} // namespace velofold::python

using namespace velofold;
using namespace velofold::python;

PYBIND11_MODULE(velofold, m)
{
    // Signatures as Python users write them, in the docstrings: pybind11's would show C++ types.
    py::options signatures;
    signatures.disable_function_signatures();
    m.doc() = kModuleDoc;
    m.attr("__version__") = kVersion;
    bindFold(m);
    bindSimulate(m);
    bindCalibrate(m);
    bindFit(m);
    bindTables(m);
    bindSeries(m);
}
