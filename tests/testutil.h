#pragma once

#include "store/store.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace velofold::test {

std::unique_ptr<SpectrumStore> makeStore();

// A store as an Open of one run leaves it before its reduction: the counts fill writes into SumMatrix, row 128
// zero, the same counts in WorkMatrix, the full window, one file.
std::unique_ptr<SpectrumStore> loadedStore(const std::function<void(Matrix&)>& fill);

// Random counts in [low, high] for rows 0..128 (row 128 too: files may carry it).
void fillRandom(Matrix& matrix, unsigned seed, std::uint32_t low, std::uint32_t high);

// A matrix on the heap (half a megabyte is too much for a test's stack).
struct MatrixBox {
    Matrix m {};
};
std::unique_ptr<MatrixBox> randomMatrix(unsigned seed, std::uint32_t high = 100000);

// The names in a folder, sorted.
std::vector<std::string> entries(const std::filesystem::path& folder);

std::string readBytes(const std::filesystem::path& path);
void writeBytes(const std::filesystem::path& path, const void* data, std::size_t size);
void writeMatrix(const std::filesystem::path& path, const Matrix& matrix);
// A run whose rows 1..127 hold count in every cell: over rows 10..20 each folded channel sums 2 * 11 * count.
void writeFlatRun(const std::filesystem::path& path, std::uint32_t count);

// True when every part of the store a load or a reduction may change is equal.
bool sameState(const SpectrumStore& a, const SpectrumStore& b);

// A fresh folder removed at the end of the test.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    std::filesystem::path operator/(const std::string& name) const { return m_path / name; }
    const std::filesystem::path& path() const { return m_path; }

private:
    std::filesystem::path m_path;
};

// A locale whose decimal point is a comma (the LC_NUMERIC of de_DE), made once per process with localedef in a
// folder of its own: a process under LOCPATH=folder and LC_ALL=name uses it. skip, when set, says why it could not
// be made.
struct CommaLocale {
    std::string folder;
    std::string name;
    std::string skip;
};
const CommaLocale& commaLocale();

} // namespace velofold::test
