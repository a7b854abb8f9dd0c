// Names on their way to a terminal: nothing in them may act on it.
#include "text/escape.h"

#include <gtest/gtest.h>

namespace velofold {
namespace {

    TEST(EscapeControls, LeavesNothingThatActsOnATerminal)
    {
        struct Case {
            const char* name;
            std::string text;
            std::string shown;
        };
        const Case cases[] = {
            { "plain", "/data/run 1.big", "/data/run 1.big" },
            { "Cyrillic and other UTF-8", "/данные/прогон №1 – µ.big", "/данные/прогон №1 – µ.big" },
            { "colour escape", "\x1b[31mred.big", "\\x1b[31mred.big" },
            { "newline forging a summary line", "a\nfiles: 99.big", "a\\nfiles: 99.big" },
            { "carriage return, tab, bell, DEL", "a\rb\tc\ad\x7f", "a\\rb\\tc\\x07d\\x7f" },
            { "NUL", std::string("a\0b", 3), "a\\x00b" },
            { "backslash doubled, so escapes cannot be forged", "a\\x1b", "a\\\\x1b" },
            { "C1 control as UTF-8 (CSI)",
                "a\xc2\x9b"
                "31m",
                "a\\u009b31m" },
            { "right-to-left override",
                "gib\xe2\x80\xae"
                "gpj.big",
                "gib\\u202egpj.big" },
            { "isolate",
                "a\xe2\x81\xa6"
                "b",
                "a\\u2066b" },
            { "lone C1 byte",
                "a\x9b"
                "31m",
                "a\\x9b31m" },
            { "not UTF-8", "\xff\xfe", "\\xff\\xfe" },
            { "overlong slash", "\xc0\xaf", "\\xc0\\xaf" },
            { "truncated sequence at the end", "a\xd0", "a\\xd0" },
            { "surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80" },
        };
        for (const Case& c : cases)
            EXPECT_EQ(EscapeControls(c.text), c.shown) << c.name;
    }

} // namespace
} // namespace velofold
