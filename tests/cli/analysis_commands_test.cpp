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

    // What a simulated run is made to hold, written down here rather than taken from the simulator: lines on the
    // source's scale in mm/s (alpha-iron's sextet, its centroid at -0.11 mm/s and its outer lines 10.657 mm/s apart;
    // a nitroprusside-like doublet, centre -0.367 mm/s, splitting 1.705 mm/s; a singlet at -0.155 mm/s).
    constexpr double kSextetLines[] = { -5.4385, -3.1935, -0.9485, 0.7285, 2.9735, 5.2185 };
    constexpr double kDoubletLines[] = { -0.367 - 0.8525, -0.367 + 0.8525 };
    constexpr double kSingletLine = -0.155;

    // The cells of a .big's 129 rows, as they stand in the file.
    std::vector<std::uint32_t> cellsOf(const std::string& bytes)
    {
        std::vector<std::uint32_t> cells(bytes.size() / 4);
        for (std::size_t i = 0; i < cells.size(); ++i) {
            const auto* b = reinterpret_cast<const unsigned char*>(bytes.data() + i * 4);
            cells[i] = std::uint32_t(b[0]) | std::uint32_t(b[1]) << 8 | std::uint32_t(b[2]) << 16
                | std::uint32_t(b[3]) << 24;
        }
        return cells;
    }

    // chi2 per channel of the two halves of rows low..high paired at a shift: first-half column 511 - k against
    // second-half column 512 + ((k + shift) mod 512).
    double halvesChi2(const Matrix& counts, int low, int high, int shift)
    {
        double sum = 0;
        int terms = 0;
        for (int k = 0; k < kHalf; ++k) {
            double a = 0, b = 0;
            for (int row = low; row <= high; ++row) {
                a += counts[row][kHalf - 1 - k];
                b += counts[row][kHalf + ((k + shift) % kHalf + kHalf) % kHalf];
            }
            if (a + b > 0) {
                sum += (a - b) * (a - b) / (a + b);
                ++terms;
            }
        }
        return terms ? sum / terms : 0;
    }

    // The file `simulate` writes, held to what its options ask for: the total count within Poisson's reach, rows 0
    // and 128 empty, the halves matching at the shift asked for (or, drifting, halfway along the drift) and nowhere
    // else round the circle, the 14.4 keV band peaking at row 56 times the gain, and the band dipping at the lines of
    // the pattern asked for, and flat at the other's: first-half column 511 - k (folded channel k) sees
    // (255.5 - k) * vmax / 256 mm/s.
    TEST_F(AnalysisCommands, SimulateWritesTheRunItsOptionsAskFor)
    {
        const struct {
            const char* name;
            std::vector<std::string> options;
            double counts;
            int shiftLow, shiftHigh; // where the halves match best
            int peakRow;
            std::vector<double> lines, absent;
        } cases[] = {
            { "doublet", { "--seed", "9", "--shift", "-7", "--counts", "200000000", "--lines", "doublet" }, 2e8, -7, -7,
                56, { std::begin(kDoubletLines), std::end(kDoubletLines) }, { kSextetLines[0], kSextetLines[5] } },
            { "defaults: seed 1, shift 0, 10^9 counts, sextet", {}, 1e9, 0, 0, 56,
                { std::begin(kSextetLines), std::end(kSextetLines) }, {} },
            { "a drift of -3 and a gain of 1.05", { "--seed", "5", "--drift=-3", "--gain", "1.05" }, 1e9, -2, -1, 59,
                { std::begin(kSextetLines), std::end(kSextetLines) }, {} },
            { "sextet, vmax 7.25", { "--vmax", "7.25", "--seed", "4" }, 1e9, 0, 0, 56,
                { std::begin(kSextetLines), std::end(kSextetLines) }, {} },
            { "singlet at 300, vmax 4",
                { "--shift", "300", "--counts", "200000000", "--lines", "singlet", "--vmax", "4" }, 2e8, 300 - 512,
                300 - 512, 56, { kSingletLine }, { kSextetLines[1], kSextetLines[4] } },
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            std::vector<std::string> arguments { "simulate" };
            arguments.insert(arguments.end(), c.options.begin(), c.options.end());
            arguments.insert(arguments.end(), { "-o", path("run.big") });
            const CliRun run = runCli(m_dir, arguments);
            ASSERT_EQ(run.code, 0) << run.err;
            EXPECT_EQ(run.out, "");
            const std::string bytes = test::readBytes(m_dir / "run.big");
            ASSERT_EQ(bytes.size(), kMatrixBytes);
            const std::vector<std::uint32_t> cells = cellsOf(bytes);

            double total = 0, edges = 0;
            for (std::size_t i = 0; i < cells.size(); ++i) {
                total += cells[i];
                if (i < kColumns || i >= std::size_t(kRows - 1) * kColumns)
                    edges += cells[i];
            }
            EXPECT_NEAR(total, c.counts, 5 * std::sqrt(c.counts));
            EXPECT_EQ(edges, 0);

            const auto counts = test::summedCounts({ path("run.big") });
            ASSERT_TRUE(counts);
            int peak = 0;
            double highest = -1;
            for (int row = 40; row <= 75; ++row) {
                double sum = 0;
                for (int column = 0; column < kColumns; ++column)
                    sum += counts->m[row][column];
                if (sum > highest) {
                    highest = sum;
                    peak = row;
                }
            }
            EXPECT_EQ(peak, c.peakRow);

            const int low = c.peakRow - 8, high = c.peakRow + 8;
            int best = 0;
            double bestChi2 = 0;
            for (int shift = -256; shift < 256; ++shift)
                if (const double chi2 = halvesChi2(counts->m, low, high, shift); shift == -256 || chi2 < bestChi2) {
                    best = shift;
                    bestChi2 = chi2;
                }
            EXPECT_GE(best, c.shiftLow);
            EXPECT_LE(best, c.shiftHigh);
            if (c.shiftLow == c.shiftHigh) {
                EXPECT_LT(bestChi2, 1.3) << "the halves differ by more than Poisson's noise";
            }

            // The lines, from the first half of the band, which no shift or drift moves (the halves' agreement is
            // held above): folded channel k's column 511 - k, smoothed over 5 channels; the baseline from channels
            // 0..63, beyond every line at these amplitudes.
            std::vector<double> first(kHalf, 0);
            for (int row = low; row <= high; ++row)
                for (int k = 0; k < kHalf; ++k)
                    first[std::size_t(k)] += counts->m[row][kHalf - 1 - k];
            std::vector<double> smooth(kHalf, 0);
            for (int k = 2; k + 2 < kHalf; ++k)
                for (int d = -2; d <= 2; ++d)
                    smooth[std::size_t(k)] += first[std::size_t(k + d)] / 5;
            double baseline = 0;
            for (int k = 0; k < 64; ++k)
                baseline += first[std::size_t(k)] / 64;
            const double noise = std::sqrt(baseline / 5);
            double vmax = 10.0;
            for (std::size_t i = 0; i + 1 < c.options.size(); ++i)
                if (c.options[i] == "--vmax")
                    vmax = std::atof(c.options[i + 1].c_str());
            const auto channelOf = [&](double velocity) { return 255.5 - velocity * 256 / vmax; };
            for (const double line : c.lines) {
                const int at = int(std::lround(channelOf(line)));
                int deepest = at;
                for (int k = std::max(3, at - 12); k <= std::min(kHalf - 4, at + 12); ++k)
                    if (smooth[std::size_t(k)] < smooth[std::size_t(deepest)])
                        deepest = k;
                // The bottom of the dip, between channels: the vertex of the parabola through the deepest three.
                const double before = smooth[std::size_t(deepest - 1)], bottom = smooth[std::size_t(deepest)],
                             after = smooth[std::size_t(deepest + 1)];
                const double vertex = deepest + 0.5 * (before - after) / (before - 2 * bottom + after);
                EXPECT_NEAR(vertex, channelOf(line), 0.35) << "the line at " << line << " mm/s";
                EXPECT_LT(bottom, baseline - 10 * noise) << "the line at " << line << " mm/s";
            }
            for (const double line : c.absent)
                EXPECT_NEAR(smooth[std::size_t(std::lround(channelOf(line)))], baseline, 5 * noise)
                    << "no line at " << line << " mm/s";
        }
    }

    // A seed stands for one run: the same options write the same bytes, another seed other counts.
    TEST_F(AnalysisCommands, SimulateRepeatsARunBySeed)
    {
        const auto simulate = [&](const char* seed, const char* name) {
            const CliRun run = runCli(m_dir, { "simulate", "--seed", seed, "--counts", "1000000", "-o", path(name) });
            EXPECT_EQ(run.code, 0) << run.err;
            return test::readBytes(m_dir / name);
        };
        const std::string first = simulate("9", "a.big");
        EXPECT_EQ(simulate("9", "b.big"), first);
        EXPECT_NE(simulate("10", "c.big"), first);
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
        // The window 5:9 is the fallback: when no best window is found, the report must show these
        // limits and not 1 and 128.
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
