/*
 * Follows count matrices from .big files into a store and back out: a load sums the runs into
 * SumMatrix, Reduce derives WorkMatrix from it with the rows rotated, and SaveMatrixFile writes
 * WorkMatrix. The lighter loaders, which take files or runs in memory, are compared with the full
 * load, and only after a Reduce, since until then their stores need not agree. Failed loads must
 * leave a reduced store as it was. The last tests turn to writeFile itself: its messages, the mode
 * of the saved file and saving through a link.
 */
#include "files/atomicwrite.h"
#include "files/bigfile.h"
#include "store/reduction.h"
#include "testutil.h"

#include <gtest/gtest.h>

#include <cstring>
#include <sys/stat.h>

namespace velofold {
namespace {

    namespace fs = std::filesystem;
    using test::makeStore;
    using test::TempDir;

    using test::entries;
    using test::MatrixBox;
    using test::randomMatrix;

    // Row 128 is left out because a file may hold anything there while the store keeps zeros.
    bool sameRows0To127(const Matrix& a, const Matrix& b) { return std::memcmp(a, b, 128 * sizeof a[0]) == 0; }

    TEST(LoadMatrixFiles, OneFileBecomesTheSumAndResetsTheWindow)
    {
        TempDir dir;
        const auto file = randomMatrix(1);
        test::writeMatrix(dir / "a.big", file->m);
        auto store = makeStore();
        // Values away from 1 and 128, so that the reset done by the load can be seen.
        store->AmpLow = 40;
        store->AmpHigh = 7;

        ASSERT_TRUE(LoadMatrixFiles(*store, { (dir / "a.big").string() }));
        EXPECT_TRUE(sameRows0To127(store->SumMatrix, file->m));
        EXPECT_TRUE(sameRows0To127(store->WorkMatrix, file->m));
        // Row 128 of a file is never summed.
        for (int c = 0; c < kColumns; ++c) {
            ASSERT_EQ(store->SumMatrix[128][c], 0u);
            ASSERT_EQ(store->WorkMatrix[128][c], 0u);
        }
        EXPECT_EQ(store->FilesOpened, 1);
        EXPECT_EQ(store->AmpLow, 1u);
        EXPECT_EQ(store->AmpHigh, 128u);
    }

    // The same two files are loaded in both orders into separate stores; the sums must agree with
    // each other and with the cells added by hand.
    TEST(LoadMatrixFiles, SumIsCellByCellAndIndependentOfOrder)
    {
        TempDir dir;
        const auto a = randomMatrix(1);
        const auto b = randomMatrix(2);
        test::writeMatrix(dir / "a.big", a->m);
        test::writeMatrix(dir / "b.big", b->m);
        auto ab = makeStore();
        auto ba = makeStore();
        ASSERT_TRUE(LoadMatrixFiles(*ab, { (dir / "a.big").string(), (dir / "b.big").string() }));
        ASSERT_TRUE(LoadMatrixFiles(*ba, { (dir / "b.big").string(), (dir / "a.big").string() }));
        for (int r = 0; r < 128; ++r)
            for (int c = 0; c < kColumns; ++c)
                ASSERT_EQ(ab->SumMatrix[r][c], a->m[r][c] + b->m[r][c]);
        EXPECT_TRUE(sameRows0To127(ab->SumMatrix, ba->SumMatrix));
        EXPECT_EQ(ab->FilesOpened, 2);

        // A later load replaces the earlier one instead of adding to it.
        ASSERT_TRUE(LoadMatrixFiles(*ab, { (dir / "b.big").string() }));
        EXPECT_TRUE(sameRows0To127(ab->SumMatrix, b->m));
        EXPECT_EQ(ab->FilesOpened, 1);
    }

    // The command line's load skips the copies a reduction makes moot: once reduced, the store must be exactly
    // what a full load and the same reduction give, whatever an earlier load, failed or not, left in it.
    TEST(loadMatrixFilesToReduce, ReducedStoreIsThatOfAFullLoad)
    {
        TempDir dir;
        std::vector<std::string> names;
        for (unsigned seed = 1; seed <= 3; ++seed) {
            names.push_back((dir / ("run" + std::to_string(seed) + ".big")).string());
            test::writeMatrix(names.back(), randomMatrix(seed)->m); // row 128 too, which is never summed
        }
        const std::string missing = (dir / "missing.big").string();
        // The last two cases leave something in the store first, so that a copy skipped wrongly
        // would let old counts through into the comparison.
        const struct {
            const char* what;
            std::vector<std::string> before; // loaded first; a failing load when it names the missing file
            std::vector<std::string> files;
        } cases[] = {
            { "one run into a fresh store", {}, { names[0] } },
            { "three runs", {}, names },
            { "after another load", { names[1], names[2] }, { names[0] } },
            { "after a load that failed half way", { names[2], names[1], missing }, { names[0], names[1] } },
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.what);
            auto full = makeStore();
            auto light = makeStore();
            if (!c.before.empty()) {
                // The earlier load is expected to fail exactly when its list ends in the missing
                // file; by then two readable runs have come before it.
                EXPECT_EQ(bool(loadMatrixFilesToReduce(*light, c.before)), c.before.back() != missing);
                // Done even after the failed load, so the work matrix too holds old results before
                // the load under test.
                Reduce(*light, "9");
            }
            ASSERT_TRUE(LoadMatrixFiles(*full, c.files));
            ASSERT_TRUE(loadMatrixFilesToReduce(*light, c.files));
            // The window is set after loading because a load puts it back to 1 and 128. Both
            // stores then get the same window and shift, which leaves the way of loading as their
            // only difference.
            for (SpectrumStore* store : { full.get(), light.get() }) {
                store->AmpLow = 30;
                store->AmpHigh = 90;
                Reduce(*store, "-3");
            }
            EXPECT_TRUE(test::sameState(*full, *light));
        }
    }

    // Runs a front end already holds in memory sum as their files would, in any mix with files.
    TEST(loadRunsToReduce, RunsInMemoryLoadAsTheirFiles)
    {
        TempDir dir;
        std::vector<std::unique_ptr<MatrixBox>> runs;
        std::vector<std::string> names;
        for (unsigned seed = 1; seed <= 3; ++seed) {
            runs.push_back(randomMatrix(seed));
            names.push_back((dir / ("run" + std::to_string(seed) + ".big")).string());
            test::writeMatrix(names.back(), runs.back()->m);
        }
        // The source points at the first cell of a matrix that runs owns, so runs must outlive the
        // load. The name matches no file written here; the counts come from the pointer.
        const auto memory = [&](int k) { return RunSource { "run" + std::to_string(k), &runs[k]->m[0][0] }; };
        // A null pointer marks a source that is read from the file of that name.
        const auto file = [&](int k) { return RunSource { names[k], nullptr }; };
        const struct {
            const char* what;
            std::vector<RunSource> sources;
        } cases[] = {
            { "one in memory", { memory(0) } },
            { "all in memory", { memory(0), memory(1), memory(2) } },
            { "memory first", { memory(0), file(1), file(2) } },
            { "file first", { file(0), memory(1), file(2) } },
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.what);
            // In each case position k holds run k, whether in memory or on disk, so the matching
            // files are simply the first names. For "one in memory" that is run1.big alone.
            const std::vector<std::string> files(names.begin(), names.begin() + long(c.sources.size()));
            auto expected = makeStore();
            auto loaded = makeStore();
            ASSERT_TRUE(loadMatrixFilesToReduce(*expected, files));
            ASSERT_TRUE(loadRunsToReduce(*loaded, c.sources));
            for (SpectrumStore* store : { expected.get(), loaded.get() })
                Reduce(*store, "-3");
            EXPECT_TRUE(test::sameState(*expected, *loaded));
        }

        // Each cell is 15 below the largest 32-bit count, so adding it to a run overflows at the
        // first cell whose count is above 15.
        auto full = std::make_unique<MatrixBox>();
        for (auto& row : full->m)
            std::fill(std::begin(row), std::end(row), 0xFFFFFFF0u);
        auto store = makeStore();
        // The name starts with a space because the message puts it straight after "file"; this is
        // how the text checked below comes to read "file runs[1]".
        const FileResult overflow = loadRunsToReduce(*store, { memory(0), { " runs[1]", &full->m[0][0] } });
        // An overflow counts as malformed input, like a file that is too short and unlike one that
        // cannot be opened.
        EXPECT_TRUE(overflow.malformed);
        EXPECT_EQ(overflow.message.rfind("Count overflow adding file runs[1] (row ", 0), 0u) << overflow.message;
    }

    // A .big file as it lies on disk, row 128 too; a short file is malformed, a missing one is the system's refusal.
    TEST(readMatrixFile, ReadsAllRowsAndTellsMalformedFromUnreadable)
    {
        TempDir dir;
        const auto run = randomMatrix(7);
        test::writeMatrix(dir / "run.big", run->m);
        // Just four bytes are missing, so a check that only asks whether something was read would
        // not notice.
        test::writeBytes(dir / "short.big", run->m, kMatrixBytes - 4);
        auto read = std::make_unique<MatrixBox>();
        ASSERT_TRUE(readMatrixFile((dir / "run.big").string(), read->m));
        EXPECT_EQ(std::memcmp(read->m, run->m, kMatrixBytes), 0);
        // Reads into the matrix that still holds the complete run; the missing end must be
        // reported, not covered by what is already there.
        const FileResult shortFile = readMatrixFile((dir / "short.big").string(), read->m);
        EXPECT_FALSE(shortFile.ok);
        EXPECT_TRUE(shortFile.malformed);
        const FileResult missing = readMatrixFile((dir / "missing.big").string(), read->m);
        EXPECT_FALSE(missing.ok);
        EXPECT_FALSE(missing.malformed);
    }

    // An overflowing sum leaves the load in force untouched and names the file. Files that cannot be read are in
    // badinput_test.cpp.
    TEST(LoadMatrixFiles, OverflowNamesTheFileAndChangesNothing)
    {
        TempDir dir;
        const auto good = randomMatrix(4);
        test::writeMatrix(dir / "good.big", good->m);
        auto full = std::make_unique<MatrixBox>();
        // Alone such a matrix loads without trouble. Only a second file can push a cell over the
        // limit, which is why the message has to name good.big.
        for (auto& row : full->m)
            for (auto& cell : row)
                cell = 0xFFFFFFF0u;
        test::writeMatrix(dir / "full.big", full->m);

        // An earlier load and reduction that must survive the failed load.
        const auto earlier = randomMatrix(5);
        test::writeMatrix(dir / "earlier.big", earlier->m);
        auto store = makeStore();
        ASSERT_TRUE(LoadMatrixFiles(*store, { (dir / "earlier.big").string() }));
        // A window and a shift of its own give the store a state that neither a fresh store nor a
        // plain load would have.
        store->AmpLow = 20;
        store->AmpHigh = 30;
        Reduce(*store, "9");

        // A copy of the whole store, taken after the reduction, so the comparison covers the
        // window and the work matrix as well as the sum. It lives on the heap, away from the
        // stack.
        const auto before = std::make_unique<SpectrumStore>(*store);
        // The order is deliberate: full.big is taken in without error, and the load fails when
        // part of the work is already done.
        const FileResult result = LoadMatrixFiles(*store, { (dir / "full.big").string(), (dir / "good.big").string() });
        EXPECT_FALSE(result.ok);
        EXPECT_NE(result.message.find((dir / "good.big").string()), std::string::npos) << result.message;
        EXPECT_NE(result.message.find("overflow"), std::string::npos) << result.message;
        EXPECT_TRUE(test::sameState(*store, *before));
    }

    // A short file must not be completed from what an earlier file left in the read buffer.
    TEST(LoadMatrixFiles, ShortFileIsNeverSummedFromStaleBuffer)
    {
        TempDir dir;
        const auto full = randomMatrix(6);
        test::writeMatrix(dir / "full.big", full->m);
        // Holds the first half of the very matrix in full.big. After that file the read buffer
        // would already contain the missing rows, so a loader that ignored the length would find
        // plausible counts.
        test::writeBytes(dir / "half.big", full->m, kMatrixBytes / 2);
        auto store = makeStore();
        EXPECT_FALSE(LoadMatrixFiles(*store, { (dir / "full.big").string(), (dir / "half.big").string() }).ok);
        // The first file was complete, yet it does not count as opened: the load succeeds as a
        // whole or not at all.
        EXPECT_EQ(store->FilesOpened, 0);
    }

    TEST(LoadMatrixFiles, SumReachingTheLargestCountIsAccepted)
    {
        TempDir dir;
        auto a = std::make_unique<MatrixBox>();
        auto b = std::make_unique<MatrixBox>();
        // 0xFFFFFFFE + 1 is 0xFFFFFFFF, the largest value 32 bits can hold, so this sum is still
        // exact.
        a->m[7][9] = 0xFFFFFFFEu;
        b->m[7][9] = 1;
        test::writeMatrix(dir / "a.big", a->m);
        test::writeMatrix(dir / "b.big", b->m);
        auto store = makeStore();
        ASSERT_TRUE(LoadMatrixFiles(*store, { (dir / "a.big").string(), (dir / "b.big").string() }));
        EXPECT_EQ(store->SumMatrix[7][9], 0xFFFFFFFFu);

        // One more makes 0xFFFFFFFE + 2, which would wrap to 0. The message gives row and channel
        // as the array indices, counted from 0.
        b->m[7][9] = 2;
        test::writeMatrix(dir / "b.big", b->m);
        const FileResult result = LoadMatrixFiles(*store, { (dir / "a.big").string(), (dir / "b.big").string() });
        EXPECT_FALSE(result.ok);
        EXPECT_NE(result.message.find("row 7, channel 9"), std::string::npos) << result.message;
    }

    TEST(SaveMatrixFile, NothingLoadedWritesZeros)
    {
        TempDir dir;
        auto store = makeStore();
        ASSERT_TRUE(SaveMatrixFile(*store, (dir / "zero.big").string()));
        // The file has its full size even with nothing loaded, row 128 included, so it can be read
        // back as a matrix.
        EXPECT_EQ(test::readBytes(dir / "zero.big"), std::string(kMatrixBytes, '\0'));
    }

    TEST(SaveMatrixFile, RoundTripKeepsRowZeroUnrotatedAndRow128Zero)
    {
        TempDir dir;
        const auto file = randomMatrix(8);
        test::writeMatrix(dir / "in.big", file->m);
        auto store = makeStore();
        ASSERT_TRUE(LoadMatrixFiles(*store, { (dir / "in.big").string() }));

        Reduce(*store, "0");
        ASSERT_TRUE(SaveMatrixFile(*store, (dir / "same.big").string()));
        // Rows 0 to 127 take 128 * 4096 = 524288 bytes and come back unchanged with a shift of 0.
        // The last 4096 bytes are row 128, which the load dropped, so they are zeros whatever the
        // input file had there.
        EXPECT_EQ(test::readBytes(dir / "same.big"),
            test::readBytes(dir / "in.big").substr(0, 128 * 4096) + std::string(4096, '\0'));

        Reduce(*store, "5");
        ASSERT_TRUE(SaveMatrixFile(*store, (dir / "shifted.big").string()));
        auto again = makeStore();
        ASSERT_TRUE(LoadMatrixFiles(*again, { (dir / "shifted.big").string() }));
        EXPECT_TRUE(sameRows0To127(again->SumMatrix, store->WorkMatrix));
        // Row 0 is exempt from the rotation and must equal the input even with a shift of 5.
        EXPECT_EQ(0, std::memcmp(again->SumMatrix[0], file->m[0], sizeof file->m[0]));
        // The upper 512 channels of a row rotate among themselves. For j = 510 the source is 512 +
        // 515 % 512 = 515, so counts leaving one end of this half come in at the other and never
        // reach channels 0 to 511.
        for (int j = 0; j < 512; ++j)
            ASSERT_EQ(again->SumMatrix[1][512 + j], file->m[1][512 + (j + 5) % 512]);
        // Loading the shifted file and reducing with the same shift rotates once more.
        Reduce(*again, "5");
        // The saved file already has the rotation in it, so the shifts add up: 5 + 5 = 10. For j =
        // 505 the source is again channel 515.
        for (int j = 0; j < 512; ++j)
            ASSERT_EQ(again->WorkMatrix[1][512 + j], file->m[1][512 + (j + 10) % 512]);
    }

    TEST(writeFile, FailuresAreReportedWithTheName)
    {
        TempDir dir;
        struct Case {
            const char* name;
            std::string path;
            std::string message;
        };
        // Even root cannot create files in /proc, so the first case fails whoever runs the test.
        const Case cases[] = {
            { "folder nothing can be created in", "/proc/velofold-test.big", "Error open file" },
            { "empty name", "", "Error open file" },
        };
        const char bytes[] = "data";
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            const FileResult result = writeFile(c.path, bytes, sizeof bytes);
            EXPECT_FALSE(result.ok);
            EXPECT_NE(result.message.find(c.message), std::string::npos) << result.message;
            EXPECT_NE(result.message.find(c.path), std::string::npos) << result.message;
        }
    }

    TEST(writeFile, ReplacingKeepsTheModeAndNewFilesFollowTheUmask)
    {
        TempDir dir;
        // Every bit of the mode, the set-id and sticky bits too, survives the replacement.
        for (const mode_t mode : { 0640, 0600, 0755, 0200, 04755, 02750, 01644, 06777 }) {
            SCOPED_TRACE(testing::Message() << std::oct << mode);
            test::writeBytes(dir / "old.dat", "old", 3);
            // Set by chmod and not at creation, where the umask would take bits away; this way the
            // file has exactly the mode of the table.
            ASSERT_EQ(::chmod((dir / "old.dat").c_str(), mode), 0);
            ASSERT_TRUE(writeFile((dir / "old.dat").string(), "new", 3));
            EXPECT_EQ(test::readBytes(dir / "old.dat"), "new");
            struct stat info { };
            ::stat((dir / "old.dat").c_str(), &info);
            EXPECT_EQ(info.st_mode & 07777, mode);
            // The next round then starts from a new file, with no mode or owner carried over.
            fs::remove(dir / "old.dat");
        }

        struct Case {
            mode_t umask;
            mode_t mode;
        };
        // A new file gets 0666 without the bits of the umask: with 027 that is 0640, with 0 it
        // stays 0666.
        for (const Case& c : { Case { 022, 0644 }, Case { 077, 0600 }, Case { 0, 0666 }, Case { 027, 0640 } }) {
            SCOPED_TRACE(testing::Message() << "umask " << std::oct << c.umask);
            // The umask belongs to the whole process, so it is put back before the result is
            // asserted. A failing ASSERT returns at once and would otherwise leave the changed
            // value to later tests.
            const mode_t saved = ::umask(c.umask);
            const bool written = bool(writeFile((dir / "new.dat").string(), "x", 1));
            ::umask(saved);
            ASSERT_TRUE(written);
            struct stat info { };
            ::stat((dir / "new.dat").c_str(), &info);
            EXPECT_EQ(info.st_mode & 07777, c.mode);
            fs::remove(dir / "new.dat");
        }
        EXPECT_TRUE(entries(dir.path()).empty());
    }

    // Here the target exists already and the link text is an absolute path. The link must stay a
    // link and the new content must be found under the target's own name.
    TEST(writeFile, SavingThroughALinkReplacesTheTarget)
    {
        TempDir dir;
        test::writeBytes(dir / "target.big", "old", 3);
        fs::create_symlink(dir / "target.big", dir / "link.big");
        ASSERT_TRUE(writeFile((dir / "link.big").string(), "new", 3));
        EXPECT_TRUE(fs::is_symlink(dir / "link.big"));
        EXPECT_EQ(test::readBytes(dir / "target.big"), "new");
    }

} // namespace
} // namespace velofold
