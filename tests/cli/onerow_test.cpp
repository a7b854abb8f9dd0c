// Raw one-row spectra given to the commands that take runs: the same numbers as a .big holding the same counts in one
// row, the window moot, and what is no run refused with its line named and nothing written.
#include "clirunner.h"

#include "files/bigfile.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <sstream>

namespace velofold {
namespace {

    using test::CliRun;
    using test::runCli;

    // The lines of a text but those starting with one of the prefixes.
    std::string withoutLines(const std::string& text, const std::vector<std::string>& prefixes)
    {
        // A prefix counts only at the very start of a line, so "files:" leaves "# files:" in, and
        // a caller has to list both forms. Kept lines are ended anew with a newline, so texts that
        // differ only in a missing last newline come out equal.
        std::string kept;
        std::istringstream lines(text);
        for (std::string line; std::getline(lines, line);) {
            bool drop = false;
            for (const std::string& prefix : prefixes)
                drop = drop || line.rfind(prefix, 0) == 0;
            if (!drop)
                kept += line + "\n";
        }
        return kept;
    }

    // Simulated runs at shift 3, each also as a raw spectrum (the sum of rows 1..127, one count a line or "channel
    // counts") and as a .big holding that sum in row 40 alone.
    class OneRowCommands : public testing::Test {
    protected:
        // gtest runs this once, ahead of the suite's first test, so the tests share one folder and
        // its runs: a test may add files of its own but must leave iron.*, sample.* and their
        // row-40 twins as they are.
        static void SetUpTestSuite()
        {
            s_dir = std::make_unique<test::TempDir>();
            makeRun("iron", { "--shift", "3", "--seed", "5" }, false);
            // The site's numbers are the truth the fit is held to further down: isomer shift 0.35
            // and quadrupole splitting 0.7. This run is also the one written in the numbered form,
            // so both spellings of a raw spectrum get read.
            makeRun("sample",
                { "--shift", "3", "--seed", "7", "--counts", "300000000", "--site", "doublet:is=0.35,qs=0.7" }, true);
            const CliRun calibrated = runCli(*s_dir, { "calibrate", "-o", path("iron.cal"), path("iron.big") });
            ASSERT_EQ(calibrated.code, 0) << calibrated.err;
        }
        static void TearDownTestSuite() { s_dir.reset(); }

        static std::string path(const std::string& name) { return (*s_dir / name).string(); }

        static void makeRun(const std::string& name, std::vector<std::string> options, bool numbered)
        {
            // The options come by value so that the command can be put ahead of them: iron's call
            // becomes simulate -o iron.big --shift 3 --seed 5, with the path in full.
            options.insert(options.begin(), { "simulate", "-o", path(name + ".big") });
            const CliRun run = runCli(*s_dir, options);
            ASSERT_EQ(run.code, 0) << run.err;
            const std::string bytes = test::readBytes(*s_dir / (name + ".big"));
            ASSERT_EQ(bytes.size(), kMatrixBytes);
            auto matrix = std::make_unique<test::MatrixBox>();
            std::memcpy(matrix->m, bytes.data(), kMatrixBytes);
            auto row40 = std::make_unique<test::MatrixBox>();
            std::string text = "# " + name + ", one detector\n";
            for (int j = 0; j < kColumns; ++j) {
                // Summed in 64 bits, as 127 counts of 32 bits can pass 4294967295; the check that
                // follows makes the narrowing to one cell lossless.
                std::uint64_t sum = 0;
                for (int i = 1; i <= kMeasuredRows; ++i)
                    sum += matrix->m[i][j];
                ASSERT_LE(sum, 4294967295u);
                row40->m[40][j] = std::uint32_t(sum);
                // Channels in the text start at 1 where columns start at 0: column 0 becomes "1",
                // a tab and its sum.
                text += (numbered ? std::to_string(j + 1) + "\t" : "") + std::to_string(sum) + "\n";
            }
            test::writeBytes(*s_dir / (name + ".txt"), text.data(), text.size());
            test::writeMatrix(*s_dir / (name + "-row40.big"), row40->m);
        }

        // For commands that must succeed. gtest's ASSERT macros need a function returning void, so
        // a failure here is recorded and the caller goes on with the output it got.
        static CliRun ok(const std::vector<std::string>& args)
        {
            CliRun run = runCli(*s_dir, args);
            EXPECT_EQ(run.code, 0) << run.err;
            return run;
        }

        // Set only between SetUpTestSuite and TearDownTestSuite; path() and ok() dereference it,
        // so neither may be called outside that span.
        static inline std::unique_ptr<test::TempDir> s_dir;
    };

    TEST_F(OneRowCommands, FoldCalibrateAndFitGiveTheNumbersOfTheBigWithTheCountsInOneRow)
    {
        // Where the two may differ: the files named, the window (row 1 against the row-40 .big's) and its significance.
        const std::vector<std::string> where = { "files:", "window:", "significance:", "# files:", "# window:" };
        struct Case {
            const char* command;
            std::vector<std::string> args;
            const char* run;
            const char* shows; // a line of what was compared
        };
        const Case cases[] = {
            { "fold's summary", { "fold", "--shift", "3" }, "iron", "folded-counts: " },
            { "fold's table", { "fold", "--shift", "3", "--calibration", path("iron.cal"), "--table", "-" }, "iron",
                "# calibration figures: " },
            { "fold's .spc", { "fold", "--shift", "auto", "--spc", "-" }, "sample", "Data:" },
            { "calibrate", { "calibrate" }, "iron", "velocity-per-channel: " },
            { "fit", { "fit", "--calibration", path("iron.cal"), "--model", "doublet" }, "sample",
                "site1.isomer-shift: " },
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.command);
            std::vector<std::string> raw = c.args;
            raw.push_back(path(std::string(c.run) + ".txt"));
            std::vector<std::string> big = c.args;
            big.push_back(path(std::string(c.run) + "-row40.big"));
            const CliRun fromRaw = ok(raw);
            const CliRun fromBig = ok(big);
            EXPECT_EQ(fromRaw.err, "");
            // Two empty outputs would compare equal, so a line that must be there is looked for
            // first.
            EXPECT_NE(fromRaw.out.find(c.shows), std::string::npos) << fromRaw.out;
            EXPECT_EQ(withoutLines(fromRaw.out, where), withoutLines(fromBig.out, where));
        }
        const CliRun fitted
            = ok({ "fit", "--calibration", path("iron.cal"), "--model", "doublet", path("sample.txt") });
        // Not const, as operator[] inserts an empty string for an absent key; a missing window
        // line then fails as "" against "1 1".
        std::map<std::string, std::string> values = test::summary(fitted.out);
        EXPECT_EQ(values["window"], "1 1");
        // The truth simulated, as fit's own tests hold it.
        EXPECT_LE(std::fabs(test::number(values["site1.isomer-shift"]) - 0.35),
            3 * test::number(values["site1.isomer-shift-sigma"]));
        // The tolerance is three of the sigmas fit printed itself: with a sigma of 0.01, say,
        // anything from 0.67 to 0.73 would pass.
        EXPECT_LE(std::fabs(test::number(values["site1.quadrupole-splitting"]) - 0.7),
            3 * test::number(values["site1.quadrupole-splitting-sigma"]));
    }

    TEST_F(OneRowCommands, AWindowAskedForIsMootAndSaysSo)
    {
        const std::string note
            = "velofold-cli: the window is moot for raw one-row spectra, whose counts lie in row 1 alone: that row is "
              "folded\n";
        const CliRun plain = ok({ "fold", "--shift", "3", path("iron.txt") });
        // 10:20 leaves out row 1, which holds the counts, 1:128 takes it in, and --best-window
        // names no rows; all must print what plain printed. The first list names its type because
        // nested braces alone give the loop none to deduce.
        for (const std::vector<std::string>& asked :
            { std::vector<std::string> { "--window", "10:20" }, { "--window", "1:128" }, { "--best-window" } }) {
            std::vector<std::string> args = { "fold", "--shift", "3" };
            args.insert(args.end(), asked.begin(), asked.end());
            args.push_back(path("iron.txt"));
            const CliRun run = ok(args);
            EXPECT_EQ(run.err, note) << asked.front();
            EXPECT_EQ(run.out, plain.out) << asked.front();
        }
        const CliRun calibrated = ok({ "calibrate", "--window", "30:40", path("iron.txt") });
        EXPECT_EQ(calibrated.err, note);
        // series puts the note in its table: window 1,1, an empty field, then the note as a quoted
        // field.
        const CliRun series = ok({ "series", "--shift", "3", "--window", "2:9", path("iron.txt") });
        EXPECT_NE(series.out.find(",1,1,,\"the window is moot for raw one-row spectra"), std::string::npos)
            << series.out;
    }

    TEST_F(OneRowCommands, CheckComparesOneRowRunsOverTheirRow)
    {
        // Called without ok(), since a flagged run makes check exit with 1 while its report still
        // goes to standard output.
        const CliRun run = runCli(*s_dir, { "check", path("iron.txt"), path("iron.txt") });
        EXPECT_EQ(run.code, 1) << "the same counts twice are flagged";
        EXPECT_NE(run.out.find("basis: shift 3, band 1:1"), std::string::npos) << run.out;
        // The first of two equal runs stays ok and the later one is the duplicate; verdicts are
        // padded to one width, so the spaces count.
        EXPECT_NE(run.out.find("ok               " + path("iron.txt")), std::string::npos) << run.out;
        EXPECT_NE(run.out.find("duplicate        " + path("iron.txt")), std::string::npos) << run.out;
    }

    TEST_F(OneRowCommands, WhatIsNoRunIsRefusedWithItsLineAndNothingIsWritten)
    {
        std::string half;
        std::string negative;
        for (int j = 0; j < kColumns; ++j) {
            if (j < kHalf)
                half += "7\n";
            negative += j == 99 ? "-7\n" : "7\n";
        }
        const std::string folded = "velocity counts\n-1.0 5\n0.0 6\n";
        struct Case {
            const char* fault;
            std::string text;
            std::string message;
            bool fitRefuses = true; // fit takes a folded table
        };
        const Case cases[] = {
            { "512 channels", half, ": 512 channels (lines 1 to 512); a raw spectrum has 1024" },
            { "a negative count", negative, ": line 100: negative count -7" },
            { "a folded table", folded,
                ": a folded spectrum, where a run was expected: a .big matrix (528384 bytes) or a raw spectrum of 1024 "
                "channels",
                false },
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.fault);
            test::writeBytes(*s_dir / "bad.txt", c.text.data(), c.text.size());
            // The output path stands last in each command because command.back() is what the loop
            // later checks for; the input is added to a copy.
            for (const std::vector<std::string>& command :
                { std::vector<std::string> { "fold", "--spc", path("out.spc") }, { "calibrate", "-o", path("out.cal") },
                    { "fit", "--calibration", path("iron.cal"), "--model", "doublet", "--json", path("out.json") } }) {
                if (command.front() == "fit" && !c.fitRefuses)
                    continue;
                std::vector<std::string> args = command;
                args.push_back(path("bad.txt"));
                const CliRun run = runCli(*s_dir, args);
                EXPECT_EQ(run.code, 1) << command.front();
                EXPECT_EQ(run.err, "velofold-cli: " + path("bad.txt") + c.message + "\n") << command.front();
                EXPECT_EQ(run.out, "") << command.front();
                EXPECT_FALSE(std::filesystem::exists(command.back())) << command.front();
            }
        }
        // Each file is a good run by itself; it is the mix that is refused, with the raw one
        // named.
        const CliRun mixed = runCli(*s_dir, { "fold", "--spc", path("out.spc"), path("iron.big"), path("iron.txt") });
        EXPECT_EQ(mixed.code, 1);
        EXPECT_EQ(mixed.err,
            "velofold-cli: " + path("iron.txt")
                + ": a raw one-row spectrum among .big runs: a sum takes runs of one kind\n");
        EXPECT_FALSE(std::filesystem::exists(path("out.spc")));
    }

} // namespace
} // namespace velofold
