// Folded spectra other programs write as text, read as numpy arrays.

#include "convert.h"

#include "files/spectrumfile.h"

namespace velofold::python {

namespace {

    const char* const kReadTableDoc = R"(read_table(path, columns=None)

Read a folded spectrum written as a table of numbers: a velocity and a counts
column, as fold --table writes them or another program exports them.

Parameters
----------
path : str or os.PathLike
    The text file. Fields are separated by white space, and by ';' or ','
    when the first line of numbers holds one; numbers use a decimal point
    whatever the locale. Lines starting with '#', and lines before the first
    line of numbers, are skipped.
columns : (int, int), optional
    The velocity's and the counts' column, counted from 1. Without it the
    table has two columns (velocity counts) or three (velocity counts sigma,
    the sigma held to sqrt(counts)).

Returns
-------
(numpy.ndarray, numpy.ndarray)
    The velocities (mm/s) and the counts, dtype float64, in the file's order.

Raises
------
OSError
    The file cannot be opened or read.
ValueError
    The table is refused, the message naming its line: a wrong column count,
    a field that is no number, a negative or fractional count, a sigma that
    is no sqrt(counts), velocities that repeat or turn back, fewer than 64
    points; or the columns are not two different numbers from 1.
)";

    // Turns the Python pair into column numbers, which stay counted from 1. None gives a default
    // TableColumns, leaving the choice to the reader.
    TableColumns toColumns(const py::handle& given)
    {
        if (given.is_none())
            return {};
        // A str is a sequence as well, so "12" would pass as a pair without the first test. The
        // sequence test comes before len, which raises its own error for an object without a
        // length.
        if (py::isinstance<py::str>(given) || !py::isinstance<py::sequence>(given) || py::len(given) != 2)
            raiseError(PyExc_TypeError, "columns: expected (velocity column, counts column)");
        const py::sequence pair = py::reinterpret_borrow<py::sequence>(given);
        // The lower limit of 1 makes toInteger refuse a column 0.
        const TableColumns columns { std::size_t(toInteger<std::uint64_t>(pair[0], "columns", 1)),
            std::size_t(toInteger<std::uint64_t>(pair[1], "columns", 1)) };
        if (columns.velocity == columns.counts)
            raiseError(PyExc_ValueError, "columns: velocity and counts in the same column");
        return columns;
    }

} // namespace

void bindTables(py::module_& m)
{
    m.def(
        "read_table",
        [](const py::object& path, const py::object& columns) {
            const std::string name = toPath(path, "path");
            const TableColumns chosen = toColumns(columns);
            // Declared before the block so that it outlives it; the starting failure is always
            // overwritten by the read.
            Result<FoldedTable> read = fail("");
            {
                // Path and columns are plain C++ values by now, so the file can be read without
                // the GIL.
                py::gil_scoped_release released;
                read = readFoldedTableFile(name, chosen);
            }
            // Raised only after the block, because setting a Python exception needs the GIL again.
            if (!read)
                raiseFailure(read.failure());
            return py::make_tuple(toArray(read->velocity), toArray(read->counts));
        },
        py::arg("path"), py::arg("columns") = py::none(), kReadTableDoc);
}

} // namespace velofold::python
