#include "calibration/alphairon.h"
#include "calibration/calibration.h"
#include "sim/poisson.h"
#include "sim/simulate.h"
#include "sim/transmission.h"
#include "store/reduction.h"
#include "testutil.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <string>

namespace velofold {
namespace {

    // An alpha-iron foil of natural line widths and effective thickness t_a, simulated through the simulator's own
    // adaptive quadrature of the transmission integral and folded with its own shift over the resonant band.
    std::unique_ptr<SpectrumStore> foilRun(
        double thickness, std::uint64_t seed, double vmax = 10.0, std::uint64_t counts = 200'000'000)
    {
        SimulationSettings settings;
        settings.seed = seed;
        settings.vmax = vmax;
        settings.counts = counts;
        settings.thickness = thickness;
        std::string error;
        settings.sites.push_back(*parseSiteSpec("sextet:is=0,bhf=33,qs=0,width=0.097", error, kNaturalLineWidth));
        EXPECT_TRUE(settleAreas(settings.sites, error)) << error;
        auto store = test::makeStore();
        simulateRun(settings, store->SumMatrix);
        store->AmpLow = 40;
        store->AmpHigh = 72;
        Reduce(*store, "0");
        return store;
    }

    CalibrationOptions thickOptions()
    {
        CalibrationOptions options;
        options.thickAbsorber = true;
        return options;
    }

    double pull(double value, double truth, double sigma) { return std::fabs(value - truth) / sigma; }

    // The simulator's drive: folded channel k at (255.5 - k) V / 256 from the source, the iron centroid at -0.11
    // mm/s of it.
    TEST(ThickFoil, CalibratesTheTrueDriveWhateverTheThickness)
    {
        struct Case {
            double thickness;
            double vmax;
            LineSet lines;
        };
        const Case cases[] = {
            { 3.0, 10.0, LineSet::All },
            { 8.0, 10.0, LineSet::All },
            { 15.0, 10.0, LineSet::All },
            { 8.0, 4.5, LineSet::Inner },
        };
        for (const Case& c : cases) {
            SCOPED_TRACE("t_a " + std::to_string(c.thickness) + ", vmax " + std::to_string(c.vmax));
            const auto store = foilRun(c.thickness, 7, c.vmax);
            const CalibrationFit fit = calibrateSpectrum(store->FoldedSpectrum, thickOptions());
            ASSERT_TRUE(fit.calibration.ok()) << fit.calibration.error();
            const Calibration& cal = *fit.calibration;
            EXPECT_EQ(cal.lines, c.lines);
            EXPECT_LT(pull(cal.velocityPerChannel, -c.vmax / 256.0, cal.velocityPerChannelSigma), 3.0);
            EXPECT_LT(
                pull(cal.zeroChannel, 255.5 - kAlphaIronShiftFromRhodium * 256.0 / c.vmax, cal.zeroChannelSigma), 3.0);
            EXPECT_GT(cal.chi2PerDegree, 0.85);
            EXPECT_LT(cal.chi2PerDegree, 1.2);
            EXPECT_TRUE(fit.warnings.empty());
            ASSERT_TRUE(cal.thickFoil);
            const ThickFoil& foil = *cal.thickFoil;
            // t_a and the width hold the normalisation of the foil's lines against the simulator's.
            EXPECT_LT(pull(foil.thickness, c.thickness, foil.thicknessSigma), 3.0);
            EXPECT_LT(pull(foil.width, kNaturalLineWidth, foil.widthSigma), 3.0);
            EXPECT_LT(pull(foil.lineRatio, 2.0, foil.lineRatioSigma), 3.0);
            EXPECT_DOUBLE_EQ(cal.lineWidth, foil.width);
        }
    }

    // A sine drive's channels are narrower in velocity towards the ends: the foil's lines are fitted in velocity
    // through the drive, not as one width in channels. The spectrum is the reference quadrature's, by hand.
    TEST(ThickFoil, CalibratesASineDrive)
    {
        constexpr double amplitude = -10.0;
        constexpr double phase = 255.5;
        constexpr double zero = 257.3;
        constexpr double thickness = 8.0;
        constexpr double fraction = 0.7;
        constexpr double sourceWidth = 0.13;
        std::vector<ThickLine> lines;
        for (int j = 0; j < 6; ++j)
            lines.push_back({ kAlphaIronLines[j], 0.11, thickness * kAlphaIronIntensities[j] / 12.0 });
        constexpr double w = 2.0 * std::numbers::pi / 1024.0;
        RandomStream random(3);
        std::uint64_t spectrum[kHalf];
        for (int k = 0; k < kHalf; ++k) {
            const double v = amplitude * (std::sin(w * (k - phase)) - std::sin(w * (zero - phase)));
            spectrum[k]
                = poissonSample(random, 1e6 * (1.0 - fraction * (1.0 - referenceTransmission(lines, sourceWidth, v))));
        }
        CalibrationOptions options = thickOptions();
        options.drive = DriveShape::Sine;
        options.sourceWidth = sourceWidth;
        const CalibrationFit fit = calibrateSpectrum(spectrum, options);
        ASSERT_TRUE(fit.calibration.ok()) << fit.calibration.error();
        const Calibration& cal = *fit.calibration;
        EXPECT_LT(pull(cal.amplitude, amplitude, cal.amplitudeSigma), 3.0);
        EXPECT_LT(pull(cal.phaseChannel, phase, cal.phaseChannelSigma), 3.0);
        EXPECT_LT(pull(cal.zeroChannel, zero, cal.zeroChannelSigma), 3.0);
        EXPECT_LT(cal.chi2PerDegree, 1.2);
        ASSERT_TRUE(cal.thickFoil);
        EXPECT_DOUBLE_EQ(cal.thickFoil->sourceWidth, sourceWidth);
        EXPECT_LT(pull(cal.thickFoil->thickness, thickness, cal.thickFoil->thicknessSigma), 3.0);
        EXPECT_LT(pull(cal.thickFoil->resonantFraction, fraction, cal.thickFoil->resonantFractionSigma), 3.0);
        EXPECT_LT(pull(cal.thickFoil->width, 0.11, cal.thickFoil->widthSigma), 3.0);
    }

    // The thick fit keeps the chi2 judgement: a thick foil folded at a wrong shift is refused for what it is.
    TEST(ThickFoil, AMisfoldedThickFoilIsRefused)
    {
        auto store = foilRun(8.0, 5);
        Reduce(*store, "6");
        const CalibrationFit fit = calibrateSpectrum(store->FoldedSpectrum, thickOptions());
        ASSERT_FALSE(fit.calibration.ok());
        EXPECT_NE(fit.calibration.error().find("the thick foil's six-line fit's chi2 per degree of freedom"),
            std::string::npos)
            << fit.calibration.error();
        EXPECT_NE(fit.calibration.error().find("wrong shift"), std::string::npos) << fit.calibration.error();
    }

    // The thin fit took t_a 8 at 2e8 counts with chi2 1.5 and no word; at 15 it blamed a wrong shift.
    TEST(ThickFoil, AThinFitOfAThickFoilNeverPassesInSilence)
    {
        struct Case {
            double thickness;
            bool taken; // with a warning; else refused
        };
        for (const Case& c : { Case { 8.0, true }, Case { 15.0, false } })
            for (const std::uint64_t seed : { 1, 2 }) {
                SCOPED_TRACE("t_a " + std::to_string(c.thickness) + ", seed " + std::to_string(seed));
                const auto store = foilRun(c.thickness, seed);
                const CalibrationFit fit = calibrateSpectrum(store->FoldedSpectrum);
                ASSERT_EQ(fit.calibration.ok(), c.taken) << (fit.calibration ? "" : fit.calibration.error());
                const std::string said
                    = c.taken ? (fit.warnings.empty() ? "" : fit.warnings[0].text) : fit.calibration.error();
                EXPECT_NE(said.find("the foil looks thick"), std::string::npos) << said;
                EXPECT_NE(said.find("--absorber thick"), std::string::npos) << said;
                EXPECT_EQ(said.find("wrong shift"), std::string::npos) << said;
                if (c.taken)
                    EXPECT_EQ(fit.warnings[0].severity, Severity::Warning);
            }
    }

    // Thin foils keep a thin calibration's silence, also at a hundred times the counts, where the ratio of depths
    // (2.85 at t_a 1) is measured to a hundredth and a limit much above 2.7 would be passed.
    TEST(ThickFoil, ThinFoilsStaySilent)
    {
        struct Case {
            double thickness;
            std::uint64_t counts;
        };
        const Case cases[] = { { 0.5, 2'000'000'000 }, { 1.0, 200'000'000 }, { 1.0, 20'000'000'000 } };
        for (const Case& c : cases)
            for (std::uint64_t seed = 1; seed <= 4; ++seed) {
                SCOPED_TRACE("t_a " + std::to_string(c.thickness) + ", counts " + std::to_string(c.counts) + ", seed "
                    + std::to_string(seed));
                const auto store = foilRun(c.thickness, seed, 10.0, c.counts);
                const CalibrationFit fit = calibrateSpectrum(store->FoldedSpectrum);
                ASSERT_TRUE(fit.calibration.ok()) << fit.calibration.error();
                EXPECT_TRUE(fit.warnings.empty()) << fit.warnings[0].text;
            }
    }

} // namespace
} // namespace velofold
