#include "reduction.h"

#include "reductionsteps.h"
#include "text/strtoint.h"

#include <algorithm>

namespace velofold {

namespace detail {

    // Restore and rotate: the first half is copied, column 512 + j of the second half takes SumMatrix column
    // 512 + ((j + s) mod 512).
    static void restoreRow(SpectrumStore& store, int i, std::uint32_t rotation)
    {
        const std::uint32_t* sum = store.SumMatrix[i];
        std::uint32_t* work = store.WorkMatrix[i];
        std::copy(sum, sum + kHalf, work);
        for (std::uint32_t j = 0; j < kHalf; ++j)
            work[kHalf + j] = sum[kHalf + ((j + rotation) & (kHalf - 1))];
    }

    void foldRow(SpectrumStore& store, int i)
    {
        const std::uint32_t* row = store.WorkMatrix[i];
        for (int j = 0; j < kHalf; ++j)
            store.FoldedSpectrum[kHalf - 1 - j] += PairValue(row, j);
    }

    // Every term is formed exactly in double before its one rounding to float: pairs are below 2^33 and every
    // baseline and partial area is a multiple of 2^-6 below 2^43, so no double operation here rounds, and the
    // result equals the extended-precision evaluation.
    void measureRowExact(SpectrumStore& store, int i)
    {
        const std::uint32_t* row = store.WorkMatrix[i];
        std::uint64_t total = 0;
        for (int j = 0; j < kHalf; ++j)
            total += PairValue(row, j);
        float baseline = 0.0f;
        for (int j = 0; j < kBaselinePairs; ++j)
            baseline = float(double(baseline) + double(PairValue(row, j)) * 0.015625);
        float area = 0.0f;
        for (int j = 0; j < kHalf; ++j)
            area = float(double(area) + (double(PairValue(row, j)) - double(baseline)));
        store.AmplitudeSpectrum[i] = total;
        store.RowBaseline[i] = baseline;
        store.RowArea[i] = area;
        // A float quotient of two floats: double rounding through a wider type cannot change it.
        store.RowEffect[i] = baseline > 0.0f ? area / baseline : 0.0f;
    }

    void measureRowsScalar(SpectrumStore& store, std::uint32_t rotation)
    {
        for (int i = 1; i <= kMeasuredRows; ++i) {
            restoreRow(store, i, rotation);
            measureRowExact(store, i);
            if (inWindow(store, i))
                foldRow(store, i);
        }
    }

} // namespace detail

namespace {

    detail::MeasureRows measureRowsFor(VectorLevel level)
    {
        switch (level) {
        case VectorLevel::Avx512:
            return detail::measureRowsAvx512;
        case VectorLevel::Avx2:
            return detail::measureRowsAvx2;
        case VectorLevel::Sse2:
            return detail::measureRowsSse2;
        case VectorLevel::Scalar:
            break;
        }
        return detail::measureRowsScalar;
    }

    detail::MeasureRows g_measureRows = measureRowsFor(bestVectorLevel());

} // namespace

std::uint32_t shiftRotation(std::int64_t shift) { return std::uint32_t(shift) & (kHalf - 1); }

std::int32_t signedShift(std::int64_t shift)
{
    const auto s = std::int32_t(shiftRotation(shift));
    return s > kHalf / 2 - 1 ? s - kHalf : s;
}

AmplitudeWindow orderWindow(std::uint32_t low, std::uint32_t high)
{
    if (high < low)
        std::swap(low, high);
    if (high > 128)
        high = 128;
    if (low > 128)
        low = 128;
    return { low, high };
}

VectorLevel bestVectorLevel()
{
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx512f"))
        return VectorLevel::Avx512;
    if (__builtin_cpu_supports("avx2"))
        return VectorLevel::Avx2;
    return VectorLevel::Sse2;
}

void useVectorLevel(VectorLevel level) { g_measureRows = measureRowsFor(std::min(level, bestVectorLevel())); }

void Reduce(SpectrumStore& store, std::string_view shiftText)
{
    // Step 1 may throw; nothing has changed yet.
    Reduce(store, StrToInt(shiftText));
}

void Reduce(SpectrumStore& store, std::int32_t shift)
{
    store.FoldShift = shift;
    const AmplitudeWindow window = orderWindow(store.AmpLow, store.AmpHigh);
    store.AmpLow = window.low;
    store.AmpHigh = window.high;

    std::fill(std::begin(store.AmplitudeSpectrum), std::end(store.AmplitudeSpectrum), 0);
    std::fill(std::begin(store.RowBaseline), std::end(store.RowBaseline), 0.0f);
    std::fill(std::begin(store.RowArea), std::end(store.RowArea), 0.0f);
    std::fill(std::begin(store.RowEffect), std::end(store.RowEffect), 0.0f);
    std::fill(std::begin(store.FoldedSpectrum), std::end(store.FoldedSpectrum), 0);

    // Restore, rotate, measure and fold rows 1..127, in whichever form was chosen.
    g_measureRows(store, shiftRotation(shift));

    // The edge rows are never measured; row 0 is folded unrotated, row 128 is zero.
    for (int edge : { 0, kRows - 1 })
        if (detail::inWindow(store, edge))
            detail::foldRow(store, edge);
}

ChannelRange wrappedChannels(std::int32_t shift)
{
    const int s = signedShift(shift);
    if (s == 0)
        return {};
    return s > 0 ? ChannelRange { kHalf - s, s } : ChannelRange { 0, -s };
}

} // namespace velofold
