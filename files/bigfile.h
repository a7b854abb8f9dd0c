#pragma once

#include "fileresult.h"
#include "store/store.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace velofold {

inline constexpr std::size_t kMatrixBytes = sizeof(Matrix); // 528,384: 129 rows of 1024 little-endian counts

// Sums rows 0..127 of the files into WorkMatrix and SumMatrix, sets FilesOpened and the window 1..128.
// A file that cannot be opened or read whole, or a sum that passes 2^32 - 1 in any cell, fails the whole load
// with a message naming the file; the load in force (matrices, counts, window, derived arrays) stays as it was.
// Files longer than a matrix are read from their first 528,384 bytes. Anything but a regular file (a folder, a
// pipe, a device) is refused before a byte is read, so a pipe nobody writes to cannot hang the load.
FileResult LoadMatrixFiles(SpectrumStore& store, const std::vector<std::string>& names);

// LoadMatrixFiles for a store that is reduced before anything else reads it, as on the command line, without the
// two copies of the sum: it is made in SumMatrix itself, and WorkMatrix takes only row 0 (the reduction rebuilds
// rows 1..127). A failed load leaves the matrices holding part of a sum, and the store fit only for another load.
FileResult loadMatrixFilesToReduce(SpectrumStore& store, const std::vector<std::string>& names);

// What a load summed: .big matrices, or raw one-row spectra, whose counts lie in row kOneRow alone (the first of
// the rows the shift rotates), the other rows zero: any window that holds the row folds them alike.
enum class RunShape { Matrix, OneRow };
inline constexpr int kOneRow = 1;

// loadMatrixFilesToReduce for runs given as .big files or as raw one-row text spectra (rawspectrum.h), told apart by
// their content (spectrumkind.h), whatever their names: the raw spectra are summed into row kOneRow. A load sums
// runs of one shape, which shape tells; a text that is no run (a folded spectrum, no numbers) is refused naming
// what was expected, a malformed raw spectrum naming its line, and bytes that are no text as a .big of their length.
// A text is taken for a run up to half a .big's size.
FileResult loadRunFilesToReduce(SpectrumStore& store, const std::vector<std::string>& names, RunShape& shape);

// A run for loadRunsToReduce: the file of that name, or counts a front end already holds in memory (129 rows of 1024,
// row-major, as a .big file), which messages call by the name.
struct RunSource {
    std::string name;
    const std::uint32_t* counts = nullptr;
};

// loadMatrixFilesToReduce for runs of which some may be in memory already: the same sum, checks and messages. With
// shape, a file may be a raw one-row spectrum too, as loadRunFilesToReduce reads them (counts in memory are a
// matrix).
FileResult loadRunsToReduce(SpectrumStore& store, const std::vector<RunSource>& runs, RunShape* shape = nullptr);

// One .big file whole, all 129 rows, as it lies on disk; refused like a file of a load, with the same messages.
FileResult readMatrixFile(const std::string& name, Matrix& matrix);

// Writes all 129 rows of WorkMatrix.
FileResult SaveMatrixFile(const SpectrumStore& store, const std::string& name);

} // namespace velofold
