// --window and --shift, read once for fold, calibrate and series: the texts at the edges of what is taken.
#include "pipeline/foldtext.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace velofold {
namespace {

    // The text is split at the first colon, so "1:2:3" leaves '2:3' as its second half, and the
    // message quotes the half that failed rather than the whole text. Each half is read as a
    // signed 32-bit integer and then kept unsigned: 2147483648 is refused when typed, yet typing
    // -2147483648 gives that very bound.
    TEST(ParseWindow, TypedBoundsOrTheMessage)
    {
        const struct {
            const char* text;
            std::uint32_t low;
            std::uint32_t high;
            const char* error; // empty when taken
        } cases[] = {
            { "1:128", 1, 128, "" },
            { "90:3", 90, 3, "" }, // the reduction orders them
            { "-1:5", 4294967295u, 5, "" }, // two's complement, beyond every row
            { "0:2147483647", 0, 2147483647u, "" },
            { "-2147483648:+7", 2147483648u, 7, "" },
            { "5:", 0, 0, "--window: '' is not a valid integer value" },
            { ":5", 0, 0, "--window: '' is not a valid integer value" },
            { "2147483648:1", 0, 0, "--window: '2147483648' is not a valid integer value" },
            { "1:2147483648", 0, 0, "--window: '2147483648' is not a valid integer value" },
            { "1:2:3", 0, 0, "--window: '2:3' is not a valid integer value" },
            { " 1:5", 0, 0, "--window: ' 1' is not a valid integer value" },
            { "auto", 0, 0, "--window: 'auto' is not of the form L:R" },
            { "", 0, 0, "--window: '' is not of the form L:R" },
        };
        for (const auto& c : cases) {
            const Parsed<WindowBounds> parsed = parseWindow(c.text);
            // A non-empty message marks a text that must be refused; its bounds in the table are
            // only fillers and are not compared.
            if (*c.error) {
                EXPECT_FALSE(parsed.value) << c.text;
                EXPECT_EQ(parsed.error, c.error) << c.text;
            } else {
                // This has to stop the test, since the lines below read through the optional.
                ASSERT_TRUE(parsed.value) << c.text << ": " << parsed.error;
                EXPECT_EQ(parsed.value->low, c.low) << c.text;
                EXPECT_EQ(parsed.value->high, c.high) << c.text;
            }
        }
    }

    // Only the exact lower-case word selects the automatic shift, and it leaves the number at 0.
    // Other texts must be a whole signed 32-bit integer, with no space before it.
    TEST(ParseShift, IntegerOrAutoOrTheMessage)
    {
        // The lowest value is written as -2147483647 - 1 because 2147483648 does not fit an int
        // before the minus sign is applied.
        const struct {
            const char* text;
            bool automatic;
            std::int32_t shift;
            const char* error;
        } cases[] = {
            { "auto", true, 0, "" },
            { "0", false, 0, "" },
            { "-37", false, -37, "" },
            { "300", false, 300, "" }, // used modulo 512 by the reduction
            { "2147483647", false, 2147483647, "" },
            { "-2147483648", false, -2147483647 - 1, "" },
            { "2147483648", false, 0, "--shift: '2147483648' is not a valid integer value, nor auto" },
            { " 3", false, 0, "--shift: ' 3' is not a valid integer value, nor auto" },
            { "AUTO", false, 0, "--shift: 'AUTO' is not a valid integer value, nor auto" },
            { "", false, 0, "--shift: '' is not a valid integer value, nor auto" },
        };
        for (const auto& c : cases) {
            const Parsed<ShiftText> parsed = parseShift(c.text);
            if (*c.error) {
                EXPECT_FALSE(parsed.value) << c.text;
                EXPECT_EQ(parsed.error, c.error) << c.text;
            } else {
                // As for the window, an empty optional must end the test here before it is read.
                ASSERT_TRUE(parsed.value) << c.text << ": " << parsed.error;
                EXPECT_EQ(parsed.value->automatic, c.automatic) << c.text;
                EXPECT_EQ(parsed.value->shift, c.shift) << c.text;
            }
        }
    }

} // namespace
} // namespace velofold
