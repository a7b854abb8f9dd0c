// What the module's subjects share: Python's arguments as the core's types, and a refusal as Python's exception.

#pragma once

#include "calibration/calibrationfile.h"
#include "files/bigfile.h"
#include "pipeline/fold.h"
#include "store/reduction.h"
#include "text/result.h"

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace py = pybind11;

namespace velofold::python {

// Python's exception of that kind; a message's bytes that are no UTF-8 (a path's) are shown as \x escapes.
[[noreturn]] void raiseError(PyObject* kind, const std::string& message);
[[noreturn]] void raiseOsError(const std::string& message);

// A refused run: the bytes are no run (ValueError), or the system would not give them (OSError).
[[noreturn]] void raiseFileError(const FileResult& result);

// A step's failure: OSError when the system would not give what it needed, else ValueError.
[[noreturn]] void raiseFailure(const Failure& failure);

void warn(const std::string& message);

// A path as the system spells it: str, bytes or os.PathLike through os.fsencode. A null byte would end it early and
// name another file, so it is refused with ValueError, as open() refuses it.
std::string toPath(const py::handle& path, const std::string& what);

// True and numpy.True_, which Python and numpy take as 1 but which no setting means as a number.
bool isBoolean(const py::handle& value);

// An integer as numpy takes one: an int or what has __index__ (numpy's integers, a 0-d array), never a boolean.
// TypeError for anything else, OverflowError for one that T cannot hold, ValueError for one outside least..most.
template <typename T>
T toInteger(const py::handle& value, const char* what, T least = std::numeric_limits<T>::min(),
    T most = std::numeric_limits<T>::max());

// A str, UTF-8 encoded; TypeError for anything else.
std::string toText(const py::handle& value, const char* what);

// The runs of a fold: paths (str, bytes, os.PathLike) or (129, 1024) numpy.uint32 arrays, one or a sequence.
struct Runs {
    std::vector<RunSource> sources;
    std::vector<std::string> names; // as a calibration records them
    std::vector<py::array> arrays; // held while the fold reads them
};

Runs toRuns(const py::handle& given);

struct Window {
    std::uint32_t low = 1;
    std::uint32_t high = 128;
};

Window toWindow(const py::handle& window);

// shift=0 | "auto": the fold shift, or nothing for the automatic one.
std::optional<std::int32_t> toShift(const py::handle& shift);

// A fold's store with what the sequence found; the result's arrays are views of the store.
struct Folded {
    std::unique_ptr<SpectrumStore> store = std::make_unique<SpectrumStore>();
    FoldOutcome outcome;
    bool autoShift = false;
    bool bestWindow = false;
};

std::unique_ptr<Folded> foldRuns(const Runs& runs, const FoldChoice& choice);

// A read-only view of the store's array, keeping the result that owns the store alive.
template <typename T> py::array view(const py::object& owner, const T* data, std::vector<py::ssize_t> shape)
{
    py::array array(py::dtype::of<T>(), std::move(shape), {}, data, owner);
    py::detail::array_proxy(array.ptr())->flags &= ~py::detail::npy_api::NPY_ARRAY_WRITEABLE_;
    return array;
}

// A new array holding a copy of the values.
py::array_t<double> toArray(const std::vector<double>& values);

py::array_t<std::uint32_t> newMatrix();

Matrix& matrixOf(py::array_t<std::uint32_t>& array);

CalibrationRecord loadCalibration(const std::string& path);

// None, one string, or a sequence of strings.
std::vector<std::string> toStrings(const py::handle& given, const char* what);

// Each subject adds its functions and classes to the module.
void bindFold(py::module_& m);
void bindSimulate(py::module_& m);
void bindCalibrate(py::module_& m);
void bindFit(py::module_& m);
void bindTables(py::module_& m);
void bindSeries(py::module_& m);

} // namespace velofold::python
