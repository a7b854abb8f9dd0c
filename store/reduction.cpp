#include "reduction.h"

#include <algorithm>
#include <cstring>

namespace velofold {

namespace {

std::string conversionMessage(std::string_view text)
{
    std::string message = "'";
    message.append(text);
    message += "' is not a valid integer value";
    return message;
}

// Rows reduced side by side: their float chains are independent, so interleaving them hides the latency of
// the serial rounding chain within one row.
constexpr int kBlock = 8;

void restoreAndRotate(SpectrumStore& store, std::uint32_t rotation)
{
    const std::size_t tail = kHalf - rotation;
    for (int i = 1; i <= kMeasuredRows; ++i) {
        const std::uint32_t* sum = store.SumMatrix[i];
        std::uint32_t* work = store.WorkMatrix[i];
        std::memcpy(work, sum, kHalf * sizeof(std::uint32_t));
        std::memcpy(work + kHalf, sum + kHalf + rotation, tail * sizeof(std::uint32_t));
        std::memcpy(work + kHalf + tail, sum + kHalf, rotation * sizeof(std::uint32_t));
    }
}

void orderWindow(SpectrumStore& store)
{
    if (store.AmpHigh < store.AmpLow)
        std::swap(store.AmpLow, store.AmpHigh);
    if (store.AmpHigh > 128)
        store.AmpHigh = 128;
    if (store.AmpLow > 128)
        store.AmpLow = 128;
}

// Totals, baselines, areas and effects of rows first..first+count-1.
//
// Every term is formed exactly in double before its one rounding to float: pairs are below 2^33 and every
// baseline and partial area is a multiple of 2^-6 below 2^43, so no double operation here rounds, and the
// result equals the extended-precision evaluation term by term.
void measureRows(SpectrumStore& store, int first, int count)
{
    alignas(64) double pairs[kHalf][kBlock];
    std::uint64_t totals[kBlock] = {};
    for (int r = 0; r < kBlock; ++r) {
        if (r < count) {
            const std::uint32_t* row = store.WorkMatrix[first + r];
            std::uint64_t total = 0;
            for (int j = 0; j < kHalf; ++j) {
                const std::uint64_t pair = PairValue(row, j);
                total += pair;
                pairs[j][r] = double(pair);
            }
            totals[r] = total;
        } else {
            for (int j = 0; j < kHalf; ++j)
                pairs[j][r] = 0.0;
        }
    }

    float baseline[kBlock] = {};
    for (int j = 0; j < kBaselinePairs; ++j)
        for (int r = 0; r < kBlock; ++r)
            baseline[r] = float(double(baseline[r]) + pairs[j][r] * 0.015625);

    double baselineWide[kBlock];
    for (int r = 0; r < kBlock; ++r)
        baselineWide[r] = double(baseline[r]);

    float area[kBlock] = {};
    for (int j = 0; j < kHalf; ++j)
        for (int r = 0; r < kBlock; ++r)
            area[r] = float(double(area[r]) + (pairs[j][r] - baselineWide[r]));

    for (int r = 0; r < count; ++r) {
        const int i = first + r;
        store.AmplitudeSpectrum[i] = totals[r];
        store.RowBaseline[i] = baseline[r];
        store.RowArea[i] = area[r];
        // A float quotient of two floats: double rounding through a wider type cannot change it.
        store.RowEffect[i] = baseline[r] > 0.0f ? area[r] / baseline[r] : 0.0f;
    }
}

void foldWindow(SpectrumStore& store)
{
    for (std::uint32_t i = store.AmpLow; i <= store.AmpHigh; ++i) {
        const std::uint32_t* row = store.WorkMatrix[i];
        for (int j = 0; j < kHalf; ++j)
            store.FoldedSpectrum[kHalf - 1 - j] += PairValue(row, j);
    }
}

} // namespace

ConversionError::ConversionError(std::string_view text)
    : std::runtime_error(conversionMessage(text))
{
}

std::int32_t StrToInt(std::string_view text)
{
    std::size_t pos = 0;
    bool negative = false;
    if (pos < text.size() && (text[pos] == '-' || text[pos] == '+')) {
        negative = text[pos] == '-';
        ++pos;
    }
    if (pos == text.size())
        throw ConversionError(text);
    std::int64_t magnitude = 0;
    for (; pos < text.size(); ++pos) {
        const char c = text[pos];
        if (c < '0' || c > '9')
            throw ConversionError(text);
        magnitude = magnitude * 10 + (c - '0');
        if (magnitude > std::int64_t(1) << 31)
            throw ConversionError(text);
    }
    const std::int64_t value = negative ? -magnitude : magnitude;
    if (value > INT32_MAX)
        throw ConversionError(text);
    return std::int32_t(value);
}

void Reduce(SpectrumStore& store, std::string_view shiftText)
{
    const std::int32_t shift = StrToInt(shiftText);
    store.FoldShift = shift;

    restoreAndRotate(store, std::uint32_t(shift) & (kHalf - 1));
    orderWindow(store);

    std::fill(std::begin(store.AmplitudeSpectrum), std::end(store.AmplitudeSpectrum), 0);
    std::fill(std::begin(store.RowBaseline), std::end(store.RowBaseline), 0.0f);
    std::fill(std::begin(store.RowArea), std::end(store.RowArea), 0.0f);
    std::fill(std::begin(store.RowEffect), std::end(store.RowEffect), 0.0f);
    std::fill(std::begin(store.FoldedSpectrum), std::end(store.FoldedSpectrum), 0);

    for (int first = 1; first <= kMeasuredRows; first += kBlock)
        measureRows(store, first, std::min(kBlock, kMeasuredRows + 1 - first));

    foldWindow(store);
}

} // namespace velofold
