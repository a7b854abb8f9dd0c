// StrToInt on the input as text, held to a reference written from the accepted language alone: an optional sign,
// then one or more decimal digits, with a value in int32. A rejected text must leave Reduce's store as it was.

#include "fuzz_util.h"

#include "store/reduction.h"
#include "text/strtoint.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

using namespace velofold;

namespace {

// Digit strings are compared as text against the limits, so no arithmetic can wrap.
std::optional<std::int32_t> reference(std::string_view text)
{
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty())
        return std::nullopt;
    for (char c : text)
        if (c < '0' || c > '9')
            return std::nullopt;
    while (text.size() > 1 && text.front() == '0')
        text.remove_prefix(1);
    const std::string_view limit = negative ? "2147483648" : "2147483647";
    if (text.size() > limit.size() || (text.size() == limit.size() && text > limit))
        return std::nullopt;
    std::int64_t value = 0;
    for (char c : text)
        value = value * 10 + (c - '0');
    return std::int32_t(negative ? -value : value);
}

SpectrumStore& reducedStore()
{
    static const std::unique_ptr<SpectrumStore> store = [] {
        auto s = std::make_unique<SpectrumStore>();
        for (int i = 0; i < kRows - 1; ++i)
            for (int j = 0; j < kColumns; ++j)
                s->SumMatrix[i][j] = std::uint32_t(1000 + i * 3 + (j * 31) % 17);
        s->AmpLow = 100;
        s->AmpHigh = 20;
        Reduce(*s, "-3");
        return s;
    }();
    return *store;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    const std::optional<std::int32_t> expected = reference(text);

    std::optional<std::int32_t> got;
    try {
        got = StrToInt(text);
    } catch (const ConversionError& error) {
        // what() is a C string: a text holding a NUL byte (no edit or argument can) reads as cut short there.
        const std::string message = "'" + text + "' is not a valid integer value";
        VELOFOLD_FUZZ_CHECK(std::strcmp(error.what(), message.c_str()) == 0);
    }
    VELOFOLD_FUZZ_CHECK(got == expected);

    SpectrumStore& store = reducedStore();
    if (!expected) {
        static const std::unique_ptr<SpectrumStore> before = std::make_unique<SpectrumStore>();
        std::memcpy(static_cast<void*>(before.get()), &store, sizeof(SpectrumStore));
        bool thrown = false;
        try {
            Reduce(store, text);
        } catch (const ConversionError&) {
            thrown = true;
        }
        VELOFOLD_FUZZ_CHECK(thrown);
        VELOFOLD_FUZZ_CHECK(std::memcmp(&store, before.get(), sizeof(SpectrumStore)) == 0);
    }
    return 0;
}
