// The input is an arbitrary file loaded as a .big: alone, then summed with itself, and whatever a load accepts is
// reduced and formatted.

#include "fuzz_util.h"

#include "files/bigfile.h"
#include "files/textexport.h"
#include "store/reduction.h"

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <string>
#include <unistd.h>

using namespace velofold;

namespace {

// One row fewer than the store's kRows, since a file does not fill the last one.
constexpr int kLoadedRows = 128;
constexpr std::size_t kLoadedCells = std::size_t(kLoadedRows) * kColumns;

// The load in force before each input: not the default one, so that a failed load that resets or half-writes
// anything shows. Row 128 stays empty, as in every real load.
const SpectrumStore& earlierLoad()
{
    static const std::unique_ptr<SpectrumStore> store = [] {
        auto s = std::make_unique<SpectrumStore>();
        for (int i = 0; i < kLoadedRows; ++i)
            for (int j = 0; j < kColumns; ++j)
                s->SumMatrix[i][j] = std::uint32_t(i * 7 + j % 13);
        // The two matrices must agree, as checkLoaded also demands after a real load.
        std::memcpy(s->WorkMatrix, s->SumMatrix, sizeof s->SumMatrix);
        s->FilesOpened = 3;
        s->AmpLow = 9;
        s->AmpHigh = 77;
        Reduce(*s, "5");
        return s;
    }();
    return *store;
}

// Everything but the scratch matrices a load is free to use.
bool sameLoad(const SpectrumStore& a, const SpectrumStore& b)
{
    constexpr std::size_t scratchEnd = offsetof(SpectrumStore, PendingMatrix) + sizeof(Matrix);
    // The comparison skips one block of bytes, from FileMatrix to the end of PendingMatrix. A
    // member placed between them would go unchecked without notice, so this stops the build
    // instead.
    static_assert(offsetof(SpectrumStore, FileMatrix) + sizeof(Matrix) == offsetof(SpectrumStore, PendingMatrix));
    constexpr std::size_t scratchBegin = offsetof(SpectrumStore, FileMatrix);
    const auto* x = reinterpret_cast<const unsigned char*>(&a);
    const auto* y = reinterpret_cast<const unsigned char*>(&b);
    // Comparing raw bytes takes in padding as well, which works because the snapshots are made
    // with memcpy.
    return std::memcmp(x, y, scratchBegin) == 0
        && std::memcmp(x + scratchEnd, y + scratchEnd, sizeof(SpectrumStore) - scratchEnd) == 0;
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

void checkFailedLoad(
    const FileResult& result, const SpectrumStore& store, const SpectrumStore& before, const std::string& name)
{
    // The user has to learn which file failed, and nothing of the load in force may have changed.
    VELOFOLD_FUZZ_CHECK(contains(result.message, name));
    VELOFOLD_FUZZ_CHECK(sameLoad(store, before));
}

// The loaded counts must be the file's (times `copies`), and the load's bookkeeping set.
void checkLoaded(const SpectrumStore& store, const std::uint32_t* cells, std::uint32_t copies, int files)
{
    VELOFOLD_FUZZ_CHECK(store.FilesOpened == files);
    VELOFOLD_FUZZ_CHECK(store.AmpLow == 1 && store.AmpHigh == 128);
    static const std::unique_ptr<std::uint32_t[]> expected = std::make_unique<std::uint32_t[]>(kLoadedCells);
    // Doubling is only asked for once no cell reaches 2^31, so the largest product is 2 *
    // 0x7fffffff = 0xfffffffe and nothing wraps.
    for (std::size_t c = 0; c < kLoadedCells; ++c)
        expected[c] = cells[c] * copies;
    const std::size_t bytes = kLoadedCells * sizeof(std::uint32_t);
    // Covers the first 128 rows, which lie one after another in memory; the row after them is not
    // compared.
    VELOFOLD_FUZZ_CHECK(std::memcmp(store.WorkMatrix, expected.get(), bytes) == 0);
    VELOFOLD_FUZZ_CHECK(std::memcmp(store.SumMatrix, expected.get(), bytes) == 0);
}

// Reduces what was loaded and checks the sums against the counts and the texts against the sums.
void checkReduced(SpectrumStore& store)
{
    Reduce(store, "0");
    std::uint64_t folded = 0;
    for (std::uint64_t count : store.FoldedSpectrum)
        folded += count;
    std::uint64_t counted = 0;
    // Row 0 is left out, so the folded total is expected to hold the counts of rows 1 to 128 only.
    // The sums are 64 bits wide because a row of 32-bit cells can pass 2^32.
    for (int i = 1; i < kRows; ++i) {
        std::uint64_t row = 0;
        for (std::uint32_t count : store.WorkMatrix[i])
            row += count;
        // The last row still counts towards the total, but its amplitude is not compared.
        if (i < kRows - 1)
            VELOFOLD_FUZZ_CHECK(store.AmplitudeSpectrum[i] == row);
        counted += row;
    }
    // Folding may move counts between channels but must neither lose nor repeat one.
    VELOFOLD_FUZZ_CHECK(folded == counted);

    const std::string spectrum = formatSpectrumText(store);
    std::size_t line = 0;
    std::size_t start = 0;
    for (std::size_t end; (end = spectrum.find("\r\n", start)) != std::string::npos; start = end + 2, ++line) {
        if (line >= 7 && line < 7 + kHalf) {
            const std::string value = spectrum.substr(start, end - start);
            char expected[32];
            std::snprintf(expected, sizeof expected, "%8" PRIu64, store.FoldedSpectrum[line - 7]);
            VELOFOLD_FUZZ_CHECK(value == expected);
        }
    }
    // Nothing may follow the last CR LF, and the lines must number 7 + 512 + 1 = 520.
    VELOFOLD_FUZZ_CHECK(start == spectrum.size() && line == 7 + kHalf + 1);

    const std::string table = formatAmplitudeTable(store);
    std::size_t lines = 0;
    for (std::size_t at = 0; (at = table.find("\r\n", at)) != std::string::npos; at += 2)
        ++lines;
    // One line for each of the 129 rows and one for the closing rule.
    VELOFOLD_FUZZ_CHECK(lines == kRows + 1 && table.size() >= 2 && table.compare(table.size() - 2, 2, "\r\n") == 0);
    // The figures must stay finite whatever was loaded, even a file of zeros.
    VELOFOLD_FUZZ_CHECK(!contains(table, "nan") && !contains(table, "inf"));
}

bool writeAll(const std::string& name, const std::uint8_t* data, std::size_t size)
{
    const int file = ::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (file < 0)
        return false;
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::write(file, data + done, size - done);
        // A write may take fewer bytes than asked, so the loop goes on from where it stopped; an
        // error or a zero leaves done short of size.
        if (n <= 0)
            break;
        done += std::size_t(n);
    }
    // The close comes first in the condition, so the descriptor is released after a short write
    // too.
    return ::close(file) == 0 && done == size;
}

} // namespace

// Each input goes through two loads in a fixed order. The first runs over earlierLoad and the
// second over the result of the first, and before each one a snapshot is taken that a failed load
// must still match.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const std::string name = velofold::fuzz::privateFolder() + "/input.big";
    VELOFOLD_FUZZ_CHECK(writeAll(name, data, size));

    static const std::unique_ptr<SpectrumStore> store = std::make_unique<SpectrumStore>();
    static const std::unique_ptr<SpectrumStore> before = std::make_unique<SpectrumStore>();
    // The stores are reused from input to input, so this copy is what keeps a result from
    // depending on the inputs before it.
    std::memcpy(static_cast<void*>(store.get()), &earlierLoad(), sizeof(SpectrumStore));

    // The cells as the file holds them, little-endian like the machine.
    std::unique_ptr<std::uint32_t[]> cells;
    // A longer file is accepted as well, and the bytes past kMatrixBytes are not looked at here.
    const bool whole = size >= kMatrixBytes;
    if (whole) {
        cells = std::make_unique<std::uint32_t[]>(kLoadedCells);
        std::memcpy(cells.get(), data, kLoadedCells * sizeof(std::uint32_t));
    }

    std::memcpy(static_cast<void*>(before.get()), store.get(), sizeof(SpectrumStore));
    const FileResult alone = LoadMatrixFiles(*store, { name });
    // Size alone decides: a single file has no sum that could overflow, so any cell values must
    // load.
    VELOFOLD_FUZZ_CHECK(alone.ok == whole);
    if (!alone) {
        checkFailedLoad(alone, *store, *before, name);
        return 0;
    }
    checkLoaded(*store, cells.get(), 1, 1);

    // Summed with itself, the load fails exactly when some cell holds 2^31 or more, and names the first such cell.
    std::size_t firstOver = kLoadedCells;
    // The second condition ends the search at the first hit. If there is none, firstOver keeps
    // kLoadedCells, which stands for no overflow.
    for (std::size_t c = 0; c < kLoadedCells && firstOver == kLoadedCells; ++c)
        if (cells[c] >= 0x80000000u)
            firstOver = c;
    // From here the load to preserve is the single one just checked, no longer earlierLoad.
    std::memcpy(static_cast<void*>(before.get()), store.get(), sizeof(SpectrumStore));
    const FileResult twice = LoadMatrixFiles(*store, { name, name });
    VELOFOLD_FUZZ_CHECK(twice.ok == (firstOver == kLoadedCells));
    if (!twice) {
        checkFailedLoad(twice, *store, *before, name);
        // Cells run row by row, so index kColumns + 5 is row 1, channel 5. The closing space keeps
        // channel 5 from matching 51.
        const std::string where = "(row " + std::to_string(firstOver / kColumns) + ", channel "
            + std::to_string(firstOver % kColumns) + " ";
        VELOFOLD_FUZZ_CHECK(contains(twice.message, where));
        // The single load is still in force after the failure, so it must reduce as if the second
        // had never been tried.
        checkReduced(*store);
    } else {
        checkLoaded(*store, cells.get(), 2, 2);
        checkReduced(*store);
    }
    return 0;
}
