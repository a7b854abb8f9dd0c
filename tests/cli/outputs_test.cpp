// What the command line writes besides its files: streams named as files, its summary, the names it shows, and
// what an interrupted save leaves.
#include "byhand.h"
#include "clirunner.h"
#include "files/bigfile.h"
#include "testutil.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace velofold {
namespace {

    namespace fs = std::filesystem;
    using test::CliRun;
    using test::entries;
    using test::TempDir;

    // The inode tells a file written in place from one put there by a rename under the same name.
    // stat follows links, and 0 stands for a path it cannot read.
    ino_t inodeOf(const fs::path& path)
    {
        struct stat info { };
        return ::stat(path.c_str(), &info) == 0 ? info.st_ino : 0;
    }

    // Each test gets a folder of its own with a.big and, in m_spc, the text fold --spc must give
    // for it, worked out by the test helpers rather than by the tool. A fatal failure in SetUp
    // keeps gtest from running the test body.
    class CommandOutputs : public testing::Test {
    protected:
        void SetUp() override
        {
            test::writeMatrix(m_dir / "a.big", test::randomMatrix(4)->m);
            const auto counts = test::summedCounts({ path("a.big") });
            ASSERT_TRUE(counts);
            m_spc = test::spectrumText(test::foldedByDefinition(counts->m, 0));
        }
        std::string path(const std::string& name) const { return (m_dir / name).string(); }

        TempDir m_dir;
        std::string m_spc;
    };

    // The shell opened the stream; the tool writes into it where it stands, and the file stays the shell's.
    TEST_F(CommandOutputs, StreamsNamedAsFilesAreWrittenInPlace)
    {
        fs::create_symlink("/dev/stdout", m_dir / "to-stdout");
        const std::string previous = "previous log\n";
        struct Case {
            const char* name;
            const char* output;
            const char* redirection;
            bool appended;
        };
        const Case cases[] = {
            { "dev stdout, appending", "/dev/stdout", ">>log.txt", true },
            { "dev fd 1, appending", "/dev/fd/1", ">>log.txt", true },
            { "proc self fd 1, appending", "/proc/self/fd/1", ">>log.txt", true },
            { "odd spelling, appending", "//dev/./stdout", ">>log.txt", true },
            { "a link to dev stdout, appending", "to-stdout", ">>log.txt", true },
            { "dash, appending", "-", ">>log.txt", true },
            { "dev stderr, appending", "/dev/stderr", "2>>log.txt", true },
            { "a descriptor of its own, appending", "/dev/fd/3", "3>>log.txt", true },
            { "dev stdout, truncated by the shell", "/dev/stdout", ">log.txt", false },
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            // Written afresh for every case, else the appended spectra would pile up; the inode is
            // read after that, so only the run can change it.
            test::writeBytes(m_dir / "log.txt", previous.data(), previous.size());
            const ino_t inode = inodeOf(m_dir / "log.txt");
            const CliRun run = test::runCliRedirected(m_dir, { "fold", "--spc", c.output, "a.big" }, c.redirection);
            ASSERT_EQ(run.code, 0) << run.err;
            // With > the shell empties the log before the tool starts, so the spectrum stands
            // alone there. Comparing the whole file also shows that no summary line got mixed in.
            EXPECT_TRUE(test::readBytes(m_dir / "log.txt") == (c.appended ? previous : "") + m_spc);
            EXPECT_EQ(inodeOf(m_dir / "log.txt"), inode) << "the stream's file was replaced";
            EXPECT_TRUE(fs::is_symlink(m_dir / "to-stdout")) << "the link was replaced";
        }

        // simulate too, and another process's stream (the shell's own descriptor 5): at its end.
        test::writeBytes(m_dir / "log.txt", previous.data(), previous.size());
        // Only the size is checked: 13 bytes of earlier log and the 528384 of a matrix, 528397 in
        // all.
        const CliRun simulated
            = test::runCliRedirected(m_dir, { "simulate", "--counts", "1000", "-o", "/dev/stdout" }, ">>log.txt");
        ASSERT_EQ(simulated.code, 0) << simulated.err;
        EXPECT_EQ(test::readBytes(m_dir / "log.txt").size(), previous.size() + kMatrixBytes);
        test::writeBytes(m_dir / "log.txt", previous.data(), previous.size());
        // $$ is the shell's process id, so the path names descriptor 5 of the shell and not of the
        // tool. Ending with exit $status keeps the shell from replacing itself with the tool, as
        // some shells do for a last command.
        const std::string command = "cd '" + m_dir.path().string() + "' && exec 5>>log.txt && '" + test::cliPath()
            + "' fold --spc /proc/$$/fd/5 a.big >stdout 2>stderr; status=$?; exit $status";
        const int status = std::system(command.c_str());
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << test::readBytes(m_dir / "stderr");
        EXPECT_TRUE(test::readBytes(m_dir / "log.txt") == previous + m_spc);
    }

    TEST_F(CommandOutputs, LostStandardOutputFailsTheRun)
    {
        struct Case {
            const char* name;
            std::vector<std::string> args;
        };
        // Writes to /dev/full fail with ENOSPC. Output as short as the version may sit in a buffer
        // until it is flushed, so the loss may show only at the flush, and the exit code has to
        // reflect that too.
        const Case cases[] = {
            { "summary with the shift found", { "fold", "--shift", "auto", "a.big" } },
            { "spectrum to dash", { "fold", "--spc", "-", "a.big" } },
            { "help", { "fold", "--help" } },
            { "version", { "--version" } },
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            const CliRun run = test::runCliRedirected(m_dir, c.args, ">/dev/full");
            EXPECT_EQ(run.code, 1) << run.err;
            EXPECT_NE(run.err.find("to standard output (No space left on device)"), std::string::npos) << run.err;
        }
    }

    // A name may carry terminal controls and line breaks; messages show them escaped, on one line.
    TEST_F(CommandOutputs, NamesInMessagesCannotActOnTheTerminal)
    {
        // ESC [31m sets red, the newline would start a line like the summary's files:, the
        // carriage return goes back to the line's start, and ESC ]0; up to the bell sets a window
        // title. Linux forbids only '/' and NUL in a name, so such a file can exist.
        const std::string name = "\x1b[31mred\nfiles: 99\r\x1b]0;title\a";
        const std::string shownName = "\\x1b[31mred\\nfiles: 99\\r\\x1b]0;title\\x07";
        const std::string evil = name + ".big";
        const std::string shown = shownName + ".big";
        struct Case {
            const char* name;
            std::vector<std::string> args;
            std::string inError;
        };
        // The window value is cut at its colon, so the text quoted in that case ends at "files",
        // before the ": 99".
        const Case cases[] = {
            { "missing input", { "fold", path("none " + evil) },
                "velofold-cli: Error open file" + path("none " + shown) + "\n" },
            { "output into a missing folder", { "fold", "--spc", path("none/" + name + ".spc"), "a.big" },
                "velofold-cli: Error open file" + path("none/" + shownName + ".spc")
                    + " (No such file or directory)\n" },
            { "output over its input", { "fold", "--big", "./" + evil, evil }, "'./" + shown + "' is the input" },
            { "window value", { "fold", "--window", name, "a.big" }, "'\\x1b[31mred\\nfiles' is not a valid integer" },
            { "unknown option", { "fold", "--" + evil, "a.big" }, shown },
            { "simulate output", { "simulate", "-o", path("none/" + evil) }, path("none/" + shown) },
        };
        // The input has to exist for the case of an output over its input, which spells the one
        // file as ./name and name.
        test::writeMatrix(m_dir / evil, test::randomMatrix(5)->m);
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            const CliRun run = test::runCli(m_dir, c.args);
            EXPECT_NE(run.code, 0);
            EXPECT_NE(run.err.find(c.inError), std::string::npos) << run.err;
            EXPECT_EQ(run.err.find('\x1b'), std::string::npos) << run.err;
            EXPECT_EQ(run.err.find('\r'), std::string::npos) << run.err;
            // A message ends with a newline of its own, so the search is for the line the name
            // would start.
            EXPECT_EQ(run.err.find("\nfiles:"), std::string::npos) << run.err;
        }
    }

    TEST_F(CommandOutputs, LongestNamesSave)
    {
        // 255 bytes is the usual limit of a file name on Linux, here 251 letters and .spc; a
        // temporary named by adding to it would be too long to create.
        for (std::size_t length : { 248, 255 }) {
            const std::string name = std::string(length - 4, 's') + ".spc";
            const CliRun run = test::runCli(m_dir, { "fold", "--spc", name, "a.big" });
            ASSERT_EQ(run.code, 0) << length << ": " << run.err;
            EXPECT_TRUE(test::readBytes(m_dir / name) == m_spc);
            ASSERT_EQ(test::runCli(m_dir, { "fold", "--spc", name, "a.big" }).code, 0) << "over the same name";
        }
    }

    // The tool is signalled as soon as a temporary appears in the output folder; tries where it finished first do
    // not count. The process ends by the signal (a shell reports 128 + the signal) and takes the temporary along.
    TEST_F(CommandOutputs, InterruptedSaveLeavesNoTemporary)
    {
        fs::create_directory(m_dir / "out");
        for (int signal : { SIGINT, SIGTERM, SIGHUP }) {
            SCOPED_TRACE(strsignal(signal));
            int caught = 0;
            for (int attempt = 0; attempt < 40 && caught < 2; ++attempt) {
                // The watch is in place before the fork, so a temporary made at once is not
                // missed; IN_CLOEXEC closes it in the tool.
                const int watch = ::inotify_init1(IN_CLOEXEC);
                ASSERT_GE(::inotify_add_watch(watch, (m_dir / "out").c_str(), IN_CREATE), 0);
                const pid_t child = ::fork();
                // execl returns only on failure, and _exit then ends the child without running the
                // test program's exit handlers or flushing its copied buffers.
                if (child == 0) {
                    const std::string big = path("out/o.big");
                    const std::string input = path("a.big");
                    ::execl(test::cliPath(), "velofold-cli", "fold", "--big", big.c_str(), "--dat", "/dev/null",
                        input.c_str(), static_cast<char*>(nullptr));
                    ::_exit(127);
                }
                // Waits up to ten seconds; with no file by then no signal is sent, and the try
                // ends when the tool does.
                pollfd created { watch, POLLIN, 0 };
                if (::poll(&created, 1, 10000) == 1)
                    ::kill(child, signal);
                int status = 0;
                ::waitpid(child, &status, 0);
                ::close(watch);
                const std::vector<std::string> left = entries(m_dir / "out");
                // Either nothing or o.big under its final name; the message is built only on
                // failure, when left cannot be empty.
                EXPECT_TRUE(left.empty() || left == std::vector<std::string> { "o.big" }) << left.front();
                if (WIFSIGNALED(status) && WTERMSIG(status) == signal && left.empty())
                    ++caught;
                fs::remove(m_dir / "out/o.big");
            }
            // Without this, forty tries in which the tool finished first would pass with nothing
            // shown.
            EXPECT_GE(caught, 1) << "no signal landed during a save";
        }
    }

} // namespace
} // namespace velofold
