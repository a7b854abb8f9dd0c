/*
 * Tests that what formatCalibrationFile writes, parseCalibrationFile reads back bit for bit, and
 * that a text which is damaged, out of range or at odds with itself is refused with the number of
 * the line at fault. Three builders supply consistent records: a linear drive, a sine drive and a
 * narrower drive fitted to the inner lines. The tests format such a record, edit the text or the
 * record, then parse and compare. Since vmax, the source shift and the drive amplitude must follow
 * from the drive, a test that changes the drive has to set them again.
 */
#include "calibration/calibrationfile.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>
#include <string>
#include <utility>

namespace velofold {
namespace {

    // The other two builders start from this record, and several tests replace pieces of its text
    // literally, such as "shift = -5" or "chi2 = 1.165", so changing a figure here can break them.
    // The slope and zero channel must be set before the figures computed from them: vmax is
    // 0.03906296 * 258.3227 = 10.09 mm/s, reached at channel 0, and the source shift is (255.5 -
    // 258.3227) * -0.03906296 = 0.11 mm/s.
    CalibrationRecord linearRecord()
    {
        CalibrationRecord record;
        Calibration& c = record.calibration;
        c.drive = DriveShape::Linear;
        c.velocityPerChannel = -0.03906296;
        c.velocityPerChannelSigma = 2.6912345e-06;
        c.zeroChannel = 258.32271234567;
        c.zeroChannelSigma = 0.0081234;
        for (int i = 0; i < kHalf; ++i)
            c.vmax = std::max(c.vmax, std::fabs(c.velocity(i)));
        c.vmaxSigma = 0.000764;
        c.linearity = 0.00071;
        c.lineWidth = 0.2787;
        c.chi2PerDegree = 1.165;
        c.sourceShift = c.velocity(kDriveRestChannel);
        c.sourceShiftSigma = 0.0003;
        c.driveAmplitude = driveAmplitudeOf(c);
        c.driveAmplitudeSigma = 0.0007;
        // Names that strain the escaping: outer spaces, a backslash, a line end, a tab and letters
        // outside ASCII. Written raw, the line end would split one entry into two lines of the
        // file. The "no runs" case counts on there being four names.
        record.runs = { "iron-1.big", " two spaces .big ", "back\\slash\nnew line\ttab.big", "железо.big" };
        record.date = "2024-05-06T07:08:09Z";
        record.windowLow = 46;
        record.windowHigh = 65;
        record.shift = -5;
        return record;
    }

    // Its figures derived from the drive, as calibrate writes them.
    CalibrationRecord sineRecord(double phase = 255.4)
    {
        CalibrationRecord record = linearRecord();
        Calibration& c = record.calibration;
        c.drive = DriveShape::Sine;
        c.amplitude = -10.00123;
        c.amplitudeSigma = 0.0123;
        c.phaseChannel = phase;
        c.phaseChannelSigma = 0.31;
        c.zeroChannel = 257.3;
        // A sine drive's slope changes from channel to channel, so the figure kept is the
        // derivative at the zero channel: -10.00123 * 2 pi / 1024 * cos(2 pi * 1.9 / 1024), about
        // -0.06136 mm/s a channel. It needs the amplitude, phase and zero channel set first.
        c.velocityPerChannel = c.amplitude * 2.0 * std::numbers::pi / 1024.0
            * std::cos(2.0 * std::numbers::pi * (c.zeroChannel - c.phaseChannel) / 1024.0);
        // Cleared because the record copied from linearRecord already holds a vmax, which std::max
        // would keep if it were the larger.
        c.vmax = 0.0;
        for (int i = 0; i < kHalf; ++i)
            c.vmax = std::max(c.vmax, std::fabs(c.velocity(i)));
        c.sourceShift = c.velocity(kDriveRestChannel);
        c.driveAmplitude = driveAmplitudeOf(c);
        return record;
    }

    // A +-4 mm/s drive, calibrated from lines 2 to 5: its ends at 4.10 and -3.88 mm/s.
    CalibrationRecord innerRecord()
    {
        CalibrationRecord record = linearRecord();
        Calibration& c = record.calibration;
        c.velocityPerChannel = -0.015625;
        c.zeroChannel = 262.54;
        c.vmax = 0.0;
        for (int i = 0; i < kHalf; ++i)
            c.vmax = std::max(c.vmax, std::fabs(c.velocity(i)));
        c.sourceShift = c.velocity(kDriveRestChannel);
        c.driveAmplitude = driveAmplitudeOf(c);
        c.lines = LineSet::Inner;
        return record;
    }

    // Stricter than ==, which takes -0.0 and 0.0 as equal; a difference in the last bit or in the
    // sign of a zero shows up here.
    bool sameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

    TEST(CalibrationFile, RoundTripsEveryFigureBitForBit)
    {
        for (const CalibrationRecord& record : { linearRecord(), sineRecord(), innerRecord() }) {
            const std::string text = formatCalibrationFile(record);
            const CalibrationFileParse parse = parseCalibrationFile(text);
            // Fatal, since the checks below dereference the record.
            ASSERT_TRUE(parse.record.ok()) << parse.record.error() << "\n" << text;
            const Calibration& a = record.calibration;
            const Calibration& b = parse.record->calibration;
            EXPECT_EQ(b.drive, a.drive);
            EXPECT_EQ(b.lines, a.lines);
            // A double added to Calibration has to be listed here to be compared by its bits. For
            // the linear records the amplitude and phase are neither set nor written, so both
            // sides show their defaults.
            for (double Calibration::*field : { &Calibration::velocityPerChannel, &Calibration::velocityPerChannelSigma,
                     &Calibration::zeroChannel, &Calibration::zeroChannelSigma, &Calibration::vmax,
                     &Calibration::vmaxSigma, &Calibration::amplitude, &Calibration::amplitudeSigma,
                     &Calibration::phaseChannel, &Calibration::phaseChannelSigma, &Calibration::linearity,
                     &Calibration::lineWidth, &Calibration::chi2PerDegree })
                EXPECT_TRUE(sameBits(a.*field, b.*field)) << a.*field << " " << b.*field;
            EXPECT_EQ(parse.record->runs, record.runs);
            EXPECT_EQ(parse.record->date, record.date);
            EXPECT_EQ(parse.record->windowLow, record.windowLow);
            EXPECT_EQ(parse.record->windowHigh, record.windowHigh);
            EXPECT_EQ(parse.record->shift, record.shift);
            // Writing the parsed record again must give the same text. This also covers figures
            // missing from the list above, such as the source shift and the drive amplitude.
            EXPECT_EQ(formatCalibrationFile(*parse.record), text);
        }
    }

    TEST(CalibrationFile, IsVersionedKeyValueTextWithLineEnds)
    {
        const std::string text = formatCalibrationFile(linearRecord());
        // The line end in front of the key means that some other line precedes the format line,
        // which lineOf relies on as well.
        EXPECT_NE(text.find("\nformat = velofold-calibration 1\n"), std::string::npos);
        EXPECT_NE(text.find("\nvelocity-per-channel = -0.03906296\n"), std::string::npos);
        EXPECT_NE(text.find("\nrun = \\stwo spaces .big\\s\n"), std::string::npos) << "leading and trailing spaces";
        EXPECT_EQ(text.find('\r'), std::string::npos);
        // The parser recognises a file cut inside its last line by the missing line end, so a
        // complete file has to finish with one.
        EXPECT_EQ(text.back(), '\n');
        EXPECT_EQ(text.find("\namplitude ="), std::string::npos) << "sine figures only for a sine drive";
        // Windows line ends from an editor are read as well.
        std::string crlf;
        // Each line now ends in a carriage return too, which must not be taken as part of the
        // number or name before it.
        for (char c : text)
            crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
        EXPECT_TRUE(parseCalibrationFile(crlf).record.ok());
    }

    // The 1-based number of the line that starts with prefix.
    int lineOf(const std::string& text, const std::string& prefix)
    {
        const std::size_t at = text.find("\n" + prefix);
        EXPECT_NE(at, std::string::npos) << prefix;
        // The match begins at the line end before the wanted line, so that line is the second at
        // the earliest: with no line end ahead of the match the answer is 2, with three it is 5. A
        // prefix that stands on the very first line is not found.
        int line = 2;
        for (std::size_t n = 0; n < at; ++n)
            line += text[n] == '\n';
        return line;
    }

    // Counts line ends, which equals the number of lines only if the last line has its own.
    int lineCount(const std::string& text)
    {
        int lines = 0;
        for (char c : text)
            lines += c == '\n';
        return lines;
    }

    // Changes the first occurrence alone, so from must be long enough to single out the intended
    // line. The text is taken by value, which lets many cases start from the same good file.
    std::string replaced(std::string text, const std::string& from, const std::string& to)
    {
        const std::size_t at = text.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        return text.replace(at, from.size(), to);
    }

    // The last value each range takes is read back as written.
    TEST(CalibrationFile, TheBoundsOfEveryRangeAreAccepted)
    {
        struct Case {
            const char* name;
            std::int32_t shift;
            std::uint32_t low, high;
            double perChannel, zero, vmax;
            double sigma, linearity, chi2;
            double sourceShift, driveAmplitude;
        };
        // Sigmas below their figures. By hand: vmax is |dv| times the distance of the farther end, channel 0 or 511,
        // from the zero channel; the source shift (255.5 - zero channel) * dv; a linear drive's amplitude 256 |dv|.
        const Case cases[] = {
            { "shift 255", 255, 46, 65, -0.03906296, 0.0, 19.96117256, 0.01, 0.1, 1.0, -9.98058628, 10.00011776 },
            { "shift -256", -256, 46, 65, -0.03906296, 511.0, 19.96117256, 0.01, 0.1, 1.0, 9.98058628, 10.00011776 },
            { "window of row 0 alone", 0, 0, 0, -0.03906296, 0.0, 19.96117256, 0.01, 0.1, 1.0, -9.98058628,
                10.00011776 },
            { "window of row 128 alone", 0, 128, 128, -0.03906296, 0.0, 19.96117256, 0.01, 0.1, 1.0, -9.98058628,
                10.00011776 },
            { "window of every row", 0, 0, 128, -0.03906296, 0.0, 19.96117256, 0.01, 0.1, 1.0, -9.98058628,
                10.00011776 },
            { "velocity 10 per channel", 0, 46, 65, 10.0, 0.0, 5110.0, 0.01, 0.1, 1.0, 2555.0, 2560.0 },
            { "velocity -10 per channel", 0, 46, 65, -10.0, 511.0, 5110.0, 0.01, 0.1, 1.0, 2555.0, 2560.0 },
            { "figures that may be 0", 0, 46, 65, -0.03906296, 0.0, 19.96117256, 0.0, 0.0, 0.0, -9.98058628,
                10.00011776 },
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            CalibrationRecord record = linearRecord();
            record.shift = c.shift;
            record.windowLow = c.low;
            record.windowHigh = c.high;
            Calibration& cal = record.calibration;
            // The slope, zero channel, vmax, source shift and amplitude go in together, because
            // the parser refuses a file whose derived figures do not follow from the drive. They
            // are literals worked out by hand, so the test does not lean on velocity() or
            // driveAmplitudeOf() for them.
            cal.velocityPerChannel = c.perChannel;
            cal.zeroChannel = c.zero;
            cal.vmax = c.vmax;
            // One sigma serves three figures. It has to stay below the slope and vmax, as 0.01 is
            // below 0.039. The zero channel is 0 in several cases and still accepted with a sigma
            // of 0.01, so that rule does not extend to it.
            cal.velocityPerChannelSigma = cal.zeroChannelSigma = cal.vmaxSigma = c.sigma;
            cal.linearity = c.linearity;
            cal.chi2PerDegree = c.chi2;
            cal.sourceShift = c.sourceShift;
            cal.driveAmplitude = c.driveAmplitude;
            const CalibrationFileParse parse = parseCalibrationFile(formatCalibrationFile(record));
            ASSERT_TRUE(parse.record.ok()) << parse.record.error();
            EXPECT_EQ(parse.record->shift, c.shift);
            EXPECT_EQ(parse.record->windowLow, c.low);
            EXPECT_EQ(parse.record->windowHigh, c.high);
            EXPECT_EQ(parse.record->calibration.velocityPerChannel, c.perChannel);
            EXPECT_EQ(parse.record->calibration.zeroChannel, c.zero);
            EXPECT_EQ(parse.record->calibration.vmax, c.vmax);
            EXPECT_EQ(parse.record->calibration.zeroChannelSigma, c.sigma);
            EXPECT_EQ(parse.record->calibration.chi2PerDegree, c.chi2);
            EXPECT_EQ(parse.record->calibration.sourceShift, c.sourceShift);
            EXPECT_EQ(parse.record->calibration.driveAmplitude, c.driveAmplitude);
        }
        // A sine drive turns round at p + 256 (mod 512), by hand; a turn within a channel of either end of the
        // folded half is taken (see EveryMalformedFileIsRefusedNamingTheLine for the first phases refused).
        const std::pair<const char*, double> phases[] = {
            { "turn at channel 510", 254.0 },
            { "turn at channel 1", 257.0 },
            { "turn at channel 511.5, folded where the drive turns", 255.5 },
            { "turn at channel 510, a row earlier", 254.0 - 512.0 },
            { "turn at channel 1, half a row later", 257.0 + 512.0 },
        };
        for (const auto& [name, phase] : phases) {
            SCOPED_TRACE(name);
            // The phase must read back as given, not reduced to one row: 254 - 512 = -258 turns at
            // -258 + 256 = -2, which folds to channel 510, yet the record has to hold -258.
            const CalibrationFileParse parse = parseCalibrationFile(formatCalibrationFile(sineRecord(phase)));
            EXPECT_TRUE(parse.record.ok()) << parse.record.error();
            EXPECT_EQ(parse.record->calibration.phaseChannel, phase);
        }
    }

    TEST(CalibrationFile, EveryMalformedFileIsRefusedNamingTheLine)
    {
        const std::string good = formatCalibrationFile(linearRecord());
        // The slope in this text begins with -0.06. The case that turns it into -0.006 stays
        // within the accepted 0.001 to 10, so it can be refused only because it no longer follows
        // from the amplitude and phase.
        const std::string sine = formatCalibrationFile(sineRecord());
        // The number of the line after the last one, where a missing key is reported.
        const int end = lineCount(good) + 1;
        // Searching back from size - 2 skips the line end that closes the file and finds the one
        // before it, so this is the offset at which the last line begins.
        const std::size_t lastLine = good.rfind('\n', good.size() - 2) + 1;
        std::string withoutRuns;
        // Copies the text line by line, leaving out the run lines. The good text ends in a line
        // end, so find succeeds for each line and at moves on until it reaches the size.
        for (std::size_t at = 0; at < good.size();) {
            const std::size_t next = good.find('\n', at) + 1;
            if (good.compare(at, 6, "run = ") != 0)
                withoutRuns += good.substr(at, next - at);
            at = next;
        }
        // The messages tell apart a value that cannot be read from one that is read but not
        // allowed: 1e999 does not fit a double and "is not a number", whereas nan is read and then
        // found "out of range".
        struct Case {
            const char* name;
            std::string text;
            int line;
            std::string inError;
        };
        // Edits that add or drop lines move the expected number. A key put in front of chi2 takes
        // over chi2's number, one put after shift has shift's number plus one, and dropping the
        // four run lines moves the place of a missing key to end - 4. Cutting three characters
        // leaves "chi2 = 1.1", still a valid number, so only the missing line end gives the cut
        // away. A 1 put before vmax turns 10.09 into 110.09, which is in range, so the comparison
        // with the drive has to catch it.
        const Case cases[] = {
            { "empty", "", 1, "no format line" },
            { "comments only", "# nothing\n", 2, "no format line" },
            { "cut inside the last line", good.substr(0, good.size() - 3), end - 1, "truncated" },
            { "cut after a line", good.substr(0, lastLine), end - 1, "'chi2' is missing" },
            { "another version", replaced(good, "velofold-calibration 1", "velofold-calibration 2"),
                lineOf(good, "format ="), "calibration format version '2'; this program reads version 1" },
            { "another format", replaced(good, "format = velofold-calibration 1", "format = other 1"),
                lineOf(good, "format ="), "not a velofold calibration file" },
            { "key before the format", replaced(good, "format = ", "date = x\nformat = "), lineOf(good, "format ="),
                "not a velofold calibration file" },
            { "no equals sign", replaced(good, "shift = -5", "shift -5"), lineOf(good, "shift ="), "key = value" },
            { "unknown key", replaced(good, "shift = -5", "shift = -5\nspeed = 3"), lineOf(good, "shift =") + 1,
                "unknown key 'speed'" },
            { "repeated key", replaced(good, "shift = -5", "shift = -5\nshift = -5"), lineOf(good, "shift =") + 1,
                "'shift' given twice" },
            { "not a number", replaced(good, "zero-channel = 258", "zero-channel = x258"),
                lineOf(good, "zero-channel ="), "'x258.32271234567' is not a number" },
            { "comma decimal", replaced(good, "zero-channel = 258.", "zero-channel = 258,"),
                lineOf(good, "zero-channel ="), "is not a number" },
            { "beyond double", replaced(good, "chi2 = 1.165", "chi2 = 1e999"), lineOf(good, "chi2 ="),
                "is not a number" },
            { "not finite", replaced(good, "chi2 = 1.165", "chi2 = nan"), lineOf(good, "chi2 ="), "out of range" },
            { "zero channel outside", replaced(good, "zero-channel = 258.32271234567", "zero-channel = 600"),
                lineOf(good, "zero-channel ="), "zero-channel: 600 is out of range (from 0 to 511)" },
            { "no velocity", replaced(good, "velocity-per-channel = -0.03906296", "velocity-per-channel = 0"),
                lineOf(good, "velocity-per-channel ="), "out of range" },
            { "negative sigma", replaced(good, "vmax-sigma = 0.000764", "vmax-sigma = -0.000764"),
                lineOf(good, "vmax-sigma ="), "vmax-sigma: -0.000764 is out of range (0, or from 1e-09 to 5120)" },
            { "zero channel just past the last",
                replaced(good, "zero-channel = 258.32271234567", "zero-channel = 511.000001"),
                lineOf(good, "zero-channel ="), "zero-channel: 511.000001 is out of range (from 0 to 511)" },
            { "zero channel below the first", replaced(good, "zero-channel = 258.32271234567", "zero-channel = -0.5"),
                lineOf(good, "zero-channel ="), "from 0 to 511" },
            { "velocity just beyond 10",
                replaced(good, "velocity-per-channel = -0.03906296", "velocity-per-channel = -10.000001"),
                lineOf(good, "velocity-per-channel ="), "(from -10 to -0.001 or from 0.001 to 10)" },
            { "line width 0", replaced(good, "line-width = 0.2787", "line-width = 0"), lineOf(good, "line-width ="),
                "line-width: 0 is out of range (from 0.01 to 20)" },
            { "phase beyond a row", replaced(sine, "phase-channel = 255.4", "phase-channel = 1024.5"),
                lineOf(sine, "phase-channel ="), "(from -1024 to 1024)" },
            { "window below row 0", replaced(good, "window = 46 65", "window = -1 65"), lineOf(good, "window ="),
                "window: '-1 65'" },
            { "window one past the rows", replaced(good, "window = 46 65", "window = 129 129"),
                lineOf(good, "window ="), "window: '129 129'" },
            { "shift one below the range", replaced(good, "shift = -5", "shift = -257"), lineOf(good, "shift ="),
                "shift: '-257' is not a whole number from -256 to 255" },
            { "shift one above the range", replaced(good, "shift = -5", "shift = 256"), lineOf(good, "shift ="),
                "shift: '256' is not" },
            { "window backwards", replaced(good, "window = 46 65", "window = 65 46"), lineOf(good, "window ="),
                "window: '65 46'" },
            { "window beyond the rows", replaced(good, "window = 46 65", "window = 46 129"), lineOf(good, "window ="),
                "0 <= L <= R <= 128" },
            { "shift out of range", replaced(good, "shift = -5", "shift = 300"), lineOf(good, "shift ="),
                "from -256 to 255" },
            { "unknown drive", replaced(good, "drive = linear", "drive = cosine"), lineOf(good, "drive ="),
                "'cosine' is not linear or sine" },
            { "bad escape", replaced(good, "run = iron-1.big", "run = iron\\q.big"), lineOf(good, "run = iron"),
                "not an escaped run name" },
            { "edited vmax", replaced(good, "vmax = ", "vmax = 1"), lineOf(good, "vmax ="),
                "does not follow from the drive" },
            { "sine figure in a linear file", replaced(good, "chi2 =", "amplitude = 3\nchi2 ="), lineOf(good, "chi2 ="),
                "'amplitude' belongs to a sine drive only" },
            { "sine without its phase", replaced(sine, "phase-channel = 255.4\n", ""), lineCount(sine),
                "'phase-channel' is missing" },
            { "sine slope edited", replaced(sine, "velocity-per-channel = -0.0", "velocity-per-channel = -0.00"),
                lineOf(sine, "velocity-per-channel ="), "does not follow from the sine drive" },
            // By hand, the turn at p + 256 (mod 512), its figures following from the drive.
            { "sine turning a hair inside the last channel but one", formatCalibrationFile(sineRecord(253.99)),
                lineOf(sine, "phase-channel ="),
                "phase-channel 253.99: the sine drive turns round at folded channel 509.99, inside the folded half" },
            { "sine turning a hair past the second channel", formatCalibrationFile(sineRecord(257.01)),
                lineOf(sine, "phase-channel ="), "turns round at folded channel 1.01," },
            { "sine turning at channel 506", formatCalibrationFile(sineRecord(250.0)), lineOf(sine, "phase-channel ="),
                "turns round at folded channel 506.00," },
            { "sine turning mid-half, a row earlier", formatCalibrationFile(sineRecord(-600.0)),
                lineOf(sine, "phase-channel ="), "turns round at folded channel 168.00," },
            { "no runs", withoutRuns, end - 4, "'run' is missing" },
            { "source shift edited", replaced(good, "source-shift = ", "source-shift = 1"),
                lineOf(good, "source-shift ="), "source-shift 1" },
            { "drive amplitude edited", replaced(good, "drive-amplitude = ", "drive-amplitude = 1"),
                lineOf(good, "drive-amplitude ="), "does not follow from the drive" },
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            const CalibrationFileParse parse = parseCalibrationFile(c.text);
            EXPECT_FALSE(parse.record.ok());
            // The line is checked twice, as a number for callers and as the start of the message,
            // so the two cannot drift apart.
            EXPECT_EQ(parse.line, c.line) << parse.record.error();
            EXPECT_EQ(parse.record.error().rfind("line " + std::to_string(c.line) + ": ", 0), 0u)
                << parse.record.error();
            EXPECT_NE(parse.record.error().find(c.inError), std::string::npos) << parse.record.error();
        }
    }

    // Values inside the old ranges that no calibration can hold; they needed more than 64 characters in fixed
    // notation and the report printed stack bytes for them.
    TEST(CalibrationFile, FiguresNoCalibrationCanHaveAreRefused)
    {
        const std::string good = formatCalibrationFile(linearRecord());
        struct Case {
            const char* name;
            std::string key;
            std::string value;
            std::string inError;
        };
        // Each value is a readable number, so a range or a comparison has to refuse it. A slope
        // sigma of 0.05 lies within 1e-12 to 10 but is not below the slope's 0.039, and a vmax
        // sigma of 20 lies within its range but above the vmax of 10.09. These two are the cases
        // where the error names the figure in place of a range.
        const Case cases[] = {
            { "sigma below any count's resolution", "velocity-per-channel-sigma", "1e-300",
                "out of range (0, or from 1e-12 to 10)" },
            { "sigma beyond any drive", "vmax-sigma", "1e100", "out of range (0, or from 1e-09 to 5120)" },
            { "slope too small for a sextet", "velocity-per-channel", "-1e-05",
                "out of range (from -10 to -0.001 or from 0.001 to 10)" },
            { "vmax short of lines 2 and 5", "vmax", "2", "out of range (from 3.0835 to 5120)" },
            { "sigma as large as its figure", "velocity-per-channel-sigma", "0.05", "is not smaller than" },
            { "vmax's sigma above vmax", "vmax-sigma", "20", "vmax-sigma 20 is not smaller than |vmax| " },
            { "chi2 calibrate refuses", "chi2", "40", "chi2: 40 is out of range" },
            { "line width beyond the pattern", "line-width", "1e30", "out of range (from 0.01 to 20)" },
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            // The line end before the key and the " = " after it pick out the exact key; a bare
            // "vmax" could also match "vmax-sigma". The whole value is replaced whatever it was,
            // and the number of lines stays the same, so lineOf on the good text still gives the
            // right line.
            const std::size_t at = good.find("\n" + c.key + " = ") + 1;
            const std::size_t end = good.find('\n', at);
            const std::string text = good.substr(0, at) + c.key + " = " + c.value + good.substr(end);
            const CalibrationFileParse parse = parseCalibrationFile(text);
            EXPECT_FALSE(parse.record.ok());
            EXPECT_EQ(parse.line, lineOf(good, c.key + " =")) << parse.record.error();
            EXPECT_NE(parse.record.error().find(c.inError), std::string::npos) << parse.record.error();
        }
        // Files written before the source shift and the drive amplitude were kept still read; both follow from the
        // drive, their uncertainties are not known.
        std::string older;
        // Only the first 12 and 15 characters are compared, so a longer key that begins the same
        // way, such as a sigma's, is dropped along with its figure.
        for (std::size_t at = 0; at < good.size();) {
            const std::size_t next = good.find('\n', at) + 1;
            if (good.compare(at, 12, "source-shift") != 0 && good.compare(at, 15, "drive-amplitude") != 0)
                older += good.substr(at, next - at);
            at = next;
        }
        const CalibrationFileParse parse = parseCalibrationFile(older);
        ASSERT_TRUE(parse.record.ok()) << parse.record.error();
        const Calibration& c = parse.record->calibration;
        // By hand: the slope times the distance from channel 255.5 to the zero channel, and 256 channels of it.
        EXPECT_NEAR(c.sourceShift, -0.03906296 * (255.5 - 258.32271234567), 1e-12);
        // The amplitude comes out positive although the slope is negative: 256 * 0.03906296 =
        // 10.00011776 mm/s.
        EXPECT_NEAR(c.driveAmplitude, 256 * 0.03906296, 1e-12);
        // Zero stands for an uncertainty that is not known; linearRecord's 0.0003 cannot be worked
        // out from the drive.
        EXPECT_EQ(c.sourceShiftSigma, 0.0);
    }

    // The lines a calibration was fitted to: said only for the inner four, so a six-line file, and every file
    // written before the key was kept, reads as six lines; the drive must fit the set it names.
    TEST(CalibrationFile, TheLinesUsedReadBackAndMustFitTheDrive)
    {
        const std::string six = formatCalibrationFile(linearRecord());
        const std::string inner = formatCalibrationFile(innerRecord());
        EXPECT_EQ(six.find("\nlines ="), std::string::npos);
        EXPECT_NE(inner.find("\nlines = 2-5\n"), std::string::npos);
        const CalibrationFileParse old = parseCalibrationFile(six);
        ASSERT_TRUE(old.record.ok()) << old.record.error();
        EXPECT_EQ(old.record->calibration.lines, LineSet::All);
        // The writer leaves the key out for six lines, but the reader must also take it when it is
        // spelled out.
        const CalibrationFileParse named = parseCalibrationFile(replaced(six, "\nchi2 =", "\nlines = 1-6\nchi2 ="));
        ASSERT_TRUE(named.record.ok()) << named.record.error();
        EXPECT_EQ(named.record->calibration.lines, LineSet::All);

        struct Case {
            const char* name;
            std::string text;
            std::string prefix; // of the line at fault
            std::string inError;
        };
        const Case cases[] = {
            { "another set", replaced(inner, "lines = 2-5", "lines = 3-4"),
                "lines =", "lines: '3-4' is not 1-6 or 2-5" },
            { "the inner lines on a drive that holds all six", replaced(six, "\nchi2 =", "\nlines = 2-5\nchi2 ="),
                "lines =", "the drive places line 1 (-5.3285 mm/s) inside the spectrum" },
            { "six lines on a drive short of the outer two", replaced(inner, "lines = 2-5\n", ""),
                "vmax =", "vmax 4.1021875 is short of the outer lines' 5.3285 mm/s" },
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            const CalibrationFileParse parse = parseCalibrationFile(c.text);
            EXPECT_FALSE(parse.record.ok());
            // Looked up in the edited text rather than the good one, because two of the edits add
            // or drop a line.
            EXPECT_EQ(parse.line, lineOf(c.text, c.prefix)) << parse.record.error();
            EXPECT_NE(parse.record.error().find(c.inError), std::string::npos) << parse.record.error();
        }
        // Drives the fit would not have taken the inner lines from: one short of line 2, one that holds line 6 but
        // not line 1 (5.36 to -5.17 mm/s).
        struct Drive {
            double perChannel;
            double zero;
            std::string inError;
        };
        const Drive drives[] = { { -0.0123, 262.54, "the drive places line 2 (-3.0835 mm/s) outside the spectrum" },
            { -0.0206, 260.0, "the drive places line 6 (5.3285 mm/s) inside the spectrum" } };
        for (const Drive& drive : drives) {
            SCOPED_TRACE(drive.inError);
            CalibrationRecord record = innerRecord();
            Calibration& c = record.calibration;
            c.velocityPerChannel = drive.perChannel;
            c.zeroChannel = drive.zero;
            // vmax, the source shift and the amplitude are derived again from the changed drive,
            // so that the file agrees with itself and only the choice of lines can be at fault.
            c.vmax = 0.0;
            for (int i = 0; i < kHalf; ++i)
                c.vmax = std::max(c.vmax, std::fabs(c.velocity(i)));
            c.sourceShift = c.velocity(kDriveRestChannel);
            c.driveAmplitude = driveAmplitudeOf(c);
            const CalibrationFileParse parse = parseCalibrationFile(formatCalibrationFile(record));
            EXPECT_FALSE(parse.record.ok());
            EXPECT_NE(parse.record.error().find(drive.inError), std::string::npos) << parse.record.error();
        }
    }

} // namespace
} // namespace velofold
