/*
 * Pins the conversion of decimal text to a 32-bit integer from both sides: texts that must give an
 * exact value, and texts that must throw ConversionError.
 */
#include "text/strtoint.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace velofold {
namespace {

    TEST(StrToInt, AcceptsEverySigned32BitDecimal)
    {
        struct Case {
            const char* text;
            std::int32_t value;
        };
        // Both limits appear with extra signs or zeros, so a check on text length alone would not
        // pass.
        const Case cases[]
            = { { "0", 0 }, { "-0", 0 }, { "+7", 7 }, { "007", 7 }, { "-1", -1 }, { "2147483647", INT32_MAX },
                  { "+2147483647", INT32_MAX }, { "-2147483648", INT32_MIN }, { "-0002147483648", INT32_MIN } };
        for (const Case& c : cases)
            EXPECT_EQ(StrToInt(c.text), c.value) << c.text;
    }

    TEST(StrToInt, RejectsWhatIsNotAnInteger)
    {
        for (const char* text : { "", "-", "+", "abc", "1.5", "1e3", " 1", "1 ", "2147483648", "-2147483649",
                 "99999999999999999999", "0x10", "--1", "+2147483648", "4294967296", "-4294967296", "+-1", "1-" }) {
            try {
                StrToInt(text);
                // Reached only when nothing was thrown; it records the failure and the loop goes
                // on.
                ADD_FAILURE() << "accepted '" << text << "'";
            } catch (const ConversionError& error) {
                // The rejected text must be quoted unchanged, even when empty.
                EXPECT_EQ(std::string(error.what()), std::string("'") + text + "' is not a valid integer value");
            }
        }
    }

} // namespace
} // namespace velofold
