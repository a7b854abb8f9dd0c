#include "analysis/autoshift.h"
#include "analysis/bestwindow.h"
#include "calibration/alphairon.h"
#include "calibration/calibration.h"
#include "sim/poisson.h"
#include "sim/simulate.h"
#include "store/reduction.h"
#include "testutil.h"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <numbers>
#include <string>

namespace velofold {
namespace {

    // The simulated run folded with its own shift over the resonant band.
    std::unique_ptr<SpectrumStore> foldedRun(const SimulationSettings& settings)
    {
        auto store = test::makeStore();
        simulateRun(settings, store->SumMatrix);
        store->AmpLow = 40;
        store->AmpHigh = 72;
        Reduce(*store, std::to_string(settings.shift));
        return store;
    }

    // What the simulator's drive means for folded channel k: (255.5 - k) * V/256 from the source, the iron
    // centroid at -0.11 mm/s of it.
    double trueVelocityPerChannel(double vmax) { return -vmax / 256.0; }
    double trueZeroChannel(double vmax) { return 255.5 - kAlphaIronShiftFromRhodium * 256.0 / vmax; }

    // The two drive models at the ends of the folded half and where they cross zero, worked by hand.
    TEST(Calibration, VelocityFollowsTheDriveModel)
    {
        struct Case {
            const char* name;
            DriveShape drive;
            double perChannel, zero, amplitude, phase;
            double channel;
            double velocity;
        };
        const double r = std::sqrt(0.5); // sin(pi / 4)
        const Case cases[] = {
            { "linear, first channel", DriveShape::Linear, -0.04, 255.5, 0, 0, 0.0, 10.22 },
            { "linear, last channel", DriveShape::Linear, -0.04, 255.5, 0, 0, 511.0, -10.22 },
            { "linear, at the zero channel", DriveShape::Linear, -0.04, 255.5, 0, 0, 255.5, 0.0 },
            { "sine, a quarter period before", DriveShape::Sine, 0, 256, 10, 256, 0.0, -10.0 },
            { "sine, a quarter period after", DriveShape::Sine, 0, 256, 10, 256, 512.0, 10.0 },
            { "sine, at the zero channel", DriveShape::Sine, 0, 256, 10, 256, 256.0, 0.0 },
            { "sine, an eighth period before", DriveShape::Sine, 0, 256, 10, 256, 128.0, -10.0 * r },
            { "sine, zero off the still channel", DriveShape::Sine, 0, 128, 10, 0, 0.0, -10.0 * r },
            { "sine, the crest", DriveShape::Sine, 0, 128, 10, 0, 256.0, 10.0 - 10.0 * r },
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            Calibration calibration;
            calibration.drive = c.drive;
            calibration.velocityPerChannel = c.perChannel;
            calibration.zeroChannel = c.zero;
            calibration.amplitude = c.amplitude;
            calibration.phaseChannel = c.phase;
            EXPECT_NEAR(calibration.velocity(c.channel), c.velocity, 1e-12);
        }
    }

    // Below +-5.3 mm/s the outer lines lie outside and lines 2 to 5 calibrate the drive, against the same truth.
    // +-3.3 leaves line 2 a little more than the quarter of its width it needs at the end (0.107 of 0.07 mm/s); at
    // +-5.2 the outer lines' tails reach a tenth of their depth into the range, and line 6's is a fifth dip.
    TEST(Calibration, RecoversTheSimulatedDriveWithinItsOwnUncertainty)
    {
        struct Case {
            double vmax;
            std::int32_t shift;
            std::uint64_t seed;
            int found = 6;
        };
        // vmax 12 at 10^9 counts: the tails of neighbouring lines overlap far above the noise, which once hid a
        // line from the search.
        const Case cases[] = { { 6.0, 0, 1 }, { 6.0, -37, 2 }, { 10.0, 0, 3 }, { 10.0, 5, 4 }, { 10.0, 255, 5 },
            { 12.0, 0, 6 }, { 12.0, -100, 7 }, { 8.5, 17, 8 }, { 4.0, 0, 1, 4 }, { 4.0, 17, 2, 4 }, { 4.0, -40, 3, 4 },
            { 3.5, 0, 4, 4 }, { 3.5, 9, 5, 4 }, { 3.5, 255, 6, 4 }, { 3.3, 0, 7, 4 }, { 5.2, 0, 8, 5 } };
        for (const Case& c : cases) {
            SCOPED_TRACE("vmax " + std::to_string(c.vmax) + " shift " + std::to_string(c.shift));
            SimulationSettings settings;
            settings.vmax = c.vmax;
            settings.shift = c.shift;
            settings.seed = c.seed;
            const auto store = foldedRun(settings);
            const CalibrationFit fit = calibrateSpectrum(store->FoldedSpectrum);
            ASSERT_TRUE(fit.calibration.ok()) << fit.calibration.error();
            const Calibration& cal = *fit.calibration;
            const double dv = trueVelocityPerChannel(c.vmax);
            const double i0 = trueZeroChannel(c.vmax);
            const double vmax = std::max(i0, 511.0 - i0) * std::fabs(dv);
            EXPECT_LT(std::fabs(cal.velocityPerChannel / dv - 1.0), 0.002);
            EXPECT_LT(std::fabs(cal.zeroChannel - i0), 0.05);
            EXPECT_LT(std::fabs(cal.velocityPerChannel - dv), 3.0 * cal.velocityPerChannelSigma);
            EXPECT_LT(std::fabs(cal.zeroChannel - i0), 3.0 * cal.zeroChannelSigma);
            EXPECT_LT(std::fabs(cal.vmax - vmax), 3.0 * cal.vmaxSigma);
            EXPECT_GT(cal.velocityPerChannelSigma, 0.0);
            // The source sits 0.11 mm/s above the iron centroid; the simulator's drive sweeps +-vmax.
            EXPECT_LT(std::fabs(cal.sourceShift + kAlphaIronShiftFromRhodium), 3.0 * cal.sourceShiftSigma);
            EXPECT_LT(std::fabs(cal.driveAmplitude - c.vmax), 3.0 * cal.driveAmplitudeSigma);
            EXPECT_NEAR(cal.lineWidth, 0.28, 0.01); // the simulator's width
            EXPECT_NEAR(cal.chi2PerDegree, 1.0, 0.3);
            EXPECT_LT(cal.linearity, 0.01);
            EXPECT_EQ(fit.linesFound, c.found);
            const bool inner = c.found < 6;
            EXPECT_EQ(cal.lines, inner ? LineSet::Inner : LineSet::All);
            // Fitted in increasing channel, the velocity falling: the last line fitted first.
            const int fitted = inner ? 4 : 6;
            const int last = inner ? 4 : 5;
            for (int j = 0; j < fitted; ++j)
                EXPECT_NEAR(cal.velocity(fit.centres[std::size_t(j)]), kAlphaIronLines[last - j], 0.01) << j;
        }
    }

    TEST(Calibration, NoiseDipDoesNotDisplaceAnInnerLine)
    {
        // A short run (seed 7, 6e6 counts, folded as calibrate does) where counting noise makes a seventh clear
        // dip deeper than an inner line: taking the six deepest once refused it.
        SimulationSettings settings;
        settings.seed = 7;
        settings.shift = 3;
        settings.counts = 6'000'000;
        auto store = test::makeStore();
        simulateRun(settings, store->SumMatrix);
        store->AmpLow = 1;
        store->AmpHigh = 128;
        const std::string shift = std::to_string(findFoldShift(*store).shift);
        Reduce(*store, shift);
        const BestWindow best = findBestWindow(*store);
        ASSERT_TRUE(best.found);
        store->AmpLow = best.low;
        store->AmpHigh = best.high;
        Reduce(*store, shift);
        const CalibrationFit fit = calibrateSpectrum(store->FoldedSpectrum);
        EXPECT_EQ(fit.linesFound, 7);
        ASSERT_TRUE(fit.calibration.ok()) << fit.calibration.error();
        EXPECT_LT(std::fabs(fit.calibration->velocityPerChannel / trueVelocityPerChannel(10.0) - 1.0), 0.002);
    }

    TEST(Calibration, RisingAxisTurnsTheSignAndKeepsTheZeroChannel)
    {
        SimulationSettings settings;
        const auto store = foldedRun(settings);
        const CalibrationFit falling = calibrateSpectrum(store->FoldedSpectrum);
        CalibrationOptions options;
        options.rising = true;
        const CalibrationFit rising = calibrateSpectrum(store->FoldedSpectrum, options);
        ASSERT_TRUE(falling.calibration.ok() && rising.calibration.ok());
        EXPECT_NEAR(rising.calibration->velocityPerChannel, -falling.calibration->velocityPerChannel, 1e-9);
        EXPECT_NEAR(rising.calibration->zeroChannel, falling.calibration->zeroChannel, 1e-6);
        EXPECT_LT(rising.calibration->velocity(0.0), 0.0);
        EXPECT_GT(falling.calibration->velocity(0.0), 0.0);
    }

    // A folded spectrum of a sine drive, v(k) = A (sin(w (k - p)) - sin(w (i0 - p))), built here since the
    // simulator drives at constant acceleration.
    struct SineRun {
        double amplitude;
        double phase;
        double zero;
    };

    void sineSpectrum(const SineRun& run, double baseline, std::uint64_t seed, std::uint64_t (&spectrum)[kHalf])
    {
        constexpr double w = 2.0 * std::numbers::pi / 1024.0;
        RandomStream random(seed);
        for (int k = 0; k < kHalf; ++k) {
            const double v = run.amplitude * (std::sin(w * (k - run.phase)) - std::sin(w * (run.zero - run.phase)));
            double absorption = 0.0;
            for (int j = 0; j < 6; ++j) {
                const double x = (v - kAlphaIronLines[j]) / 0.14;
                absorption += 0.035 * kAlphaIronIntensities[j] / (1.0 + x * x);
            }
            spectrum[k] = poissonSample(random, baseline * (1.0 - absorption));
        }
    }

    TEST(Calibration, SineDriveIsRecoveredAndRefusedAsLinear)
    {
        const SineRun runs[] = { { -10.0, 255.5, 257.3 }, { -8.0, 255.0, 253.1 }, { 12.0, 256.0, 260.0 } };
        std::uint64_t seed = 11;
        for (const SineRun& run : runs) {
            SCOPED_TRACE(run.amplitude);
            std::uint64_t spectrum[kHalf];
            sineSpectrum(run, 1e6, seed++, spectrum);
            CalibrationOptions options;
            options.drive = DriveShape::Sine;
            options.rising = run.amplitude > 0;
            const CalibrationFit fit = calibrateSpectrum(spectrum, options);
            ASSERT_TRUE(fit.calibration.ok()) << fit.calibration.error();
            const Calibration& cal = *fit.calibration;
            EXPECT_EQ(cal.drive, DriveShape::Sine);
            EXPECT_LT(std::fabs(cal.amplitude - run.amplitude), 3.0 * cal.amplitudeSigma);
            EXPECT_LT(std::fabs(cal.phaseChannel - run.phase), 3.0 * cal.phaseChannelSigma);
            EXPECT_LT(std::fabs(cal.zeroChannel - run.zero), 3.0 * cal.zeroChannelSigma);
            const double slope = run.amplitude * 2.0 * std::numbers::pi / 1024.0
                * std::cos(2.0 * std::numbers::pi * (run.zero - run.phase) / 1024.0);
            EXPECT_LT(std::fabs(cal.velocityPerChannel / slope - 1.0), 0.002);
            EXPECT_LT(cal.linearity, 0.01);

            options.drive = DriveShape::Linear;
            const CalibrationFit linear = calibrateSpectrum(spectrum, options);
            EXPECT_FALSE(linear.calibration.ok());
            EXPECT_NE(linear.calibration.error().find("from the linear drive, more than the bound of 0.0500 mm/s"),
                std::string::npos)
                << linear.calibration.error();
        }
    }

    // Folded channels past a turn of the drive repeat others' velocities; the turn sits at p + 256 (mod 512).
    TEST(Calibration, SineDriveTurningInsideTheFoldedHalfIsRefused)
    {
        struct Case {
            SineRun run;
            double turn; // by hand
        };
        const Case cases[] = { { { -8.0, 250.0, 253.1 }, 506.0 }, { { 12.0, 262.0, 260.0 }, 6.0 },
            { { -10.0, 253.0, 257.3 }, 509.0 } };
        std::uint64_t seed = 21;
        for (const Case& c : cases) {
            SCOPED_TRACE(c.run.phase);
            std::uint64_t spectrum[kHalf];
            sineSpectrum(c.run, 1e6, seed++, spectrum);
            CalibrationOptions options;
            options.drive = DriveShape::Sine;
            options.rising = c.run.amplitude > 0;
            const CalibrationFit fit = calibrateSpectrum(spectrum, options);
            EXPECT_FALSE(fit.calibration.ok());
            const std::string head = "the sine drive turns round at folded channel ";
            ASSERT_EQ(fit.calibration.error().rfind(head, 0), 0u) << fit.calibration.error();
            double turn = -1.0;
            std::from_chars(fit.calibration.error().data() + head.size(),
                fit.calibration.error().data() + fit.calibration.error().size(), turn);
            EXPECT_NEAR(turn, c.turn, 0.2) << fit.calibration.error();
            EXPECT_NE(
                fit.calibration.error().find("channels past it repeat the velocities of others"), std::string::npos);
        }
    }

    TEST(Calibration, SpectraThatAreNotAlphaIronAreRefusedWithTheirReason)
    {
        struct Case {
            const char* name;
            std::uint64_t spectrum[kHalf];
            std::string reason;
        };
        auto cases = std::make_unique<Case[]>(6);
        auto fromRun = [](Case& c, LinePattern lines) {
            SimulationSettings settings;
            settings.lines = lines;
            const auto store = foldedRun(settings);
            std::copy(store->FoldedSpectrum, store->FoldedSpectrum + kHalf, c.spectrum);
        };
        cases[0].name = "doublet";
        fromRun(cases[0], LinePattern::Doublet);
        cases[0].reason = "found 2 clear absorption lines where alpha-iron has six";
        cases[1].name = "singlet";
        fromRun(cases[1], LinePattern::Singlet);
        cases[1].reason = "found 1 clear absorption line where alpha-iron has six";
        cases[2].name = "flat";
        RandomStream random(3);
        for (std::uint64_t& count : cases[2].spectrum)
            count = poissonSample(random, 5e5);
        cases[2].reason = "found 0 clear absorption lines where alpha-iron has six";
        cases[3].name = "empty";
        std::fill(cases[3].spectrum, cases[3].spectrum + kHalf, 0);
        cases[3].reason = "the folded spectrum has no counts";
        // Six lines, but with the outer pair pushed out as a quadrupole shift would: not alpha-iron's spacings.
        cases[4].name = "other sextet";
        cases[4].reason = "more than the bound of 0.0500 mm/s";
        for (int k = 0; k < kHalf; ++k) {
            const double v = (255.5 - k) * 10.0 / 256.0;
            double absorption = 0.0;
            for (int j = 0; j < 6; ++j) {
                const double line = kAlphaIronLines[j] * (j == 0 || j == 5 ? 1.03 : 1.0);
                const double x = (v - line) / 0.14;
                absorption += 0.035 * kAlphaIronIntensities[j] / (1.0 + x * x);
            }
            cases[4].spectrum[k] = poissonSample(random, 5e5 * (1.0 - absorption));
        }
        // A seventh line, deeper than the inner pair: the six lines that follow alpha-iron are picked, but the
        // six-line model cannot explain the counts beside the seventh.
        cases[5].name = "impurity line";
        cases[5].reason = "is not a clear absorption line";
        for (int k = 0; k < kHalf; ++k) {
            const double v = (255.5 - k) * 10.0 / 256.0;
            double absorption = 0.0;
            for (int j = 0; j < 6; ++j) {
                const double x = (v - kAlphaIronLines[j]) / 0.14;
                absorption += 0.035 * kAlphaIronIntensities[j] / (1.0 + x * x);
            }
            const double x = (v - 1.9) / 0.14;
            absorption += 0.2 / (1.0 + x * x);
            cases[5].spectrum[k] = poissonSample(random, 5e5 * (1.0 - absorption));
        }

        for (int n = 0; n < 6; ++n) {
            const Case& c = cases[n];
            SCOPED_TRACE(c.name);
            const CalibrationFit fit = calibrateSpectrum(c.spectrum);
            EXPECT_FALSE(fit.calibration.ok());
            EXPECT_NE(fit.calibration.error().find(c.reason), std::string::npos) << fit.calibration.error();
        }
    }

    // calibrate took a run that needs shift 3 folded at 64 (zero channel 198.8, chi2 71), at 256 (the scale 3.8 %
    // off, chi2 156) and a run with a dead column (chi2 680), exit 0.
    TEST(Calibration, MisfoldedAndDamagedRunsAreRefusedNamingTheCause)
    {
        struct Case {
            const char* name;
            std::int32_t foldedAt;
            int deadColumn; // -1: none
            std::string cause;
        };
        const Case cases[] = {
            { "shift 64 for 3", 64, -1, "wrong shift" },
            { "shift 256 for 3", 256, -1, "wrong shift" },
            { "dead column", 3, 300, "damaged channels: folded channel 211" },
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            SimulationSettings settings;
            settings.shift = 3;
            settings.seed = 21;
            auto store = test::makeStore();
            simulateRun(settings, store->SumMatrix);
            if (c.deadColumn >= 0)
                for (int row = 0; row < kRows; ++row)
                    store->SumMatrix[row][c.deadColumn] = 0;
            store->AmpLow = 40;
            store->AmpHigh = 72;
            Reduce(*store, std::to_string(c.foldedAt));
            const CalibrationFit fit = calibrateSpectrum(store->FoldedSpectrum);
            EXPECT_FALSE(fit.calibration.ok());
            EXPECT_NE(fit.calibration.error().find("chi2 per degree of freedom"), std::string::npos)
                << fit.calibration.error();
            EXPECT_NE(fit.calibration.error().find(c.cause), std::string::npos) << fit.calibration.error();
        }
        // The limit: about 1.35 from counting noise at 496 degrees of freedom, plus 0.5 of model error.
        EXPECT_NEAR(lineFitChi2Limit(lineFitDegrees(DriveShape::Linear)), 1.85, 0.01);
        EXPECT_EQ(lineFitDegrees(DriveShape::Linear), 496);
        EXPECT_EQ(lineFitDegrees(DriveShape::Sine), 491);
    }

    // Below about +-3.3 mm/s lines 2 and 5 reach the ends of the range: too few lines are left, or the last ones
    // show one flank. A drive that holds one outer line but not the other is neither six lines nor the inner four.
    TEST(Calibration, ADriveShortOfTheInnerLinesOrHoldingOneOuterLineIsRefused)
    {
        struct Case {
            double vmax;
            std::string reason;
        };
        const Case cases[] = {
            { 3.25,
                "found 4 clear absorption lines, fitted as alpha-iron's inner four (lines 2 to 5): line 2 at channel "
                "507" },
            { 3.2, "found 3 clear absorption lines where alpha-iron has six, or four (lines 2 to 5)" },
            { 2.5, "found 2 clear absorption lines where alpha-iron has six, or four (lines 2 to 5)" },
            { 5.3, "which holds line 6 (5.3285 mm/s)" },
        };
        for (const Case& c : cases) {
            SCOPED_TRACE("vmax " + std::to_string(c.vmax));
            SimulationSettings settings;
            settings.vmax = c.vmax;
            const auto store = foldedRun(settings);
            const CalibrationFit fit = calibrateSpectrum(store->FoldedSpectrum);
            EXPECT_FALSE(fit.calibration.ok());
            EXPECT_NE(fit.calibration.error().find(c.reason), std::string::npos) << fit.calibration.error();
        }
        // The inner lines of a sine drive: its amplitude came out several sigmas off.
        std::uint64_t spectrum[kHalf];
        sineSpectrum({ -4.0, 255.5, 257.3 }, 1e6, 31, spectrum);
        CalibrationOptions sine;
        sine.drive = DriveShape::Sine;
        const CalibrationFit fit = calibrateSpectrum(spectrum, sine);
        EXPECT_FALSE(fit.calibration.ok());
        EXPECT_NE(
            fit.calibration.error().find("found 4 clear absorption lines where alpha-iron has six: its inner four "
                                         "(lines 2 to 5) calibrate a linear drive only"),
            std::string::npos)
            << fit.calibration.error();
    }

} // namespace
} // namespace velofold
