#include "byhand.h"
#include "clirunner.h"
#include "files/bigfile.h"
#include "sim/simulate.h"
#include "testutil.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace velofold {
namespace {

    using test::CliRun;
    using test::runCli;

    class AnalysisCommands : public testing::Test {
    protected:
        std::string path(const std::string& name) const { return (m_dir / name).string(); }
        test::TempDir m_dir;
    };

    TEST_F(AnalysisCommands, SimulateWritesTheCoreRun)
    {
        const CliRun run = runCli(m_dir,
            { "simulate", "--seed", "9", "--shift", "-7", "--counts", "5000000", "--lines", "doublet", "-o",
                path("a.big") });
        ASSERT_EQ(run.code, 0) << run.err;
        EXPECT_EQ(run.out, "");
        auto store = test::makeStore();
        SimulationSettings settings;
        settings.seed = 9;
        settings.shift = -7;
        settings.counts = 5'000'000;
        settings.lines = LinePattern::Doublet;
        simulateRun(settings, store->WorkMatrix);
        EXPECT_EQ(test::readBytes(m_dir / "a.big"),
            std::string(reinterpret_cast<const char*>(store->WorkMatrix), kMatrixBytes));

        ASSERT_EQ(runCli(m_dir, { "simulate", "-o", path("b.big") }).code, 0);
        simulateRun({}, store->WorkMatrix);
        EXPECT_EQ(test::readBytes(m_dir / "b.big"),
            std::string(reinterpret_cast<const char*>(store->WorkMatrix), kMatrixBytes))
            << "defaults: seed 1, shift 0, 10^9 counts, sextet";

        ASSERT_EQ(
            runCli(m_dir, { "simulate", "--seed", "5", "--drift=-3", "--gain", "1.05", "-o", path("c.big") }).code, 0);
        SimulationSettings bad;
        bad.seed = 5;
        bad.drift = -3;
        bad.gain = 1.05;
        simulateRun(bad, store->WorkMatrix);
        EXPECT_EQ(test::readBytes(m_dir / "c.big"),
            std::string(reinterpret_cast<const char*>(store->WorkMatrix), kMatrixBytes));
    }

    TEST_F(AnalysisCommands, FoldWithAutoShiftAndBestWindow)
    {
        ASSERT_EQ(runCli(m_dir, { "simulate", "--seed", "3", "--shift", "100", "-o", path("a.big") }).code, 0);
        ASSERT_EQ(runCli(m_dir, { "simulate", "--seed", "4", "--shift", "100", "-o", path("b.big") }).code, 0);
        const CliRun run = runCli(m_dir,
            { "fold", "--shift", "auto", "--best-window", "--spc", path("o.spc"), path("a.big"), path("b.big") });
        ASSERT_EQ(run.code, 0) << run.err;

        // What the simulations fix: the shift, 100, and the resonant line the window must hold (row 56, sigma 4).
        // The rest follows from the counts by its definitions.
        unsigned low = 0, high = 0;
        double significance = 0, chi2 = 0, offset = 0;
        ASSERT_EQ(std::sscanf(run.out.c_str(),
                      "files: 2\nwindow: %u %u\nsignificance: %lf\nshift: 100\nchi2: %lf\nfold-offset: %lf\n", &low,
                      &high, &significance, &chi2, &offset),
            5)
            << run.out;
        EXPECT_LE(low, unsigned(kResonantRow));
        EXPECT_GE(high, unsigned(kResonantRow));
        EXPECT_GE(double(low), kResonantRow - 3 * kResonantSigma);
        EXPECT_LE(double(high), kResonantRow + 3 * kResonantSigma);
        EXPECT_GT(significance, 0.0);
        const auto sum = test::summedCounts({ path("a.big"), path("b.big") });
        ASSERT_TRUE(sum);
        EXPECT_NEAR(chi2, test::chi2PerDegreeByDefinition(sum->m, 100), 0.0005 + 1e-9);
        EXPECT_NEAR(offset, 100.0, 0.25);
        EXPECT_EQ(test::readBytes(m_dir / "o.spc"),
            test::spectrumText(test::foldedByDefinition(sum->m, 100, int(low), int(high))));
    }

    TEST_F(AnalysisCommands, FoldAutoShiftAndBestWindowOnAnEmptyRun)
    {
        auto store = test::makeStore();
        test::writeMatrix(m_dir / "zero.big", store->WorkMatrix);
        const CliRun run
            = runCli(m_dir, { "fold", "--shift", "auto", "--best-window", "--window=5:9", path("zero.big") });
        ASSERT_EQ(run.code, 0) << run.err;
        // No counts, no fit: a chi2 of 0 would read as a perfect one.
        EXPECT_EQ(run.out,
            "files: 1\nwindow: 5 9\nsignificance: none\nshift: 0\nchi2: none\nfold-offset: none\nfolded-counts: 0\n");
        EXPECT_NE(run.err.find("no amplitude window has a positive baseline"), std::string::npos) << run.err;
        EXPECT_NE(
            run.err.find("--shift auto: the window holds no counts, so there is nothing to fold"), std::string::npos)
            << run.err;
    }

} // namespace
} // namespace velofold
