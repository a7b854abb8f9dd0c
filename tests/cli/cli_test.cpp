/*
 * Runs velofold-cli as a user would and checks fold's outputs, its reading of windows and shifts,
 * and the exit codes and messages of fold, simulate, series and check. Each test gets two random
 * matrices, a.big and b.big, in a directory of its own. Expected outputs come from the test
 * helpers, which sum those files and fold them by definition, so that the command is compared with
 * a second calculation and not with stored results. Exit code 1 stands for a file that cannot be
 * read or written, 2 for a command line that is refused.
 */
#include "byhand.h"
#include "clirunner.h"
#include "files/bigfile.h"
#include "testutil.h"

#include <gtest/gtest.h>

namespace velofold {
namespace {

    using test::CliRun;
    using test::runCli;
    using test::TempDir;

    class FoldCommand : public testing::Test {
    protected:
        // One work matrix serves both files, so a.big has to be written before the matrix is
        // filled again. The differing arguments 21 and 22 give the two files different counts, and
        // a run left out of a sum shows.
        void SetUp() override
        {
            auto store = test::makeStore();
            test::fillRandom(store->WorkMatrix, 21, 0, 3000);
            test::writeMatrix(m_dir / "a.big", store->WorkMatrix);
            test::fillRandom(store->WorkMatrix, 22, 0, 3000);
            test::writeMatrix(m_dir / "b.big", store->WorkMatrix);
        }
        std::string path(const std::string& name) const { return (m_dir / name).string(); }

        // Both runs' counts, read from their files here.
        std::unique_ptr<test::MatrixBox> counts() const { return test::summedCounts({ path("a.big"), path("b.big") }); }

        TempDir m_dir;
    };

    TEST_F(FoldCommand, OutputsMatchTheWindowExportsByteForByte)
    {
        // All three outputs come from one call, with the window typed high bound first and a
        // negative shift given as a separate argument.
        const CliRun run = runCli(m_dir,
            { "fold", "--window=40:25", "--shift", "-3", "--spc", path("o.spc"), "--dat", path("o.dat"), "--big",
                path("o.big"), path("a.big"), path("b.big") });
        ASSERT_EQ(run.code, 0) << run.err;
        // The window 40:25 is rows 25..40.
        const auto sum = counts();
        ASSERT_TRUE(sum);
        // The window applies to this output alone: the table and the matrix below are expected
        // from the shift only, with all their rows.
        EXPECT_EQ(test::readBytes(m_dir / "o.spc"), test::spectrumText(test::foldedByDefinition(sum->m, -3, 25, 40)));
        // The helper returns a description of the first difference it meets, or an empty text when
        // the table agrees.
        EXPECT_EQ(test::amplitudeTableMismatch(test::readBytes(m_dir / "o.dat"), sum->m, -3), "");
        // Compared inside EXPECT_TRUE, so a failure does not print two whole binary matrices.
        EXPECT_TRUE(test::readBytes(m_dir / "o.big") == test::rotatedMatrixBytes(sum->m, -3));
        EXPECT_NE(run.out.find("files: 2\n"), std::string::npos) << run.out;
        EXPECT_NE(run.out.find("window: 25 40\n"), std::string::npos) << run.out;
        EXPECT_NE(run.out.find("shift: -3\n"), std::string::npos) << run.out;
    }

    TEST_F(FoldCommand, WindowBoundsAreTypedBoundsOrderedAndClamped)
    {
        struct Case {
            const char* window;
            const char* summary;
        };
        // The cases fix one rule: a bound outside 0..128 becomes 128, a negative one too, and then
        // the two are put in order. So -1:10 turns into 128:10 and is reported as 10 128; it does
        // not become 0 10. Row 0 can be typed, and 129:127 gives 127 128. The last case takes the
        // largest and smallest int32 through the same rule.
        const Case cases[] = { { "--window=-1:10", "window: 10 128\n" }, { "--window=200:100", "window: 100 128\n" },
            { "--window=0:0", "window: 0 0\n" }, { "--window=-1:-2", "window: 128 128\n" },
            { "--window=0:128", "window: 0 128\n" }, { "--window=127:128", "window: 127 128\n" },
            { "--window=128:129", "window: 128 128\n" }, { "--window=129:127", "window: 127 128\n" },
            { "--window=2147483647:-2147483648", "window: 128 128\n" } };
        for (const Case& c : cases) {
            const CliRun run = runCli(m_dir, { "fold", c.window, path("a.big") });
            EXPECT_EQ(run.code, 0) << c.window << run.err;
            EXPECT_NE(run.out.find(c.summary), std::string::npos) << c.window << ": " << run.out;
        }
        // Without --window the fold starts at row 1, so row 0 is summed only when it is asked for.
        EXPECT_NE(runCli(m_dir, { "fold", path("a.big") }).out.find("window: 1 128\n"), std::string::npos);
    }

    // Any int32 shift is taken, modulo 512: the fold is that of its rotation in 0..511 (-256..255 as the summary of
    // an automatic shift would put it), the summary the shift typed.
    TEST_F(FoldCommand, ShiftIsTakenRoundTheCircle)
    {
        struct Case {
            const char* typed;
            std::int32_t rotation; // worked out by hand
        };
        // The rotation is the remainder in 0..511: -257 + 512 = 255, and 2147483647 is one less
        // than 4194304 * 512, hence 511. The smallest int32 is a whole multiple of 512 and rotates
        // by nothing. 255 and 256 lie on either side of the point where a signed shift would wrap.
        const Case cases[] = { { "255", 255 }, { "256", 256 }, { "300", 300 }, { "-257", 255 }, { "2147483647", 511 },
            { "-2147483648", 0 } };
        const auto sum = counts();
        for (const Case& c : cases) {
            SCOPED_TRACE(c.typed);
            const CliRun run
                = runCli(m_dir, { "fold", "--shift", c.typed, "--spc", path("o.spc"), path("a.big"), path("b.big") });
            // Fatal, because every case writes the same o.spc: after a failed run the file of the
            // case before would be compared.
            ASSERT_EQ(run.code, 0) << run.err;
            // The summary repeats the number as typed, so 300 is not turned into -212.
            EXPECT_NE(run.out.find(std::string("shift: ") + c.typed + "\n"), std::string::npos) << run.out;
            EXPECT_EQ(
                test::readBytes(m_dir / "o.spc"), test::spectrumText(test::foldedByDefinition(sum->m, c.rotation)));
        }
    }

    TEST_F(FoldCommand, DashWritesToStandardOutputWithoutSummary)
    {
        const CliRun run = runCli(m_dir, { "fold", "--spc", "-", path("a.big"), path("b.big") });
        ASSERT_EQ(run.code, 0) << run.err;
        // The whole of standard output has to equal the spectrum, so a single summary line mixed
        // in would fail. Neither shift nor window is given, which means shift 0 and the default
        // rows.
        EXPECT_EQ(run.out, test::spectrumText(test::foldedByDefinition(counts()->m, 0)));
    }

    // Each case is one call with its exit code and a piece of text that standard error must
    // contain, mostly the path, option or value at fault, so that the user can see what to change.
    TEST_F(FoldCommand, ExitCodesAndMessagesOfEveryCommand)
    {
        struct Case {
            const char* name;
            std::vector<std::string> args;
            int code;
            std::string inError;
        };
        // The short input is the file that catches the command's own standard output: it exists
        // but holds no matrix. /dev/full can be opened but refuses every write, so that error
        // arises while writing. Several numbers lie just past a limit: 2147483648 is one above the
        // largest int32, 18446744073709551616 is 2 to the power 64, and 513 is one more than half
        // a matrix row of 1024 channels.
        const Case cases[] = {
            { "missing input", { "fold", path("a.big"), path("none.big") }, 1, "Error open file" + path("none.big") },
            { "short input", { "fold", path("stdout") }, 1, path("stdout") },
            { "unwritable output", { "fold", "--dat", "/dev/full", path("a.big") }, 1, "/dev/full" },
            { "missing output folder", { "fold", "--spc", path("x/y.spc"), path("a.big") }, 1, path("x/y.spc") },
            { "bad shift", { "fold", "--shift", "1.5", path("a.big") }, 2, "'1.5' is not a valid integer value" },
            { "shift out of range", { "fold", "--shift=2147483648", path("a.big") }, 2, "not a valid integer" },
            { "bad bound", { "fold", "--window=a:5", path("a.big") }, 2, "'a' is not a valid integer value" },
            { "window without colon", { "fold", "--window=5", path("a.big") }, 2, "L:R" },
            { "no input", { "fold" }, 2, "FILE.big is required" },
            { "unknown option", { "fold", "--frobnicate", path("a.big") }, 2,
                "The following argument was not expected: --frobnicate" },
            { "no command", {}, 2, "A subcommand is required" },
            { "two outputs to stdout", { "fold", "--spc", "-", "--dat", "-", path("a.big") }, 2, "standard output" },
            { "unknown pattern", { "simulate", "--lines", "quartet", "-o", path("x.big") }, 2, "quartet" },
            { "negative seed", { "simulate", "--seed=-1", "-o", path("x.big") }, 2, "--seed" },
            { "seed beyond 64 bits", { "simulate", "--seed", "18446744073709551616", "-o", path("x.big") }, 2,
                "--seed" },
            { "too many counts", { "simulate", "--counts", "1000000000001", "-o", path("x.big") }, 2, "--counts" },
            { "counts not a number", { "simulate", "--counts", "1e9", "-o", path("x.big") }, 2, "--counts" },
            { "bad shift", { "simulate", "--shift", "x", "-o", path("x.big") }, 2, "'x' is not a valid integer value" },
            { "no output", { "simulate" }, 2, "--output is required" },
            { "unwritable output", { "simulate", "-o", path("no/such/x.big") }, 1, path("no/such/x.big") },
            { "drift beyond a half", { "simulate", "--drift", "513", "-o", path("x.big") }, 2, "--drift" },
            { "drift not a number", { "simulate", "--drift", "2.5", "-o", path("x.big") }, 2, "--drift" },
            { "gain too small", { "simulate", "--gain", "0.2", "-o", path("x.big") }, 2, "--gain" },
            { "gain with a comma", { "simulate", "--gain", "1,5", "-o", path("x.big") }, 2, "--gain" },
            { "gain in exponent form", { "simulate", "--gain", "1e0", "-o", path("x.big") }, 2, "--gain" },
            { "gain not a number", { "simulate", "--gain", "nan", "-o", path("x.big") }, 2, "--gain" },
            { "series without jobs", { "series", "--jobs", "0", path("a.big") }, 2, "--jobs" },
            { "series bad shift", { "series", "--shift", "x", path("a.big") }, 2, "--shift" },
            { "series bad window", { "series", "--window", "5", path("a.big") }, 2, "--window" },
            { "series bad size", { "series", "--size", "0x0", path("a.big") }, 2, "--size" },
            { "series without runs", { "series" }, 2, "RUN.big" },
            { "series summary onto a run", { "series", "--summary", path("a.big"), path("a.big") }, 2, "--summary:" },
            { "check without jobs", { "check", "--jobs", "0", path("a.big") }, 2, "--jobs" },
            { "check without runs", { "check" }, 2, "RUN.big" },
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            const CliRun run = runCli(m_dir, c.args);
            EXPECT_EQ(run.code, c.code) << run.err;
            EXPECT_NE(run.err.find(c.inError), std::string::npos) << run.err;
        }
        // Many of the refused simulate calls name x.big as their output, so none of them may have
        // created it before the arguments were judged.
        EXPECT_FALSE(std::filesystem::exists(m_dir / "x.big"));
        // The series case names a.big both as run and as summary. An unchanged size shows that the
        // clash was found before the summary was opened for writing.
        EXPECT_EQ(test::readBytes(m_dir / "a.big").size(), kMatrixBytes) << "no summary written onto a run";
    }

    TEST_F(FoldCommand, HelpAndVersion)
    {
        // Help ends with 0 although no FILE.big is given, which without --help is an error with
        // code 2. It goes to standard output.
        const CliRun help = runCli(m_dir, { "fold", "--help" });
        EXPECT_EQ(help.code, 0);
        EXPECT_NE(help.out.find("--window"), std::string::npos);
        // Likewise --version needs no subcommand, while an empty command line is refused with 2.
        const CliRun version = runCli(m_dir, { "--version" });
        EXPECT_EQ(version.code, 0);
        EXPECT_FALSE(version.out.empty());
    }

} // namespace
} // namespace velofold
