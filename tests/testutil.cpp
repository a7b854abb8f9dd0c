#include "testutil.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <sys/wait.h>

namespace velofold::test {

std::unique_ptr<SpectrumStore> makeStore() { return std::make_unique<SpectrumStore>(); }

std::unique_ptr<SpectrumStore> loadedStore(const std::function<void(Matrix&)>& fill)
{
    auto store = makeStore();
    fill(store->SumMatrix);
    // A load keeps rows 0..127; row 0 is never rebuilt by the reduction, so it stays as loaded in WorkMatrix.
    std::fill(std::begin(store->SumMatrix[kRows - 1]), std::end(store->SumMatrix[kRows - 1]), 0u);
    std::memcpy(store->WorkMatrix, store->SumMatrix, sizeof(Matrix));
    store->FilesOpened = 1;
    store->AmpLow = 1;
    store->AmpHigh = 128;
    return store;
}

void fillRandom(Matrix& matrix, unsigned seed, std::uint32_t low, std::uint32_t high)
{
    // splitmix64, scaled onto the range by a multiplication: many suites fill several matrices per test, and the
    // standard engine and distribution took most of a second for three under the sanitizers.
    std::uint64_t state = seed;
    const std::uint64_t span = std::uint64_t(high) - low + 1;
    for (auto& row : matrix)
        for (auto& cell : row) {
            std::uint64_t z = (state += 0x9E3779B97F4A7C15u);
            z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
            z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
            z ^= z >> 31;
            cell = low + std::uint32_t(((z >> 32) * span) >> 32);
        }
}

std::unique_ptr<MatrixBox> randomMatrix(unsigned seed, std::uint32_t high)
{
    auto box = std::make_unique<MatrixBox>();
    fillRandom(box->m, seed, 0, high);
    return box;
}

std::vector<std::string> entries(const std::filesystem::path& folder)
{
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

std::string readBytes(const std::filesystem::path& path)
{
    // In blocks: a character at a time took most of a second for a few runs' files under the sanitizers.
    std::ifstream in(path, std::ios::binary);
    std::string bytes;
    char block[65536];
    while (in.read(block, sizeof block) || in.gcount() > 0)
        bytes.append(block, std::size_t(in.gcount()));
    return bytes;
}

void writeBytes(const std::filesystem::path& path, const void* data, std::size_t size)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(static_cast<const char*>(data), std::streamsize(size));
    if (!out)
        throw std::runtime_error("cannot write fixture " + path.string());
}

void writeMatrix(const std::filesystem::path& path, const Matrix& matrix) { writeBytes(path, matrix, sizeof(Matrix)); }

void writeFlatRun(const std::filesystem::path& path, std::uint32_t count)
{
    auto box = std::make_unique<MatrixBox>();
    for (int i = 1; i <= kMeasuredRows; ++i)
        for (std::uint32_t& cell : box->m[i])
            cell = count;
    writeMatrix(path, box->m);
}

bool sameState(const SpectrumStore& a, const SpectrumStore& b)
{
    auto same = [](const auto& x, const auto& y) { return std::memcmp(&x, &y, sizeof x) == 0; };
    return same(a.WorkMatrix, b.WorkMatrix) && same(a.SumMatrix, b.SumMatrix)
        && same(a.FoldedSpectrum, b.FoldedSpectrum) && same(a.AmplitudeSpectrum, b.AmplitudeSpectrum)
        && same(a.RowBaseline, b.RowBaseline) && same(a.RowArea, b.RowArea) && same(a.RowEffect, b.RowEffect)
        && a.AmpLow == b.AmpLow && a.AmpHigh == b.AmpHigh && a.FoldShift == b.FoldShift
        && a.FilesOpened == b.FilesOpened && a.Selecting == b.Selecting && a.FoldAutoMin == b.FoldAutoMin;
}

TempDir::TempDir()
{
    std::string pattern = (std::filesystem::temp_directory_path() / "velofold-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error("cannot create a temporary folder");
    m_path = pattern;
}

TempDir::~TempDir()
{
    std::error_code ignored;
    std::filesystem::permissions(m_path, std::filesystem::perms::owner_all, ignored);
    std::filesystem::remove_all(m_path, ignored);
}

namespace {

    CommaLocale makeCommaLocale()
    {
        static TempDir folder;
        const std::filesystem::path source = folder / "comma.def";
        const char definition[]
            = "LC_CTYPE\ncopy \"POSIX\"\nEND LC_CTYPE\nLC_NUMERIC\ncopy \"de_DE\"\nEND LC_NUMERIC\n";
        writeBytes(source, definition, sizeof definition - 1);
        // -c: the categories left out (time, money, ...) are only warned about. A plain ASCII character map keeps it
        // quick; only the decimal point matters here.
        const std::string command = "localedef -c -i '" + source.string() + "' -f ANSI_X3.4-1968 '"
            + (folder / "xx_XX").string() + "' >/dev/null 2>&1";
        const int status = std::system(command.c_str());
        if (!std::filesystem::exists(folder / "xx_XX" / "LC_NUMERIC"))
            return { {}, {}, "localedef could not make a comma locale (exit status " + std::to_string(status) + ")" };
        return { folder.path().string(), "xx_XX", {} };
    }

} // namespace

const CommaLocale& commaLocale()
{
    static const CommaLocale locale = makeCommaLocale();
    return locale;
}

} // namespace velofold::test
