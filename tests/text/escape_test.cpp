// Names on their way to a terminal: nothing in them may act on it.
#include "text/escape.h"

#include <gtest/gtest.h>

namespace velofold {
namespace {

    TEST(escapeControls, LeavesNothingThatActsOnATerminal)
    {
        struct Case {
            const char* name;
            // A std::string, so that the NUL row can carry its length of 3; a char pointer would
            // end at the NUL and test only "a".
            std::string text;
            std::string shown;
        };
        // Some literals are split in two because a \x escape takes every hex digit after it:
        // "\x9b31m" would read as the escape \x9b31 and an m, not as the byte 9b and the text 31m.
        // Joining the pieces would change the row or stop it compiling.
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
            // Either side of every range that is escaped: the last byte or code point in, the first one out.
            { "unit separator and space", "\x1f ", "\\x1f " },
            { "tilde", "~", "~" },
            { "last C1 control", "\xc2\x9f", "\\u009f" },
            { "no-break space after the C1 controls", "\xc2\xa0", "\xc2\xa0" },
            { "Arabic letter mark and the semicolon before it", "\xd8\x9c\xd8\x9b", "\\u061c\xd8\x9b" },
            { "zero-width joiner before the direction marks", "\xe2\x80\x8d", "\xe2\x80\x8d" },
            { "left-to-right and right-to-left mark", "\xe2\x80\x8e\xe2\x80\x8f", "\\u200e\\u200f" },
            { "hyphen after the marks", "\xe2\x80\x90", "\xe2\x80\x90" },
            { "paragraph separator before the embeddings", "\xe2\x80\xa9", "\xe2\x80\xa9" },
            { "first embedding", "\xe2\x80\xaa", "\\u202a" },
            { "narrow no-break space after the overrides", "\xe2\x80\xaf", "\xe2\x80\xaf" },
            { "before the isolates", "\xe2\x81\xa5", "\xe2\x81\xa5" },
            { "last isolate", "\xe2\x81\xa9", "\\u2069" },
            { "after the isolates", "\xe2\x81\xaa", "\xe2\x81\xaa" },
            { "lead byte below the two-byte range", "\xc1\xbf", "\\xc1\\xbf" },
            { "overlong three bytes", "\xe0\x9f\xbf", "\\xe0\\x9f\\xbf" },
            { "shortest three bytes", "\xe0\xa0\x80", "\xe0\xa0\x80" },
            { "last before the surrogates", "\xed\x9f\xbf", "\xed\x9f\xbf" },
            { "last surrogate", "\xed\xbf\xbf", "\\xed\\xbf\\xbf" },
            { "first after the surrogates", "\xee\x80\x80", "\xee\x80\x80" },
            { "last code point", "\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf" },
            { "beyond the last code point", "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80" },
            { "lead byte above the four-byte range", "\xf5\x80\x80\x80", "\\xf5\\x80\\x80\\x80" },
        };
        // A failed EXPECT_EQ does not end the loop, so one run reports all the rows that differ,
        // each by its name.
        for (const Case& c : cases)
            EXPECT_EQ(escapeControls(c.text), c.shown) << c.name;
    }

    // Each byte that is not UTF-8 as the lone surrogate os.fsdecode reads it as: Python's
    // bytes.decode("utf-8", "surrogateescape") gives these strings.
    TEST(jsonString, KeepsUtf8AndEscapesEveryOtherByteAsOsFsdecodeReadsIt)
    {
        struct Case {
            const char* name;
            std::string text;
            // Holds the surrounding quotes too, which jsonString adds.
            std::string json;
        };
        const Case cases[] = {
            { "plain", "run 1.big", "\"run 1.big\"" },
            { "quote and backslash", "a\"b\\c", "\"a\\\"b\\\\c\"" },
            { "controls", std::string("a\nb\x01\0", 5), "\"a\\u000ab\\u0001\\u0000\"" },
            { "last control and the space after it", "\x1f ", "\"\\u001f \"" },
            { "DEL, which JSON takes as it is", "a\x7f", "\"a\x7f\"" },
            { "Cyrillic and an emoji", "\xd0\x96\xf0\x9f\x98\x80", "\"\xd0\x96\xf0\x9f\x98\x80\"" },
            { "not UTF-8", "run\xff\xfe.big", "\"run\\udcff\\udcfe.big\"" },
            { "lone continuation byte", "\x80", "\"\\udc80\"" },
            { "overlong slash", "\xc0\xaf", "\"\\udcc0\\udcaf\"" },
            { "truncated before a letter",
                "\xe2\x82"
                "A",
                "\"\\udce2\\udc82A\"" },
            { "truncated at the end", "a\xd0", "\"a\\udcd0\"" },
            { "surrogate", "\xed\xa0\x80", "\"\\udced\\udca0\\udc80\"" },
            { "beyond the last code point", "\xf4\x90\x80\x80", "\"\\udcf4\\udc90\\udc80\\udc80\"" },
            { "last code point", "\xf4\x8f\xbf\xbf", "\"\xf4\x8f\xbf\xbf\"" },
        };
        for (const Case& c : cases)
            EXPECT_EQ(jsonString(c.text), c.json) << c.name;
    }

} // namespace
} // namespace velofold
