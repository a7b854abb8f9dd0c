/*
 * Runs the command-line program end to end and holds its exit codes, output, error texts and
 * written files to known truths. A test typically puts .big runs into the fixture's temporary
 * directory, made by the program's simulate command or computed here, then calls calibrate or fold
 * and compares the results with the figures the run was built from. Printed summary and written
 * calibration file are checked against one another, and folds are recomputed from the run's bytes
 * by test helpers. FoldTable extends the same fixture with an iron run, a sample run and a
 * calibration at shift 9. Order matters inside a test: the runs must exist before calibrate, and
 * the calibration before fold.
 */
#include "byhand.h"
#include "calibration/alphairon.h"
#include "calibration/calibrationfile.h"
#include "clirunner.h"
#include "files/bigfile.h"
#include "sim/simulate.h"
#include "testutil.h"
#include "text/numbers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <numbers>
#include <sstream>
#include <utility>

namespace velofold {
namespace {

    using test::CliRun;
    using test::number;
    using test::runCli;
    using test::summary;

    // googletest builds a new fixture object for each test, so each gets its own m_dir and tests
    // can reuse names such as iron.big without meeting one another's files.
    class CalibrateCommand : public testing::Test {
    protected:
        // Gives the full path as a string, the form the argument lists and expected error texts
        // need. An empty name yields the directory itself, which the "a folder" case relies on.
        std::string path(const std::string& name) const { return (m_dir / name).string(); }

        // Makes a run through the simulate command, with the caller's options placed after the
        // output name. The ASSERT returns from this helper alone: after a failed simulation the
        // calling test goes on, and its next step on the absent run fails too. A second call with
        // the same name replaces the earlier run, as the loops over cases need.
        void simulate(const std::string& name, const std::vector<std::string>& options)
        {
            std::vector<std::string> args = { "simulate", "-o", path(name) };
            args.insert(args.end(), options.begin(), options.end());
            const CliRun run = runCli(m_dir, args);
            ASSERT_EQ(run.code, 0) << run.err;
        }

        test::TempDir m_dir;
    };

    // calibrate printed its -o name raw: a line end in it started a line of its own, an escape moved the cursor.
    TEST_F(CalibrateCommand, TheOutputNameIsPrintedEscaped)
    {
        simulate("iron.big", { "--shift", "3", "--seed", "5" });
        // The hex escape ends at '[' because that is no hex digit, so the name holds a real escape
        // character followed by "[2J". The line end would let "fake: 1" pass for a summary line of
        // its own.
        const std::string name = "cal\nfake: 1\x1b[2J.txt";
        const CliRun run = runCli(m_dir, { "calibrate", "-o", path(name), path("iron.big") });
        ASSERT_EQ(run.code, 0) << run.err;
        EXPECT_EQ(run.out.find("\nfake: 1"), std::string::npos) << run.out;
        EXPECT_EQ(run.out.find('\x1b'), std::string::npos) << run.out;
        const std::size_t line = run.out.find("calibration: ");
        ASSERT_NE(line, std::string::npos) << run.out;
        // The first line end after "calibration: " must be the last character of the output, which
        // holds only if the escaped name stays on one line and nothing follows it.
        EXPECT_EQ(run.out.find('\n', line), run.out.size() - 1) << "the name's line is the last, and one line";
        // Escaping concerns the printed text alone: the file on disk carries the raw name, line
        // end and escape included.
        EXPECT_TRUE(std::filesystem::exists(m_dir / name));
    }

    TEST_F(CalibrateCommand, RecoversTheSimulatedDriveAndWritesWhatItPrints)
    {
        // The figures are kept as text because they go to the command line as they stand, and the
        // shift is compared with the summary as text; number() turns them into values where
        // arithmetic is needed.
        struct Case {
            const char* vmax;
            const char* shift;
            const char* seed;
        };
        // Three sweeps with shifts of either sign. 100 lies far from zero, so an automatic search
        // that looked only near zero would fail on the last case.
        const Case cases[] = { { "6", "-37", "21" }, { "10", "3", "22" }, { "12", "100", "23" } };
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string("vmax ") + c.vmax);
            simulate("iron.big", { "--vmax", c.vmax, "--shift", c.shift, "--seed", c.seed });
            const CliRun run = runCli(m_dir, { "calibrate", "-o", path("iron.cal"), path("iron.big") });
            ASSERT_EQ(run.code, 0) << run.err;
            // Not const, since operator[] is used to read it. That operator inserts an empty entry
            // for an absent key, which matters for the count() checks further down.
            auto values = summary(run.out);
            const double vmax = number(c.vmax);
            const double dv = number(values["velocity-per-channel"]);
            const double i0 = number(values["zero-channel"]);
            // Velocity falls as the folded channel rises, hence the minus sign. With vmax 10 the
            // truth is -10 / 256 = -0.0390625 mm/s per channel, and 0.002 allows about 0.00008
            // either way.
            EXPECT_LT(std::fabs(dv / (-vmax / 256.0) - 1.0), 0.002);
            // Adding vmax / 256 subtracts the negative truth, so this is the same error as above,
            // now held to three of the printed sigmas. The fixed bound is needed as well: a sigma
            // far too large would let a poor value through here.
            EXPECT_LT(std::fabs(dv + vmax / 256.0), 3.0 * number(values["velocity-per-channel-sigma"]));
            // The velocity against alpha-iron in folded channel i is (255.5 - i) * vmax / 256 +
            // 0.11, which is zero at this channel. For vmax 10 the offset is 0.11 * 25.6 = 2.816
            // channels, giving 258.316; a slower drive moves it further, 260.19 for vmax 6.
            const double trueZero = 255.5 + 0.11 * 256.0 / vmax;
            EXPECT_LT(std::fabs(i0 - trueZero), 0.05);
            EXPECT_LT(std::fabs(i0 - trueZero), 3.0 * number(values["zero-channel-sigma"]));
            // The shift was given to simulate but not to calibrate, so the printed value can come
            // only from the program's own search.
            EXPECT_EQ(values["shift"], c.shift) << "found by the automatic shift";
            // The source sits 0.11 mm/s above alpha-iron; the simulator's drive sweeps +-vmax.
            EXPECT_LT(std::fabs(number(values["source-shift"]) - 0.11), 3.0 * number(values["source-shift-sigma"]));
            // The amplitude is a fitted figure with a sigma, so it is held to the simulated sweep
            // in the same way as the source shift.
            EXPECT_LT(
                std::fabs(number(values["drive-amplitude"]) - vmax), 3.0 * number(values["drive-amplitude-sigma"]));
            // The fold point is a fractional estimate of the shift; within 0.5 of it, it rounds to
            // the whole channel that was simulated.
            EXPECT_LT(std::fabs(number(values["fold-point"]) - number(c.shift)), 0.5);
            EXPECT_GT(number(values["fold-point-sigma"]), 0.0);
            EXPECT_EQ(values["drive"], "linear");
            // These keys are looked up by count() before any operator[] has touched them. The
            // comparisons with the file below read values["vmax"], values["linearity"] and
            // values["window"], which would create absent entries, so this loop has to stay above
            // them.
            for (const char* key : { "files", "window", "significance", "vmax", "vmax-sigma", "linearity", "line-width",
                     "chi2", "calibration" })
                EXPECT_EQ(values.count(key), 1u) << key;

            // The file is read back by the program's own parser, and its numbers are then
            // formatted to the digits of the summary. Comparing text this way demands agreement to
            // the last printed digit without demanding equal doubles.
            const CalibrationFileParse file = parseCalibrationFile(test::readBytes(m_dir / "iron.cal"));
            ASSERT_TRUE(file.record.ok()) << file.record.error();
            const Calibration& cal = file.record->calibration;
            EXPECT_EQ(formatSignificant(cal.velocityPerChannel, 9), values["velocity-per-channel"]);
            EXPECT_EQ(formatDecimal(cal.zeroChannel, 4), values["zero-channel"]);
            EXPECT_EQ(formatDecimal(cal.vmax, 4), values["vmax"]);
            EXPECT_EQ(formatDecimal(cal.linearity, 4), values["linearity"]);
            EXPECT_EQ(std::to_string(file.record->windowLow) + " " + std::to_string(file.record->windowHigh),
                values["window"]);
            EXPECT_EQ(std::to_string(file.record->shift), values["shift"]);
            EXPECT_EQ(file.record->runs, std::vector<std::string> { path("iron.big") });
            // The time of writing is not fixed in this run, so only the length of the date is
            // held, 20 characters. SourceDateEpochIsTheDateWritten checks the value itself.
            EXPECT_EQ(file.record->date.size(), std::string("2024-01-01T00:00:00Z").size()) << file.record->date;
        }
    }

    // A typed shift is used modulo 512 and written as the rotation in -256..255 the file takes, so that the file reads
    // back and a fold at the same shift, however typed, uses it without a warning.
    TEST_F(CalibrateCommand, TypedShiftIsWrittenAsItsRotationAndReadBack)
    {
        struct Case {
            const char* typed;
            const char* written;
            const char* other; // another spelling of the same rotation
        };
        // Each row is one rotation modulo 512 in several spellings: 300 - 512 = -212, -257 + 512 =
        // 255, and 256 becomes -256 because the range ends at 255. -2147483648 is a multiple of
        // 512 and so comes to 0, as 512 does; it is also the smallest 32-bit int, whose negation
        // or absolute value overflows.
        const Case cases[] = { { "300", "-212", "-212" }, { "255", "255", "-257" }, { "256", "-256", "-256" },
            { "-257", "255", "255" }, { "-2147483648", "0", "512" } };
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string("shift ") + c.typed);
            simulate("iron.big", { "--vmax", "10", "--shift", c.typed, "--seed", "31" });
            const CliRun run
                = runCli(m_dir, { "calibrate", "--shift", c.typed, "-o", path("iron.cal"), path("iron.big") });
            ASSERT_EQ(run.code, 0) << run.err;
            // The summary repeats the shift as typed, while the file below gets its rotation. The
            // line ends on both sides of the pattern hold the whole line, so that "shift: 25"
            // could not pass for "shift: 255".
            EXPECT_NE(run.out.find(std::string("\nshift: ") + c.typed + "\n"), std::string::npos) << run.out;
            const std::string file = test::readBytes(m_dir / "iron.cal");
            EXPECT_NE(file.find(std::string("\nshift = ") + c.written + "\n"), std::string::npos) << file;
            const CalibrationFileParse parse = parseCalibrationFile(file);
            ASSERT_TRUE(parse.record.ok()) << parse.record.error();
            // Both spellings must fold without a word on the error stream: an empty err shows that
            // the shifts were compared as rotations and not as numbers.
            for (const char* shift : { c.typed, c.other }) {
                const CliRun fold = runCli(m_dir,
                    { "fold", "--shift", shift, "--calibration", path("iron.cal"), "--table", path("t.txt"),
                        path("iron.big") });
                EXPECT_EQ(fold.code, 0) << fold.err;
                EXPECT_EQ(fold.err, "") << shift;
            }
            // Shift 1 equals none of the rotations in the table, so the warning must appear here,
            // naming the written form and not the typed one. It is a warning only: the fold still
            // succeeds with exit code 0.
            const CliRun off = runCli(m_dir,
                { "fold", "--shift", "1", "--calibration", path("iron.cal"), "--table", path("t.txt"),
                    path("iron.big") });
            EXPECT_EQ(off.code, 0) << off.err;
            EXPECT_NE(off.err.find(std::string("warning: the calibration was made at shift ") + c.written
                          + ", this fold uses 1\n"),
                std::string::npos)
                << off.err;
        }
    }

    TEST_F(CalibrateCommand, RunsThatAreNotAlphaIronAreRefusedWithTheirReason)
    {
        simulate("iron.big", {});
        simulate("doublet.big", { "--lines", "doublet" });
        simulate("singlet.big", { "--lines", "singlet" });
        struct Case {
            const char* name;
            std::vector<std::string> args;
            std::string reason;
        };
        // The reasons are fragments of the message, as the full text can carry fitted figures. The
        // flat case types its shift so that "shift 0" in the expected text does not hang on an
        // automatic search in rows without lines. The sine case has a good iron run and the wrong
        // drive model, so it is refused by the linearity bound rather than by the count of lines.
        const Case cases[] = {
            { "doublet", { path("doublet.big") }, "found 2 clear absorption lines where alpha-iron has six" },
            { "singlet", { path("singlet.big") }, "found 1 clear absorption line where alpha-iron has six" },
            { "flat: a window without the resonant band", { "--window", "100:120", "--shift", "0", path("iron.big") },
                "window 100:120, shift 0: not taken for alpha-iron: found 0 clear absorption lines" },
            { "empty window", { "--window", "0:0", path("iron.big") }, "the folded spectrum has no counts" },
            { "sine drive asked of a linear run", { "--drive", "sine", path("iron.big") },
                "mm/s from the sine drive, more than the bound of 0.0500 mm/s" },
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            std::vector<std::string> args = { "calibrate", "-o", path("out.cal") };
            args.insert(args.end(), c.args.begin(), c.args.end());
            const CliRun run = runCli(m_dir, args);
            EXPECT_EQ(run.code, 1);
            EXPECT_EQ(run.out, "");
            EXPECT_NE(run.err.find(c.reason), std::string::npos) << run.err;
            // The same out.cal is named in each case and none may create it; a file left by one
            // case would also fail the cases after it.
            EXPECT_FALSE(std::filesystem::exists(m_dir / "out.cal"));
        }
    }

    // --shift 64 on a run that needs 3 gave zero channel 198.8 (true 258.3) with chi2 71, exit 0.
    TEST_F(CalibrateCommand, AMisfoldedRunIsRefusedNamingTheLikelyCause)
    {
        simulate("iron.big", { "--shift", "3", "--seed", "31" });
        // The run needs 3, so these fold it 61 and 253 channels off. The two halves then no longer
        // show the same velocity in a channel, and the fit's chi2 gives that away.
        for (const char* shift : { "64", "256" }) {
            SCOPED_TRACE(shift);
            const CliRun run = runCli(m_dir, { "calibrate", "--shift", shift, path("iron.big") });
            EXPECT_EQ(run.code, 1);
            EXPECT_EQ(run.out, "");
            EXPECT_NE(run.err.find("chi2 per degree of freedom"), std::string::npos) << run.err;
            EXPECT_NE(run.err.find("wrong shift"), std::string::npos) << run.err;
        }
        // The same run at its true shift must calibrate, which ties the refusals above to the
        // shift and not to the run.
        EXPECT_EQ(runCli(m_dir, { "calibrate", "--shift", "3", path("iron.big") }).code, 0);
    }

    // A run of a sine drive, built here since the simulator drives at constant acceleration: column c sees
    // 10 sin(2 pi (c - 255.5 - late) / 1024) mm/s, the same in rows 40..70. With late 0 the drive turns at the ends of
    // each half and the fold at shift 0 has p = 255.5; late channels move its turns to columns late - 0.5 and
    // 511.5 + late, so the halves align at shift 2 late and the folded drive turns round at channel 511.5 - late.
    void writeSineRun(const std::filesystem::path& path, double late, double halfWidth = 0.14)
    {
        // One full period of the sine spans 1024 columns, so a half of 512 columns covers half a
        // period, from one turn of the drive to the next.
        constexpr double w = 2.0 * std::numbers::pi / 1024.0;
        auto matrix = std::make_unique<test::MatrixBox>();
        for (int c = 0; c < kColumns; ++c) {
            const double v = 10.0 * std::sin(w * (c - 255.5 - late));
            double absorption = 0.0;
            for (int j = 0; j < 6; ++j) {
                const double x = (v - kAlphaIronShiftFromRhodium - kAlphaIronLines[j]) / halfWidth;
                absorption += 0.035 * kAlphaIronIntensities[j] / (1.0 + x * x);
            }
            // The counts are rounded expected values with no noise added, so the same arguments
            // give the same run, and the tests can hold fitted figures to small fixed tolerances.
            for (int row = 40; row <= 70; ++row)
                matrix->m[row][c] = std::uint32_t(std::lround(20000.0 * (1.0 - absorption)));
        }
        test::writeMatrix(path, matrix->m);
    }

    TEST_F(CalibrateCommand, ASineDriveTurningInsideTheFoldedHalfIsRefused)
    {
        writeSineRun(m_dir / "sine.big", 0.0);
        // No --shift is given: the search itself must find that this run lines up at 0, which the
        // next check of the summary confirms.
        const CliRun good = runCli(m_dir, { "calibrate", "--drive", "sine", "-o", path("good.cal"), path("sine.big") });
        ASSERT_EQ(good.code, 0) << good.err;
        auto values = summary(good.out);
        EXPECT_EQ(values["shift"], "0");
        EXPECT_NEAR(number(values["phase-channel"]), 255.5, 0.05);
        // As built: folded channel k sees -10 sin(w (k - 255.5)), alpha-iron's centroid -0.11 mm/s of the source.
        EXPECT_NEAR(number(values["amplitude"]), -10.0, 0.01);
        EXPECT_NEAR(number(values["source-shift"]), 0.11, 0.002);
        // Adding the two counts gives 2 only if both sigmas are printed. Neither key has been read
        // through operator[] before, so neither entry can have been created by the test.
        EXPECT_EQ(values.count("amplitude-sigma") + values.count("phase-channel-sigma"), 2u);
        EXPECT_TRUE(std::filesystem::exists(m_dir / "good.cal"));

        // Late runs turn by hand at 511.5 - late, folded at shift 2 late. A run folded d channels too high holds two
        // copies of the pattern d channels apart, which fit as one with p near 255.5 - d / 2; broad lines keep its
        // chi2 below the limit. The shift that lines the run up is printed, and it calibrates above at shift 0.
        struct Case {
            const char* name;
            double late, halfWidth;
            // Extra options for calibrate; left empty, the program finds the shift by itself.
            std::vector<std::string> shift;
            // Fragments that must all appear in the one error message. They are split around the
            // fitted sigmas, whose digits the test does not fix.
            std::vector<std::string> refused;
        };
        // The expected channels follow from the phase. Late 6 folds at shift 12 and turns at 511.5
        // - 6 = 505.5, with p = 505.5 - 256 = 249.5, 6 below 255.5. Folded 4 too high, p is near
        // 255.5 - 2 = 253.5 and the turn at 509.5; 4 too low, p is near 257.5 and the other turn,
        // at 257.5 - 256 = 1.5, enters the half. The advised change of shift is twice the distance
        // of p from 255.5.
        const Case cases[] = {
            { "sweep 6 late", 6, 0.14, {},
                { "shift 12: not taken for alpha-iron: the sine drive turns round at folded channel 505.5 "
                  "(phase-channel 249.50 +- ",
                    ", 6.0 channels below 255.5), inside the folded half: the channels past it repeat the velocities "
                    "of others; the fold lies 6.0 channels off the drive's turn: folded at a wrong shift, a shift "
                    "about 12 lower lines them up, else the sweep does not start where the drive turns" } },
            { "sweep 8 late", 8, 0.14, {},
                { "shift 16: not taken for alpha-iron: the sine drive turns round at folded channel 503.5 "
                  "(phase-channel 247.50 +- ",
                    "about 16 lower lines them up" } },
            { "folded 4 too high", 0, 0.3, { "--shift", "4" },
                { "turns round at folded channel 509.5 (phase-channel 253.", "2.0 channels below 255.5",
                    "a shift about 4 lower lines them up" } },
            { "folded 4 too low", 0, 0.3, { "--shift", "-4" },
                { "turns round at folded channel 1.5 (phase-channel 257.", "2.0 channels above 255.5",
                    "a shift about 4 higher lines them up" } },
        };
        // off.big is rewritten for each case, so it must be made before the arguments are run, and
        // off.cal must still be absent after the last case as well as the first.
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            writeSineRun(m_dir / "off.big", c.late, c.halfWidth);
            std::vector<std::string> args = { "calibrate", "--drive", "sine", "-o", path("off.cal") };
            args.insert(args.end(), c.shift.begin(), c.shift.end());
            args.push_back(path("off.big"));
            const CliRun run = runCli(m_dir, args);
            EXPECT_EQ(run.code, 1);
            EXPECT_EQ(run.out, "");
            for (const std::string& part : c.refused)
                EXPECT_NE(run.err.find(part), std::string::npos) << part << "\n" << run.err;
            EXPECT_FALSE(std::filesystem::exists(m_dir / "off.cal"));
        }
        // The broad lines used for the wrongly folded cases must calibrate when the shift is
        // right. Otherwise those refusals could come from the line width rather than from the
        // fold.
        writeSineRun(m_dir / "broad.big", 0, 0.3);
        EXPECT_EQ(runCli(m_dir, { "calibrate", "--drive", "sine", "--shift", "0", path("broad.big") }).code, 0);
    }

    // The digits a summary line is written in: significant digits of the value, or its decimals.
    int significantDigits(const std::string& text)
    {
        std::string digits;
        for (char c : text.substr(0, text.find('e')))
            if (c >= '0' && c <= '9' && !(digits.empty() && c == '0'))
                digits += c;
        return int(digits.size());
    }

    // Counts the characters after the point: "258.3160" has 8 characters with the point at index
    // 3, so 8 - 3 - 1 = 4. Text without a point has 0 decimals; an exponent is not allowed for, so
    // this suits plain decimal figures only.
    int decimals(const std::string& text)
    {
        const std::size_t point = text.find('.');
        return point == std::string::npos ? 0 : int(text.size() - point - 1);
    }

    // calibrate's figures are written from one table: their lines keep the order and digits calibrate always printed,
    // the sine drive's two figures after source-shift.
    TEST_F(CalibrateCommand, TheSummaryKeepsItsLinesAndDigits)
    {
        simulate("iron.big", { "--shift", "3", "--seed", "5" });
        writeSineRun(m_dir / "sine.big", 0.0);
        // The order is part of the check. "velocity-per-channel" stands at index 7, and the loop
        // below uses that 7 as the start of the figures whose decimals it tests, so a key added or
        // removed before it needs the offset changed too.
        const std::vector<std::string> head
            = { "files", "window", "significance", "shift", "fold-point", "fold-point-sigma", "drive",
                  "velocity-per-channel", "velocity-per-channel-sigma", "zero-channel", "zero-channel-sigma", "vmax",
                  "vmax-sigma", "drive-amplitude", "drive-amplitude-sigma", "source-shift", "source-shift-sigma" };
        // Inserted between the end of head and the start of tail, for the sine drive alone.
        const std::vector<std::string> sine
            = { "amplitude", "amplitude-sigma", "phase-channel", "phase-channel-sigma" };
        const std::vector<std::string> tail = { "linearity", "line-width", "chi2" };
        for (const bool sineDrive : { false, true }) {
            SCOPED_TRACE(sineDrive ? "sine" : "linear");
            // No -o is passed, so the summary ends at chi2 without a "calibration" line, and the
            // list of expected keys has none.
            const CliRun run = sineDrive ? runCli(m_dir, { "calibrate", "--drive", "sine", path("sine.big") })
                                         : runCli(m_dir, { "calibrate", path("iron.big") });
            ASSERT_EQ(run.code, 0) << run.err;
            std::vector<std::string> expected = head;
            if (sineDrive)
                expected.insert(expected.end(), sine.begin(), sine.end());
            expected.insert(expected.end(), tail.begin(), tail.end());
            std::vector<std::string> keys;
            int sigmaDigits = 0; // formatSignificant drops trailing zeros: the largest shows the digits
            std::istringstream lines(run.out);
            for (std::string line; std::getline(lines, line);) {
                const std::size_t colon = line.find(": ");
                ASSERT_NE(colon, std::string::npos) << line;
                const std::string key = line.substr(0, colon);
                const std::string value = line.substr(colon + 2);
                keys.push_back(key);
                // The length test comes first because key.size() - 6 is unsigned: for a key such
                // as "chi2" it would wrap to a huge position and substr would throw.
                const bool sigma = key.size() > 6 && key.substr(key.size() - 6) == "-sigma";
                // Three kinds of figure are told apart. The velocity must show nine significant
                // digits, which holds only while its ninth digit is not zero, so another seed or
                // run may need another expectation. Sigmas feed the maximum checked after the
                // loop. Other figures from index 7 on have four decimals, chi2 three.
                // fold-point-sigma is left out of the sigmas and, at index 5, lies before the
                // range searched, so its digits are not tested.
                if (key == "velocity-per-channel")
                    EXPECT_EQ(significantDigits(value), 9) << line;
                else if (sigma && key != "fold-point-sigma")
                    sigmaDigits = std::max(sigmaDigits, significantDigits(value));
                else if (std::find(expected.begin() + 7, expected.end(), key) != expected.end())
                    EXPECT_EQ(decimals(value), key == "chi2" ? 3 : 4) << line;
            }
            // Comparing the whole vectors catches a key that is absent, repeated, unexpected or
            // out of place.
            EXPECT_EQ(keys, expected);
            EXPECT_EQ(sigmaDigits, 3);
        }
    }

    TEST_F(CalibrateCommand, LinearityBoundIsAnOption)
    {
        writeSineRun(m_dir / "sine.big", 0.0);
        // The sine run is fitted here with the linear drive. A sine of amplitude 10 has a slope at
        // its middle that would reach 10 * pi / 2 = 15.7 mm/s after 256 channels, where the sine
        // itself gives 10, so no straight line follows it within 0.05 mm/s.
        const CliRun strict = runCli(m_dir, { "calibrate", path("sine.big") });
        EXPECT_EQ(strict.code, 1);
        EXPECT_NE(strict.err.find("mm/s from the linear drive, more than the bound of 0.0500 mm/s"), std::string::npos)
            << strict.err;
        // The same fit passes once the bound is 10 mm/s. The misfit is still reported in the
        // summary, and the figures of the sine drive stay out of it.
        const CliRun lenient = runCli(m_dir, { "calibrate", "--max-linearity", "10", path("sine.big") });
        ASSERT_EQ(lenient.code, 0) << lenient.err;
        auto values = summary(lenient.out);
        EXPECT_EQ(values["drive"], "linear");
        EXPECT_GT(number(values["linearity"]), 0.05) << "a linear drive does not fit a sine run";
        EXPECT_EQ(values.count("phase-channel"), 0u);
    }

    TEST_F(CalibrateCommand, BadOptionsAndFiles)
    {
        simulate("iron.big", {});
        // The run's bytes are kept because one case names the run as its own output; they are
        // compared after the loop to show that the refusal came before anything was written.
        const std::string input = test::readBytes(m_dir / "iron.big");
        struct Case {
            const char* name;
            std::vector<std::string> args;
            int code;
            std::string inError;
        };
        // Code 2 marks arguments that are refused as such, code 1 a file that cannot be read or
        // written. The numbers include decimal commas, "inf" and values outside the range, so a
        // parser that stopped at the comma and took "7,5" as 7 would fail here. inError is a part
        // of the message, long enough to name the option or file at fault.
        const Case cases[] = {
            { "unknown drive", { "calibrate", "--drive", "cosine", path("iron.big") }, 2, "'cosine'" },
            { "bad shift", { "calibrate", "--shift", "x", path("iron.big") }, 2, "'x' is not a valid integer value" },
            { "bad window", { "calibrate", "--window", "5", path("iron.big") }, 2, "L:R" },
            { "bad bound", { "calibrate", "--max-linearity", "0,1", path("iron.big") }, 2, "--max-linearity" },
            { "output is an input", { "calibrate", "-o", path("iron.big"), path("iron.big") }, 2,
                "iron.big' names a .big run" },
            { "missing run", { "calibrate", path("none.big") }, 1, path("none.big") },
            { "unwritable output", { "calibrate", "-o", path("no/such/out.cal"), path("iron.big") }, 1,
                path("no/such/out.cal") },
            { "unknown absorber", { "calibrate", "--absorber", "medium", path("iron.big") }, 2,
                "--absorber: 'medium' is not thin or thick" },
            { "source width of a thin foil", { "calibrate", "--source-width", "0.2", path("iron.big") }, 2,
                "--source-width: only a thick absorber" },
            { "source narrower than natural",
                { "calibrate", "--absorber", "thick", "--source-width", "0.05", path("iron.big") }, 2,
                "--source-width: '0.05'" },
            { "simulate: vmax zero", { "simulate", "--vmax", "0", "-o", path("x.big") }, 2, "--vmax: '0'" },
            { "simulate: vmax too large", { "simulate", "--vmax", "100.5", "-o", path("x.big") }, 2, "--vmax" },
            { "simulate: vmax with comma", { "simulate", "--vmax", "7,5", "-o", path("x.big") }, 2, "--vmax" },
            { "simulate: vmax not finite", { "simulate", "--vmax", "inf", "-o", path("x.big") }, 2, "--vmax" },
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            const CliRun run = runCli(m_dir, c.args);
            EXPECT_EQ(run.code, c.code) << run.err;
            EXPECT_NE(run.err.find(c.inError), std::string::npos) << run.err;
        }
        EXPECT_EQ(test::readBytes(m_dir / "iron.big"), input);
        // The simulate cases share x.big as their output: a refused option must leave no run
        // behind.
        EXPECT_FALSE(std::filesystem::exists(m_dir / "x.big"));

        // A calibration lost on a full standard output is an error of its own, with nothing else printed.
        const CliRun full = test::runCliRedirected(m_dir, { "calibrate", "-o", "-", path("iron.big") }, ">/dev/full");
        EXPECT_EQ(full.code, 1);
        EXPECT_EQ(full.err, "velofold-cli: cannot write the calibration to standard output\n");
    }

    // A foil of t_a 8: the thin calibrate took it with chi2 1.5 and no word. Thick, the foil's figures are printed with
    // their sigmas and written as comments, so that the file reads as a thin foil's does.
    TEST_F(CalibrateCommand, AThickFoilIsNamedWhenThinAndCalibratedThick)
    {
        // A single iron sextet with thickness 8 and a width of 0.097 mm/s. The 200 million counts
        // keep the statistical errors small, so that the effect of the thickness stands out from
        // the noise.
        simulate("foil.big",
            { "--site", "sextet:is=0,bhf=33,qs=0,width=0.097", "--thickness", "8", "--counts", "200000000", "--seed",
                "1" });
        // Calibrating a thick foil as thin is not refused: the exit code stays 0 and the advice
        // goes to the error stream. The fragments leave out the measured figures between them.
        const CliRun thin = runCli(m_dir, { "calibrate", path("foil.big") });
        ASSERT_EQ(thin.code, 0) << thin.err;
        EXPECT_NE(thin.err.find("velofold-cli: warning: lines 1 and 6 are "), std::string::npos) << thin.err;
        EXPECT_NE(thin.err.find("the foil looks thick"), std::string::npos) << thin.err;
        EXPECT_NE(thin.err.find("--absorber thick"), std::string::npos) << thin.err;

        const CliRun thick
            = runCli(m_dir, { "calibrate", "--absorber", "thick", "-o", path("foil.cal"), path("foil.big") });
        ASSERT_EQ(thick.code, 0) << thick.err;
        EXPECT_EQ(thick.err, "");
        std::map<std::string, std::string> figures = summary(thick.out);
        EXPECT_EQ(figures["absorber"], "thick");
        // No --source-width was given, so this is the default the program filled in; it equals the
        // line width the run was simulated with.
        EXPECT_EQ(figures["source-width"], "0.097");
        for (const char* key :
            { "absorber.thickness", "absorber.resonant-fraction", "absorber.width", "absorber.line-ratio" }) {
            SCOPED_TRACE(key);
            // Both keys are counted before operator[] reads the sigma, since reading would create
            // an absent entry. The ASSERT leaves the test at the first figure without its sigma.
            ASSERT_TRUE(figures.count(key) && figures.count(std::string(key) + "-sigma")) << thick.out;
            EXPECT_GT(number(figures[std::string(key) + "-sigma"]), 0.0);
        }
        EXPECT_LT(
            std::fabs(number(figures["absorber.thickness"]) - 8.0), 3.0 * number(figures["absorber.thickness-sigma"]));
        // For a thick foil line-width repeats the absorber's own width, so the two are compared as
        // text, digit for digit.
        EXPECT_EQ(figures["line-width"], figures["absorber.width"]);

        const std::string file = test::readBytes(m_dir / "foil.cal");
        // The leading "# " is what makes the figure a comment to the parser. That is why the
        // record read back further down has thickFoil unset although the fit was a thick one.
        EXPECT_NE(file.find("\n# absorber.thickness = "), std::string::npos) << file;
        const CalibrationFileParse read = parseCalibrationFile(file);
        ASSERT_TRUE(read.record.ok()) << read.record.error();
        EXPECT_EQ(formatSignificant(read.record->calibration.velocityPerChannel, 9), figures["velocity-per-channel"]);
        EXPECT_FALSE(read.record->calibration.thickFoil);
        const CliRun fold = runCli(
            m_dir, { "fold", "--calibration", path("foil.cal"), "--table", path("foil.txt"), path("foil.big") });
        EXPECT_EQ(fold.code, 0) << fold.err;
    }

    // A calibration made again from the same runs is the same file byte for byte when SOURCE_DATE_EPOCH is set.
    TEST_F(CalibrateCommand, SourceDateEpochIsTheDateWritten)
    {
        simulate("iron.big", { "--vmax", "8", "--seed", "31" });
        // The empty string stands for no redirections; the last argument sets the variable for
        // this one run of the program.
        const CliRun run = test::runCliRedirected(
            m_dir, { "calibrate", "-o", path("iron.cal"), path("iron.big") }, "", "SOURCE_DATE_EPOCH=1700000000");
        ASSERT_EQ(run.code, 0) << run.err;
        const CalibrationFileParse file = parseCalibrationFile(test::readBytes(m_dir / "iron.cal"));
        ASSERT_TRUE(file.record.ok()) << file.record.error();
        // 1700000000 seconds are 19675 days of 86400 with 80000 seconds left over, and 80000 = 22
        // * 3600 + 13 * 60 + 20 gives the time of day in UTC.
        EXPECT_EQ(file.record->date, "2023-11-14T22:13:20Z");
    }

    // `calibrate -o /dev/stdout > cal.txt` left the summary after the calibration, and fold refused the file:
    // standard output under any name gets the calibration alone.
    TEST_F(CalibrateCommand, StandardOutputUnderAnyNameGetsTheCalibrationAlone)
    {
        simulate("iron.big", { "--seed", "31" });
        // The last case opens descriptor 3 as a copy of standard output. Its name says nothing of
        // that, so the program has to recognise the stream itself and not a list of names.
        const struct {
            const char* name;
            const char* redirections;
        } cases[] = { { "-", "" }, { "/dev/stdout", "" }, { "/dev/fd/1", "" }, { "/proc/self/fd/1", "" },
            { "/dev/fd/3", "3>&1" } };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            const CliRun run
                = test::runCliRedirected(m_dir, { "calibrate", "-o", c.name, path("iron.big") }, c.redirections);
            ASSERT_EQ(run.code, 0) << run.err;
            // The whole captured output goes to the parser, so a summary line mixed into it would
            // show up as an error.
            const CalibrationFileParse file = parseCalibrationFile(run.out);
            EXPECT_TRUE(file.record.ok()) << file.record.error() << "\n" << run.out;
            // The colon tells the two forms apart: the summary writes "key: value" and the file
            // "key = value", so this pattern can match a summary line only.
            EXPECT_EQ(run.out.find("velocity-per-channel: "), std::string::npos) << run.out;
            // The captured output is saved as a user's redirection would save it, and fold must
            // accept that file.
            test::writeBytes(m_dir / "cal.txt", run.out.data(), run.out.size());
            const CliRun fold
                = runCli(m_dir, { "fold", "--calibration", path("cal.txt"), "--table", "-", path("iron.big") });
            EXPECT_EQ(fold.code, 0) << fold.err;
        }
    }

    // 800 long run names made a 69 kB calibration that fold refused (it reads at most 64 KiB): the runs past the
    // limit are counted in a comment instead, and the file is one fold reads.
    TEST_F(CalibrateCommand, ManyLongRunNamesStillMakeAFileFoldReads)
    {
        // 17 runs of about 4,000 characters each: a folder chain of long names.
        std::filesystem::path folder = m_dir.path();
        // Each turn adds 241 characters, a separator and 240 letters, and the loop ends at the
        // first length of 3700 or more. The chain is needed because common Linux file systems
        // limit a single name to 255 bytes.
        while (folder.string().size() < 3700)
            folder /= std::string(240, 'd');
        std::filesystem::create_directories(folder);
        std::vector<std::string> args = { "calibrate", "-o", path("iron.cal") };
        // A path has at least 3700 + 1 + 200 + 1 + 4 = 3906 characters, so the 17 names alone come
        // to 66402 or more, above the 65536 bytes fold reads. At least one run therefore has to be
        // left out. The message checked below spells out "17", so it must change along with this
        // number.
        constexpr int kRuns = 17;
        for (int k = 0; k < kRuns; ++k) {
            // The runs are made by calling the simulator directly rather than through the command.
            // Seeds 100 to 116 make them differ from one another.
            SimulationSettings settings;
            settings.seed = 100 + std::uint64_t(k);
            settings.counts = 3'000'000;
            auto run = std::make_unique<test::MatrixBox>();
            simulateRun(settings, run->m);
            const std::filesystem::path name = folder / (std::string(200, 'r') + std::to_string(k) + ".big");
            test::writeMatrix(name, run->m);
            // args begins with "calibrate", "-o" and the output path, so run k sits at index 3 +
            // k; the checks below rely on that offset.
            args.push_back(name.string());
        }
        const CliRun run = runCli(m_dir, args);
        ASSERT_EQ(run.code, 0) << run.err;
        const std::string text = test::readBytes(m_dir / "iron.cal");
        EXPECT_LE(text.size(), kLargestCalibrationFile);
        const CalibrationFileParse file = parseCalibrationFile(text);
        ASSERT_TRUE(file.record.ok()) << file.record.error();
        // The runs listed are the first ones, in order; the rest are counted.
        const std::size_t listed = file.record->runs.size();
        // At least one run must be listed, and the next check asks for fewer than 17. That second
        // bound also keeps args[3 + listed], the first run left out, inside the vector.
        ASSERT_GE(listed, 1u);
        ASSERT_LT(listed, std::size_t(kRuns));
        for (std::size_t k = 0; k < listed; ++k)
            EXPECT_EQ(file.record->runs[k], args[3 + k]);
        EXPECT_NE(text.find("# " + std::to_string(kRuns - listed) + " more runs, not listed"), std::string::npos);
        // The omission is announced on the error stream as well as in the file's comment, while
        // the exit code stays 0.
        EXPECT_NE(run.err.find("lists " + std::to_string(listed) + " of the 17 runs"), std::string::npos) << run.err;
        // A run line more would not have fitted.
        EXPECT_GT(text.size() + args[3 + listed].size() + 7, kLargestCalibrationFile);

        // args[3] is the first run, so fold is tried with a path as long as those in the
        // calibration.
        const CliRun fold = runCli(m_dir, { "fold", "--calibration", path("iron.cal"), "--table", "-", args[3] });
        EXPECT_EQ(fold.code, 0) << fold.err;
    }

    // Ceres (linked into the fitting module) and the libraries it needs (glog, SuiteSparse, BLAS...) are loaded with
    // the module, only to fit: the other commands start without them.
    TEST_F(CalibrateCommand, OnlyTheFitLoadsCeres)
    {
        simulate("a.big", { "--seed", "5" });
        // LD_DEBUG=libs makes the glibc loader report the libraries it searches for and
        // initialises on standard error, which is where the names are looked for.
        const CliRun fold
            = test::runCliRedirected(m_dir, { "fold", "--spc", path("a.spc"), path("a.big") }, {}, "LD_DEBUG=libs");
        ASSERT_EQ(fold.code, 0) << fold.err;
        // Without this check a loader that ignores LD_DEBUG would print nothing, and the absence
        // of the library names below would prove nothing.
        EXPECT_NE(fold.err.find("calling init"), std::string::npos) << "the loader reported nothing";
        for (const char* library : { "libvelofold_fitting", "libglog" })
            EXPECT_EQ(fold.err.find(library), std::string::npos) << library;
        // The counterpart to the fold above: the same two names must appear here, which shows that
        // they are spelled as the loader prints them.
        const CliRun calibrate = test::runCliRedirected(m_dir, { "calibrate", path("a.big") }, {}, "LD_DEBUG=libs");
        ASSERT_EQ(calibrate.code, 0) << calibrate.err;
        for (const char* library : { "libvelofold_fitting", "libglog" })
            EXPECT_NE(calibrate.err.find(library), std::string::npos) << library;
        EXPECT_NE(calibrate.out.find("velocity-per-channel"), std::string::npos) << calibrate.out;
    }

    // --- fold --table ---------------------------------------------------------------------------------------------

    class FoldTable : public CalibrateCommand {
    protected:
        // Runs before each test of this fixture. Both runs are simulated at shift 9 so that the
        // calibration made from the iron fits a fold of the sample without a warning. googletest
        // skips the test body when a fatal failure occurs in here, so no test starts without
        // iron.cal.
        void SetUp() override
        {
            simulate("iron.big", { "--vmax", "8", "--shift", "9" });
            simulate("sample.big", { "--lines", "doublet", "--shift", "9", "--seed", "5" });
            const CliRun run = runCli(m_dir, { "calibrate", "-o", path("iron.cal"), path("iron.big") });
            ASSERT_EQ(run.code, 0) << run.err;
        }

        // The line end that closes the text yields no extra empty line, so the size of the result
        // is the number of lines written.
        std::vector<std::string> lines(const std::string& text) const
        {
            std::vector<std::string> out;
            std::istringstream in(text);
            for (std::string line; std::getline(in, line);)
                out.push_back(line);
            return out;
        }

        // A figure of iron.cal, read from its "key = value" line.
        double calibrationFigure(const std::string& key) const
        {
            // rfind at position 0 tests whether the line starts with the key. Together with the "
            // = " it keeps "zero-channel" from matching "zero-channel-sigma" or a line that begins
            // with "# ". The number starts three characters after the key.
            for (const std::string& line : lines(test::readBytes(m_dir / "iron.cal")))
                if (line.rfind(key + " = ", 0) == 0)
                    return numberAt(line, key.size() + 3);
            // An ASSERT can be used only in functions that return void, so the failure is recorded
            // here and the function goes on to return.
            ADD_FAILURE() << "iron.cal has no " << key;
            // NaN compares false with everything, so a check that uses the absent figure fails too
            // instead of passing by chance.
            return std::nan("");
        }

        // from_chars reads with a point as the decimal sign whatever the locale is, and takes no
        // leading spaces. When nothing can be read it leaves the value alone, so the caller gets
        // NaN. start must not lie beyond the end of text.
        static double numberAt(const std::string& text, std::size_t start)
        {
            double value = std::nan("");
            std::from_chars(text.data() + start, text.data() + text.size(), value);
            return value;
        }

        // A table row's three numbers, split at its spaces.
        static std::vector<double> fields(const std::string& row)
        {
            std::vector<double> out;
            // The <= lets the field after a trailing space be seen: it is empty, becomes NaN and
            // raises the count above three. "a b" gives the fields at 0 and 2, after which start
            // is 4 and the loop ends. Two spaces in a row likewise give an empty field, so the
            // format is held to single spaces.
            for (std::size_t start = 0; start <= row.size();) {
                // For the last field find returns npos, and min turns that into the end of the
                // row.
                const std::size_t end = std::min(row.find(' ', start), row.size());
                out.push_back(numberAt(row.substr(0, end), start));
                start = end + 1;
            }
            return out;
        }

        // The run's fold at shift 9 over rows low..high, from its bytes.
        std::vector<std::uint64_t> sampleFold(int low, int high) const
        {
            // The expected counts come from the run's bytes and the definition of the fold, apart
            // from the program under test. A run that cannot be read gives an empty vector, which
            // the callers catch by asserting kHalf channels.
            const auto counts = test::summedCounts({ path("sample.big") });
            return counts ? test::foldedByDefinition(counts->m, 9, low, high) : std::vector<std::uint64_t>();
        }

        // The count and its sigma of a row, held to the fold.
        static void expectCounts(const std::vector<double>& row, std::uint64_t counts, int k)
        {
            // The ASSERT leaves this helper alone, not the test, so a caller that goes on to index
            // the row has to check its size again.
            ASSERT_EQ(row.size(), 3u) << "channel " << k;
            EXPECT_EQ(row[1], double(counts)) << "channel " << k;
            // The sigma is the square root of the count, printed with four decimals: rounding
            // moves it by at most 0.00005, and 1e-9 covers the floating-point arithmetic. The
            // count itself must match exactly.
            EXPECT_NEAR(row[2], std::sqrt(double(counts)), 0.5e-4 + 1e-9) << "channel " << k;
        }
    };

    TEST_F(FoldTable, LinesAreTheFoldedSpectrumAtTheCalibratedVelocities)
    {
        const CliRun run = runCli(m_dir,
            { "fold", "--window", "30:80", "--shift", "9", "--calibration", path("iron.cal"), "--table",
                path("sample.txt"), path("sample.big") });
        ASSERT_EQ(run.code, 0) << run.err;
        // The typed shift is the one the calibration was made at, so no warning is due.
        EXPECT_EQ(run.err, "");
        const std::string text = test::readBytes(m_dir / "sample.txt");
        for (char c : text)
            ASSERT_TRUE((c >= ' ' && c <= '~') || c == '\n') << int(c);

        // Folded over the same rows as the --window above; the two ranges have to be changed
        // together.
        const std::vector<std::uint64_t> folded = sampleFold(30, 80);
        ASSERT_EQ(folded.size(), std::size_t(kHalf));
        // The velocities are recomputed from the figures as written in iron.cal, since that text
        // is what fold had to work with.
        const double zero = calibrationFigure("zero-channel");
        const double perChannel = calibrationFigure("velocity-per-channel");

        const std::vector<std::string> all = lines(text);
        std::vector<std::string> header;
        std::vector<std::string> rows;
        // The conditional picks the vector that the line is added to, the comments in one and the
        // channels in the other, each in the order of the file.
        for (const std::string& line : all)
            (line.rfind("# ", 0) == 0 ? header : rows).push_back(line);
        // Shift 9 wraps in folded channels 503..511: left out, and said so.
        ASSERT_EQ(rows.size(), std::size_t(kHalf - 9));
        EXPECT_NE(text.find("# left out: folded channels 503 to 511, where shift 9 wraps"), std::string::npos);
        EXPECT_EQ(all.size(), header.size() + rows.size()) << "header first, then the channels";
        EXPECT_NE(
            text.find("# window: 30 80\n# shift: 9\n# calibration: " + path("iron.cal") + "\n"), std::string::npos);
        EXPECT_NE(text.find("# order: increasing velocity\n"), std::string::npos);
        char zeroText[32];
        std::snprintf(zeroText, sizeof zeroText, "zero-channel %.4f", zero);
        EXPECT_NE(text.find(zeroText), std::string::npos) << zeroText;

        // Velocity falls with the channel, so the lines run from channel 502 down to 0. Each is the calibration's
        // line, v(i) = (i - zero-channel) * velocity-per-channel, and lies close to what the simulated drive gave
        // channel i: (255.5 - i) * 8 / 256 mm/s from the source, the source 0.11 mm/s above alpha-iron.
        for (std::size_t n = 0; n < rows.size(); ++n) {
            // Row 0 is channel 512 - 10 = 502 and row 502 is channel 0, which puts the velocities
            // in increasing order.
            const int k = kHalf - 10 - int(n);
            const std::vector<double> row = fields(rows[n]);
            expectCounts(row, folded[std::size_t(k)], k);
            if (row.size() != 3)
                continue;
            // Two checks with different aims: the first holds the column to the calibration within
            // the rounding of four decimals, the second holds the calibration to the simulated
            // drive within 0.005 mm/s. Channel 0 should give 255.5 * 8 / 256 + 0.11 = 8.094 mm/s
            // and channel 502 about -7.593.
            EXPECT_NEAR(row[0], (k - zero) * perChannel, 0.5e-4 + 1e-9) << "channel " << k;
            EXPECT_NEAR(row[0], (255.5 - k) * 8 / 256 + 0.11, 0.005) << "channel " << k;
        }

        const CliRun toStdout = runCli(m_dir,
            { "fold", "--window", "30:80", "--shift", "9", "--calibration", path("iron.cal"), "--table", "-",
                path("sample.big") });
        ASSERT_EQ(toStdout.code, 0) << toStdout.err;
        EXPECT_EQ(toStdout.out, text) << "the same table, without the summary";
    }

    TEST_F(FoldTable, WithoutCalibrationTheFirstColumnIsTheChannel)
    {
        const CliRun run = runCli(m_dir, { "fold", "--shift", "9", "--table", "-", path("sample.big") });
        ASSERT_EQ(run.code, 0) << run.err;
        // The command above gives no --window, and its counts must equal the fold over rows 1 to
        // 128.
        const std::vector<std::uint64_t> folded = sampleFold(1, 128);
        ASSERT_EQ(folded.size(), std::size_t(kHalf));
        std::vector<std::string> rows;
        for (const std::string& line : lines(run.out))
            if (line[0] != '#')
                rows.push_back(line);
        ASSERT_EQ(rows.size(), std::size_t(kHalf - 9)) << "channels 503..511 wrap at shift 9";
        // Without velocities the rows run upward from channel 0, so the row number is the channel,
        // the reverse of the calibrated table.
        for (int k = 0; k < kHalf - 9; ++k) {
            const std::vector<double> row = fields(rows[std::size_t(k)]);
            expectCounts(row, folded[std::size_t(k)], k);
            // Compared as text, so that channel 17 must be written "17" and not "17.0000".
            EXPECT_EQ(rows[std::size_t(k)].substr(0, rows[std::size_t(k)].find(' ')), std::to_string(k));
        }
        EXPECT_NE(run.out.find("# calibration: none\n"), std::string::npos);
    }

    TEST_F(FoldTable, CalibrationProblemsAreRefusedNamingTheFileAndLine)
    {
        const std::string good = test::readBytes(m_dir / "iron.cal");
        std::string version = good;
        // Both strings have 22 characters, so the rest of the file keeps its place and the error
        // can be held to an exact line number.
        version.replace(version.find("velofold-calibration 1"), 22, "velofold-calibration 7");
        test::writeBytes(m_dir / "version.cal", version.data(), version.size());
        // Half the bytes of a good file: a cut that can fall anywhere in a line. The case for it
        // therefore expects some line number but does not say which.
        test::writeBytes(m_dir / "short.cal", good.data(), good.size() / 2);
        const std::string sample = test::readBytes(m_dir / "sample.big");
        struct Case {
            const char* name;
            std::vector<std::string> args;
            int code;
            std::string inError;
        };
        // As with calibrate, code 1 is for a file that cannot be used and code 2 for options that
        // do not go together. The .big file is turned away for its size, before its contents
        // matter. The last cases guard the inputs: a table must not replace the run or the
        // calibration it is made from, and two outputs cannot share standard output.
        const Case cases[] = {
            { "missing file", { "--calibration", path("none.cal"), "--table", path("t.txt") }, 1,
                "cannot open calibration file " + path("none.cal") },
            { "a folder", { "--calibration", path(""), "--table", path("t.txt") }, 1, "cannot open calibration file" },
            { "other version", { "--calibration", path("version.cal"), "--table", path("t.txt") }, 1,
                path("version.cal") + ": line 12: calibration format version '7'" },
            { "truncated", { "--calibration", path("short.cal"), "--table", path("t.txt") }, 1,
                path("short.cal") + ": line " },
            { "a run instead", { "--calibration", path("sample.big"), "--table", path("t.txt") }, 1,
                path("sample.big") + ": too large for a calibration file" },
            { "calibration without table", { "--calibration", path("iron.cal") }, 2, "--calibration needs --table" },
            { "table over the input", { "--table", path("sample.big") }, 2, "sample.big' names a .big run" },
            { "table over the calibration", { "--calibration", path("iron.cal"), "--table", path("iron.cal") }, 2,
                "is the input" },
            { "two outputs to stdout", { "--table", "-", "--spc", "-" }, 2, "only one output" },
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            std::vector<std::string> args = { "fold" };
            args.insert(args.end(), c.args.begin(), c.args.end());
            // The run goes last in each case, after the options under test, so a refusal cannot
            // come from an absent input.
            args.push_back(path("sample.big"));
            const CliRun run = runCli(m_dir, args);
            EXPECT_EQ(run.code, c.code);
            EXPECT_NE(run.err.find(c.inError), std::string::npos) << run.err;
            EXPECT_FALSE(std::filesystem::exists(m_dir / "t.txt"));
        }
        // The cases that name an input as the table must leave it as it was, byte for byte.
        EXPECT_EQ(test::readBytes(m_dir / "sample.big"), sample);
        EXPECT_EQ(test::readBytes(m_dir / "iron.cal"), good);
    }

    TEST_F(FoldTable, ShiftOtherThanTheCalibrationsIsReported)
    {
        // The sample needs shift 9 and is folded at 0 on purpose. The mismatch is reported without
        // stopping the fold, so the exit code stays 0.
        const CliRun run = runCli(m_dir,
            { "fold", "--shift", "0", "--calibration", path("iron.cal"), "--table", path("t.txt"),
                path("sample.big") });
        EXPECT_EQ(run.code, 0);
        EXPECT_NE(run.err.find("warning: the calibration was made at shift 9, this fold uses 0"), std::string::npos)
            << run.err;
    }

    // A +-4 mm/s drive leaves alpha-iron's outer lines outside: calibrate fits lines 2 to 5, says so in its summary
    // and its file, and fold reads the file; the truth is the drive the simulator was given. A drive short of them
    // is refused and writes nothing.
    TEST_F(CalibrateCommand, AShortDriveCalibratesFromTheInnerLinesAndSaysSo)
    {
        // Alpha-iron's outer lines lie near 5.3 mm/s on either side and the next pair near 3.1, so
        // a sweep to 4 mm/s reaches the inner four only.
        simulate("iron.big", { "--vmax", "4", "--shift", "-12", "--seed", "41" });
        const CliRun run = runCli(m_dir, { "calibrate", "-o", path("iron.cal"), path("iron.big") });
        ASSERT_EQ(run.code, 0) << run.err;
        auto values = summary(run.out);
        EXPECT_EQ(values["lines"], "2-5");
        // The same truths as for a full drive, with 4 in place of vmax: -4 / 256 = -0.015625 mm/s
        // per channel, and a zero channel of 255.5 + 7.04 = 262.54. Fewer lines may widen the
        // sigmas, so the errors are held to three sigmas without a fixed bound.
        EXPECT_LT(std::fabs(number(values["velocity-per-channel"]) + 4.0 / 256.0),
            3.0 * number(values["velocity-per-channel-sigma"]));
        EXPECT_LT(std::fabs(number(values["zero-channel"]) - (255.5 + 0.11 * 256.0 / 4.0)),
            3.0 * number(values["zero-channel-sigma"]));
        const std::string text = test::readBytes(m_dir / "iron.cal");
        EXPECT_NE(text.find("\nlines = 2-5\n"), std::string::npos) << text;
        const CalibrationFileParse file = parseCalibrationFile(text);
        ASSERT_TRUE(file.record.ok()) << file.record.error();
        // The choice of lines must survive the trip through the file, as a later reader has no
        // summary to learn it from.
        EXPECT_EQ(file.record->calibration.lines, LineSet::Inner);
        const CliRun fold = runCli(m_dir,
            { "fold", "--shift", "-12", "--calibration", path("iron.cal"), "--table", path("iron.txt"),
                path("iron.big") });
        EXPECT_EQ(fold.code, 0) << fold.err;

        // The source offset of 0.11 mm/s makes the reach uneven: against alpha-iron this drive
        // covers about -3.09 to 3.31 mm/s, so one line of the pair near 3.1 falls right at the end
        // of the sweep. Three clear lines are left, too few even for the inner set.
        simulate("short.big", { "--vmax", "3.2", "--seed", "42" });
        const CliRun refused = runCli(m_dir, { "calibrate", "-o", path("short.cal"), path("short.big") });
        EXPECT_EQ(refused.code, 1);
        EXPECT_NE(refused.err.find("found 3 clear absorption lines where alpha-iron has six, or four (lines 2 to 5)"),
            std::string::npos)
            << refused.err;
        EXPECT_FALSE(std::filesystem::exists(m_dir / "short.cal"));
    }

} // namespace
} // namespace velofold
