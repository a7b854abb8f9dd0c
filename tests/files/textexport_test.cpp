/*
 * Pins the exported text byte for byte and checks which folded channels the velocity table drops.
 * Each test sets a few fields of a store from makeStore, formats it and compares the resulting
 * lines. The spectrum and amplitude texts end their lines in CR LF and go through crlfLines, while
 * the velocity table is read with plain getline. The save test relies on the formatters as its
 * reference, so a layout change shows in the layout tests and not there.
 */
#include "files/textexport.h"
#include "files/velocitytable.h"
#include "testutil.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace velofold {
namespace {

    using test::makeStore;

    // With its CR LF a rule line takes 51 bytes, which the size checks below count on.
    const std::string kRule(49, '-');

    // Splits at CR LF only, so a bare LF stays inside a line and makes its comparison fail. An
    // unterminated tail records a failure and is dropped; the lines before it are still returned.
    std::vector<std::string> crlfLines(const std::string& text)
    {
        std::vector<std::string> lines;
        std::size_t start = 0;
        while (start < text.size()) {
            const std::size_t end = text.find("\r\n", start);
            if (end == std::string::npos) {
                ADD_FAILURE() << "text does not end in CR LF";
                break;
            }
            lines.push_back(text.substr(start, end - start));
            start = end + 2;
        }
        return lines;
    }

    TEST(SpectrumText, EmptyStoreGivesTheFixedLayout)
    {
        auto store = makeStore();
        const std::string text = formatSpectrumText(*store);
        // The header and the closing rule take 235 bytes with their line ends, and 512 channel
        // lines of 8 + 2 bytes take 5120, which gives 5355.
        EXPECT_EQ(text.size(), 5355u);
        EXPECT_EQ(text.find('\n'), text.find("\r\n") + 1);
        const auto lines = crlfLines(text);
        ASSERT_EQ(lines.size(), 520u);
        const std::vector<std::string> header = { kRule, " Isotope: Fe", " Fe: 156.60 366.92", " FirstChannel:   0",
            " LastChannel:   511", kRule, "Data:" };
        EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 7), header);
        // ASSERT stops at the first wrong channel instead of reporting up to 512 failures.
        for (int k = 0; k < 512; ++k)
            ASSERT_EQ(lines[7 + std::size_t(k)], "       0");
        EXPECT_EQ(lines.back(), kRule);
        EXPECT_EQ(text.substr(text.size() - 51), kRule + "\r\n");
    }

    TEST(SpectrumText, CountsAreRightAlignedInEightAndNeverCut)
    {
        struct Case {
            std::uint64_t count;
            const char* line;
        };
        // Eight is a minimum width: 123 gets five spaces, 12345678 fills the field exactly and
        // longer counts widen the line. The last two values, 2^32 and 2^64 - 1, would change if a
        // count passed through a 32-bit or signed type.
        const Case cases[] = { { 123, "     123" }, { 12345678, "12345678" }, { 123456789, "123456789" },
            { 4294967296ull, "4294967296" }, { 18446744073709551615ull, "18446744073709551615" } };
        auto store = makeStore();
        for (std::size_t k = 0; k < std::size(cases); ++k)
            store->FoldedSpectrum[k * 100] = cases[k].count;
        const auto lines = crlfLines(formatSpectrumText(*store));
        for (std::size_t k = 0; k < std::size(cases); ++k)
            EXPECT_EQ(lines[7 + k * 100], cases[k].line);
    }

    TEST(AmplitudeTable, EmptyStoreGivesTheFixedLayout)
    {
        auto store = makeStore();
        const std::string text = formatAmplitudeTable(*store);
        // A row is an 8-wide number, three 20-wide fields and CR LF, 70 bytes. 129 rows make 9030,
        // and the rule adds 51.
        EXPECT_EQ(text.size(), 9081u);
        const auto lines = crlfLines(text);
        ASSERT_EQ(lines.size(), 130u);
        const std::string zero = std::string(15, ' ') + "0.000";
        EXPECT_EQ(lines[0], "       0" + zero + zero + zero);
        EXPECT_EQ(lines[128], "     128" + zero + zero + zero);
        EXPECT_EQ(lines[129], kRule);
    }

    TEST(AmplitudeTable, ValuesRoundHalfToEvenInTheirFields)
    {
        struct Case {
            float value;
            const char* field;
        };
        // 100.0625 and 100.1875 are exact in binary, so they are true ties: the first goes down to
        // the even digit 2, the second up to the even digit 8. A small negative keeps its sign as
        // -0.000. 1e17f is really 99999998430674944 and needs 21 characters, one more than the
        // field.
        const Case cases[] = {
            { 234.5677f, "             234.568" },
            { -12.5f, "             -12.500" },
            { 100.0625f, "             100.062" },
            { 100.1875f, "             100.188" },
            { -0.0004f, "              -0.000" },
            { 1e17f, "99999998430674944.000" },
        };
        auto store = makeStore();
        for (const Case& c : cases) {
            SCOPED_TRACE(c.field);
            // Each column gets the value in a different row, so swapped columns or shifted rows
            // would show. The next case overwrites the same three cells, and one store serves all
            // cases.
            store->RowBaseline[5] = c.value;
            store->RowArea[6] = c.value;
            store->RowEffect[7] = c.value;
            const auto lines = crlfLines(formatAmplitudeTable(*store));
            const std::string zero = std::string(15, ' ') + "0.000";
            EXPECT_EQ(lines[5], "       5" + std::string(c.field) + zero + zero);
            EXPECT_EQ(lines[6], "       6" + zero + std::string(c.field) + zero);
            EXPECT_EQ(lines[7], "       7" + zero + zero + std::string(c.field));
        }
    }

    TEST(TextExports, SavedFilesHoldExactlyTheFormattedText)
    {
        test::TempDir dir;
        auto store = makeStore();
        store->FoldedSpectrum[3] = 42;
        store->RowArea[9] = -1.25f;
        ASSERT_TRUE(SaveSpectrumFile(*store, (dir / "a.spc").string()));
        ASSERT_TRUE(SaveAmplitudeTable(*store, (dir / "a.dat").string()));
        EXPECT_EQ(test::readBytes(dir / "a.spc"), formatSpectrumText(*store));
        EXPECT_EQ(test::readBytes(dir / "a.dat"), formatAmplitudeTable(*store));

        // The directory does not exist, so opening fails and the system's reason must end the
        // message.
        const FileResult failed = SaveSpectrumFile(*store, (dir / "missing/a.spc").string());
        EXPECT_EQ(
            failed.message, "Error open file" + (dir / "missing/a.spc").string() + " (No such file or directory)");
        // /dev/full opens normally but refuses writes for lack of space, so this covers a failure
        // after a successful open.
        EXPECT_FALSE(SaveAmplitudeTable(*store, "/dev/full").ok);
    }

    // With a shift s, the |s| folded channels where the rotation wraps add two columns of opposite velocities;
    // --table gave them a velocity as if valid, and a fit used them.
    TEST(VelocityTable, WrappedChannelsAreLeftOutAndNamed)
    {
        struct Case {
            std::int32_t shift;
            int first; // left out: first..last, worked by hand from 511 - k and 512 + ((k + s) mod 512)
            int last;
        };
        // With shift 3, k + 3 reaches 512 at k = 509, so 509 to 511 wrap; with -2 it is below zero
        // for 0 and 1. 515 acts as 3. 256 and -256 are the same rotation and both count as -256,
        // leaving out 0 to 255. Shift 0 uses the empty range 0 to -1.
        const Case cases[] = { { 0, 0, -1 }, { 3, 509, 511 }, { -2, 0, 1 }, { 515, 509, 511 }, { 255, 257, 511 },
            { 256, 0, 255 }, { -256, 0, 255 } };
        auto store = makeStore();
        for (int k = 0; k < kHalf; ++k)
            store->FoldedSpectrum[k] = std::uint64_t(1000 + k);
        // An empty velocity list means no calibration. With one, the rows run by velocity, so the
        // omission must hold in both orders.
        for (const bool calibrated : { false, true }) {
            std::vector<double> velocities;
            if (calibrated)
                for (int k = 0; k < kHalf; ++k)
                    velocities.push_back((255.5 - k) * 0.04);
            for (const Case& c : cases) {
                SCOPED_TRACE(std::to_string(c.shift) + (calibrated ? " calibrated" : ""));
                store->FoldShift = c.shift;
                const std::string table = formatVelocityTable(*store, velocities, { "header" });
                std::istringstream lines(table);
                std::string line;
                std::vector<int> channels;
                bool named = false;
                while (std::getline(lines, line)) {
                    // rfind limited to position 0 is a test for the line's beginning.
                    if (line.rfind("# left out: folded channels ", 0) == 0) {
                        named = true;
                        EXPECT_NE(
                            line.find(std::to_string(c.first) + " to " + std::to_string(c.last)), std::string::npos)
                            << line;
                    }
                    if (line.empty() || line[0] == '#')
                        continue;
                    // The counts column names the channel: 1000 + k.
                    channels.push_back(std::stoi(line.substr(line.find(' ') + 1)) - 1000);
                }
                // The note must be absent when nothing is left out, as for shift 0.
                EXPECT_EQ(named, c.last >= c.first);
                // Shift 3 leaves 509 rows and shift 256 leaves 256; the empty range subtracts
                // nothing. Together with the loop below, this catches both a wrong channel kept
                // and a valid one lost.
                EXPECT_EQ(channels.size(), std::size_t(kHalf - (c.last - c.first + 1)));
                for (const int k : channels)
                    EXPECT_FALSE(k >= c.first && k <= c.last) << k;
            }
        }
    }

} // namespace
} // namespace velofold
