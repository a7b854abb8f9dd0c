#include "analysis/runcheck.h"
#include "sim/simulate.h"
#include "testutil.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

namespace velofold {
namespace {

    TEST(CompareShapes, ScalesTheTotalsAndCountsBinsWithCounts)
    {
        const double nan = std::numeric_limits<double>::quiet_NaN();
        struct Case {
            const char* name;
            std::vector<std::uint64_t> run;
            std::vector<std::uint64_t> others;
            bool tested;
            double chi2PerDegree;
            int degrees;
        };
        // (r sqrt(O/R) - o sqrt(R/O))^2 / (r + o), worked by hand.
        const Case cases[] = {
            { "same shape, other size", { 10, 20, 30 }, { 40, 80, 120 }, true, 0.0, 2 },
            { "empty bins add nothing", { 10, 0, 20, 0 }, { 30, 0, 60, 0 }, true, 0.0, 1 },
            // R = O = 20: (10 - 0)^2 / 10 + (10 - 20)^2 / 30 = 10 + 10/3, one degree.
            { "one bin moved", { 10, 10 }, { 0, 20 }, true, 10.0 + 10.0 / 3.0, 1 },
            // R = 4, O = 16: (1 * 2 - 8 * 0.5)^2 / 9 + (3 * 2 - 8 * 0.5)^2 / 11.
            { "unequal totals", { 1, 3 }, { 8, 8 }, true, 4.0 / 9.0 + 4.0 / 11.0, 1 },
            { "run without counts", { 0, 0 }, { 5, 5 }, false, nan, 0 },
            { "others without counts", { 5, 5 }, { 0, 0 }, false, nan, 0 },
            { "a single bin tells no shape", { 5, 0 }, { 7, 0 }, false, nan, 0 },
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            const Consistency result = compareShapes(c.run, c.others);
            EXPECT_EQ(result.tested, c.tested);
            if (!c.tested)
                continue;
            EXPECT_EQ(result.degrees, c.degrees);
            EXPECT_NEAR(result.chi2PerDegree, c.chi2PerDegree, 1e-12);
            EXPECT_DOUBLE_EQ(result.limit, 1.0 + 6.0 * std::sqrt(2.0 / c.degrees));
        }
    }

    TEST(ChooseBasis, MediansOfShiftsRoundTheCircleAndOfBands)
    {
        const auto profile = [](std::int32_t shift, bool found, std::uint32_t low, std::uint32_t high) {
            RunProfile run;
            run.shift.shift = shift;
            run.shift.degreesOfFreedom = 500;
            run.band.found = found;
            run.band.low = low;
            run.band.high = high;
            return run;
        };
        struct Case {
            const char* name;
            std::vector<RunProfile> runs;
            CheckBasis basis;
        };
        const Case cases[] = {
            { "plain median, one stray",
                { profile(3, true, 48, 64), profile(3, true, 50, 62), profile(40, true, 60, 90) }, { 3, 50, 64 } },
            // -256 and 255 are neighbours: the median of {254, 255, -256, -255, -254} is -256, not 254 or 0.
            { "across the wrap",
                { profile(254, true, 1, 9), profile(255, true, 1, 9), profile(-256, true, 1, 9),
                    profile(-255, true, 1, 9), profile(-254, true, 1, 9) },
                { -256, 1, 9 } },
            { "no band found", { profile(-7, false, 0, 0), profile(-7, false, 0, 0) }, { -7, 1, 128 } },
            { "bands of runs without one are not counted",
                { profile(0, false, 0, 0), profile(0, true, 40, 70), profile(0, false, 0, 0) }, { 0, 40, 70 } },
            { "no runs", {}, { 0, 1, 128 } },
            // An even count takes the lower of the two middle bounds; a tie of shifts keeps the smaller as the basis
            // and names the other a rival.
            { "even count takes the lower middle",
                { profile(9, true, 50, 70), profile(3, true, 40, 60), profile(9, true, 52, 72),
                    profile(3, true, 42, 62) },
                { 3, 42, 62, { 9 } } },
            { "two runs", { profile(5, true, 44, 66), profile(-5, true, 40, 60) }, { -5, 40, 60, { 5 } } },
            { "two against two",
                { profile(3, true, 1, 9), profile(-5, true, 1, 9), profile(3, true, 1, 9), profile(-5, true, 1, 9) },
                { -5, 1, 9, { 3 } } },
            { "neighbours are no rivals", { profile(3, true, 1, 9), profile(4, true, 1, 9) }, { 3, 1, 9 } },
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            const CheckBasis basis = chooseBasis(c.runs);
            EXPECT_EQ(basis.shift, c.basis.shift);
            EXPECT_EQ(basis.low, c.basis.low);
            EXPECT_EQ(basis.high, c.basis.high);
            EXPECT_EQ(basis.rivalShifts, c.basis.rivalShifts);
        }
        // A run without counts has no shift of its own to vote with.
        std::vector<RunProfile> runs = { profile(17, true, 1, 9), profile(0, false, 0, 0), profile(0, false, 0, 0) };
        runs[1].shift.degreesOfFreedom = runs[2].shift.degreesOfFreedom = 0;
        EXPECT_EQ(chooseBasis(runs).shift, 17);
    }

    // One run against the basis: its own shift's distance round the circle decides the shift flag, a fold without
    // counts in the band the empty flag. (A single bin of counts tells no shape, so no other flag can be set.)
    TEST(CheckRuns, ShiftToleranceRoundTheCircleAndEmptyBand)
    {
        struct Case {
            const char* name;
            std::int32_t basis;
            std::int32_t own;
            std::uint64_t bandCounts;
            std::int32_t offset;
            unsigned flags;
        };
        const Case cases[] = {
            { "on the median", 9, 9, 100, 0, 0 },
            { "one above: the last allowed", 9, 10, 100, 1, 0 },
            { "one below: the last allowed", 9, 8, 100, -1, 0 },
            { "two above: the first flagged", 9, 11, 100, 2, kFlagShift },
            { "two below: the first flagged", 9, 7, 100, -2, kFlagShift },
            { "255 beside -256", -256, 255, 100, -1, 0 },
            { "-256 beside 255", 255, -256, 100, 1, 0 },
            { "254 two from -256", -256, 254, 100, -2, kFlagShift },
            { "half the circle away", 0, -256, 100, -256, kFlagShift },
            { "no counts in the band", 9, 9, 0, 0, kFlagEmpty },
            { "both", 9, 12, 0, 3, kFlagShift | kFlagEmpty },
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            std::vector<RunProfile> profiles(1);
            profiles[0].shift.shift = c.own;
            profiles[0].shift.degreesOfFreedom = 500; // a run with counts, whose shift counts
            auto folds = std::make_unique<RunFold[]>(1);
            folds[0].folded[100] = c.bandCounts;
            folds[0].bandCounts = c.bandCounts;
            CheckBasis basis;
            basis.shift = c.basis;
            const std::vector<RunVerdict> verdicts = checkRuns(profiles, std::span(folds.get(), 1), basis);
            ASSERT_EQ(verdicts.size(), 1u);
            EXPECT_EQ(verdicts[0].shiftOffset, c.offset);
            EXPECT_EQ(verdicts[0].flags, c.flags);
        }
    }

    // Runs of one measurement as a week of acquisitions gives them: the same sextet and shift, 10^8 counts each.
    class RunCheck : public testing::Test {
    protected:
        static constexpr std::int32_t kShift = 17;
        static constexpr std::uint64_t kCounts = 100'000'000;

        void addRun(std::uint64_t seed, std::int32_t drift = 0, double gain = 1.0, std::int32_t shift = kShift)
        {
            SimulationSettings settings;
            settings.seed = seed;
            settings.shift = shift;
            settings.counts = kCounts;
            settings.drift = drift;
            settings.gain = gain;
            auto run = std::make_unique<test::MatrixBox>();
            simulateRun(settings, run->m);
            m_runs.push_back(std::move(run));
        }

        std::vector<RunVerdict> check(CheckBasis* chosen = nullptr)
        {
            std::vector<RunProfile> profiles;
            for (const auto& run : m_runs) {
                std::memcpy(m_store->SumMatrix, run->m, sizeof(Matrix));
                profiles.push_back(profileRun(*m_store));
            }
            const CheckBasis basis = chooseBasis(profiles);
            std::vector<RunFold> folds;
            for (const auto& run : m_runs) {
                std::memcpy(m_store->SumMatrix, run->m, sizeof(Matrix));
                folds.push_back(foldAtBasis(*m_store, basis));
            }
            if (chosen)
                *chosen = basis;
            return checkRuns(profiles, folds, basis);
        }

        std::vector<std::unique_ptr<test::MatrixBox>> m_runs;
        std::unique_ptr<SpectrumStore> m_store = test::makeStore();
    };

    TEST_F(RunCheck, TwentyGoodRunsFlagNoneAndABadRunAmongThemIsFlagged)
    {
        struct Case {
            const char* name;
            std::int32_t drift;
            double gain;
            unsigned flags;
        };
        // Drives slipping 4 channels over the run and 2 (its best shift then stays within the tolerance); gains
        // moved by 3 % and -1 % (the resonant line moves by 1.7 and 0.6 rows), and one by 0.2 %, beyond counting
        // noise but too little to matter.
        const Case cases[] = {
            { "drift 4", 4, 1.0, kFlagShift | kFlagSpectrum },
            { "drift -2", -2, 1.0, kFlagSpectrum },
            { "gain 1.03", 0, 1.03, kFlagPulseHeight },
            { "gain 0.99", 0, 0.99, kFlagPulseHeight },
            { "gain 1.002", 0, 1.002, 0 },
        };
        for (std::uint64_t first : { 100u, 200u, 300u }) {
            SCOPED_TRACE("seeds from " + std::to_string(first));
            m_runs.clear();
            for (std::uint64_t seed = first; seed < first + 20; ++seed)
                addRun(seed);
            CheckBasis basis;
            const std::vector<RunVerdict> good = check(&basis);
            EXPECT_EQ(basis.shift, kShift);
            EXPECT_LE(basis.low, std::uint32_t(kResonantRow));
            EXPECT_GE(basis.high, std::uint32_t(kResonantRow));
            for (std::size_t k = 0; k < good.size(); ++k) {
                SCOPED_TRACE(k);
                EXPECT_EQ(good[k].flags, 0u);
                EXPECT_EQ(good[k].shiftOffset, 0);
                ASSERT_TRUE(good[k].spectrum.tested);
                ASSERT_TRUE(good[k].pulseHeight.tested);
                // Counting noise: about 1, within a few of its standard deviations.
                EXPECT_NEAR(good[k].spectrum.chi2PerDegree, 1.0, 5.0 * std::sqrt(2.0 / good[k].spectrum.degrees));
                EXPECT_NEAR(good[k].pulseHeight.chi2PerDegree, 1.0, 5.0 * std::sqrt(2.0 / good[k].pulseHeight.degrees));
            }

            // The bad run among the good ones, not first, so the order of the runs is not what finds it.
            const std::size_t bad = 7;
            m_runs.insert(m_runs.begin() + bad, nullptr);
            for (const Case& c : cases) {
                SCOPED_TRACE(c.name);
                m_runs.erase(m_runs.begin() + bad);
                addRun(first + 1000, c.drift, c.gain);
                std::rotate(m_runs.begin() + bad, m_runs.end() - 1, m_runs.end());
                const std::vector<RunVerdict> verdicts = check();
                for (std::size_t k = 0; k < verdicts.size(); ++k)
                    EXPECT_EQ(verdicts[k].flags, k == bad ? c.flags : 0u) << k;
            }
        }
    }

    TEST_F(RunCheck, OneVeryBadRunDoesNotDragTheGoodOnesOverTheLimit)
    {
        // A run from another measurement altogether: its weight in every good run's "others" would put them all
        // far over the limit, were it not left out of the sums.
        for (std::uint64_t seed = 50; seed < 60; ++seed)
            addRun(seed);
        addRun(60, 0, 1.6);
        const std::vector<RunVerdict> verdicts = check();
        for (std::size_t k = 0; k + 1 < verdicts.size(); ++k)
            EXPECT_EQ(verdicts[k].flags, 0u) << k;
        EXPECT_NE(verdicts.back().flags & kFlagPulseHeight, 0u);
    }

    TEST_F(RunCheck, TwoRunsThatDisagreeAreBothFlagged)
    {
        addRun(1);
        addRun(2, 0, 1.05);
        const std::vector<RunVerdict> verdicts = check();
        EXPECT_NE(verdicts[0].flags & kFlagPulseHeight, 0u);
        EXPECT_NE(verdicts[1].flags & kFlagPulseHeight, 0u);
        EXPECT_NE(undecidedRuns(verdicts), "");
    }

    // Shifts 3 and -5: the median's tie-break went to the smaller shift, so the run at 3 was always the one
    // flagged and fold --exclude-flagged summed the other, exit 0.
    TEST_F(RunCheck, TwoRunsThatDisagreeOnTheShiftAreBothFlaggedAndNeitherChosen)
    {
        for (const auto& [first, second] : { std::pair { 3, -5 }, std::pair { -5, 3 } }) {
            m_runs.clear();
            addRun(1, 0, 1.0, first);
            addRun(2, 0, 1.0, second);
            const std::vector<RunVerdict> verdicts = check();
            EXPECT_NE(verdicts[0].flags & kFlagShift, 0u);
            EXPECT_NE(verdicts[1].flags & kFlagShift, 0u);
            EXPECT_NE(undecidedRuns(verdicts).find("cannot be told apart"), std::string::npos);
        }
        // Two against two likewise; three against one is a majority.
        m_runs.clear();
        addRun(1, 0, 1.0, 3);
        addRun(2, 0, 1.0, 3);
        addRun(3, 0, 1.0, -5);
        addRun(4, 0, 1.0, -5);
        EXPECT_NE(undecidedRuns(check()), "");
        addRun(5, 0, 1.0, 3);
        const std::vector<RunVerdict> verdicts = check();
        for (std::size_t k = 0; k < verdicts.size(); ++k)
            EXPECT_EQ(verdicts[k].flags & kFlagShift, k == 2 || k == 3 ? unsigned(kFlagShift) : 0u) << k;
        EXPECT_EQ(verdicts[0].flags | verdicts[1].flags | verdicts[4].flags, 0u);
        EXPECT_EQ(undecidedRuns(verdicts), "");
    }

    // Two cp copies of run1 beside run1 and run2 scored 0.000 and passed, run2 was flagged, and fold
    // --exclude-flagged summed run1 three times; the same file named twice was summed twice.
    TEST_F(RunCheck, CopiesAreFlaggedAsDuplicatesAndNearCopiesAsTooAlike)
    {
        addRun(1);
        addRun(2);
        for (int copy = 0; copy < 2; ++copy) {
            m_runs.push_back(std::make_unique<test::MatrixBox>());
            std::memcpy(m_runs.back()->m, m_runs[0]->m, sizeof(Matrix));
        }
        std::vector<RunVerdict> verdicts = check();
        ASSERT_EQ(verdicts.size(), 4u);
        EXPECT_EQ(verdicts[0].flags, 0u);
        EXPECT_EQ(verdicts[1].flags, 0u);
        for (std::size_t k : { 2u, 3u }) {
            EXPECT_EQ(verdicts[k].flags, unsigned(kFlagDuplicate)) << k;
            EXPECT_EQ(verdicts[k].duplicateOf, 0u) << k;
        }
        EXPECT_EQ(undecidedRuns(verdicts), "");

        // A copy with one count more is no duplicate, but it and its original agree far below counting noise.
        m_runs.pop_back();
        m_runs.back()->m[60][100] += 1;
        addRun(3);
        verdicts = check();
        EXPECT_NE(verdicts[0].flags & kFlagTooAlike, 0u);
        EXPECT_NE(verdicts[2].flags & kFlagTooAlike, 0u);
        EXPECT_EQ(verdicts[1].flags, 0u);
        EXPECT_EQ(verdicts[3].flags, 0u);
    }

    // Two empty runs voted shift 0 against two good runs' 17: the tie went to 0 and the good runs were flagged.
    TEST_F(RunCheck, EmptyRunsDoNotVoteOnTheMedianShift)
    {
        addRun(1);
        addRun(2);
        m_runs.push_back(std::make_unique<test::MatrixBox>());
        m_runs.push_back(std::make_unique<test::MatrixBox>());
        CheckBasis basis;
        const std::vector<RunVerdict> verdicts = check(&basis);
        EXPECT_EQ(basis.shift, kShift);
        EXPECT_EQ(verdicts[0].flags, 0u);
        EXPECT_EQ(verdicts[1].flags, 0u);
        EXPECT_EQ(verdicts[2].flags, unsigned(kFlagEmpty));
        EXPECT_EQ(verdicts[3].flags, unsigned(kFlagEmpty));
        EXPECT_EQ(undecidedRuns(verdicts), "");
    }

    TEST_F(RunCheck, ARunWithoutCountsInTheBandIsFlaggedAndLeftOut)
    {
        for (std::uint64_t seed = 70; seed < 75; ++seed)
            addRun(seed);
        m_runs.push_back(std::make_unique<test::MatrixBox>());
        const std::vector<RunVerdict> verdicts = check();
        EXPECT_NE(verdicts.back().flags & kFlagEmpty, 0u);
        EXPECT_FALSE(verdicts.back().spectrum.tested);
        for (std::size_t k = 0; k + 1 < verdicts.size(); ++k)
            EXPECT_EQ(verdicts[k].flags, 0u) << k;
    }

} // namespace
} // namespace velofold
