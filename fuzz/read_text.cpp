// The readers of text spectra on any bytes: each either refuses, naming the file (and a line of the text when it
// names one), or gives what its rules promise; a .spc that reads is written and read back to the same counts.

#include "fuzz_util.h"

#include "files/foldedtable.h"
#include "files/rawspectrum.h"
#include "files/spectrumkind.h"
#include "files/textexport.h"
#include "store/store.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

using namespace velofold;

namespace {

// A refusal names the file first, and any line it names lies within the text.
bool wellNamed(const std::string& message, std::string_view text)
{
    if (message.rfind("in: ", 0) != 0)
        return false;
    if (message.rfind("in: line ", 0) != 0)
        return true;
    int line = 0;
    const char* first = message.data() + 9;
    const auto parsed = std::from_chars(first, message.data() + message.size(), line);
    const long lines = long(std::count(text.begin(), text.end(), '\n')) + 1;
    return parsed.ec == std::errc() && line >= 1 && line <= lines;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    const Result<SpectrumKind> kind = spectrumKind("in", text, size);
    VELOFOLD_FUZZ_CHECK(kind || wellNamed(kind.error(), text));

    const Result<FoldedTable> table = readFoldedTable("in", text);
    if (!table) {
        VELOFOLD_FUZZ_CHECK(wellNamed(table.error(), text));
    } else {
        const FoldedTable& t = *table;
        VELOFOLD_FUZZ_CHECK(t.velocity.size() == t.counts.size() && t.velocity.size() >= kLeastFoldedPoints);
        const bool rising = t.velocity[1] > t.velocity[0];
        for (std::size_t k = 0; k < t.velocity.size(); ++k) {
            VELOFOLD_FUZZ_CHECK(std::isfinite(t.velocity[k]));
            VELOFOLD_FUZZ_CHECK(t.counts[k] >= 0 && t.counts[k] == std::floor(t.counts[k]));
            if (k > 0)
                VELOFOLD_FUZZ_CHECK(rising ? t.velocity[k] > t.velocity[k - 1] : t.velocity[k] < t.velocity[k - 1]);
        }
        VELOFOLD_FUZZ_CHECK(!foldedPointsFault(t.velocity, t.counts));
    }

    const Result<RawSpectrum> raw = readRawSpectrum("in", text);
    VELOFOLD_FUZZ_CHECK(raw || wellNamed(raw.error(), text));

    const Result<std::array<std::uint64_t, kHalf>> spc = readSpectrumText("in", text);
    if (!spc) {
        VELOFOLD_FUZZ_CHECK(wellNamed(spc.error(), text));
    } else {
        static const std::unique_ptr<SpectrumStore> store = std::make_unique<SpectrumStore>();
        std::copy(spc->begin(), spc->end(), store->FoldedSpectrum);
        const Result<std::array<std::uint64_t, kHalf>> again = readSpectrumText("in", formatSpectrumText(*store));
        VELOFOLD_FUZZ_CHECK(again && *again == *spc);
    }
    return 0;
}
