// The spectra other programs write as text: folded tables, raw one-row spectra, .spc, and the telling of them apart.
#include "files/bigfile.h"
#include "files/foldedtable.h"
#include "files/rawspectrum.h"
#include "files/spectrumkind.h"
#include "files/textexport.h"
#include "testutil.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

namespace velofold {
namespace {

    // A folded table with a header line, then `points` lines "velocity counts" from -5 mm/s up by 0.1: data line k
    // is line k + 2. edit may replace any line (counted from 1) before the text is joined.
    std::string foldedText(std::size_t points, const std::function<void(std::vector<std::string>&)>& edit = {})
    {
        std::vector<std::string> lines = { "velocity counts" };
        for (std::size_t k = 0; k < points; ++k)
            lines.push_back(std::to_string(-50 + int(k)) + "e-1 " + std::to_string(1000 + k));
        // Runs once all the lines exist and before they are joined, so an edit may index any line
        // or append one. The default edit is an empty function, which tests false here; calling it
        // would throw.
        if (edit)
            edit(lines);
        std::string text;
        for (const std::string& line : lines)
            text += line + "\n";
        return text;
    }

    // A raw spectrum of `channels` lines "channel counts" from channel 0, after one header line.
    std::string rawText(std::size_t channels, const std::function<void(std::vector<std::string>&)>& edit = {})
    {
        std::vector<std::string> lines = { "channel counts" };
        for (std::size_t k = 0; k < channels; ++k)
            lines.push_back(std::to_string(k) + " " + std::to_string(5000 + k % 7));
        if (edit)
            edit(lines);
        std::string text;
        for (const std::string& line : lines)
            text += line + "\n";
        return text;
    }

    // An edit for the text builders that replaces one whole line, counted from 1 as in the
    // readers' messages. The line must exist, since the index is not checked.
    auto setLine(std::size_t line, std::string text)
    {
        // Captured by value because the edit runs inside the builder, after this function's
        // parameters are gone.
        return [=](std::vector<std::string>& lines) { lines[line - 1] = text; };
    }

    // Picks the reader for a case, so that one table can hold the refusals of all three although
    // their result types differ.
    enum class Reader { Folded, Raw, Spc };

    // Brings the three result types down to one string: the error, or "read" when the text was
    // accepted. A malformed input that gets through therefore shows up as "read" against the
    // message expected. The columns reach the folded reader only.
    std::string refusal(Reader reader, const std::string& text, TableColumns columns = {})
    {
        switch (reader) {
        case Reader::Folded: {
            Result<FoldedTable> read = readFoldedTable("in.txt", text, columns);
            return read ? "read" : read.error();
        }
        case Reader::Raw: {
            Result<RawSpectrum> read = readRawSpectrum("in.txt", text);
            return read ? "read" : read.error();
        }
        case Reader::Spc: {
            Result<std::array<std::uint64_t, kHalf>> read = readSpectrumText("in.txt", text);
            return read ? "read" : read.error();
        }
        }
        // Each enumerator returns above; this gives the function a value on the path past the
        // switch.
        return "";
    }

    // Starts from the program's own writer and keeps the first `counts` of its 512 counts, so the
    // header and the rule are in the form that formatSpectrumText gives them. counts may run from
    // 0 to kHalf; more would turn the erased range around. Count k stands on line k + 8, after the
    // seven header lines.
    std::string spcText(std::size_t counts, const std::function<void(std::vector<std::string>&)>& edit = {})
    {
        auto store = test::makeStore();
        std::string text = formatSpectrumText(*store);
        std::vector<std::string> lines;
        // Splits at CR LF and steps over both bytes. This relies on the last line being ended as
        // well: find must succeed for each line for `at` to move forward.
        for (std::size_t at = 0; at < text.size();) {
            const std::size_t end = text.find("\r\n", at);
            lines.push_back(text.substr(at, end - at));
            at = end + 2;
        }
        // lines: 7 of header, 512 counts, the rule
        lines.erase(lines.begin() + 7 + std::ptrdiff_t(counts), lines.begin() + 7 + kHalf);
        if (edit)
            edit(lines);
        text.clear();
        for (const std::string& line : lines)
            text += line + "\r\n";
        return text;
    }

    // Compares whole messages, so the line, the column and the wording are all held fixed. A
    // change to a reader's wording has to be made here too.
    TEST(SpectrumText, MalformedInputsAreRefusedNamingTheirLine)
    {
        // columns comes last and has a default, so just the cases that choose columns need to give
        // it.
        struct Case {
            const char* fault;
            Reader reader;
            std::string text;
            std::string message;
            TableColumns columns = {};
        };
        const Case cases[] = {
            { "a row of three columns among two", Reader::Folded, foldedText(100, setLine(40, "-1.2 1038 5")),
                "in.txt: line 40: 3 columns where line 2 has 2 columns" },
            { "a row of one column", Reader::Folded, foldedText(100, setLine(7, "-4.5")),
                "in.txt: line 7: 1 column where line 2 has 2 columns" },
            { "a word among numbers", Reader::Folded, foldedText(100, setLine(12, "-4.0 abc")),
                "in.txt: line 12: column 2: 'abc' is not a number" },
            { "a number with a tail", Reader::Folded, foldedText(100, setLine(12, "-4.0 10x")),
                "in.txt: line 12: column 2: '10x' is not a number" },
            { "not finite", Reader::Folded, foldedText(100, setLine(30, "nan 1028")),
                "in.txt: line 30: column 1: 'nan' is not a number" },
            { "infinite", Reader::Folded, foldedText(100, setLine(30, "-2.2 inf")),
                "in.txt: line 30: column 2: 'inf' is not a number" },
            { "a decimal comma in a semicolon table", Reader::Folded,
                foldedText(100,
                    [](auto& lines) {
                        lines[1] = "-5.0;1000";
                        // The velocity and count are the ones this line had before, so the decimal
                        // comma is the fault. It must stay inside the field '-4,6' and not split
                        // it in two.
                        lines[5] = "-4,6;1004";
                    }),
                "in.txt: line 6: column 1: '-4,6' is not a number (numbers are read with a decimal point)" },
            { "an empty field", Reader::Folded,
                foldedText(100,
                    [](auto& lines) {
                        lines[1] = "-5.0,1000";
                        lines[8] = "-4.3,,1007";
                    }),
                "in.txt: line 9: column 2 is empty" },
            { "a negative count", Reader::Folded, foldedText(100, setLine(50, "-0.2 -3")),
                "in.txt: line 50: negative count -3" },
            { "a fraction of a count", Reader::Folded, foldedText(100, setLine(50, "-0.2 1048.5")),
                "in.txt: line 50: count 1048.5 is not a whole number (counts are read as counted, not normalised)" },
            { "a velocity repeated", Reader::Folded, foldedText(100, setLine(21, "-3.2 1019")),
                "in.txt: line 21: velocity -3.2 repeats line 20's" },
            { "velocities turning back", Reader::Folded, foldedText(100, setLine(21, "-3.3 1019")),
                "in.txt: line 21: velocity -3.3 turns back after -3.2 on line 20: the velocities must run one way" },
            { "63 points", Reader::Folded, foldedText(63),
                "in.txt: 63 points (lines 2 to 64); a folded spectrum needs at least 64" },
            { "four columns and no choice", Reader::Folded,
                foldedText(100,
                    [](auto& lines) {
                        for (auto& line : lines)
                            line += " 7 8";
                    }),
                "in.txt: line 2: 4 columns: which are the velocity and the counts must be chosen (V,N)" },
            { "a chosen column missing", Reader::Folded, foldedText(100), "in.txt: line 2: 2 columns, no column 3",
                TableColumns { 1, 3 } },
            { "a sigma that is no sqrt(counts)", Reader::Folded,
                foldedText(100,
                    [](auto& lines) {
                        for (std::size_t k = 1; k < lines.size(); ++k)
                            lines[k] += k == 59 ? " 10.0" : " " + std::to_string(std::sqrt(999.0 + double(k)));
                    }),
                "in.txt: line 60: sigma 10 is not sqrt(counts) = 32.5269 (the counts would not be counts)" },
            { "Velofold's table of channels", Reader::Folded,
                "# run.big\n# columns: channel counts sigma (sqrt(counts))\n" + foldedText(100),
                "in.txt: line 2: the table gives channels, not velocities: it was folded without a calibration" },
            { "no numbers at all", Reader::Folded, "velocity counts\n",
                "in.txt: no line of numbers: expected a folded spectrum, velocity and counts" },
            { "512 channels", Reader::Raw, rawText(512),
                "in.txt: 512 channels (lines 2 to 513); a raw spectrum has 1024" },
            { "2048 channels", Reader::Raw, rawText(2048),
                "in.txt: 2048 channels (lines 2 to 2049); a raw spectrum has 1024" },
            { "a channel skipped", Reader::Raw, rawText(1024, setLine(301, "300 12")),
                "in.txt: line 301: channel 300 where 299 comes next" },
            { "channels from 2", Reader::Raw,
                rawText(1024,
                    [](auto& lines) {
                        // The channels run 2, 3, 4 and on without a gap and there are 1024 of
                        // them, so nothing but the start can be refused.
                        for (std::size_t k = 1; k < lines.size(); ++k)
                            lines[k] = std::to_string(k + 1) + " 5";
                    }),
                "in.txt: line 2: channel 2: the channels start at 0 or 1" },
            { "a negative raw count", Reader::Raw, rawText(1024, setLine(1000, "998 -1")),
                "in.txt: line 1000: negative count -1" },
            { "a raw count past a cell", Reader::Raw, rawText(1024, setLine(9, "7 4294967296")),
                "in.txt: line 9: count 4294967296 passes 4294967295, the most a channel holds" },
            { "a raw fraction", Reader::Raw, rawText(1024, setLine(9, "7 12.5")),
                "in.txt: line 9: count 12.5 is not a whole number" },
            { "three raw columns", Reader::Raw,
                rawText(1024,
                    [](auto& lines) {
                        for (auto& line : lines)
                            line += " 1";
                    }),
                "in.txt: line 2: 3 columns: a raw spectrum has counts, or channel and counts" },
            { "a .spc count that is text", Reader::Spc, spcText(512, setLine(20, "   12a")),
                "in.txt: line 20: '12a' is not a whole count" },
            { "a negative .spc count", Reader::Spc, spcText(512, setLine(8, "      -4")),
                "in.txt: line 8: negative count -4" },
            { "a .spc of 511 channels", Reader::Spc, spcText(511),
                "in.txt: 511 channels after 'Data:' (from line 8); a .spc spectrum has 512" },
            { "text after the .spc's rule", Reader::Spc, spcText(512, [](auto& lines) { lines.push_back("more"); }),
                "in.txt: line 521: text after the closing rule" },
            { "no Data: line", Reader::Spc, foldedText(100), "in.txt: no 'Data:' line: not a .spc spectrum" },
        };
        // EXPECT rather than ASSERT, so that one wrong message does not hide the cases after it.
        for (const Case& c : cases)
            EXPECT_EQ(refusal(c.reader, c.text, c.columns), c.message) << c.fault;
    }

    // Each layout is a head of three points plus 64 filler lines in the same style. The filler is
    // needed because a table of fewer than 64 points is refused; its velocities climb from 1 to
    // 64, above the head's 0.25, so that they run one way.
    TEST(FoldedTable, ReadsTheLayoutsOtherProgramsWrite)
    {
        struct Case {
            const char* layout;
            std::string head;
            // line k of 64 after the head, at velocity k + 1 mm/s with 7 counts
            std::function<std::string(int)> filler;
            // Counted from 1: { 3, 4 } takes the velocity from the third column and the counts
            // from the fourth.
            TableColumns columns = {};
        };
        // Every head holds the same three points: v = -1.5, 0, 0.25 mm/s with 10, 0, 12 counts.
        const Case cases[] = {
            { "white space, a header", "v n\n-1.5 10\n0 0\t\n 2.5e-1   12\n",
                [](int k) { return std::to_string(k + 1) + " 7\n"; } },
            { "commas and CR LF", "velocity,counts\r\n-1.5,10\r\n0.0, 0\r\n+0.25 ,12\r\n",
                [](int k) { return std::to_string(k + 1) + ",7\r\n"; } },
            { "semicolons and comments", "# from elsewhere\n-1.5;10\n# between\n0;0\n.25;1.2e1\n",
                [](int k) { return std::to_string(k + 1) + ";7\n"; } },
            { "a sigma checked", "-1.5 10 3.1623\n0 0 0\n0.25 12 3\n",
                [](int k) { return std::to_string(k + 1) + " 7 2.65\n"; } },
            { "columns chosen", "1 5 -1.5 10 9\n2 5 0 0 9\n3 5 0.25 12 9\n",
                [](int k) { return "0 5 " + std::to_string(k + 1) + " 7 9\n"; }, TableColumns { 3, 4 } },
        };
        for (const Case& c : cases) {
            std::string text = c.head;
            for (int k = 0; k < 64; ++k)
                text += c.filler(k);
            Result<FoldedTable> read = readFoldedTable("in.txt", text, c.columns);
            // ASSERT, because the lines below reach into the result, which holds a table only on
            // success.
            ASSERT_TRUE(read) << c.layout << ": " << read.error();
            // 3 + 64 points: headers and comment lines add none. The size also has to be known
            // before four elements are copied below.
            ASSERT_EQ(read->velocity.size(), 67u) << c.layout;
            // Exact equality is fair here, as -1.5, 0, 0.25 and 1 all have exact binary forms. The
            // fourth value is the first filler line's.
            EXPECT_EQ(std::vector<double>(read->velocity.begin(), read->velocity.begin() + 4),
                (std::vector<double> { -1.5, 0.0, 0.25, 1.0 }))
                << c.layout;
            // The head with semicolons writes its 12 as 1.2e1, so a count in exponent form must
            // pass as a whole number.
            EXPECT_EQ(std::vector<double>(read->counts.begin(), read->counts.begin() + 4),
                (std::vector<double> { 10, 0, 12, 7 }))
                << c.layout;
            // True for the three-column layout alone; the five-column one must not have a spare
            // column taken for a sigma. Its sigmas are rounded, 3 beside 12 counts where the root
            // is 3.4641, and must still pass. The std::string makes this a comparison of text and
            // not of pointers.
            EXPECT_EQ(read->sigmaChecked, std::string(c.layout) == "a sigma checked") << c.layout;
        }
    }

    TEST(FoldedTable, VelocitiesMayRunDownAndTheLastLineNeedsNoEnd)
    {
        std::string text;
        // Velocities fall from 64 to 1 in 64 points, the fewest a table may have, so losing the
        // unended last line "1 63" would have the text refused.
        for (int k = 0; k < 64; ++k)
            text += std::to_string(64 - k) + " " + std::to_string(k) + (k < 63 ? "\n" : "");
        Result<FoldedTable> read = readFoldedTable("in.txt", text);
        ASSERT_TRUE(read) << read.error();
        // The points stay in the order of the text: a falling table is not turned round.
        EXPECT_EQ(read->velocity.front(), 64.0);
        EXPECT_EQ(read->velocity.back(), 1.0);
        EXPECT_EQ(read->counts.back(), 63.0);
    }

    TEST(TableColumns, ReadsVCommaNAndRefusesTheRest)
    {
        Result<TableColumns> read = parseTableColumns("2,5");
        ASSERT_TRUE(read);
        EXPECT_EQ(read->velocity, 2u);
        EXPECT_EQ(read->counts, 5u);
        // Missing parts, column 0 where columns count from 1, one column for both roles, letters,
        // a third number, a sign and a leading blank: the whole text has to match.
        for (const char* bad : { "", "2", "2,", ",5", "0,1", "2,2", "a,b", "2,5,6", "-1,2", " 2,5" })
            EXPECT_FALSE(parseTableColumns(bad)) << "'" << bad << "'";
    }

    // The same 1024 counts in three layouts must give the same spectrum, so a first channel
    // numbered 1 still lands at index 0.
    TEST(RawSpectrum, ReadsCountsAloneOrBesideChannelsFromZeroOrOne)
    {
        std::string alone;
        std::string fromZero = "channel counts\n";
        std::string fromOne;
        for (int k = 0; k < kColumns; ++k) {
            // The last channel holds the most a 32-bit cell can, the accepted side of the limit
            // whose other side, 4294967296, is refused above. The others hold 3k, so a shift by
            // one channel would show: channel 500 must read 1500.
            const std::uint32_t counts = k == 1023 ? 4294967295u : std::uint32_t(k * 3);
            alone += std::to_string(counts) + "\n";
            fromZero += std::to_string(k) + "\t" + std::to_string(counts) + "\n";
            fromOne += std::to_string(k + 1) + ";" + std::to_string(counts) + "\r\n";
        }
        for (const std::string& text : { alone, fromZero, fromOne }) {
            Result<RawSpectrum> read = readRawSpectrum("raw.txt", text);
            ASSERT_TRUE(read) << read.error();
            EXPECT_EQ((*read)[0], 0u);
            EXPECT_EQ((*read)[500], 1500u);
            EXPECT_EQ((*read)[1023], 4294967295u);
        }
    }

    TEST(SpectrumText, ASpcReadsBackTheCountsWritten)
    {
        auto store = test::makeStore();
        std::mt19937_64 random(37);
        // The shift runs from 0 to 63, which spreads the counts over all lengths from a few digits
        // to twenty, and stays below 64, where shifting a 64-bit value is undefined. The fixed
        // seed repeats the same counts in each run.
        for (std::uint64_t& count : store->FoldedSpectrum)
            count = random() >> (random() % 64);
        // The two extremes are set after the loop, which would otherwise overwrite them: the
        // largest 64-bit count and zero.
        store->FoldedSpectrum[3] = 18446744073709551615ull;
        store->FoldedSpectrum[4] = 0;
        Result<std::array<std::uint64_t, kHalf>> read = readSpectrumText("run.spc", formatSpectrumText(*store));
        ASSERT_TRUE(read) << read.error();
        for (int k = 0; k < kHalf; ++k)
            ASSERT_EQ((*read)[std::size_t(k)], store->FoldedSpectrum[k]) << "channel " << k;
    }

    TEST(SpectrumKind, IsToldByTheContent)
    {
        // size is handed over apart from the bytes, so a case can claim a .big's length without
        // building one.
        struct Case {
            const char* content;
            std::string bytes;
            std::uintmax_t size;
            SpectrumKind kind;
        };
        // The length is given because the bytes contain zeros: built from the literal alone, the
        // string would end after two bytes.
        const std::string binary("\x10\x27\0\0\x11\x27\0\0", 8);
        // A .big's size settles the kind before the text is looked at. Below it the columns
        // decide: whole numbers counting up from 0 or 1 are channels, a step of 0.02 makes them
        // velocities, and so does a third column even beside 0 and 1. Three points are enough
        // here; whether a spectrum is complete is for the readers to say.
        const Case cases[] = {
            { "a .big's size, text or not", foldedText(100), kMatrixBytes, SpectrumKind::Run },
            { "longer than a .big", binary, kMatrixBytes + 1, SpectrumKind::Run },
            { "a short binary file", binary, binary.size(), SpectrumKind::Run },
            { "an empty file", "", 0, SpectrumKind::Run },
            { "a .spc", spcText(512), spcText(512).size(), SpectrumKind::FoldedSpc },
            { "counts alone", "5\n6\n7\n", 6, SpectrumKind::RawRow },
            { "channels from 0", rawText(3), rawText(3).size(), SpectrumKind::RawRow },
            { "channels from 1", "1,5\n2,6\n", 8, SpectrumKind::RawRow },
            { "velocities", foldedText(3), foldedText(3).size(), SpectrumKind::FoldedTable },
            { "velocities from 0", "0 5\n0.02 6\n", 10, SpectrumKind::FoldedTable },
            { "velocities with sigma", "0 5 2.2\n1 6 2.4\n", 16, SpectrumKind::FoldedTable },
        };
        for (const Case& c : cases) {
            Result<SpectrumKind> kind = spectrumKind("in", c.bytes, c.size);
            ASSERT_TRUE(kind) << c.content << ": " << kind.error();
            EXPECT_EQ(*kind, c.kind) << c.content;
        }
        EXPECT_EQ(spectrumKind("in", "velocity counts\n", 16).error(),
            "in: no line of numbers in its 16 bytes: neither a .big run (528384 bytes) nor a text spectrum (1024 raw "
            "counts; velocity and counts; a .spc)");
        // The first line makes this a text of numbers, so the stray word is refused with its line
        // and column instead of the file being taken for a binary run.
        EXPECT_EQ(spectrumKind("in", "1 2\n3 x\n", 8).error(), "in: line 2: column 2: 'x' is not a number");
    }

    // A raw spectrum of counts alone, channel k on line k + 2 after a comment line.
    std::string countsText(const std::function<std::uint32_t(int)>& counts)
    {
        std::string text = "# one detector\n";
        for (int k = 0; k < kColumns; ++k)
            text += std::to_string(counts(k)) + "\n";
        return text;
    }

    TEST(OneRowRuns, AreSummedIntoTheirRowAloneWhateverTheirNames)
    {
        test::TempDir dir;
        const auto write = [&](const std::string& name, const std::string& text) {
            test::writeBytes(dir / name, text.data(), text.size());
            return (dir / name).string();
        };
        // Text under the name of a .big: the content has to decide, not the extension.
        const std::string a = write("a.big", countsText([](int k) { return std::uint32_t(1000 + k); }));
        const std::string b = write("b.dat", countsText([](int k) { return std::uint32_t(k % 3); }));
        auto store = test::makeStore();
        // Starts at the other value, so that OneRow below can only come from the call.
        RunShape shape = RunShape::Matrix;
        ASSERT_TRUE(loadRunFilesToReduce(*store, { a, b }, shape));
        EXPECT_EQ(shape, RunShape::OneRow);
        EXPECT_EQ(store->FilesOpened, 2);
        // Checks the whole matrix, since a raw spectrum must leave the other rows at zero. In its
        // own row channel 5 holds 1005 + 2 = 1007.
        for (int i = 0; i < kRows; ++i)
            for (int j = 0; j < kColumns; ++j)
                ASSERT_EQ(store->SumMatrix[i][j], i == kOneRow ? std::uint32_t(1000 + j + j % 3) : 0u)
                    << "row " << i << ", column " << j;

        // The same store now loads a matrix. The earlier sum must be gone, or the cell checked
        // below would still carry its 1008, and the shape must go back to Matrix.
        const auto matrix = test::randomMatrix(5);
        test::writeMatrix(dir / "m.big", matrix->m);
        const std::string m = (dir / "m.big").string();
        ASSERT_TRUE(loadRunFilesToReduce(*store, { m }, shape));
        EXPECT_EQ(shape, RunShape::Matrix);
        EXPECT_EQ(store->SumMatrix[kOneRow][7], matrix->m[kOneRow][7]);
    }

    TEST(OneRowRuns, WhatIsNoRunIsRefusedNamingWhatWasExpected)
    {
        test::TempDir dir;
        const auto write = [&](const std::string& name, const std::string& text) {
            test::writeBytes(dir / name, text.data(), text.size());
            return (dir / name).string();
        };
        const std::string raw = write("raw.txt", countsText([](int) { return 5u; }));
        // Every channel is already at the 32-bit limit, so adding it to the 5 of the raw spectrum
        // overflows at channel 0, the first one.
        const std::string full = write("full.txt", countsText([](int) { return 4294967295u; }));
        const auto matrix = test::randomMatrix(5);
        test::writeMatrix(dir / "m.big", matrix->m);
        const std::string m = (dir / "m.big").string();
        const std::string folded = write("folded.txt", foldedText(100));
        const std::string spc = write("run.spc", spcText(512));
        const std::string half = write("half.txt", rawText(512));
        const std::string words = write("words.txt", "counts\n");
        const std::string bad = write("bad.txt", rawText(1024, setLine(600, "598 x")));
        // Four bytes with zeros among them, hence the explicit length. Neither text nor a full
        // matrix, it must get the message for a .big of the wrong size.
        const std::string binary = write("short.big", std::string("\x10\x27\0\0", 4));
        struct Case {
            const char* fault;
            std::vector<std::string> runs;
            std::string message;
        };
        // Where two runs are given the first is good, so the message must name the second. Both
        // orders of a matrix and a raw spectrum appear, because the wording depends on which kind
        // came first.
        const Case cases[] = {
            { "a raw spectrum after a .big", { m, raw },
                raw + ": a raw one-row spectrum among .big runs: a sum takes runs of one kind" },
            { "a .big after a raw spectrum", { raw, m },
                m + ": a .big run among raw one-row spectra: a sum takes runs of one kind" },
            { "a folded table", { folded },
                folded
                    + ": a folded spectrum, where a run was expected: a .big matrix (528384 bytes) or a raw spectrum "
                      "of 1024 channels" },
            { "a .spc after a run", { raw, spc },
                spc
                    + ": a folded spectrum, where a run was expected: a .big matrix (528384 bytes) or a raw spectrum "
                      "of 1024 channels" },
            { "512 channels", { half }, half + ": 512 channels (lines 2 to 513); a raw spectrum has 1024" },
            { "no numbers", { raw, words },
                words
                    + ": no line of numbers in its 7 bytes: neither a .big run (528384 bytes) nor a text spectrum "
                      "(1024 "
                      "raw counts; velocity and counts; a .spc)" },
            { "a word among the counts", { bad }, bad + ": line 600: column 2: 'x' is not a number" },
            { "a short binary file, as ever", { raw, binary },
                "Error read file " + binary + " (4 bytes; a .big file has 528384)" },
            { "a sum past a cell", { raw, full },
                "Count overflow adding file" + full + " (row 1, channel 0 passes 4294967295)" },
        };
        for (const Case& c : cases) {
            // A new store and shape for each case, so no sum or shape left by one refusal can
            // affect the next.
            auto store = test::makeStore();
            RunShape shape = RunShape::Matrix;
            const FileResult loaded = loadRunFilesToReduce(*store, c.runs, shape);
            EXPECT_FALSE(loaded.ok) << c.fault;
            EXPECT_TRUE(loaded.malformed) << c.fault;
            EXPECT_EQ(loaded.message, c.message) << c.fault;
        }
    }

} // namespace
} // namespace velofold
