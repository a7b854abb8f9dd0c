/*
 * Checks when calibrationDoubts warns about a calibration whose figures read as valid: a source
 * shift that is doubtful, or sigmas that are both zero. Each table case fills one Calibration, and
 * the texts of the returned messages are joined and searched for the expected fragments in order.
 * A case without fragments demands that there be no warning. A separate test passes false as the
 * last argument, under which unset sigmas go unreported while a doubtful source shift still is.
 */
#include "calibration/calibrationdoubts.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace velofold {
namespace {

    // Each source shift worked out by hand as (255.5 - zero-channel) * velocity-per-channel, mm/s, the drive at rest
    // relative to alpha-iron; 0.0390625 mm/s a channel is the simulator's drive of 10 mm/s.
    struct DoubtCase {
        // Becomes the last part of the test's name, so it must be unique in the table and hold
        // only letters, digits and underscores.
        const char* name;
        double velocityPerChannel;
        double zeroChannel;
        double sourceShift;
        double velocityPerChannelSigma;
        double zeroChannelSigma;
        std::vector<std::string> said; // what the warnings hold, in order; none when empty
    };

    // The sign of the slope decides the advice: -0.11 mm/s on a falling axis must suggest
    // --rising, the same shift on a rising one must suggest dropping it. (255.5 - 254.476) *
    // -0.0390625 = -0.04 must still pass in silence.
    const DoubtCase kDoubtCases[] = {
        { "RhodiumOnTheDefaultAxis", -0.0390625, 258.316, 0.11, 2e-6, 0.005, {} },
        { "RhodiumOnARisingAxis", 0.0390625, 252.684, 0.11, 2e-6, 0.005, {} },
        { "IronSource", -0.0390625, 255.5, 0.0, 2e-6, 0.005, {} },
        { "PlatinumSource", -0.0390625, 264.46, 0.35, 2e-6, 0.005, {} },
        { "JustAboveTheMirroredBound", -0.0390625, 254.476, -0.04, 2e-6, 0.005, {} },
        { "RhodiumMirroredOnTheDefaultAxis", -0.0390625, 252.684, -0.11, 2e-6, 0.005,
            { "the calibration iron.cal has source-shift -0.11 mm/s", "calibrate again with --rising" } },
        { "RhodiumMirroredByRising", 0.0390625, 258.316, -0.11, 2e-6, 0.005,
            { "source-shift -0.11 mm/s", "calibrate again without --rising" } },
        // A source that does sit below zero is warned about all the same, and told apart in the text.
        { "ChromiumSource", -0.0390625, 251.66, -0.15, 2e-6, 0.005, { "-0.15 mm/s", "chromium" } },
        { "NoSourceThatFar", -0.0390625, 317.708, 2.43, 2e-6, 0.005,
            { "source-shift +2.43 mm/s", "not of alpha-iron" } },
        { "NoSourceThatFarTheOtherWay", -0.0390625, 239.14, -0.639, 2e-6, 0.005,
            { "-0.64 mm/s", "not of alpha-iron" } },
        { "BothSigmasZero", -0.0390625, 258.316, 0.11, 0.0, 0.0,
            { "the calibration iron.cal carries no uncertainty", "statistical part alone" } },
        { "OneSigmaZeroStillCarriesSome", -0.0390625, 258.316, 0.11, 0.0, 0.005, {} },
        { "BothAtOnce", -0.0390625, 317.708, 2.43, 0.0, 0.0, { "+2.43", "carries no uncertainty" } },
    };

    // GoogleTest finds this by argument-dependent lookup, so it has to stay in DoubtCase's
    // namespace; without it a failure would print the struct's bytes.
    void PrintTo(const DoubtCase& c, std::ostream* out) { *out << c.name; }

    class CalibrationDoubts : public testing::TestWithParam<DoubtCase> { };

    TEST_P(CalibrationDoubts, WarnOfWhatReadsAsValidButCannotBe)
    {
        const DoubtCase& c = GetParam();
        Calibration calibration;
        calibration.velocityPerChannel = c.velocityPerChannel;
        calibration.velocityPerChannelSigma = c.velocityPerChannelSigma;
        calibration.zeroChannel = c.zeroChannel;
        calibration.zeroChannelSigma = c.zeroChannelSigma;
        calibration.sourceShift = c.sourceShift;
        const std::vector<Message> doubts = calibrationDoubts(calibration, "iron.cal", true);
        std::string all;
        for (const Message& doubt : doubts) {
            EXPECT_EQ(doubt.severity, Severity::Warning) << doubt.text;
            // The line end keeps a warning with no text from passing as no warning.
            all += doubt.text + "\n";
        }
        if (c.said.empty())
            EXPECT_EQ(all, "");
        std::size_t from = 0;
        for (const std::string& said : c.said) {
            // Each search starts where the last fragment was found, so order counts: in BothAtOnce
            // the shift must come before the uncertainty. A missing fragment leaves the start
            // alone, and the rest are still looked for.
            const std::size_t at = all.find(said, from);
            EXPECT_NE(at, std::string::npos) << said << " in " << all;
            from = at == std::string::npos ? from : at;
        }
    }

    INSTANTIATE_TEST_SUITE_P(Calibration, CalibrationDoubts, testing::ValuesIn(kDoubtCases),
        [](const testing::TestParamInfo<DoubtCase>& tested) { return std::string(tested.param.name); });

    TEST(CalibrationDoubtsOfVelocities, LeaveTheSigmasToWhatUsesThem)
    {
        Calibration calibration;
        calibration.velocityPerChannel = -0.0390625;
        calibration.zeroChannel = 258.316;
        calibration.sourceShift = 0.11;
        EXPECT_TRUE(calibrationDoubts(calibration, "iron.cal", false).empty());
        calibration.sourceShift = -0.11;
        const std::vector<Message> doubts = calibrationDoubts(calibration, "", false);
        // Fatal, because doubts[0] is read next.
        ASSERT_EQ(doubts.size(), 1u);
        EXPECT_EQ(doubts[0].text.rfind("the calibration has source-shift -0.11 mm/s", 0), 0u) << doubts[0].text;
    }

} // namespace
} // namespace velofold
