#include "autoshift.h"

#include "store/reduction.h"
#include "text/numbers.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace velofold {

namespace {

    constexpr int kLanes = 8;

    // chi2 of a against every rotation of b (b holds the second half twice, so rotation s is the slice b + s).
    // The terms of one rotation are summed in eight fixed partial sums: the order of additions is part of the
    // definition, so every vector width gives the same bits. The divisions bound the time; the AVX clone halves it.
    __attribute__((target_clones("avx2", "default"))) void mismatchAllShifts(
        const double* a, const double* b, double* chi2)
    {
        for (int s = 0; s < kHalf; ++s) {
            alignas(64) double terms[kHalf];
            for (int k = 0; k < kHalf; ++k) {
                const double sum = a[k] + b[s + k];
                const double difference = a[k] - b[s + k];
                // Counts are whole numbers: a channel without counts has sum 0 and difference 0, and adds 0. (A
                // select here would keep the loop scalar under the default trapping-math rules.)
                terms[k] = difference * difference / (sum + double(sum == 0.0));
            }
            double partial[kLanes] = {};
            for (int k = 0; k < kHalf; k += kLanes)
                for (int l = 0; l < kLanes; ++l)
                    partial[l] += terms[k + l];
            chi2[s] = ((partial[0] + partial[1]) + (partial[2] + partial[3]))
                + ((partial[4] + partial[5]) + (partial[6] + partial[7]));
        }
    }

    // The two halves summed over the window's measured rows, the second laid out twice so that every rotation is a
    // plain slice; false when the window has no such rows or no counts.
    bool halvesOf(const SpectrumStore& store, double* a, double* b)
    {
        const AmplitudeWindow window = orderWindow(store.AmpLow, store.AmpHigh);
        const int first = std::max<int>(int(window.low), 1);
        const int last = std::min<int>(int(window.high), kMeasuredRows);
        if (first > last)
            return false;
        std::uint64_t firstHalf[kHalf] = {};
        std::uint64_t secondHalf[kHalf] = {};
        for (int r = first; r <= last; ++r) {
            const std::uint32_t* row = store.SumMatrix[r];
            for (int k = 0; k < kHalf; ++k) {
                firstHalf[k] += row[kHalf - 1 - k];
                secondHalf[k] += row[kHalf + k];
            }
        }
        // Sums stay below 2^39, exact in double.
        bool anyCounts = false;
        for (int k = 0; k < kHalf; ++k) {
            a[k] = double(firstHalf[k]);
            b[k] = b[k + kHalf] = double(secondHalf[k]);
            anyCounts |= firstHalf[k] != 0 || secondHalf[k] != 0;
        }
        return anyCounts;
    }

} // namespace

FoldShiftFit findFoldShift(const SpectrumStore& store)
{
    FoldShiftFit fit;
    alignas(64) double a[kHalf];
    alignas(64) double b[2 * kHalf];
    if (!halvesOf(store, a, b))
        return fit;

    double chi2[kHalf];
    mismatchAllShifts(a, b, chi2);
    int best = 0;
    for (int s = 1; s < kHalf; ++s)
        if (chi2[s] < chi2[best])
            best = s;

    int degrees = 0;
    for (int k = 0; k < kHalf; ++k)
        degrees += int(a[k] + b[k + best] > 0.0);

    const double before = chi2[(best + kHalf - 1) % kHalf];
    const double after = chi2[(best + 1) % kHalf];
    const double curvature = before - 2.0 * chi2[best] + after;
    // best is the global minimum, so the curvature is not negative and the vertex lies within half a channel.
    const double vertex = curvature > 0.0 ? 0.5 * (before - after) / curvature : 0.0;

    fit.shift = signedShift(best);
    fit.chi2 = chi2[best];
    fit.degreesOfFreedom = degrees;
    fit.chi2PerDegree = chi2[best] / double(degrees);
    fit.foldOffset = double(fit.shift) + vertex;
    // Two parts: the counts' noise moving the minimum (chi2 rises by 1 one sigma away), and each rotation's chi2
    // pairing other channels, so the three values carry independent noise of variance 2 * degrees, which moves
    // the vertex by sqrt(degrees) / curvature. At 10^7 counts the second is the larger.
    fit.foldOffsetSigma = curvature > 0.0
        ? std::sqrt(2.0 / curvature * std::max(1.0, fit.chi2PerDegree) + double(degrees) / (curvature * curvature))
        : 0.0;
    const std::int32_t towards = before < after ? -1 : 1;
    fit.rivalShift = signedShift(std::int64_t(fit.shift) + towards);
    fit.decided = curvature > 0.0 && 0.5 - std::fabs(vertex) >= 2.0 * fit.foldOffsetSigma;
    return fit;
}

double foldMismatch(const SpectrumStore& store, std::int32_t shift)
{
    alignas(64) double a[kHalf];
    alignas(64) double b[2 * kHalf];
    if (!halvesOf(store, a, b))
        return 0.0;
    double chi2[kHalf];
    mismatchAllShifts(a, b, chi2);
    return chi2[shiftRotation(shift)];
}

std::string shiftUndecided(const FoldShiftFit& fit)
{
    return "the data cannot decide between shift " + std::to_string(fit.shift) + " and "
        + std::to_string(fit.rivalShift) + ": the fold point " + formatDecimal(fit.foldOffset, 3) + " +- "
        + formatSignificant(fit.foldOffsetSigma, 2)
        + " lies within two sigma of halfway between them; give --shift, or more counts";
}

} // namespace velofold
