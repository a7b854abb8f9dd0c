// CSV fields of the series summary and lists of run names read from standard input.
#include "text/csv.h"
#include "text/namelist.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace velofold {
namespace {

    // Run names and messages starting with =, +, - or @ were written as they are, and a spreadsheet opening the
    // summary took them for formulas.
    TEST(CsvField, FormulasAreNeutralisedAndNumbersKept)
    {
        struct Case {
            const char* text;
            const char* field;
        };
        const Case cases[] = {
            { "run1.big", "run1.big" },
            { "=HYPERLINK(\"http://x\")", "\"'=HYPERLINK(\"\"http://x\"\")\"" },
            { "+cmd|' /C calc'!A0", "'+cmd|' /C calc'!A0" },
            { "-2+3", "'-2+3" },
            { "@SUM(A1)", "'@SUM(A1)" },
            { "\tTAB", "'\tTAB" },
            { "-0.11", "-0.11" },
            { "+5", "+5" },
            { "1e-300", "1e-300" },
            { "a,b", "\"a,b\"" },
            { "line\nend", "\"line\nend\"" },
            { "", "" },
        };
        for (const Case& c : cases)
            EXPECT_EQ(csvField(c.text), c.field) << c.text;
    }

    // A list with CR LF line ends failed every run: run1.big\r was no file.
    TEST(ReadNameList, CrLfLineEndsAndEmptyLines)
    {
        std::istringstream in("run1.big\r\n\r\nrun 2.big\n\nrun3.big\r\nlast.big");
        const std::vector<std::string> expected = { "run1.big", "run 2.big", "run3.big", "last.big" };
        EXPECT_EQ(readNameList(in), expected);
    }

} // namespace
} // namespace velofold
