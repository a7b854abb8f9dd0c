/*
 * Runs velofold-cli on simulated runs and checks the warnings it gives about a doubtful
 * calibration: a source-shift of the wrong sign, one too large for a source, and channel
 * uncertainties of zero. The suite simulates iron.big and singlet.big once; the tests then
 * calibrate iron.big or write a calibration themselves, and pass it to fold, fit or series with
 * singlet.big. The exit code, the captured standard error and the files left in the shared
 * directory are what they judge. All tests write into that one directory, so each gives its
 * outputs names of its own.
 */
#include "clirunner.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velofold {
namespace {

    using test::CliRun;
    using test::runCli;

    // Each search starts one character after the last hit, so overlapping hits count too: "aa" is
    // found twice in "aaa". The texts counted here cannot overlap themselves.
    std::size_t occurrences(const std::string& text, const std::string& part)
    {
        std::size_t count = 0;
        for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
            ++count;
        return count;
    }

    // The simulator's drive puts alpha-iron's centroid at -0.11 mm/s of the source, as a source in rhodium does: its
    // calibration has source-shift +0.11 on calibrate's default axis and -0.11 when --rising turns the axis round.
    class CalibrationDoubtCommands : public testing::Test {
    protected:
        // GoogleTest calls this once before the first test of the suite. The directory has to
        // exist before the first at(), which dereferences s_doubtDir.
        static void SetUpTestSuite()
        {
            s_doubtDir = new test::TempDir;
            ASSERT_EQ(runCli(*s_doubtDir, { "simulate", "--seed", "33", "-o", at("iron.big") }).code, 0);
            ASSERT_EQ(runCli(*s_doubtDir,
                          { "simulate", "--seed", "34", "--counts", "300000000", "--lines", "singlet", "-o",
                              at("singlet.big") })
                          .code,
                0);
        }
        static void TearDownTestSuite()
        {
            delete s_doubtDir;
            s_doubtDir = nullptr;
        }

        static std::string at(const std::string& name) { return (*s_doubtDir / name).string(); }

        static test::TempDir* s_doubtDir;
    };

    test::TempDir* CalibrationDoubtCommands::s_doubtDir = nullptr;

    TEST_F(CalibrationDoubtCommands, CalibrateWarnsOfAnAxisTurnedRoundAndNamesTheOption)
    {
        const CliRun plain = runCli(*s_doubtDir, { "calibrate", "-o", at("plain.cal"), at("iron.big") });
        ASSERT_EQ(plain.code, 0) << plain.err;
        EXPECT_EQ(test::summary(plain.out)["source-shift"], "0.1100");
        EXPECT_EQ(plain.err, "") << "a source in rhodium on the right axis";

        // The same iron.big as above, so the option alone accounts for the change of sign from
        // 0.1100 to -0.1100.
        const CliRun rising = runCli(*s_doubtDir, { "calibrate", "--rising", "-o", at("rising.cal"), at("iron.big") });
        ASSERT_EQ(rising.code, 0) << rising.err;
        EXPECT_EQ(test::summary(rising.out)["source-shift"], "-0.1100");
        // rfind with start position 0 can match at the very beginning only, so the warning has to
        // be the first thing on standard error.
        EXPECT_EQ(rising.err.rfind("velofold-cli: warning: the calibration has source-shift -0.11 mm/s", 0), 0u)
            << rising.err;
        EXPECT_NE(rising.err.find("calibrate again without --rising"), std::string::npos) << rising.err;
        EXPECT_TRUE(std::filesystem::exists(at("rising.cal"))) << "a warning, not a refusal";

        // Read back by fold, the same calibration is doubted where its velocities are used.
        const CliRun folded = runCli(
            *s_doubtDir, { "fold", "--calibration", at("rising.cal"), "--table", at("rising.txt"), at("singlet.big") });
        ASSERT_EQ(folded.code, 0) << folded.err;
        EXPECT_NE(folded.err.find("warning: the calibration " + at("rising.cal") + " has source-shift -0.11 mm/s"),
            std::string::npos)
            << folded.err;
    }

    TEST_F(CalibrationDoubtCommands, FoldWarnsOfASourceShiftNoSourceHas)
    {
        // Written by hand: zero-channel 317.708 puts the drive at rest (255.5 - 317.708) * -0.0390625 = +2.43 mm/s
        // from alpha-iron; vmax is 317.708 * 0.0390625.
        const std::string text = "format = velofold-calibration 1\ndate = 2026-12-16T02:55:36Z\nrun = iron.big\n"
                                 "window = 47 65\nshift = 0\ndrive = linear\nvelocity-per-channel = -0.0390625\n"
                                 "velocity-per-channel-sigma = 2e-06\nzero-channel = 317.708\n"
                                 "zero-channel-sigma = 0.005\nvmax = 12.41046875\nvmax-sigma = 0.0005\n"
                                 "linearity = 0.001\nline-width = 0.28\nchi2 = 1\n";
        test::writeBytes(*s_doubtDir / "far.cal", text.data(), text.size());
        // singlet.big has nothing to do with far.cal. The doubt comes from the numbers in the
        // calibration, and fold still ends with 0.
        const CliRun folded = runCli(
            *s_doubtDir, { "fold", "--calibration", at("far.cal"), "--table", at("far.txt"), at("singlet.big") });
        ASSERT_EQ(folded.code, 0) << folded.err;
        EXPECT_NE(folded.err.find("has source-shift +2.43 mm/s"), std::string::npos) << folded.err;
        EXPECT_NE(folded.err.find("runs were not of alpha-iron"), std::string::npos) << folded.err;
    }

    TEST_F(CalibrationDoubtCommands, AFitWarnsOnceOfACalibrationWithoutUncertainty)
    {
        const CliRun made = runCli(*s_doubtDir, { "calibrate", "-o", at("known.cal"), at("iron.big") });
        ASSERT_EQ(made.code, 0) << made.err;
        std::string text = test::readBytes(*s_doubtDir / "known.cal");
        std::string exact;
        // Copies known.cal line by line with two of its sigmas set to zero: find('=') + 2 keeps
        // the key, the sign and the space, so "zero-channel-sigma = 0.005" becomes
        // "zero-channel-sigma = 0". The text ends in a newline, which gives split an empty last
        // field; skipping empty lines keeps a blank line out of the copy.
        for (const std::string& line : test::split(text, '\n')) {
            if (line.empty())
                continue;
            const bool zeroed
                = line.rfind("velocity-per-channel-sigma = ", 0) == 0 || line.rfind("zero-channel-sigma = ", 0) == 0;
            exact += (zeroed ? line.substr(0, line.find('=') + 2) + "0" : line) + "\n";
        }
        // Proves that both keys were in the file and were replaced; otherwise the fits below would
        // test an ordinary calibration. The newline in the pattern keeps a value such as 0.005
        // from counting as zero.
        ASSERT_EQ(occurrences(exact, "-sigma = 0\n"), 2u) << exact;
        test::writeBytes(*s_doubtDir / "exact.cal", exact.data(), exact.size());

        // The counterpart: with its sigmas untouched, the same calibration must bring no word of
        // uncertainty, so the warning below is due to the two zeros.
        const CliRun known
            = runCli(*s_doubtDir, { "fit", "--calibration", at("known.cal"), "-m", "singlet", at("singlet.big") });
        ASSERT_EQ(known.code, 0) << known.err;
        EXPECT_EQ(known.err.find("uncertainty"), std::string::npos) << known.err;

        const CliRun fitted = runCli(*s_doubtDir,
            { "fit", "--calibration", at("exact.cal"), "-m", "singlet", "--json", at("exact.json"),
                at("singlet.big") });
        ASSERT_EQ(fitted.code, 0) << fitted.err;
        EXPECT_NE(fitted.err.find("warning: the calibration " + at("exact.cal") + " carries no uncertainty"),
            std::string::npos)
            << fitted.err;
        // The closing brace belongs to the pattern: it makes the value exactly 0, where "0.01}"
        // would not match.
        EXPECT_NE(test::readBytes(*s_doubtDir / "exact.json").find("\"calibration-sigma\": 0}"), std::string::npos);

        // A series fitted with it says so once, not once a run; folded alone it is not said, its sigmas unused.
        const CliRun series = runCli(*s_doubtDir,
            { "series", "--calibration", at("exact.cal"), "--fit", "singlet", "--summary", at("exact.csv"),
                at("singlet.big"), at("iron.big") });
        EXPECT_EQ(occurrences(series.err, "carries no uncertainty"), 1u) << series.err;
        const CliRun folded = runCli(
            *s_doubtDir, { "fold", "--calibration", at("exact.cal"), "--table", at("exact.txt"), at("singlet.big") });
        ASSERT_EQ(folded.code, 0) << folded.err;
        // Wholly empty, so the source-shift is not doubted either: exact.cal keeps the +0.11 mm/s
        // of the default axis.
        EXPECT_EQ(folded.err, "");
    }

} // namespace
} // namespace velofold
