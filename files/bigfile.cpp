#include "bigfile.h"

#include "atomicwrite.h"
#include "rawspectrum.h"
#include "spectrumkind.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

static_assert(std::endian::native == std::endian::little, "the .big format is little-endian, as the matrices");

namespace velofold {

namespace {

    constexpr int kSummedRows = 128;
    constexpr std::size_t kSummedCells = std::size_t(kSummedRows) * kColumns;

    // Reads the first kMatrixBytes of the file in pieces of `piece` bytes, each into the start of `buffer`, and hands
    // each piece to consume(offset, bytes), which returns a failure to stop. Plain system calls rather than a
    // buffered stream: the data goes straight where it is wanted, with no stream to set up. A regular file shorter
    // than its first piece lies whole at the start of `buffer` when the read fails: shortBytes, when given, is then
    // set to its length, for a caller that reads text spectra to try it as one.
    template <typename Consume>
    FileResult readMatrix(
        const std::string& name, void* buffer, std::size_t piece, Consume consume, std::size_t* shortBytes = nullptr)
    {
        // Opened without waiting, so that a pipe nobody writes to cannot hang the load; only a regular file is read.
        const int file = ::open(name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (file < 0)
            return FileResult::failure("Error open file" + name);
        struct stat info { };
        const int statError = ::fstat(file, &info) == 0 ? 0 : errno;
        if (statError != 0 || !S_ISREG(info.st_mode)) {
            ::close(file);
            const char* why = statError != 0 ? std::strerror(statError)
                : S_ISDIR(info.st_mode)      ? std::strerror(EISDIR)
                                             : "not a regular file";
            return FileResult::failure("Error read file " + name + " (" + why + ")");
        }
        FileResult result = FileResult::success();
        std::size_t done = 0;
        std::size_t got = 0;
        int error = 0;
        bool waiting = false;
        while (done < kMatrixBytes && error == 0) {
            const std::size_t want = std::min(piece, kMatrixBytes - done);
            got = 0;
            while (got < want) {
                const ssize_t n = ::read(file, static_cast<char*>(buffer) + got, want - got);
                if (n > 0)
                    got += std::size_t(n);
                else if (n == 0)
                    break;
                else if (errno == EAGAIN && !waiting) {
                    // Back to waiting reads: some file systems (FUSE) pass the flag on for regular files too. Only
                    // then, as a system call per file costs a load of many files a measurable share.
                    ::fcntl(file, F_SETFL, 0);
                    waiting = true;
                } else if (errno != EINTR) {
                    error = errno;
                    break;
                }
            }
            if (got < want)
                break;
            if (result = consume(done, want); !result)
                break;
            done += want;
        }
        ::close(file);
        if (!result)
            return result;
        if (error != 0)
            return FileResult::failure("Error read file " + name + " (" + std::strerror(error) + ")");
        if (done == 0 && shortBytes)
            *shortBytes = got;
        if (done != kMatrixBytes)
            return FileResult::malformedRun("Error read file " + name + " (" + std::to_string(done + got)
                + " bytes; a .big file has " + std::to_string(kMatrixBytes) + ")");
        return FileResult::success();
    }

    [[gnu::always_inline]] inline std::uint32_t addCells(std::uint32_t* sum, const std::uint32_t* counts, std::size_t n)
    {
        std::uint32_t wrapped = 0;
        for (std::size_t c = 0; c < n; ++c) {
            const std::uint32_t s = sum[c] + counts[c];
            wrapped |= std::uint32_t(s < counts[c]);
            sum[c] = s;
        }
        return wrapped;
    }

    // Adds n counts into the sum modulo 2^32; true when some cell passed 2^32 - 1. One instance per instruction set,
    // chosen at run time.
    __attribute__((target_clones("avx512f", "avx2", "default"))) bool addChecked(
        std::uint32_t* sum, const std::uint32_t* counts, std::size_t n)
    {
        // Wide vectors go fastest on whole cache lines. The store's matrices share their offset from a 64-byte
        // boundary: the first few cells go one by one, the rest in aligned vectors.
        const auto address = [](const void* p) { return reinterpret_cast<std::uintptr_t>(p); };
        if ((address(sum) - address(counts)) % 64 != 0)
            return addCells(sum, counts, n) != 0;
        const std::size_t head = std::min(n, (64 - address(sum) % 64) % 64 / sizeof(std::uint32_t));
        const std::uint32_t wrapped = addCells(sum, counts, head)
            | addCells(static_cast<std::uint32_t*>(__builtin_assume_aligned(sum + head, 64)),
                static_cast<const std::uint32_t*>(__builtin_assume_aligned(counts + head, 64)), n - head);
        return wrapped != 0;
    }

    // Names the first of the n cells from cell `first` on (counted from row 0) whose sum passes 2^32 - 1.
    FileResult overflowFailure(const std::string& name, const std::uint32_t* before, const std::uint32_t* counts,
        std::size_t n, std::size_t first)
    {
        for (std::size_t c = 0; c < n; ++c)
            if (std::uint32_t(before[c] + counts[c]) < counts[c])
                return FileResult::malformedRun("Count overflow adding file" + name + " (row "
                    + std::to_string((first + c) / kColumns) + ", channel " + std::to_string((first + c) % kColumns)
                    + " passes 4294967295)");
        return FileResult::malformedRun("Count overflow adding file" + name);
    }

} // namespace

namespace {

    // A text run is recognised up to the size of the pieces a load reads, so that it is one whatever its place.
    constexpr std::size_t kLargestTextRun = kMatrixBytes / 2;

    // The run whose bytes (a file shorter than a .big) failed as a matrix, tried as a raw one-row spectrum and, when it
    // is one, summed into row kOneRow of `sum`, the first run's making the rest zero. A text that is no run is refused
    // naming what was expected; bytes that are no text keep the matrix's failure.
    FileResult addOneRow(
        const std::string& name, std::string_view bytes, FileResult matrixFailure, bool first, std::uint32_t* sum)
    {
        if (bytes.size() > kLargestTextRun)
            return matrixFailure;
        const Result<SpectrumKind> kind = spectrumKind(name, bytes, bytes.size());
        if (!kind)
            return FileResult::malformedRun(kind.error());
        if (*kind == SpectrumKind::Run)
            return matrixFailure;
        if (*kind != SpectrumKind::RawRow)
            return FileResult::malformedRun(name + ": a folded spectrum, where a run was expected: a .big matrix ("
                + std::to_string(kMatrixBytes) + " bytes) or a raw spectrum of " + std::to_string(kColumns)
                + " channels");
        const Result<RawSpectrum> raw = readRawSpectrum(name, bytes);
        if (!raw)
            return FileResult::malformedRun(raw.error());
        std::uint32_t* row = sum + std::size_t(kOneRow) * kColumns;
        if (first) {
            std::fill(sum, sum + kSummedCells, 0u);
            std::copy(raw->begin(), raw->end(), row);
        } else if (addChecked(row, raw->data(), kColumns)) {
            for (int c = 0; c < kColumns; ++c)
                row[c] -= (*raw)[std::size_t(c)];
            return overflowFailure(name, row, raw->data(), kColumns, std::size_t(kOneRow) * kColumns);
        }
        return FileResult::success();
    }

    // Sums rows 0..127 of the runs into `sum`, a whole matrix; the first is read (or copied) straight into it. Row
    // 128 of `sum` is left holding the last file read's row 128, or the reading's remains. run(k) gives the k-th
    // run's name and its counts in memory, or nullptr for a file of that name. With shape, a file may be a raw
    // one-row spectrum too (addOneRow), and shape says which the runs were; runs of both shapes are refused.
    template <typename Run>
    FileResult sumRuns(std::size_t count, Run run, std::uint32_t* sum, std::uint32_t* buffer, RunShape* shape = nullptr)
    {
        if (count == 0)
            return FileResult::failure("No file to open");
        for (std::size_t k = 0; k < count; ++k) {
            // Named, not bound: a lambda below captures the name, which older compilers refuse for a binding.
            const auto source = run(k);
            const std::string& name = source.first;
            const std::uint32_t* counts = source.second;
            FileResult read = FileResult::success();
            std::size_t shortBytes = 0;
            std::size_t* textRun = shape ? &shortBytes : nullptr;
            if (counts && k == 0) {
                std::memcpy(sum, counts, kMatrixBytes);
            } else if (counts) {
                if (addChecked(sum, counts, kSummedCells)) {
                    for (std::size_t c = 0; c < kSummedCells; ++c)
                        sum[c] -= counts[c];
                    read = overflowFailure(name, sum, counts, kSummedCells, 0);
                }
            } else if (k == 0) {
                read = readMatrix(
                    name, sum, kMatrixBytes, [](std::size_t, std::size_t) { return FileResult::success(); }, textRun);
            } else {
                // The others are read in halves, each added while it is still in cache: half a matrix of buffer
                // and the sum fit in the processor's cache together, a whole one does not.
                read = readMatrix(
                    name, buffer, kMatrixBytes / 2,
                    [&](std::size_t offset, std::size_t bytes) {
                        const std::size_t first = offset / sizeof(std::uint32_t);
                        const std::size_t n = std::min(kSummedCells, first + bytes / sizeof(std::uint32_t)) - first;
                        if (!addChecked(sum + first, buffer, n))
                            return FileResult::success();
                        // Undo this piece's addition so the offending cell can be named; the earlier ones did not
                        // overflow.
                        for (std::size_t c = 0; c < n; ++c)
                            sum[first + c] -= buffer[c];
                        return overflowFailure(name, sum + first, buffer, n, first);
                    },
                    textRun);
            }
            const bool oneRow = !read && shortBytes > 0;
            if (oneRow)
                read = addOneRow(name,
                    std::string_view(reinterpret_cast<const char*>(k == 0 ? sum : buffer), shortBytes), read, k == 0,
                    sum);
            if (!read)
                return read;
            if (shape) {
                const RunShape made = oneRow ? RunShape::OneRow : RunShape::Matrix;
                if (k > 0 && made != *shape)
                    return FileResult::malformedRun(name
                        + (oneRow ? ": a raw one-row spectrum among .big runs"
                                  : ": a .big run among raw one-row spectra")
                        + ": a sum takes runs of one kind");
                *shape = made;
            }
        }
        return FileResult::success();
    }

    FileResult sumFiles(const std::vector<std::string>& names, std::uint32_t* sum, std::uint32_t* buffer)
    {
        return sumRuns(
            names.size(),
            [&](std::size_t k) { return std::pair<const std::string&, const std::uint32_t*>(names[k], nullptr); }, sum,
            buffer);
    }

    void loaded(SpectrumStore& store, std::size_t runs)
    {
        store.FilesOpened = std::int32_t(runs);
        store.AmpLow = 1;
        store.AmpHigh = 128;
    }

} // namespace

FileResult LoadMatrixFiles(SpectrumStore& store, const std::vector<std::string>& names)
{
    if (FileResult read = sumFiles(names, &store.PendingMatrix[0][0], &store.FileMatrix[0][0]); !read)
        return read;
    const std::size_t summedBytes = kSummedCells * sizeof(std::uint32_t);
    std::memcpy(store.WorkMatrix, store.PendingMatrix, summedBytes);
    std::memcpy(store.SumMatrix, store.PendingMatrix, summedBytes);
    loaded(store, names.size());
    return FileResult::success();
}

FileResult loadMatrixFilesToReduce(SpectrumStore& store, const std::vector<std::string>& names)
{
    if (FileResult read = sumFiles(names, &store.SumMatrix[0][0], &store.FileMatrix[0][0]); !read)
        return read;
    std::fill(std::begin(store.SumMatrix[kRows - 1]), std::end(store.SumMatrix[kRows - 1]), 0u);
    std::copy(std::begin(store.SumMatrix[0]), std::end(store.SumMatrix[0]), store.WorkMatrix[0]);
    loaded(store, names.size());
    return FileResult::success();
}

FileResult loadRunsToReduce(SpectrumStore& store, const std::vector<RunSource>& runs, RunShape* shape)
{
    const auto run = [&](std::size_t k) {
        return std::pair<const std::string&, const std::uint32_t*>(runs[k].name, runs[k].counts);
    };
    if (FileResult read = sumRuns(runs.size(), run, &store.SumMatrix[0][0], &store.FileMatrix[0][0], shape); !read)
        return read;
    std::fill(std::begin(store.SumMatrix[kRows - 1]), std::end(store.SumMatrix[kRows - 1]), 0u);
    std::copy(std::begin(store.SumMatrix[0]), std::end(store.SumMatrix[0]), store.WorkMatrix[0]);
    loaded(store, runs.size());
    return FileResult::success();
}

FileResult loadRunFilesToReduce(SpectrumStore& store, const std::vector<std::string>& names, RunShape& shape)
{
    std::vector<RunSource> runs;
    runs.reserve(names.size());
    for (const std::string& name : names)
        runs.push_back({ name, nullptr });
    return loadRunsToReduce(store, runs, &shape);
}

FileResult readMatrixFile(const std::string& name, Matrix& matrix)
{
    return readMatrix(
        name, &matrix[0][0], kMatrixBytes, [](std::size_t, std::size_t) { return FileResult::success(); });
}

FileResult SaveMatrixFile(const SpectrumStore& store, const std::string& name)
{
    return writeFile(name, store.WorkMatrix, kMatrixBytes);
}

} // namespace velofold
