#include "bigfile.h"

#include "atomicwrite.h"

#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstring>

static_assert(std::endian::native == std::endian::little, "the .big format is little-endian, as the matrices");

namespace velofold {

namespace {

constexpr int kSummedRows = 128;
constexpr std::size_t kSummedCells = std::size_t(kSummedRows) * kColumns;

FileResult readMatrix(const std::string& name, Matrix& buffer)
{
    std::FILE* file = std::fopen(name.c_str(), "rb");
    if (file == nullptr)
        return FileResult::failure("Error open file" + name);
    const std::size_t got = std::fread(buffer, 1, kMatrixBytes, file);
    const int error = std::ferror(file) ? errno : 0;
    std::fclose(file);
    if (error != 0)
        return FileResult::failure("Error read file" + name + " (" + std::strerror(error) + ")");
    if (got != kMatrixBytes)
        return FileResult::failure("Error read file" + name + " (" + std::to_string(got) + " bytes; a .big file has "
            + std::to_string(kMatrixBytes) + ")");
    return FileResult::success();
}

// Adds the file's rows 0..127 into the sum; true when some cell passed 2^32 - 1.
bool addChecked(std::uint32_t* sum, const std::uint32_t* counts)
{
    std::uint32_t wrapped = 0;
    for (std::size_t c = 0; c < kSummedCells; ++c) {
        const std::uint32_t s = sum[c] + counts[c];
        wrapped |= std::uint32_t(s < counts[c]);
        sum[c] = s;
    }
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

    std::memset(store.PendingMatrix, 0, sizeof(store.PendingMatrix));
    for (const std::string& name : names) {
        if (FileResult read = readMatrix(name, store.FileMatrix); !read)
            return read;
        if (addChecked(&store.PendingMatrix[0][0], &store.FileMatrix[0][0])) {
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
