#include "convert.h"

#include <algorithm>
#include <climits>

namespace velofold::python {

[[noreturn]] void raiseOsError(const std::string& message)
{
    PyErr_SetString(PyExc_OSError, message.c_str());
    throw py::error_already_set();
}

[[noreturn]] void raiseFileError(const FileResult& result)
{
    if (result.malformed)
        throw py::value_error(result.message);
    raiseOsError(result.message);
}

void warn(const std::string& message)
{
    if (PyErr_WarnEx(PyExc_UserWarning, message.c_str(), 1) != 0)
        throw py::error_already_set();
}

std::int32_t toInt32(const py::handle& value, const char* what)
{
    if (!py::isinstance<py::int_>(value) || py::isinstance<py::bool_>(value))
        throw py::type_error(std::string(what) + ": " + py::repr(value).cast<std::string>() + " is not an integer");
    const long long number = value.cast<py::int_>().cast<long long>();
    if (number < INT32_MIN || number > INT32_MAX)
        throw py::value_error(std::string(what) + ": " + std::to_string(number) + " is out of range");
    return std::int32_t(number);
}

namespace {

    bool isSingleRun(const py::handle& run)
    {
        const py::object pathLike = py::module_::import("os").attr("PathLike");
        return py::isinstance<py::str>(run) || py::isinstance<py::bytes>(run) || py::isinstance(run, pathLike)
            || py::isinstance<py::array>(run);
    }

    void addRun(Runs& runs, const py::handle& run)
    {
        const std::string index = "runs[" + std::to_string(runs.sources.size()) + "]";
        if (!py::isinstance<py::array>(run)) {
            const py::object fsdecode = py::module_::import("os").attr("fsdecode");
            if (!py::isinstance<py::str>(run) && !py::isinstance<py::bytes>(run) && !py::hasattr(run, "__fspath__"))
                throw py::type_error(index + ": " + py::str(py::type::of(run).attr("__name__")).cast<std::string>()
                    + " is neither a path nor a numpy array");
            std::string name = fsdecode(run).cast<std::string>();
            runs.names.push_back(name);
            runs.sources.push_back({ std::move(name), nullptr });
            return;
        }
        py::array array = py::reinterpret_borrow<py::array>(run);
        if (!array.dtype().is(py::dtype::of<std::uint32_t>()))
            throw py::type_error(index + ": counts of dtype " + py::str(array.dtype()).cast<std::string>()
                + ", not uint32; convert with .astype(numpy.uint32) once they are known to fit");
        if (array.ndim() != 2 || array.shape(0) != kRows || array.shape(1) != kColumns)
            throw py::value_error(index + ": shape "
                + py::str(py::tuple(py::cast(std::vector<py::ssize_t>(array.shape(), array.shape() + array.ndim()))))
                      .cast<std::string>()
                + ", not (129, 1024)");
        if (!(array.flags() & py::array::c_style))
            array = py::array::ensure(array, py::array::c_style);
        // Named as the core names a file: right after "file", hence the leading space.
        runs.sources.push_back({ " " + index, static_cast<const std::uint32_t*>(array.data()) });
        runs.names.push_back(index);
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

Window toWindow(const py::handle& window)
{
    const py::sequence bounds = window.cast<py::sequence>();
    if (py::isinstance<py::str>(window) || bounds.size() != 2)
        throw py::value_error("window: " + py::repr(window).cast<std::string>() + " is not a pair (low, high)");
    // Typed bounds are kept as their unsigned two's complement, as the command line keeps them; the reduction
    // orders and clamps them.
    return { std::uint32_t(toInt32(bounds[0], "window")), std::uint32_t(toInt32(bounds[1], "window")) };
}

std::optional<std::int32_t> toShift(const py::handle& shift)
{
    if (py::isinstance<py::str>(shift)) {
        if (shift.cast<std::string>() == "auto")
            return std::nullopt;
        throw py::value_error("shift: '" + shift.cast<std::string>() + "' is neither an integer nor auto");
    }
    return toInt32(shift, "shift");
}

std::unique_ptr<Folded> foldRuns(const Runs& runs, const FoldChoice& choice)
{
    auto folded = std::make_unique<Folded>();
    folded->autoShift = choice.autoShift;
    folded->bestWindow = choice.bestWindow;
    FileResult loaded;
    {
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
    if (choice.bestWindow && !folded->outcome.best.found)
        warn("no amplitude window has a positive baseline; keeping " + std::to_string(folded->store->AmpLow) + ":"
            + std::to_string(folded->store->AmpHigh));
    return folded;
}

py::array_t<std::uint32_t> newMatrix()
{
    py::array_t<std::uint32_t> matrix({ py::ssize_t(kRows), py::ssize_t(kColumns) });
    std::fill_n(matrix.mutable_data(), std::size_t(kRows) * kColumns, 0u);
    return matrix;
}

Matrix& matrixOf(py::array_t<std::uint32_t>& array) { return *reinterpret_cast<Matrix*>(array.mutable_data()); }

CalibrationRecord loadCalibration(const std::string& path)
{
    CalibrationFileRead read = readCalibrationFile(path);
    if (read.malformed)
        throw py::value_error(read.message);
    if (!read.ok)
        raiseOsError(read.message);
    return std::move(read.record);
}

std::vector<std::string> toStrings(const py::handle& given, const char* what)
{
    std::vector<std::string> texts;
    if (given.is_none())
        return texts;
    if (py::isinstance<py::str>(given))
        return { given.cast<std::string>() };
    if (!py::isinstance<py::iterable>(given))
        throw py::type_error(std::string(what) + ": a string or a sequence of strings");
    for (const py::handle item : given) {
        if (!py::isinstance<py::str>(item))
            throw py::type_error(std::string(what) + ": " + py::repr(item).cast<std::string>() + " is not a string");
        texts.push_back(item.cast<std::string>());
    }
    return texts;
}

} // namespace velofold::python
