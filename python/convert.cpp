/*
 * Turns Python arguments into the core's plain values and the core's refusals into Python
 * exceptions, and folds runs with both. toRuns gathers paths and arrays into one Runs, whose
 * references keep the arrays' memory alive while foldRuns reads it with the GIL released. Raising
 * and warning touch Python's error state, so foldRuns does both after it has the GIL back. An
 * integer passes through indexOf, heldAs and a range check in that order, so a wrong kind, a value
 * too big for the type and one out of range get different exceptions.
 */
#include "convert.h"

#include <algorithm>
#include <utility>

namespace velofold::python {

// Sets the error in Python first, then throws pybind11's carrier, which takes over whatever error
// is set. If the decoding fails, its own error is set already and is thrown instead.
[[noreturn]] void raiseError(PyObject* kind, const std::string& message)
{
    const py::object text = py::reinterpret_steal<py::object>(
        PyUnicode_DecodeUTF8(message.data(), py::ssize_t(message.size()), "backslashreplace"));
    if (!text)
        throw py::error_already_set();
    PyErr_SetObject(kind, text.ptr());
    throw py::error_already_set();
}

[[noreturn]] void raiseOsError(const std::string& message) { raiseError(PyExc_OSError, message); }

[[noreturn]] void raiseFileError(const FileResult& result)
{
    raiseError(result.malformed ? PyExc_ValueError : PyExc_OSError, result.message);
}

void raiseFailure(const Failure& failure)
{
    raiseError(failure.kind == Failure::Kind::System ? PyExc_OSError : PyExc_ValueError, failure.reason);
}

void warn(const std::string& message)
{
    // A warnings filter set to "error" makes this return non-zero with the exception already set,
    // so a caller can be left at a warn.
    if (PyErr_WarnEx(PyExc_UserWarning, message.c_str(), 1) != 0)
        throw py::error_already_set();
}

std::string toPath(const py::handle& path, const std::string& what)
{
    std::string name = py::module_::import("os").attr("fsencode")(path).cast<py::bytes>();
    if (name.find('\0') != std::string::npos)
        throw py::value_error(what + ": embedded null byte");
    return name;
}

bool isBoolean(const py::handle& value)
{
    return PyBool_Check(value.ptr()) || py::isinstance(value, py::module_::import("numpy").attr("bool_"));
}

namespace {

    py::object indexOf(const py::handle& value, const char* what)
    {
        // A bool has an index too (True would become 1), so it is ruled out before the index is
        // asked for.
        PyObject* index = isBoolean(value) || !PyIndex_Check(value.ptr()) ? nullptr : PyNumber_Index(value.ptr());
        if (!index) {
            // __index__ itself may refuse, as an array of more than one element does.
            PyErr_Clear();
            throw py::type_error(std::string(what) + ": " + py::repr(value).cast<std::string>() + " is not an integer");
        }
        return py::reinterpret_steal<py::object>(index);
    }

    // The value of a Python int when T holds it.
    template <typename T> std::optional<T> heldAs(const py::object& index)
    {
        int overflow = 0;
        // For T = uint64_t: -1 arrives as small = -1 and fails in_range; 2^63 overflows long long
        // and is read again as unsigned; 2^64 overflows that too, and its Python error is cleared
        // because toInteger raises its own.
        const long long small = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
        if (overflow == 0)
            return std::in_range<T>(small) ? std::optional<T>(T(small)) : std::nullopt;
        if (overflow < 0)
            return std::nullopt;
        const unsigned long long large = PyLong_AsUnsignedLongLong(index.ptr());
        if (PyErr_Occurred()) {
            PyErr_Clear();
            return std::nullopt;
        }
        return std::in_range<T>(large) ? std::optional<T>(T(large)) : std::nullopt;
    }

} // namespace

// With T = int32_t, 3000000000 is not held and gives OverflowError; with 1 to 10 allowed, 11 is
// held but gives ValueError.
template <typename T> T toInteger(const py::handle& value, const char* what, T least, T most)
{
    const py::object index = indexOf(value, what);
    const std::optional<T> held = heldAs<T>(index);
    const auto refusal = [&] {
        return std::string(what) + ": " + py::str(index).cast<std::string>() + " is not from " + std::to_string(least)
            + " to " + std::to_string(most);
    };
    if (!held)
        raiseError(PyExc_OverflowError, refusal());
    if (*held < least || *held > most)
        throw py::value_error(refusal());
    return *held;
}

// The template's body is in this file, not in the header, so another T needs its own line here or
// the link fails.
template std::int32_t toInteger<std::int32_t>(const py::handle&, const char*, std::int32_t, std::int32_t);
template std::uint64_t toInteger<std::uint64_t>(const py::handle&, const char*, std::uint64_t, std::uint64_t);

std::string toText(const py::handle& value, const char* what)
{
    if (!py::isinstance<py::str>(value))
        throw py::type_error(std::string(what) + ": " + py::repr(value).cast<std::string>() + " is not a string");
    py::ssize_t size = 0;
    // The buffer belongs to the str object, so the text is copied out. A str with a lone surrogate
    // has no UTF-8 and ends in Python's own error.
    const char* text = PyUnicode_AsUTF8AndSize(value.ptr(), &size);
    if (!text)
        throw py::error_already_set();
    return { text, std::size_t(size) };
}

namespace {

    bool isSingleRun(const py::handle& run)
    {
        // Strings, bytes and arrays can be iterated too: a str would fall apart into one-letter
        // paths and a matrix into its 129 rows, so toRuns asks this before it loops.
        const py::object pathLike = py::module_::import("os").attr("PathLike");
        return py::isinstance<py::str>(run) || py::isinstance<py::bytes>(run) || py::isinstance(run, pathLike)
            || py::isinstance<py::array>(run);
    }

    void addRun(Runs& runs, const py::handle& run)
    {
        const std::string index = "runs[" + std::to_string(runs.sources.size()) + "]";
        if (!py::isinstance<py::array>(run)) {
            if (!py::isinstance<py::str>(run) && !py::isinstance<py::bytes>(run) && !py::hasattr(run, "__fspath__"))
                throw py::type_error(index + ": " + py::str(py::type::of(run).attr("__name__")).cast<std::string>()
                    + " is neither a path nor a numpy array");
            std::string name = toPath(run, index);
            runs.names.push_back(name);
            runs.sources.push_back({ std::move(name), nullptr });
            return;
        }
        py::array array = py::reinterpret_borrow<py::array>(run);
        // Compared by identity, so a byte-swapped uint32 is refused just as int64 is.
        if (!array.dtype().is(py::dtype::of<std::uint32_t>()))
            throw py::type_error(index + ": counts of dtype " + py::str(array.dtype()).cast<std::string>()
                + ", not uint32; convert with .astype(numpy.uint32) once they are known to fit");
        if (array.ndim() != 2 || array.shape(0) != kRows || array.shape(1) != kColumns)
            throw py::value_error(index + ": shape "
                + py::str(py::tuple(py::cast(std::vector<py::ssize_t>(array.shape(), array.shape() + array.ndim()))))
                      .cast<std::string>()
                + ", not (129, 1024)");
        // The source carries a bare pointer without strides, so a strided or Fortran-ordered array
        // is replaced by a row-by-row copy; a C-ordered one is read in place.
        if (!(array.flags() & py::array::c_style))
            array = py::array::ensure(array, py::array::c_style);
        // Named as the core names a file: right after "file", hence the leading space.
        runs.sources.push_back({ " " + index, static_cast<const std::uint32_t*>(array.data()) });
        runs.names.push_back(index);
        // This reference keeps the memory behind the pointer above alive; moving the handle does
        // not move the counts.
        runs.arrays.push_back(std::move(array));
    }

} // namespace

Runs toRuns(const py::handle& given)
{
    Runs runs;
    if (isSingleRun(given)) {
        addRun(runs, given);
    } else {
        if (!py::isinstance<py::iterable>(given))
            throw py::type_error("runs: a path, a numpy array or a sequence of them");
        for (const py::handle run : given)
            addRun(runs, run);
    }
    return runs;
}

// A low bound of -1 becomes 4294967295 here, without complaint.
Window toWindow(const py::handle& window)
{
    const std::string refusal = "window: " + py::repr(window).cast<std::string>() + " is not a pair (low, high)";
    // A str of two letters is also a sequence of length two, so it is refused by its type.
    if (py::isinstance<py::str>(window) || !PySequence_Check(window.ptr()))
        throw py::type_error(refusal);
    const auto bounds = py::reinterpret_borrow<py::sequence>(window);
    if (bounds.size() != 2)
        throw py::value_error(refusal);
    // Typed bounds are kept as their unsigned two's complement, as the command line keeps them; the reduction
    // orders and clamps them.
    return { std::uint32_t(toInteger<std::int32_t>(bounds[0], "window")),
        std::uint32_t(toInteger<std::int32_t>(bounds[1], "window")) };
}

std::optional<std::int32_t> toShift(const py::handle& shift)
{
    if (py::isinstance<py::str>(shift)) {
        const std::string text = toText(shift, "shift");
        if (text == "auto")
            return std::nullopt;
        throw py::value_error("shift: '" + text + "' is neither an integer nor auto");
    }
    return toInteger<std::int32_t>(shift, "shift");
}

std::unique_ptr<Folded> foldRuns(const Runs& runs, const FoldChoice& choice)
{
    auto folded = std::make_unique<Folded>();
    folded->autoShift = choice.autoShift;
    FileResult loaded;
    RunShape shape = RunShape::Matrix;
    {
        // Nothing in this block may touch a Python object; the sources are plain strings and
        // pointers.
        py::gil_scoped_release released;
        loaded = loadRunsToReduce(*folded->store, runs.sources, &shape);
        if (loaded)
            folded->outcome = foldLoaded(*folded->store, choiceForShape(choice, shape));
    }
    if (!loaded)
        raiseFileError(loaded);
    // Taken from the choice as adjusted to the loaded shape, so the flag tells what foldLoaded was
    // given and not what the caller asked for.
    folded->bestWindow = choiceForShape(choice, shape).bestWindow;
    if (const std::optional<std::string> moot = mootWindowNote(choice, shape))
        warn(*moot);
    // What the command line says on standard error while it goes on.
    if (choice.autoShift && folded->outcome.fit.degreesOfFreedom == 0)
        warn("shift='auto': the window holds no counts, so there is nothing to fold; shift 0 kept");
    if (folded->bestWindow && !folded->outcome.best.found)
        warn("no amplitude window has a positive baseline; keeping " + std::to_string(folded->store->AmpLow) + ":"
            + std::to_string(folded->store->AmpHigh));
    return folded;
}

py::array_t<double> toArray(const std::vector<double>& values)
{
    py::array_t<double> array(py::ssize_t(values.size()));
    std::copy(values.begin(), values.end(), array.mutable_data());
    return array;
}

py::array_t<std::uint32_t> newMatrix()
{
    // numpy leaves a new array's memory uninitialised, hence the fill.
    py::array_t<std::uint32_t> matrix({ py::ssize_t(kRows), py::ssize_t(kColumns) });
    std::fill_n(matrix.mutable_data(), std::size_t(kRows) * kColumns, 0u);
    return matrix;
}

// Neither type nor shape is checked here: the array must be laid out as newMatrix makes it and
// must outlive the reference.
Matrix& matrixOf(py::array_t<std::uint32_t>& array) { return *reinterpret_cast<Matrix*>(array.mutable_data()); }

CalibrationRecord loadCalibration(const std::string& path)
{
    Result<CalibrationRecord> read = readCalibrationFile(path);
    if (!read)
        raiseFailure(read.failure());
    return std::move(*read);
}

std::vector<std::string> toStrings(const py::handle& given, const char* what)
{
    std::vector<std::string> texts;
    if (given.is_none())
        return texts;
    // Both can be iterated, so they are caught before the loop; bytes then fail in toText with
    // TypeError instead of being walked as integers.
    if (py::isinstance<py::str>(given) || py::isinstance<py::bytes>(given))
        return { toText(given, what) };
    if (!py::isinstance<py::iterable>(given))
        throw py::type_error(std::string(what) + ": a string or a sequence of strings");
    for (const py::handle item : given)
        texts.push_back(toText(item, what));
    return texts;
}

} // namespace velofold::python
