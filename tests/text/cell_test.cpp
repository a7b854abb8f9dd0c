// A table's cell as it is written, and the number a figure takes from it: the value as written, not as computed.
#include "text/cell.h"

#include <gtest/gtest.h>

#include <cmath>

namespace velofold {
namespace {

    TEST(Cell, WrittenInItsDigitsAndReadAsWritten)
    {
        const struct {
            const char* name;
            Cell cell;
            const char* text;
            double written; // NaN: no number
        } cases[] = {
            { "decimals", decimalsCell(201626.7123, 1), "201626.7", 201626.7 },
            { "a negative zero loses its sign", decimalsCell(-0.00004, 4), "0.0000", 0.0 },
            // 0.015 is 0.01499999... in binary: written 0.01, where round(0.015 * 100) / 100 gives 0.02.
            { "rounded as the binary value's decimal", decimalsCell(0.015, 2), "0.01", 0.01 },
            { "significant", significantCell(0.000684321, 3), "0.000684", 0.000684 },
            { "significant in exponent form", significantCell(1.5e-7, 3), "1.5e-07", 1.5e-7 },
            { "significant, large", significantCell(0.0123456789012, 9), "0.0123456789", 0.0123456789 },
            { "integer", integerCell(-3), "-3", -3.0 },
            { "fixed", fixedCell(), "fixed", NAN },
            { "empty", Cell {}, "", NAN },
        };
        for (const auto& c : cases) {
            EXPECT_EQ(formatCell(c.cell), c.text) << c.name;
            if (std::isnan(c.written))
                EXPECT_TRUE(std::isnan(writtenValue(c.cell))) << c.name;
            else
                EXPECT_EQ(writtenValue(c.cell), c.written) << c.name;
        }
    }

} // namespace
} // namespace velofold
