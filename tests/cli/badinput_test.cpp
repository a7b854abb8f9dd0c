// Bad input through the real paths, the library and the command-line tool alike: a clear error naming the file,
// the load in force untouched, the previous file whole and no temporary left behind.

#include "byhand.h"
#include "clirunner.h"
#include "files/bigfile.h"
#include "files/textexport.h"
#include "store/reduction.h"
#include "testutil.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <map>
#include <optional>
#include <stdexcept>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace velofold {
namespace {

    namespace fs = std::filesystem;
    using test::CliRun;
    using test::TempDir;

    using test::entries;
    using test::MatrixBox;
    using test::randomMatrix;

    std::string bytesOf(const Matrix& matrix) { return { reinterpret_cast<const char*>(matrix), sizeof(Matrix) }; }

    bool runningAsRoot() { return ::geteuid() == 0; }

    // The bytes this process has read so far, as the kernel counts them; nothing where the kernel does not say.
    std::optional<std::uint64_t> bytesReadSoFar()
    {
        std::ifstream io("/proc/self/io");
        std::string key;
        std::uint64_t value = 0;
        while (io >> key >> value)
            if (key == "rchar:")
                return value;
        return std::nullopt;
    }

    // A load that blocks (a pipe nobody writes to) must end the run with a failure, not hang it.
    class Watchdog {
    public:
        Watchdog() { ::alarm(120); }
        ~Watchdog() { ::alarm(0); }
    };

    // ---------------------------------------------------------------------------------------------------------------
    // Loads. Each file is tried first, in the middle and last among good ones: the first file is read straight into
    // the sum, the others are added to it piece by piece.

    struct LoadCase {
        const char* name;
        const char* file;
        // Makes the file at path; counts are what it starts with, where it has counts.
        void (*make)(const fs::path& path, const Matrix& counts);
        // The message is prefix + the file's name + suffix; no prefix: the file is accepted.
        const char* prefix;
        const char* suffix;
        const char* skipAsRoot;
    };

    const LoadCase kLoadCases[] = {
        { "Missing", "none.big", [](const fs::path&, const Matrix&) {}, "Error open file", "", nullptr },
        { "MissingWithUnicodeAndSpaceInName", "нет такого 1.big", [](const fs::path&, const Matrix&) {},
            "Error open file", "", nullptr },
        { "Empty", "empty.big", [](const fs::path& path, const Matrix&) { test::writeBytes(path, "", 0); },
            "Error read file ", " (0 bytes; a .big file has 528384)", nullptr },
        { "OneByteShort", "short.big",
            [](const fs::path& path, const Matrix& counts) { test::writeBytes(path, counts, kMatrixBytes - 1); },
            "Error read file ", " (528383 bytes; a .big file has 528384)", nullptr },
        { "OneByteLong", "long.big",
            [](const fs::path& path, const Matrix& counts) {
                const std::string bytes = bytesOf(counts) + '\x7f';
                test::writeBytes(path, bytes.data(), bytes.size());
            },
            nullptr, nullptr, nullptr },
        { "Directory", "folder.big", [](const fs::path& path, const Matrix&) { fs::create_directory(path); },
            "Error read file ", " (Is a directory)", nullptr },
        { "Unreadable", "locked.big",
            [](const fs::path& path, const Matrix& counts) {
                test::writeMatrix(path, counts);
                fs::permissions(path, fs::perms::none);
            },
            "Error open file", "",
            "running as root, which reads a file whatever its mode: refusing it cannot be checked" },
        { "NamedPipe", "pipe.big",
            [](const fs::path& path, const Matrix&) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0) << path; },
            "Error read file ", " (not a regular file)", nullptr },
        // Without the check, the zeros a device gives would be summed as a run.
        { "LinkToDevice", "zero.big",
            [](const fs::path& path, const Matrix&) { fs::create_symlink("/dev/zero", path); }, "Error read file ",
            " (not a regular file)", nullptr },
        { "Sparse4GiB", "sparse.big",
            [](const fs::path& path, const Matrix& counts) {
                test::writeMatrix(path, counts);
                fs::resize_file(path, std::uintmax_t(4) << 30);
            },
            nullptr, nullptr, nullptr },
        { "UnicodeAndSpaceInName", "прогон 1.big",
            [](const fs::path& path, const Matrix& counts) { test::writeMatrix(path, counts); }, nullptr, nullptr,
            nullptr },
    };

    void PrintTo(const LoadCase& c, std::ostream* out) { *out << c.name; }

    class BadLoad : public testing::TestWithParam<LoadCase> {
    protected:
        void SetUp() override
        {
            if (GetParam().skipAsRoot && runningAsRoot())
                GTEST_SKIP() << GetParam().skipAsRoot;
            test::writeMatrix(m_dir / "good1.big", m_good1->m);
            test::writeMatrix(m_dir / "good2.big", m_good2->m);
            GetParam().make(m_dir / GetParam().file, m_bad->m);
        }

        std::string path(const std::string& name) const { return (m_dir / name).string(); }
        std::string badPath() const { return path(GetParam().file); }
        bool accepted() const { return GetParam().prefix == nullptr; }
        std::string expectedMessage() const { return GetParam().prefix + badPath() + GetParam().suffix; }

        struct Position {
            const char* name;
            std::vector<std::string> files;
        };
        std::vector<Position> positions() const
        {
            const std::string a = path("good1.big");
            const std::string b = path("good2.big");
            return { { "first", { badPath(), a, b } }, { "middle", { a, badPath(), b } },
                { "last", { a, b, badPath() } } };
        }

        TempDir m_dir;
        std::unique_ptr<MatrixBox> m_good1 = randomMatrix(1);
        std::unique_ptr<MatrixBox> m_good2 = randomMatrix(2);
        std::unique_ptr<MatrixBox> m_bad = randomMatrix(3);
        Watchdog m_watchdog;
    };

    TEST_P(BadLoad, Library)
    {
        // An earlier load and reduction that must survive every failed load.
        const auto earlier = randomMatrix(5);
        test::writeMatrix(m_dir / "earlier.big", earlier->m);
        auto store = test::makeStore();
        ASSERT_TRUE(LoadMatrixFiles(*store, { path("earlier.big") }));
        store->AmpLow = 20;
        store->AmpHigh = 30;
        Reduce(*store, "9");

        for (const Position& position : positions()) {
            SCOPED_TRACE(position.name);
            const auto before = std::make_unique<SpectrumStore>(*store);
            const std::optional<std::uint64_t> readBefore = bytesReadSoFar();
            const FileResult result = LoadMatrixFiles(*store, position.files);
            const std::optional<std::uint64_t> readAfter = bytesReadSoFar();
            if (!accepted()) {
                EXPECT_FALSE(result.ok);
                EXPECT_EQ(result.message, expectedMessage());
                EXPECT_TRUE(test::sameState(*store, *before));
                continue;
            }
            ASSERT_TRUE(result.ok) << result.message;
            EXPECT_EQ(store->FilesOpened, 3);
            // A long file costs one matrix, not its length (the slack is for reading the count itself).
            if (readBefore && readAfter) {
                EXPECT_LE(*readAfter - *readBefore, 3 * kMatrixBytes + 65536);
            }
            // Only the first matrix of a long file counts, and row 128 is never summed.
            for (int r = 0; r < 128; ++r)
                for (int c = 0; c < kColumns; ++c)
                    ASSERT_EQ(store->SumMatrix[r][c], m_good1->m[r][c] + m_good2->m[r][c] + m_bad->m[r][c])
                        << "row " << r << ", channel " << c;
            for (int c = 0; c < kColumns; ++c)
                ASSERT_EQ(store->SumMatrix[128][c], 0u);
        }
    }

    TEST_P(BadLoad, CommandLine)
    {
        fs::create_directory(m_dir / "out");
        const std::string outputs[] = { "o.big", "o.spc", "o.dat" };
        for (const std::string& name : outputs)
            test::writeBytes(m_dir / "out" / name, "previous", 8);

        for (const Position& position : positions()) {
            SCOPED_TRACE(position.name);
            std::vector<std::string> args
                = { "fold", "--big", path("out/o.big"), "--spc", path("out/o.spc"), "--dat", path("out/o.dat") };
            args.insert(args.end(), position.files.begin(), position.files.end());
            const CliRun run = test::runCli(m_dir, args);
            if (!accepted()) {
                EXPECT_EQ(run.code, 1) << run.err;
                EXPECT_NE(run.err.find("velofold-cli: " + expectedMessage() + "\n"), std::string::npos) << run.err;
                for (const std::string& name : outputs)
                    EXPECT_TRUE(test::readBytes(m_dir / "out" / name) == "previous") << name << " was written";
                EXPECT_EQ(entries(m_dir / "out"), (std::vector<std::string> { "o.big", "o.dat", "o.spc" }));
                continue;
            }
            ASSERT_EQ(run.code, 0) << run.err;
            EXPECT_NE(run.out.find("files: 3\n"), std::string::npos) << run.out;
            const auto sum = test::summedCounts(position.files);
            ASSERT_TRUE(sum);
            EXPECT_TRUE(test::readBytes(m_dir / "out/o.big") == test::rotatedMatrixBytes(sum->m, 0));
            EXPECT_EQ(test::readBytes(m_dir / "out/o.spc"), test::spectrumText(test::foldedByDefinition(sum->m, 0)));
        }
    }

    INSTANTIATE_TEST_SUITE_P(BadInput, BadLoad, testing::ValuesIn(kLoadCases),
        [](const testing::TestParamInfo<LoadCase>& tested) { return std::string(tested.param.name); });

    // ---------------------------------------------------------------------------------------------------------------
    // Saves, by each of the three savers and by each output of the command-line tool.

    struct SaveCase {
        const char* name;
        // Makes what the save finds in the folder and returns the name to save to. A file already there holds
        // "previous".
        std::string (*make)(const fs::path& folder);
        // The message is prefix + the name + suffix.
        const char* prefix;
        const char* suffix;
        const char* skipAsRoot;
        // The file size limit cuts the write short after its first bytes.
        bool interrupted = false;
    };

    const SaveCase kSaveCases[] = {
        { "IntoMissingFolder", [](const fs::path& dir) { return (dir / "no such folder/x.out").string(); },
            "Error open file", " (No such file or directory)", nullptr },
        // A file that is there and writable is written in place (see the files suite); a new one cannot be made.
        { "IntoReadOnlyFolder",
            [](const fs::path& dir) {
                fs::create_directory(dir / "ro");
                test::writeBytes(dir / "ro/kept.out", "previous", 8);
                fs::permissions(dir / "ro", fs::perms::owner_read | fs::perms::owner_exec);
                return (dir / "ro/new.out").string();
            },
            "Error open file", " (Permission denied)",
            "running as root, which creates files in a read-only folder: refusing it cannot be checked" },
        { "OverReadOnlyFile",
            [](const fs::path& dir) {
                test::writeBytes(dir / "kept.out", "previous", 8);
                fs::permissions(
                    dir / "kept.out", fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
                return (dir / "kept.out").string();
            },
            "Error open file", " (Permission denied)", nullptr },
        { "OntoDevFull", [](const fs::path&) { return std::string("/dev/full"); }, "Error write file",
            " (No space left on device)", nullptr },
        { "OntoPipeWithoutReader",
            [](const fs::path& dir) {
                if (::mkfifo((dir / "pipe.out").c_str(), 0666) != 0)
                    throw std::runtime_error("cannot make a pipe");
                return (dir / "pipe.out").string();
            },
            "Error open file", " (No such device or address)", nullptr },
        { "InterruptedAfterPartialWrite",
            [](const fs::path& dir) {
                test::writeBytes(dir / "kept.out", "previous", 8);
                return (dir / "kept.out").string();
            },
            "Error write file", " (File too large)", nullptr, true },
        // Replacing the loop would turn a link into a file.
        { "OntoLoopOfLinks",
            [](const fs::path& dir) {
                fs::create_symlink("loop-b.out", dir / "loop-a.out");
                fs::create_symlink("loop-a.out", dir / "loop-b.out");
                return (dir / "loop-a.out").string();
            },
            "Error open file", " (Too many levels of symbolic links)", nullptr },
        { "NameLongerThanAFolderTakes", [](const fs::path& dir) { return (dir / std::string(256, 'n')).string(); },
            "Error open file", " (File name too long)", nullptr },
        { "OntoAFolder",
            [](const fs::path& dir) {
                fs::create_directory(dir / "folder.out");
                return (dir / "folder.out").string();
            },
            "Error open file", " (Is a directory)", nullptr },
    };

    void PrintTo(const SaveCase& c, std::ostream* out) { *out << c.name; }

    struct Saver {
        const char* name;
        FileResult (*save)(const SpectrumStore&, const std::string&);
        const char* option;
    };

    const Saver kSavers[] = {
        { "SaveMatrixFile", SaveMatrixFile, "--big" },
        { "SaveSpectrumFile", SaveSpectrumFile, "--spc" },
        { "SaveAmplitudeTable", SaveAmplitudeTable, "--dat" },
    };

    // Sets the file size limit of this process (and so of the tools it starts) for its lifetime, well below the
    // smallest output, so a save fails after writing part of it.
    class FileSizeLimit {
    public:
        explicit FileSizeLimit(bool active)
            : m_active(active)
        {
            if (!m_active)
                return;
            // Past the limit, write fails with EFBIG instead of the signal ending the process.
            m_signal = std::signal(SIGXFSZ, SIG_IGN);
            ::getrlimit(RLIMIT_FSIZE, &m_saved);
            rlimit small = m_saved;
            small.rlim_cur = 2048;
            ::setrlimit(RLIMIT_FSIZE, &small);
        }
        ~FileSizeLimit()
        {
            if (!m_active)
                return;
            ::setrlimit(RLIMIT_FSIZE, &m_saved);
            std::signal(SIGXFSZ, m_signal);
        }
        FileSizeLimit(const FileSizeLimit&) = delete;
        FileSizeLimit& operator=(const FileSizeLimit&) = delete;

    private:
        bool m_active;
        rlimit m_saved {};
        void (*m_signal)(int) = SIG_DFL;
    };

    class BadSave : public testing::TestWithParam<SaveCase> {
    protected:
        void SetUp() override
        {
            if (GetParam().skipAsRoot && runningAsRoot())
                GTEST_SKIP() << GetParam().skipAsRoot;
            test::writeMatrix(m_dir / "good1.big", randomMatrix(1)->m);
            test::writeMatrix(m_dir / "good2.big", randomMatrix(2)->m);
            // Apart from the folder the tool's captured output goes to.
            fs::create_directory(m_dir / "save");
            m_target = GetParam().make(m_dir / "save");
            m_folder = fs::path(m_target).parent_path();
            std::error_code unreachable; // a loop of links, a name too long
            m_hadFile = fs::is_regular_file(m_target, unreachable);
            m_mode = fileMode();
            m_before = listing();
        }
        // The test folder can only be removed once a read-only folder in it is writable again.
        void TearDown() override
        {
            std::error_code ignored;
            fs::permissions(m_dir / "save/ro", fs::perms::owner_all, ignored);
        }

        // What must hold after every failed save: the message, the target and its folder as they were.
        void expectUnchanged(const std::string& message) const
        {
            EXPECT_EQ(message, GetParam().prefix + m_target + GetParam().suffix);
            if (m_hadFile) {
                const std::string now = test::readBytes(m_target);
                EXPECT_TRUE(now == "previous") << "the previous file now holds " << now.size() << " other bytes";
                EXPECT_EQ(fileMode(), m_mode);
            }
            if (m_target == "/dev/full") {
                EXPECT_TRUE(fs::is_character_file(m_target)) << "the device was replaced";
            }
            EXPECT_EQ(listing(), m_before) << "a file was left or removed";
        }

        std::string path(const std::string& name) const { return (m_dir / name).string(); }

        TempDir m_dir;
        std::string m_target;

    private:
        mode_t fileMode() const
        {
            struct stat info { };
            return ::lstat(m_target.c_str(), &info) == 0 ? info.st_mode : 0;
        }
        // The folder the target is saved into, or the one above when that is missing; /dev is left alone.
        std::vector<std::string> listing() const
        {
            if (m_target == "/dev/full")
                return {};
            return entries(fs::is_directory(m_folder) ? m_folder : m_dir / "save");
        }

        fs::path m_folder;
        bool m_hadFile = false;
        mode_t m_mode = 0;
        std::vector<std::string> m_before;
    };

    TEST_P(BadSave, Library)
    {
        auto store = test::makeStore();
        ASSERT_TRUE(LoadMatrixFiles(*store, { path("good1.big"), path("good2.big") }));
        Reduce(*store, "7");
        const auto before = std::make_unique<SpectrumStore>(*store);
        for (const Saver& saver : kSavers) {
            SCOPED_TRACE(saver.name);
            FileResult result;
            {
                const FileSizeLimit limit(GetParam().interrupted);
                result = saver.save(*store, m_target);
            }
            EXPECT_FALSE(result.ok);
            expectUnchanged(result.message);
            EXPECT_TRUE(test::sameState(*store, *before));
        }
    }

    TEST_P(BadSave, CommandLine)
    {
        for (const Saver& saver : kSavers) {
            SCOPED_TRACE(saver.option);
            CliRun run;
            {
                const FileSizeLimit limit(GetParam().interrupted);
                run = test::runCli(m_dir, { "fold", saver.option, m_target, path("good1.big"), path("good2.big") });
            }
            EXPECT_EQ(run.code, 1) << run.err;
            const std::string tool = "velofold-cli: ";
            const std::size_t start = run.err.find(tool);
            ASSERT_NE(start, std::string::npos) << run.err;
            const std::size_t end = run.err.find('\n', start);
            expectUnchanged(run.err.substr(start + tool.size(), end - start - tool.size()));
        }
    }

    INSTANTIATE_TEST_SUITE_P(BadInput, BadSave, testing::ValuesIn(kSaveCases),
        [](const testing::TestParamInfo<SaveCase>& tested) { return std::string(tested.param.name); });

    // ---------------------------------------------------------------------------------------------------------------
    // Outputs that would land on an input, on another output or on a stream's file, and option values that are bad:
    // a usage error found before anything is read or written, whatever the spelling of the names.

    struct ClashCase {
        const char* name;
        std::vector<std::string> args; // run in the fixture's folder: in.big, run1.big, run2.big and their kin
        const char* inError;
    };

    const ClashCase kClashCases[] = {
        { "SpcNameForgottenBeforeAGlob", { "fold", "--spc", "run1.big", "run2.big" }, "names a .big run" },
        { "DatNameForgotten", { "fold", "--dat", "run1.big", "run2.big" }, "names a .big run" },
        { "PngNameForgotten", { "fold", "--png", "RUN1.BIG", "run2.big" }, "names a .big run" },
        { "SpcOverARunOfAnotherName", { "fold", "--spc", "run-copy", "run2.big" }, "holds a .big run" },
        { "BigOverItsInput", { "fold", "--big", "in.big", "in.big" }, "is the input 'in.big'" },
        { "BigOverItsInputWithDotSlash", { "fold", "--big", "./in.big", "in.big" }, "is the input" },
        { "BigOverItsInputAbsolute", { "fold", "--big", "@/in.big", "in.big" }, "is the input" },
        { "BigOverItsInputThroughALink", { "fold", "--big", "link.big", "run1.big" }, "is the input" },
        { "BigOverItsInputThroughAFolderLink", { "fold", "--big", "here/in.big", "in.big" }, "is the input" },
        { "BigOverItsInputByAHardLink", { "fold", "--big", "hard.big", "run1.big" }, "is the input" },
        { "BigOverTheSecondInput", { "fold", "--big", "run2.big", "run1.big", "run2.big" }, "is the input" },
        { "SpcAndDatTheSameFile", { "fold", "--spc", "x.txt", "--dat", "x.txt", "in.big" },
            "--dat: 'x.txt' is the same file as --spc 'x.txt'" },
        { "SpcAndDatTheSameNewFileSpeltTwoWays", { "fold", "--spc", "new.txt", "--dat", "./new.txt", "in.big" },
            "is the same file as --spc" },
        { "DatThroughADanglingLinkToSpc", { "fold", "--spc", "new.txt", "--dat", "dangling", "in.big" },
            "is the same file as --spc" },
        { "BigAndSpcTheSameExistingFile", { "fold", "--big", "x.txt", "--spc", "@/x.txt", "in.big" },
            "is the same file as --big" },
        { "DashAndDevStdout", { "fold", "--spc", "-", "--dat", "/dev/stdout", "in.big" },
            "--dat: '/dev/stdout' is the same file as --spc -" },
        { "DevStdoutTwice", { "fold", "--spc", "/dev/stdout", "--dat", "/proc/self/fd/1", "in.big" },
            "is the same file as --spc" },
        { "TwoDashes", { "fold", "--spc", "-", "--dat", "-", "in.big" }, "only one output may go to standard output" },
        { "PlotAndTableDashes", { "fold", "--png", "-", "--table", "-", "in.big" },
            "only one output may go to standard output" },
        // A report is a figure file, never a stream: its dash is a name without .pdf or .svg.
        { "ReportDashBesideAnotherDash", { "fold", "--big", "-", "--report", "-", "in.big" },
            "--report: '-' does not end in .pdf or .svg" },
        { "OutputIsTheCapturedStandardOutput", { "fold", "--spc", "stdout", "in.big" },
            "is the file standard output goes to" },
        { "OutputIsTheCapturedStandardError", { "fold", "--dat", "@/stderr", "in.big" },
            "is the file standard error goes to" },
        { "SimulateOntoTheCapturedStandardOutput", { "simulate", "-o", "stdout" },
            "is the file standard output goes to" },
        { "EmptySpc", { "fold", "--spc", "", "in.big" }, "--spc: the file name is empty" },
        { "EmptyDat", { "fold", "--dat", "", "in.big" }, "--dat: the file name is empty" },
        // The parser takes the word after "--dat=" as its value.
        { "DatEqualsNothing", { "fold", "--dat=", "run1.big", "run2.big" }, "names a .big run" },
        { "EmptyBig", { "fold", "--big", "", "in.big" }, "--big: the file name is empty" },
        { "EmptyPng", { "fold", "--png", "", "in.big" }, "--png: the file name is empty" },
        { "EmptyInput", { "fold", "in.big", "" }, "the file name is empty" },
        { "SimulateEmptyOutput", { "simulate", "-o", "" }, "the file name is empty" },
        { "BadWindowBeforeAMissingFile", { "fold", "--window", "bad", "missing.big" }, "--window" },
        { "BadSizeBeforeAMissingFile", { "fold", "--size", "0x0", "--png", "p.png", "missing.big" }, "--size" },
    };

    void PrintTo(const ClashCase& c, std::ostream* out) { *out << c.name; }

    class OutputClash : public testing::TestWithParam<ClashCase> {
    protected:
        void SetUp() override
        {
            test::writeMatrix(m_dir / "in.big", randomMatrix(1)->m);
            test::writeMatrix(m_dir / "run1.big", randomMatrix(2)->m);
            test::writeMatrix(m_dir / "run2.big", randomMatrix(3)->m);
            fs::copy_file(m_dir / "run1.big", m_dir / "run-copy");
            fs::create_symlink("run1.big", m_dir / "link.big");
            fs::create_hard_link(m_dir / "run1.big", m_dir / "hard.big");
            fs::create_directory_symlink(".", m_dir / "here");
            fs::create_symlink("new.txt", m_dir / "dangling");
            test::writeBytes(m_dir / "x.txt", "previous", 8);
        }

        // Every file of the folder with its bytes, but the captured streams.
        std::map<std::string, std::string> contents() const
        {
            std::map<std::string, std::string> result;
            for (const std::string& name : entries(m_dir.path()))
                if (name != "stdout" && name != "stderr")
                    result[name] = fs::is_regular_file(m_dir / name) ? test::readBytes(m_dir / name) : "(not a file)";
            return result;
        }

        TempDir m_dir;
    };

    TEST_P(OutputClash, IsAUsageErrorAndNothingIsWritten)
    {
        std::vector<std::string> args = GetParam().args;
        for (std::string& arg : args)
            if (arg.rfind("@/", 0) == 0)
                arg = (m_dir / arg.substr(2)).string();
        const auto before = contents();
        const CliRun run = test::runCli(m_dir, args);
        EXPECT_EQ(run.code, 2) << run.err;
        EXPECT_NE(run.err.find(GetParam().inError), std::string::npos) << run.err;
        EXPECT_TRUE(contents() == before) << "a file was written, left or removed";
        EXPECT_EQ(run.out, "");
    }

    INSTANTIATE_TEST_SUITE_P(BadInput, OutputClash, testing::ValuesIn(kClashCases),
        [](const testing::TestParamInfo<ClashCase>& tested) { return std::string(tested.param.name); });

    // An empty value was read as the option left out, so these ran on their defaults with exit 0.
    const ClashCase kEmptyValueCases[] = {
        { "CalibrateWindow", { "calibrate", "--window", "", "-o", "cal.txt", "in.big" },
            "--window: the value is empty" },
        { "CalibrateMaxLinearity", { "calibrate", "--max-linearity", "", "in.big" },
            "--max-linearity: the value is empty" },
        { "CalibrateDrive", { "calibrate", "--drive", "", "in.big" }, "--drive: the value is empty" },
        { "CalibrateShortShift", { "calibrate", "-s", "", "in.big" }, "--shift: the value is empty" },
        { "FitShift", { "fit", "--shift", "", "--calibration", "x.txt", "-m", "singlet", "in.big" },
            "--shift: the value is empty" },
        { "FitWindow", { "fit", "--window", "", "--calibration", "x.txt", "-m", "singlet", "in.big" },
            "--window: the value is empty" },
        { "FitBaseline", { "fit", "--baseline", "", "--calibration", "x.txt", "-m", "singlet", "in.big" },
            "--baseline: the value is empty" },
        // A repeatable option: the empty one among others.
        { "FitSecondModel", { "fit", "-m", "singlet", "-m", "", "--calibration", "x.txt", "in.big" },
            "--model: the value is empty" },
        { "SimulateLines", { "simulate", "--lines", "", "-o", "sim.big" }, "--lines: the value is empty" },
        { "SimulateDepth", { "simulate", "--site", "singlet", "--depth", "", "-o", "sim.big" },
            "--depth: the value is empty" },
        { "FoldShift", { "fold", "--shift", "", "--spc", "out.spc", "in.big" }, "--shift: the value is empty" },
        { "FoldSize", { "fold", "--size", "", "--png", "out.png", "in.big" }, "--size: the value is empty" },
        { "SeriesSummary", { "series", "--summary", "", "in.big" }, "--summary: the value is empty" },
        { "SeriesOutDir", { "series", "--out-dir", "", "--spc", "in.big" }, "--out-dir: the value is empty" },
        { "SeriesXFromName", { "series", "--x-from-name", "", "in.big" }, "--x-from-name: the value is empty" },
        // A number option's own range check speaks first; it names the option all the same.
        { "CheckJobs", { "check", "--jobs", "", "in.big" }, "--jobs:" },
    };

    // Each ran with exit 0: a run of 0 counts, cells absorbing more than every photon, the last of two values, a
    // depth that did nothing.
    const ClashCase kSimulateRefusals[] = {
        { "WidthOfNoAbsorber", { "simulate", "--site", "singlet:width=1e-320", "-o", "sim.big" },
            "--site: 'width=1e-320' does not fit a singlet: keys are is, width >= 0.194, area >= 0" },
        { "WidthJustBelowTwiceTheNatural", { "simulate", "--site", "doublet:width=0.193", "-o", "sim.big" },
            "'width=0.193' does not fit a doublet" },
        { "RepeatedKey", { "simulate", "--site", "singlet:is=1,is=2", "-o", "sim.big" },
            "--site: 'is' is given twice in the site 'singlet:is=1,is=2'" },
        { "RepeatedArea",
            { "simulate", "--site", "doublet:area=0.5,qs=1,area=0.2", "--site", "singlet", "-o", "sim.big" },
            "'area' is given twice" },
        // Three singlets on one place absorb 3 x 0.5 at their centre; the channel nearest it, 0.012 mm/s off a line
        // 0.28 wide, 1.5 / (1 + (0.025 / 0.28)^2) = 1.49, and 0.5 / 1.49 = 0.3359.
        { "OverlapAbsorbsMoreThanEveryPhoton",
            { "simulate", "--depth", "0.5", "--site", "singlet", "--site", "singlet", "--site", "singlet", "-o",
                "sim.big" },
            "--depth 0.5: the lines overlap to absorb 1.49 of the resonant photons at 0.01 mm/s, more than all of "
            "them: at most 0.335 for these sites" },
        { "OverlapAtTheDefaultDepth",
            { "simulate", "--site", "singlet:width=0.2", "--site", "singlet:width=0.2", "--site", "singlet:width=0.2",
                "--site", "singlet:width=0.2", "--site", "singlet:width=0.2", "--site", "singlet:width=0.2", "-o",
                "sim.big" },
            "--depth 0.2: the lines overlap to absorb 1." },
        { "DepthWithoutSite", { "simulate", "--depth", "0.3", "-o", "sim.big" }, "--depth needs --site" },
        { "DepthBesideLines", { "simulate", "--lines", "doublet", "--depth", "0.3", "-o", "sim.big" },
            "--depth needs --site" },
    };

    INSTANTIATE_TEST_SUITE_P(SimulateRefusal, OutputClash, testing::ValuesIn(kSimulateRefusals),
        [](const testing::TestParamInfo<ClashCase>& tested) { return std::string(tested.param.name); });

    // Beside the refusals above: the largest depth the message offers is taken, a little more is not.
    TEST(SimulateDepth, OverlappingLinesTakeTheDepthTheRefusalOffers)
    {
        const TempDir dir;
        const std::vector<std::string> sites = { "--site", "singlet", "--site", "singlet", "--site", "singlet" };
        for (const auto& [depth, code] : { std::pair { "0.335", 0 }, std::pair { "0.336", 2 } }) {
            std::vector<std::string> args = { "simulate", "--depth", depth, "-o", "sim.big" };
            args.insert(args.end(), sites.begin(), sites.end());
            const CliRun run = test::runCli(dir, args);
            EXPECT_EQ(run.code, code) << depth << ": " << run.err;
            EXPECT_EQ(fs::exists(dir / "sim.big"), code == 0) << depth;
            fs::remove(dir / "sim.big");
        }
    }

    INSTANTIATE_TEST_SUITE_P(EmptyValue, OutputClash, testing::ValuesIn(kEmptyValueCases),
        [](const testing::TestParamInfo<ClashCase>& tested) { return std::string(tested.param.name); });

} // namespace
} // namespace velofold
