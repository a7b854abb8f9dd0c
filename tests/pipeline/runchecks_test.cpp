// The names and reasons of the run-check flags, as check's table, series --check's check_flags column and fold
// --exclude-flagged's messages write them.
#include "pipeline/runchecks.h"

#include <gtest/gtest.h>

namespace velofold {
namespace {

    TEST(RunFlags, EachFlagHasItsNameAndItsReasonWithItsFigures)
    {
        RunVerdict verdict;
        verdict.shiftOffset = -4;
        verdict.duplicateOf = 2;
        verdict.spectrum = { true, 1.5, 510, 1.377, 0.623 };
        verdict.pulseHeight = { true, 2.25, 125, 1.76, 0.24 };
        verdict.movedFraction = 0.031;
        verdict.centroidShift = 0.134;
        const struct {
            unsigned flags;
            const char* names;
            const char* reasons;
        } cases[] = {
            { kFlagShift, "shift", "its shift lies -4 channels from the median" },
            { kFlagEmpty, "empty", "no counts in the band" },
            { kFlagDuplicate, "duplicate", "the same counts as run 3 (a copy, or one file named twice)" },
            { kFlagTooAlike, "too-alike",
                "it agrees with the others far better than counting noise allows (chi2 1.500 per channel, lower limit "
                "0.623; pulse height 2.250, lower limit 0.240): a copy or part of another run" },
            { kFlagSpectrum, "spectrum",
                "its folded spectrum differs from the others' (chi2 1.500 per channel, limit 1.377)" },
            { kFlagPulseHeight, "pulse-height",
                "its pulse-height spectrum has moved (chi2 2.250 per row, limit 1.760; 3.1 % of its counts moved, "
                "limit "
                "2.0 %; centroid moved 0.13 rows)" },
            // Listed in one order whatever the bits: what makes a run unfit to compare comes first.
            { kFlagPulseHeight | kFlagShift | kFlagEmpty, "shift+empty+pulse-height",
                "its shift lies -4 channels from the median; no counts in the band; its pulse-height spectrum has "
                "moved "
                "(chi2 2.250 per row, limit 1.760; 3.1 % of its counts moved, limit 2.0 %; centroid moved 0.13 rows)" },
            { 0, "", "" },
        };
        for (const auto& c : cases) {
            verdict.flags = c.flags;
            EXPECT_EQ(flagNames(c.flags), c.names) << c.flags;
            EXPECT_EQ(flagReasons(verdict), c.reasons) << c.flags;
        }
    }

    // Within the tolerance, a shift flag can only come from rival medians.
    TEST(RunFlags, AShiftWithinToleranceIsFlaggedForTheSplitMedian)
    {
        RunVerdict verdict;
        verdict.flags = kFlagShift;
        verdict.shiftOffset = kShiftTolerance;
        EXPECT_EQ(flagReasons(verdict),
            "the runs' shifts split into groups of equal weight, so no median decides which is right");
    }

} // namespace
} // namespace velofold
