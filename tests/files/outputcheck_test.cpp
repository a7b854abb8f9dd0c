// Whether outputs may be written where they are named: never onto an input, another output, a run or a stream's file.
#include "files/bigfile.h"
#include "files/outputcheck.h"
#include "testutil.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

namespace velofold {
namespace {

    namespace fs = std::filesystem;

    // A descriptor of -1 marks an output named by a path; the stream test passes STDOUT_FILENO
    // there instead. The last field is true for a matrix output, the kind that may take a .big
    // name or replace a file of a run's size.
    NamedOutput text(const std::string& option, const std::string& name) { return { option, name, -1, false }; }
    NamedOutput matrix(const std::string& option, const std::string& name) { return { option, name, -1, true }; }

    // GoogleTest builds a new fixture for each test, so every test starts with its own directory
    // holding just the files from SetUp.
    class OutputCheck : public testing::Test {
    protected:
        void SetUp() override
        {
            // The content is all zero bytes, so what sets these files apart is their size and
            // name. sized.dat has exactly a run's length under another extension, and its two
            // neighbours are off by one byte to pin the comparison to equality.
            const std::string run(kMatrixBytes, '\0');
            test::writeBytes(m_dir / "run.big", run.data(), run.size());
            test::writeBytes(m_dir / "sized.dat", run.data(), run.size());
            test::writeBytes(m_dir / "one-less.dat", run.data(), run.size() - 1);
            test::writeBytes(m_dir / "one-more.dat", run.data(), run.size() + 1);
            // The link target is relative, so it resolves from the link's own directory to m_dir /
            // "run.big", whatever the working directory is.
            fs::create_symlink("run.big", m_dir / "link.spc");
        }
        std::string path(const std::string& name) const { return (m_dir / name).string(); }

        test::TempDir m_dir;
    };

    TEST_F(OutputCheck, OutputsOntoAnInputAnotherOutputOrARunAreRefused)
    {
        struct Case {
            const char* name;
            std::vector<NamedOutput> outputs;
            std::optional<std::string> error; // the whole message; nothing when every output may be written
        };
        const std::string run = path("run.big");
        // Ends both refusals that protect a run, the one by name and the one by size, since a
        // forgotten output name makes the next argument be taken as the output.
        const std::string missing = " is an output name missing?";
        // The cases go from clashes by file identity, through clashes by extension, to clashes by
        // size. x.big and a.spc are not created here, so those refusals cannot depend on the
        // output existing. By size, 528384 bytes is refused for a text output, while 528383 and
        // 528385 pass.
        const std::vector<Case> cases = {
            { "free names", { text("--spc", path("a.spc")), text("--dat", path("a.dat")) }, std::nullopt },
            { "the input itself", { matrix("-o", run) },
                "-o: '" + run + "' is the input '" + run + "'; name another file" },
            { "the input spelt with ./", { matrix("-o", m_dir.path().string() + "/./run.big") },
                "-o: '" + m_dir.path().string() + "/./run.big' is the input '" + run + "'; name another file" },
            { "a link to the input", { matrix("-o", path("link.spc")) },
                "-o: '" + path("link.spc") + "' is the input '" + run + "'; name another file" },
            { "two outputs onto one new file",
                { text("--spc", path("a.spc")), text("--dat", m_dir.path().string() + "/./a.spc") },
                "--dat: '" + m_dir.path().string() + "/./a.spc" + "' is the same file as --spc '" + path("a.spc")
                    + "'; name another file" },
            { "a text output named .big", { text("--spc", path("x.big")) },
                "--spc: '" + path("x.big") + "' names a .big run, which the output would replace;" + missing },
            { "in any case", { text("--spc", path("x.BiG")) },
                "--spc: '" + path("x.BiG") + "' names a .big run, which the output would replace;" + missing },
            { "a name that is only the extension", { text("--spc", ".big") },
                "--spc: '.big' names a .big run, which the output would replace;" + missing },
            { "shorter than the extension", { text("--spc", "big") }, std::nullopt },
            { "a matrix output may be a .big", { matrix("-o", path("x.big")) }, std::nullopt },
            { "a file of a run's size", { text("--dat", path("sized.dat")) },
                "--dat: '" + path("sized.dat") + "' holds a .big run (528384 bytes), which the output would replace;"
                    + missing },
            { "one byte less", { text("--dat", path("one-less.dat")) }, std::nullopt },
            { "one byte more", { text("--dat", path("one-more.dat")) }, std::nullopt },
            { "a matrix output may replace a run's size", { matrix("-o", path("sized.dat")) }, std::nullopt },
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            // Comparing the optional as a whole checks the full message as well as whether there
            // is one. With two clashing outputs the later one is reported and the earlier one is
            // named as its partner.
            EXPECT_EQ(findOutputClash(std::vector<std::string> { run }, c.outputs), c.error);
        }
    }

    TEST_F(OutputCheck, EarlierOutputsAreCheckedAgainstAndNotAgain)
    {
        const InputFiles inputs({ path("run.big") });
        // The third argument lists outputs already dealt with: new outputs are compared with them,
        // but they get no check of their own. summary.csv is not on disk in this test, so the
        // match has to come from the path.
        const std::vector<NamedOutput> written = { text("--summary", path("summary.csv")) };
        EXPECT_EQ(findOutputClash(inputs, { text("--spc", path("summary.csv")) }, written),
            "--spc: '" + path("summary.csv") + "' is the same file as --summary '" + path("summary.csv")
                + "'; name another file");
        EXPECT_EQ(findOutputClash(inputs, { text("--spc", path("a.spc")) }, written), std::nullopt);
        // An earlier output is not refused again: a .big name among them passed its own check.
        EXPECT_EQ(
            findOutputClash(inputs, { text("--spc", path("a.spc")) }, { matrix("-o", path("x.big")) }), std::nullopt);
    }

    // Standard output sent to a file: that file may be written through the stream, never replaced by its name.
    TEST_F(OutputCheck, TheFileStandardOutputGoesToIsWrittenAsTheStream)
    {
        // Text still buffered in stdout would otherwise be flushed into out.txt once descriptor 1
        // points there.
        std::fflush(stdout);
        // This duplicate is the only way back to the original standard output after dup2 replaces
        // descriptor 1.
        const int saved = ::dup(STDOUT_FILENO);
        ASSERT_GE(saved, 0);
        const int file = ::open(path("out.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(file, 0);
        // From here descriptor 1 refers to out.txt and keeps it open by itself, so the first
        // descriptor can be closed.
        ASSERT_EQ(::dup2(file, STDOUT_FILENO), STDOUT_FILENO);
        ::close(file);

        // The results are stored now and compared after the restore. GoogleTest prints failures to
        // standard output, so an expectation here would write its report into out.txt, and a
        // failed ASSERT would return with the redirection still in place.
        const std::optional<std::string> byName
            = findOutputClash(std::vector<std::string> {}, { text("--spc", path("out.txt")) });
        const std::optional<std::string> asStream
            = findOutputClash(std::vector<std::string> {}, { { "--spc", "-", STDOUT_FILENO, false } });
        // /dev/stdout is a path that leads to the same file as out.txt, yet it counts as naming
        // the stream, so it must be accepted where the plain path is refused.
        const std::optional<std::string> devStdout
            = findOutputClash(std::vector<std::string> {}, { text("--spc", "/dev/stdout") });
        const bool goes = goesToStandardOutput(text("--spc", path("out.txt")));
        const bool other = goesToStandardOutput(text("--spc", path("other.txt")));
        const bool descriptor = goesToStandardOutput({ "--spc", "-", STDOUT_FILENO, false });
        // Two outputs on one descriptor clash even though each would be accepted alone.
        const std::optional<std::string> twice = findOutputClash(std::vector<std::string> {},
            { { "--spc", "-", STDOUT_FILENO, false }, { "--dat", "-", STDOUT_FILENO, false } });

        // The restore has to come before the expectations below, so that their reports reach the
        // real standard output.
        ASSERT_EQ(::dup2(saved, STDOUT_FILENO), STDOUT_FILENO);
        ::close(saved);

        EXPECT_EQ(byName,
            "--spc: '" + path("out.txt")
                + "' is the file standard output goes to; name it as the stream (-, /dev/stdout, /dev/stderr) to "
                  "write it there");
        EXPECT_EQ(asStream, std::nullopt);
        EXPECT_EQ(devStdout, std::nullopt);
        EXPECT_TRUE(goes);
        EXPECT_FALSE(other);
        EXPECT_TRUE(descriptor);
        // Streams appear in the message without quotes, unlike paths.
        EXPECT_EQ(twice, "--dat: - is the same file as --spc -; name another file");
    }

} // namespace
} // namespace velofold
