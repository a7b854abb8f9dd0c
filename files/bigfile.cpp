#include "bigfile.h"

#include "atomicwrite.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

static_assert(std::endian::native == std::endian::little, "the .big format is little-endian, as the matrices");

namespace velofold {

namespace {

constexpr int kSummedRows = 128;
constexpr std::size_t kSummedCells = std::size_t(kSummedRows) * kColumns;

// Plain system calls rather than a buffered stream: the matrix is read whole, in place, with no stream to set up.
FileResult readMatrix(const std::string& name, Matrix& buffer)
{
    const int file = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
    if (file < 0)
        return FileResult::failure("Error open file" + name);
    std::size_t got = 0;
    int error = 0;
    while (got < kMatrixBytes) {
        const ssize_t n = ::read(file, reinterpret_cast<char*>(buffer) + got, kMatrixBytes - got);
        if (n > 0)
            got += std::size_t(n);
        else if (n == 0)
            break;
        else if (errno != EINTR) {
            error = errno;
            break;
        }
    }
    ::close(file);
    if (error != 0)
        return FileResult::failure("Error read file" + name + " (" + std::strerror(error) + ")");
    if (got != kMatrixBytes)
        return FileResult::failure("Error read file" + name + " (" + std::to_string(got) + " bytes; a .big file has "
            + std::to_string(kMatrixBytes) + ")");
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

FileResult overflowFailure(const std::string& name, const Matrix& before, const Matrix& counts)
{
    for (int r = 0; r < kSummedRows; ++r)
        for (int c = 0; c < kColumns; ++c)
            if (std::uint32_t(before[r][c] + counts[r][c]) < counts[r][c])
                return FileResult::failure("Count overflow adding file" + name + " (row " + std::to_string(r)
                    + ", channel " + std::to_string(c) + " passes 4294967295)");
    return FileResult::failure("Count overflow adding file" + name);
}

} // namespace

FileResult LoadMatrixFiles(SpectrumStore& store, const std::vector<std::string>& names)
{
    if (names.empty())
        return FileResult::failure("No file to open");

    for (std::size_t k = 0; k < names.size(); ++k) {
        const std::string& name = names[k];
        // The first file is the sum so far: it is read straight into it.
        if (FileResult read = readMatrix(name, k == 0 ? store.PendingMatrix : store.FileMatrix); !read)
            return read;
        if (k > 0 && addChecked(&store.PendingMatrix[0][0], &store.FileMatrix[0][0], kSummedCells)) {
            // Undo this file's addition so the offending cell can be named.
            for (std::size_t c = 0; c < kSummedCells; ++c)
                (&store.PendingMatrix[0][0])[c] -= (&store.FileMatrix[0][0])[c];
            return overflowFailure(name, store.PendingMatrix, store.FileMatrix);
        }
    }

    const std::size_t summedBytes = kSummedCells * sizeof(std::uint32_t);
    std::memcpy(store.WorkMatrix, store.PendingMatrix, summedBytes);
    std::memcpy(store.SumMatrix, store.PendingMatrix, summedBytes);
    store.FilesOpened = std::int32_t(names.size());
    store.AmpLow = 1;
    store.AmpHigh = 128;
    return FileResult::success();
}

FileResult SaveMatrixFile(const SpectrumStore& store, const std::string& name)
{
    return WriteFile(name, store.WorkMatrix, kMatrixBytes);
}

} // namespace velofold
