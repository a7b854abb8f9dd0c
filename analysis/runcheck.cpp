/*
 * Judges whether several runs belong to one measurement by comparing their spectra with one
 * another. Each run's matrix is reduced in the store twice: profileRun does it at the run's own
 * shift, then, once chooseBasis has drawn a common shift and band from the profiles, foldAtBasis
 * does it at those. Both change the store's band, and both need that run's matrix in it. checkRuns
 * then works from the profiles and folds alone, testing each run against the sum of the others and
 * leaving out the worst one a round. undecidedRuns reads the finished verdicts and tells whether
 * enough runs stand.
 */
#include "runcheck.h"

#include "store/reduction.h"

#include <algorithm>
#include <cmath>
#include <string>

namespace velofold {

namespace {

    // Takes the element at index (size - 1) / 2, so 1, 5, 9, 20 give 5: a value some run really
    // has, not an average. The list must not be empty, since size - 1 would wrap; it comes by
    // value because nth_element reorders it.
    std::uint32_t lowerMedian(std::vector<std::uint32_t> values)
    {
        const auto middle = values.begin() + std::ptrdiff_t((values.size() - 1) / 2);
        std::nth_element(values.begin(), middle, values.end());
        return *middle;
    }

    // Positions count from the start of the span, so with measuredRows row 1 counts as 0; the
    // offset cancels in the difference checkRuns takes. Counts 0, 3, 1 give (3 + 2) / 4 = 1.25.
    double centroid(std::span<const std::uint64_t> rows)
    {
        double weight = 0.0;
        double moment = 0.0;
        for (std::size_t i = 0; i < rows.size(); ++i) {
            weight += double(rows[i]);
            moment += double(rows[i]) * double(i);
        }
        return weight > 0.0 ? moment / weight : 0.0;
    }

    // Rows 1..127 of a pulse-height spectrum: row 0 lies below the discriminator, row 128 is never measured.
    std::span<const std::uint64_t> measuredRows(const std::uint64_t (&amplitude)[kRows])
    {
        return std::span<const std::uint64_t>(amplitude + 1, kMeasuredRows);
    }

    // Halves the summed differences because a count that moved shows twice, in the row it left and
    // in the row it reached. Shares of 0.5, 0.5 against 0.75, 0.25 differ by 0.5 in sum, so 0.25
    // has moved. others must be at least as long as run.
    double movedFraction(std::span<const std::uint64_t> run, std::span<const std::uint64_t> others)
    {
        double runTotal = 0.0;
        double othersTotal = 0.0;
        for (std::size_t i = 0; i < run.size(); ++i) {
            runTotal += double(run[i]);
            othersTotal += double(others[i]);
        }
        if (!(runTotal > 0.0) || !(othersTotal > 0.0))
            return 0.0;
        double moved = 0.0;
        for (std::size_t i = 0; i < run.size(); ++i)
            moved += std::fabs(double(run[i]) / runTotal - double(others[i]) / othersTotal);
        return 0.5 * moved;
    }

} // namespace

RunProfile profileRun(SpectrumStore& store)
{
    RunProfile profile;
    // Row 128 is never loaded.
    for (int i = 0; i < kRows - 1; ++i) {
        std::uint64_t row = 0;
        for (int c = 0; c < kColumns; ++c)
            row += store.SumMatrix[i][c];
        profile.amplitude[i] = row;
        profile.totalCounts += row;
    }
    // Opens the band fully, so that the bounds an earlier foldAtBasis left in the store do not
    // carry over into this run's profile.
    store.AmpLow = 1;
    store.AmpHigh = 128;
    // FNV-1a over the counts: runs with the same hash and the same pulse-height spectrum are copies.
    std::uint64_t hash = 0xcbf29ce484222325ull;
    for (int i = 0; i < kRows - 1; ++i)
        for (int c = 0; c < kColumns; ++c) {
            hash ^= store.SumMatrix[i][c];
            hash *= 0x100000001b3ull;
        }
    profile.contentHash = hash;
    profile.shift = findFoldShift(store);
    // The window search belongs to the run's own shift, so the store is reduced at that shift
    // first.
    Reduce(store, profile.shift.shift);
    profile.band = findBestWindow(store);
    return profile;
}

// Costs every voting shift against every other, which is quadratic in the number of runs, then
// takes the band from the runs that found one. With no voters or no bands the defaults of
// CheckBasis stay.
CheckBasis chooseBasis(std::span<const RunProfile> runs)
{
    CheckBasis basis;
    if (runs.empty())
        return basis;
    // The shift with the least summed distance round the circle to all the others: a median that a shift near
    // -256 and one near 255 (neighbours on the circle) do not tear apart.
    const auto votes = [](const RunProfile& run) { return run.shift.degreesOfFreedom > 0; };
    // Costs are sums of distances and cannot be negative, so -1 marks that no candidate has been
    // costed yet.
    std::int64_t bestCost = -1;
    std::vector<std::int32_t> best;
    for (const RunProfile& candidate : runs) {
        if (!votes(candidate))
            continue;
        std::int64_t cost = 0;
        for (const RunProfile& run : runs)
            if (votes(run))
                cost += std::abs(signedShift(std::int64_t(run.shift.shift) - candidate.shift.shift));
        if (bestCost < 0 || cost < bestCost) {
            bestCost = cost;
            best.clear();
        }
        // Ties are collected, each shift once however many runs share it; a cheaper candidate has
        // already emptied the list above.
        if (cost == bestCost && std::find(best.begin(), best.end(), candidate.shift.shift) == best.end())
            best.push_back(candidate.shift.shift);
    }
    if (!best.empty()) {
        // The lowest of the tied shifts is taken, so the order of the runs does not matter. Shifts
        // 3 and -5 both cost 8: -5 becomes the basis and 3, eight channels away, a rival. Tied
        // neighbours such as 3 and 4 leave no rival.
        basis.shift = *std::min_element(best.begin(), best.end());
        for (const std::int32_t shift : best)
            if (std::abs(signedShift(std::int64_t(shift) - basis.shift)) > kShiftTolerance)
                basis.rivalShifts.push_back(shift);
    }
    std::vector<std::uint32_t> lows;
    std::vector<std::uint32_t> highs;
    // A run adds both its bounds or neither, so the two lists have the same length and their
    // medians the same rank.
    for (const RunProfile& run : runs)
        if (run.band.found) {
            lows.push_back(run.band.low);
            highs.push_back(run.band.high);
        }
    // Every low lies at or below its high, so the median low lies at or below the median high.
    if (!lows.empty()) {
        basis.low = lowerMedian(std::move(lows));
        basis.high = lowerMedian(std::move(highs));
    }
    return basis;
}

RunFold foldAtBasis(SpectrumStore& store, const CheckBasis& basis)
{
    // The band has to be in place before Reduce, which folds with it.
    store.AmpLow = basis.low;
    store.AmpHigh = basis.high;
    Reduce(store, basis.shift);
    RunFold fold;
    for (int k = 0; k < kHalf; ++k) {
        fold.folded[k] = store.FoldedSpectrum[k];
        fold.bandCounts += store.FoldedSpectrum[k];
    }
    return fold;
}

// For 511 degrees this is 1 + 6 * 0.0626, about 1.38; for 126 it is about 1.76. Fewer bins scatter
// more and so get a wider limit.
double chi2Limit(int degrees) { return degrees > 0 ? 1.0 + 6.0 * std::sqrt(2.0 / double(degrees)) : 0.0; }

// About 0.62 for 511 degrees and 0.24 for 126. At 72 degrees or fewer it is 0, and no chi2 can
// fall below that, so the test for near copies has no effect there.
double chi2LowerLimit(int degrees)
{
    return degrees > 0 ? std::max(0.0, 1.0 - 6.0 * std::sqrt(2.0 / double(degrees))) : 0.0;
}

Consistency compareShapes(std::span<const std::uint64_t> run, std::span<const std::uint64_t> others)
{
    Consistency result;
    double runTotal = 0.0;
    double othersTotal = 0.0;
    for (std::size_t k = 0; k < run.size(); ++k) {
        runTotal += double(run[k]);
        othersTotal += double(others[k]);
    }
    if (!(runTotal > 0.0) || !(othersTotal > 0.0))
        return result;
    // These factors bring both sides to the common total sqrt(R * O). For equal shapes the
    // variance of the scaled difference is then the expected r + o, which is why that sum alone
    // divides it.
    const double toOthers = std::sqrt(othersTotal / runTotal);
    const double toRun = std::sqrt(runTotal / othersTotal);
    double chi2 = 0.0;
    int bins = 0;
    for (std::size_t k = 0; k < run.size(); ++k) {
        const double r = double(run[k]);
        const double o = double(others[k]);
        // A bin empty on both sides says nothing about the shape and would divide zero by zero, so
        // it does not count as a degree of freedom either.
        if (r + o == 0.0)
            continue;
        // Run 10, 30 against others 80, 80 has factors 2 and 0.5: the differences are -20 and 20,
        // and chi2 is 400 / 90 + 400 / 110, about 8.1 for one degree.
        const double difference = r * toOthers - o * toRun;
        chi2 += difference * difference / (r + o);
        ++bins;
    }
    // Both sides scaled to each other: one bin's worth of freedom is spent on the totals.
    if (bins < 2)
        return result;
    result.tested = true;
    result.degrees = bins - 1;
    result.chi2PerDegree = chi2 / double(result.degrees);
    result.limit = chi2Limit(result.degrees);
    result.lowerLimit = chi2LowerLimit(result.degrees);
    return result;
}

// Flags for shift, empty band and duplicate are settled once, up front; the shape flags are worked
// out anew each round against the current sums. folds must hold an entry for each profile.
std::vector<RunVerdict> checkRuns(
    std::span<const RunProfile> profiles, std::span<const RunFold> folds, const CheckBasis& basis)
{
    const std::size_t n = profiles.size();
    std::vector<RunVerdict> verdicts(n);
    std::vector<bool> passing(n, true);
    std::size_t passingCount = 0;
    for (std::size_t j = 0; j < n; ++j) {
        RunVerdict& verdict = verdicts[j];
        verdict.shiftOffset = signedShift(std::int64_t(profiles[j].shift.shift) - basis.shift);
        const auto strays = [&](std::int32_t from) {
            return std::abs(signedShift(std::int64_t(profiles[j].shift.shift) - from)) > kShiftTolerance;
        };
        // A run without counts of its own has no shift to stray.
        if (profiles[j].shift.degreesOfFreedom > 0
            && (strays(basis.shift) || std::any_of(basis.rivalShifts.begin(), basis.rivalShifts.end(), strays)))
            verdict.flags |= kFlagShift;
        if (folds[j].bandCounts == 0)
            verdict.flags |= kFlagEmpty;
        // Only earlier runs are searched, so the first of several copies keeps its place in the
        // sums and later ones point to it. The hash is compared first because it is cheap; runs
        // without counts are not called copies of each other.
        for (std::size_t i = 0; i < j && profiles[j].totalCounts > 0; ++i)
            if (profiles[i].contentHash == profiles[j].contentHash && profiles[i].totalCounts == profiles[j].totalCounts
                && std::equal(std::begin(profiles[i].amplitude), std::end(profiles[i].amplitude),
                    std::begin(profiles[j].amplitude))) {
                verdict.flags |= kFlagDuplicate;
                verdict.duplicateOf = i;
                break;
            }
        passing[j] = verdict.flags == 0;
        passingCount += passing[j];
    }

    std::vector<std::uint64_t> others(kHalf);
    std::vector<std::uint64_t> otherRows(kMeasuredRows);
    for (;;) {
        std::uint64_t spectrumSum[kHalf] = {};
        std::uint64_t amplitudeSum[kRows] = {};
        for (std::size_t j = 0; j < n; ++j)
            if (passing[j]) {
                for (int k = 0; k < kHalf; ++k)
                    spectrumSum[k] += folds[j].folded[k];
                for (int i = 0; i < kRows; ++i)
                    amplitudeSum[i] += profiles[j].amplitude[i];
            }

        // n stands for no run over a limit. Starting the excess at 1 and asking for more means
        // that of equally bad runs the first is taken.
        std::size_t worst = n;
        double worstExcess = 1.0;
        for (std::size_t j = 0; j < n; ++j) {
            RunVerdict& verdict = verdicts[j];
            // A run is subtracted only from sums it is part of; otherwise the unsigned difference
            // would wrap. Runs already left out are still tested, against the whole sum, so their
            // verdicts stay current.
            const std::uint64_t own = passing[j] ? 1 : 0;
            for (int k = 0; k < kHalf; ++k)
                others[std::size_t(k)] = spectrumSum[k] - own * folds[j].folded[k];
            const std::span<const std::uint64_t> runRows = measuredRows(profiles[j].amplitude);
            const std::span<const std::uint64_t> sumRows = measuredRows(amplitudeSum);
            for (std::size_t i = 0; i < otherRows.size(); ++i)
                otherRows[i] = sumRows[i] - own * runRows[i];

            verdict.spectrum = compareShapes(folds[j].folded, others);
            verdict.pulseHeight = compareShapes(runRows, otherRows);
            verdict.movedFraction = verdict.pulseHeight.tested ? movedFraction(runRows, otherRows) : 0.0;
            verdict.centroidShift = verdict.pulseHeight.tested ? centroid(runRows) - centroid(otherRows) : 0.0;
            // Clears only the flags this round decides again, so a run flagged because of a bad
            // one that has since been left out can lose its flag.
            verdict.flags &= ~unsigned(kFlagSpectrum | kFlagPulseHeight | kFlagTooAlike);
            if (!(verdict.flags & kFlagDuplicate)
                && ((verdict.spectrum.tested && verdict.spectrum.chi2PerDegree < verdict.spectrum.lowerLimit)
                    || (verdict.pulseHeight.tested
                        && verdict.pulseHeight.chi2PerDegree < verdict.pulseHeight.lowerLimit)))
                verdict.flags |= kFlagTooAlike;
            // How many times over its limit the run's worst flagged test lies.
            double runExcess = 0.0;
            if (verdict.spectrum.tested && verdict.spectrum.chi2PerDegree > verdict.spectrum.limit) {
                verdict.flags |= kFlagSpectrum;
                runExcess = verdict.spectrum.chi2PerDegree / verdict.spectrum.limit;
            }
            // Both conditions are needed: with many counts, chi2 alone would flag a change too
            // small to matter.
            if (verdict.pulseHeight.tested && verdict.pulseHeight.chi2PerDegree > verdict.pulseHeight.limit
                && verdict.movedFraction > kMovedFractionLimit) {
                verdict.flags |= kFlagPulseHeight;
                runExcess = std::max(runExcess, verdict.pulseHeight.chi2PerDegree / verdict.pulseHeight.limit);
            }
            if (passing[j] && runExcess > worstExcess) {
                worst = j;
                worstExcess = runExcess;
            }
        }
        // Leaving here, before a run is dropped, keeps the verdicts in step with the sums they
        // were computed from. Each further round drops one run, so the loop ends.
        if (worst == n || passingCount <= 2)
            break;
        passing[worst] = false;
        --passingCount;
    }
    return verdicts;
}

std::string undecidedRuns(std::span<const RunVerdict> verdicts)
{
    std::size_t withCounts = 0;
    std::size_t passing = 0;
    for (const RunVerdict& verdict : verdicts) {
        if (verdict.flags & (kFlagEmpty | kFlagDuplicate))
            continue;
        ++withCounts;
        // Any flag counts against a run here, even the one for being too alike, which does not
        // take it out of the sums in checkRuns.
        passing += verdict.flags == 0;
    }
    // Strictly more than half: two of three runs are enough, two of four are not. With no counted
    // runs at all this fails too, and the message for no passing run is returned.
    if (2 * passing > withCounts)
        return {};
    if (passing == 0)
        return "no run passes: the runs with counts cannot be told apart, so none is chosen";
    return std::to_string(passing) + " of the " + std::to_string(withCounts)
        + " runs with counts pass, not a majority: which of the runs that disagree stand for the measurement cannot "
          "be told, so none is chosen";
}

} // namespace velofold
