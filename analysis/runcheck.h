#pragma once

#include "autoshift.h"
#include "bestwindow.h"
#include "store/store.h"

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace velofold {

// Checks runs of one measurement against each other before they are summed. A run is read twice: once for its
// profile (what it says about itself), once folded at the basis the profiles agree on.

// What a run says about itself.
struct RunProfile {
    std::uint64_t totalCounts = 0; // rows 0..127, as a load sums them
    std::uint64_t amplitude[kRows] {}; // the pulse-height spectrum: counts per row
    FoldShiftFit shift; // its own best shift over rows 1..127, as fold --shift auto finds it alone
    BestWindow band; // its own best window at that shift
    std::uint64_t contentHash = 0; // of rows 0..127 of the matrix: identical runs (copies, a name given twice) match
};

// Profiles the run that store.SumMatrix holds (as LoadMatrixFiles leaves it). Reduces the store.
RunProfile profileRun(SpectrumStore& store);

// The shift and the resonant band every run is folded at to be compared.
struct CheckBasis {
    std::int32_t shift = 0;
    std::uint32_t low = 1;
    std::uint32_t high = 128;
    // The shifts as near to all the runs' as the chosen one, further than kShiftTolerance from it (shifts 3 and -5
    // of two runs): no majority decides the shift, and every run away from one of them is flagged.
    std::vector<std::int32_t> rivalShifts;
};

// The median of the runs' own shifts (taken round the circle of 512 rotations) and the medians of their own
// bands' bounds (1:128 when no run has a band): a few bad runs cannot move them. A run without counts in rows
// 1..127 has no shift of its own and does not vote.
CheckBasis chooseBasis(std::span<const RunProfile> runs);

// A run folded at the basis.
struct RunFold {
    std::uint64_t bandCounts = 0;
    std::uint64_t folded[kHalf] {};
};

// Folds the run that store.SumMatrix holds at the basis. Reduces the store.
RunFold foldAtBasis(SpectrumStore& store, const CheckBasis& basis);

// A run's shift may stray this many channels from the median: the auto shift of a run with enough counts to be
// folded alone is exact, and one channel leaves room for a run near that limit.
inline constexpr std::int32_t kShiftTolerance = 1;

// The flag limit of a chi2 per degree of freedom: for spectra that agree within counting noise it is about 1 with
// a standard deviation of sqrt(2 / degrees); six of those lie far beyond noise (a good run passes it by chance
// about once in 10^7 for 511 channels, once in 10^6 for 126 rows) while a real fault passes it many times over.
double chi2Limit(int degrees);
// The lower limit, six standard deviations below 1 (0 when that is not above 0): two independent runs of one
// measurement differ by their counting noise; a run that is (nearly) a copy of another one does not.
double chi2LowerLimit(int degrees);

// A pulse-height spectrum is flagged only when it has also moved by a share that matters: at least this fraction
// of its counts lies in other rows than the others' spectrum would put them (half the summed absolute difference of
// the two normalised spectra). Real runs of 10^8 counts tell gain wanderings of 0.1 % (as a detector shows with
// the temperature) from counting noise, and those leave a sum unharmed; 2 % of the counts moved is a gain change of
// about half a percent in the simulated spectrum, the resonant line moving by a quarter of a row.
inline constexpr double kMovedFractionLimit = 0.02;

enum RunFlag : unsigned {
    kFlagShift = 1u << 0, // own shift away from the median
    kFlagSpectrum = 1u << 1, // folded spectrum inconsistent with the sum of the others
    kFlagPulseHeight = 1u << 2, // pulse-height spectrum inconsistent with that of the others
    kFlagEmpty = 1u << 3, // no counts in the band
    kFlagDuplicate = 1u << 4, // the same counts as an earlier run: a copy, or one file named twice
    kFlagTooAlike = 1u << 5, // agrees with the others far better than counting noise allows: a near copy
};

// A chi2 of two histograms of different sizes, per degree of freedom.
struct Consistency {
    bool tested = false; // false when either side has no counts
    double chi2PerDegree = 0.0;
    int degrees = 0;
    double limit = 0.0;
    double lowerLimit = 0.0;
};

struct RunVerdict {
    std::int32_t shiftOffset = 0; // own shift less the basis's median, in -256..255
    std::size_t duplicateOf = 0; // with kFlagDuplicate: the index of the first run with the same counts
    Consistency spectrum; // folded spectrum against the others', over the band
    Consistency pulseHeight; // pulse-height spectrum (rows 1..127) against the others'
    double movedFraction = 0.0; // of the counts of the pulse-height spectrum, see kMovedFractionLimit
    double centroidShift = 0.0; // centroid row of the run's pulse-height spectrum less the others'
    unsigned flags = 0;
};

// The shape test of two histograms r and o with different totals R and O: sum over bins with counts of
// (r sqrt(O/R) - o sqrt(R/O))^2 / (r + o), with (bins with counts) - 1 degrees of freedom.
Consistency compareShapes(std::span<const std::uint64_t> run, std::span<const std::uint64_t> others);

// Compares every run with the sum of the others that pass. Runs whose shift strays or that have no counts in the
// band are left out of every sum; then the worst run above a limit is left out and all are compared again, until
// every run left passes (or two are left: then neither can be told from the other and both keep their flags),
// so one very bad run cannot drag the good ones over the limit through their sums. profiles and folds are in the
// same order; the verdicts too.
// Runs with the same counts as an earlier one are flagged as duplicates and left out of the sums; a run whose
// shift or pulse-height test lies far below counting noise is flagged as too alike (it stays in the sums).
std::vector<RunVerdict> checkRuns(
    std::span<const RunProfile> profiles, std::span<const RunFold> folds, const CheckBasis& basis);

// Why the runs that pass cannot be taken for the measurement, or empty when they can: they must be more than half of
// the runs with counts, copies counted once. Two runs that disagree, or two groups of runs, are not told apart by
// which one the checks happened to leave in.
std::string undecidedRuns(std::span<const RunVerdict> verdicts);

} // namespace velofold
