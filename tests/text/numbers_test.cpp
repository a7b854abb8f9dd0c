// Numbers as written to files and printed: printf's text in the C locale, under any locale.
#include "testutil.h"
#include "text/numbers.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <random>
#include <utility>
#include <vector>

namespace velofold {
namespace {

    std::string printed(const char* format, double value)
    {
        char text[512];
        std::snprintf(text, sizeof text, format, value);
        return text;
    }

    // Sets the process's numbers to a comma locale for the life of the object.
    class CommaNumbers {
    public:
        CommaNumbers()
        {
            const test::CommaLocale& locale = test::commaLocale();
            if (!locale.skip.empty()) {
                m_skip = locale.skip;
                return;
            }
            ::setenv("LOCPATH", locale.folder.c_str(), 1);
            if (std::setlocale(LC_NUMERIC, locale.name.c_str()) == nullptr)
                m_skip = "the comma locale made by localedef does not load";
        }
        ~CommaNumbers()
        {
            std::setlocale(LC_NUMERIC, "C");
            ::unsetenv("LOCPATH");
        }
        const std::string& skip() const { return m_skip; }

    private:
        std::string m_skip;
    };

    // Ties, signs, the largest float, the special values, and what "%.0f" labels and "%20.3f" tables meet.
    const double kValues[] = { 0.0, -0.0, 0.5, 1.5, 2.5, -2.5, 0.0005, 0.0015, 1e-7, 123456.789, -17695.031, 17695.0305,
        3.4028234663852886e38, -3.4028234663852886e38, 1e300, 4294967295.0, 0.125, 0.375,
        std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
        std::numeric_limits<double>::quiet_NaN(), -std::numeric_limits<double>::quiet_NaN() };

    TEST(formatFixed, IsPrintfInTheCLocale)
    {
        for (double value : kValues) {
            SCOPED_TRACE(value);
            EXPECT_EQ(formatFixed(value, 3, 20), printed("%20.3f", value));
            EXPECT_EQ(formatFixed(value, 0), printed("%.0f", value));
            EXPECT_EQ(formatFixed(value, 2), printed("%.2f", value));
            EXPECT_EQ(formatFixed(value, 3, 40), printed("%40.3f", value)); // wider than a table's field
        }
        std::mt19937_64 random(7);
        std::uniform_real_distribution<double> spread(-1e6, 1e6);
        for (int i = 0; i < 20000; ++i) {
            const double value = spread(random);
            ASSERT_EQ(formatFixed(value, 3, 20), printed("%20.3f", value)) << value;
            ASSERT_EQ(formatFixed(value, 0), printed("%.0f", value)) << value;
            const float single = float(value); // the table's values are floats
            ASSERT_EQ(formatFixed(single, 3, 20), printed("%20.3f", double(single))) << single;
        }
    }

    // The table's numbers are worked out in integers where they fit and by the library elsewhere: at every
    // magnitude (subnormals to beyond 2^64), every precision on both sides of the switch, and on and beside exact
    // binary ties, the text is printf's, appended whole after what the line already holds.
    TEST(formatFixed, IsPrintfAtEveryMagnitudeAndPrecision)
    {
        std::mt19937_64 random(11);
        std::uniform_real_distribution<double> exponent(-330.0, 40.0);
        std::uniform_int_distribution<int> precision(0, 11);
        std::vector<double> values;
        for (int i = 0; i < 200000; ++i)
            values.push_back((i % 2 ? -1.0 : 1.0) * std::pow(10.0, exponent(random)));
        // k + 1/2 units of the last decimal, exact in binary for precisions up to 3 (halves, quarters, eighths), and
        // the doubles on either side of each.
        for (int k = 0; k < 2000; ++k)
            for (int p = 0; p <= 3; ++p) {
                const double tie = (double(k) + 0.5) / double(1 << p);
                values.insert(values.end(), { tie, std::nextafter(tie, 0.0), std::nextafter(tie, 1e9), -tie });
            }
        values.insert(values.end(),
            { 5e-324, 2.2250738585072014e-308, 1.8446744073709552e19, 1.8446744073709550e19, 1.2089258196146292e24,
                9.223372036854775e18, 4503599627370495.5 });
        for (std::size_t i = 0; i < values.size(); ++i) {
            const int digits = i < 200000 ? precision(random) : int(i % 4);
            char format[16];
            std::snprintf(format, sizeof format, "%%%d.%df", int(i % 30), digits);
            char expected[512];
            std::snprintf(expected, sizeof expected, format, values[i]);
            std::string line = "row";
            appendFixed(line, values[i], digits, int(i % 30));
            ASSERT_EQ(line, std::string("row") + expected) << values[i] << " %." << digits << "f";
        }
    }

    TEST(formatInteger, IsPrintfInTheCLocale)
    {
        EXPECT_EQ(formatInteger(0, 8), "       0");
        EXPECT_EQ(formatInteger(-42, 8), "     -42");
        EXPECT_EQ(formatInteger(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808");
        EXPECT_EQ(formatUnsigned(std::numeric_limits<std::uint64_t>::max(), 8), "18446744073709551615");
        EXPECT_EQ(formatUnsigned(1234567, 8), " 1234567");
        EXPECT_EQ(formatInteger(-5, 40), std::string(38, ' ') + "-5");
        std::string line = "x";
        appendInteger(line, -42, 5);
        appendUnsigned(line, 7, 2);
        appendUnsigned(line, 123, 2);
        EXPECT_EQ(line, "x  -42 7123");
    }

    // A figure that rounds to zero is written without its sign, whatever side of zero it came from; every other keeps
    // it. Worked by hand from printf's rounding (ties to even on the binary value).
    TEST(formatDecimal, NoMinusOnAZeroAndTheSignOnEverythingElse)
    {
        struct Case {
            double value;
            int decimals;
            const char* text;
        };
        const Case cases[] = {
            { 0.0, 4, "0.0000" },
            { -0.0, 4, "0.0000" },
            { -0.00004, 4, "0.0000" },
            { -0.00006, 4, "-0.0001" },
            { -0.0001, 4, "-0.0001" },
            { -0.4, 0, "0" },
            { -0.5, 0, "0" },
            { -0.6, 0, "-1" },
            { -0.5, 1, "-0.5" },
            { -0.05, 1, "-0.1" },
            { -3.0, 2, "-3.00" },
            { -10.0, 0, "-10" },
            { 2.5, 0, "2" },
            { 17695.0305, 3, "17695.031" },
            { -1e-300, 4, "0.0000" },
        };
        for (const Case& c : cases)
            EXPECT_EQ(formatDecimal(c.value, c.decimals), c.text) << c.value << " to " << c.decimals;
    }

    TEST(formatSignificant, ExponentOnlyForTheVerySmallAndLarge)
    {
        struct Case {
            double value;
            int digits;
            const char* text;
        };
        const Case cases[] = {
            { 0.0, 3, "0" },
            { 100.0, 3, "100" },
            { 999.4, 3, "999" },
            { 999.6, 3, "1e+03" },
            { 1234567.0, 3, "1.23e+06" },
            { 0.0001, 3, "0.0001" },
            { 0.000123456, 3, "0.000123" },
            { 0.00001, 2, "1e-05" },
            { -0.05, 2, "-0.05" },
        };
        for (const Case& c : cases)
            EXPECT_EQ(formatSignificant(c.value, c.digits), c.text) << c.value << " to " << c.digits;
    }

    TEST(formatFixed, KeepsThePointUnderACommaLocale)
    {
        const CommaNumbers comma;
        if (!comma.skip().empty())
            GTEST_SKIP() << comma.skip();
        ASSERT_EQ(printed("%.3f", 17695.031), "17695,031")
            << "the locale has no decimal comma: the test proves nothing";
        EXPECT_EQ(formatFixed(17695.031, 3), "17695.031");
        EXPECT_EQ(formatFixed(-0.954, 3, 20), "              -0.954");
    }

    // A calibration with vmax-sigma = 1e100 or a sigma of 1e-300 asked for more characters than a fixed buffer held,
    // and the cut text carried the buffer's stack bytes into the report.
    TEST(Numbers, AnyDoubleInAnyPrecisionIsWholeNotCut)
    {
        const std::vector<std::pair<double, int>> cases
            = { { 1e-300, 302 }, { -1e300, 2 }, { 0.1, 100 }, { 1.0 / 3.0, 420 }, { -1.7976931348623157e308, 64 } };
        for (const auto& [value, precision] : cases) {
            SCOPED_TRACE(precision);
            char format[16];
            std::snprintf(format, sizeof format, "%%.%df", precision);
            char expected[2048];
            std::snprintf(expected, sizeof expected, format, value);
            EXPECT_EQ(formatFixed(value, precision), expected);
            EXPECT_EQ(formatDecimal(value, precision), expected);
            std::snprintf(format, sizeof format, "%%.%dg", precision);
            std::snprintf(expected, sizeof expected, format, value);
            EXPECT_EQ(formatSignificant(value, precision), expected);
        }
    }

} // namespace
} // namespace velofold
