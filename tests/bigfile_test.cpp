/*
 * Checks loading .big matrices, saving them and replacing files on disk, using real files in a
 * temporary folder. Random counts are written out, summed by LoadMatrixFiles into SumMatrix,
 * rotated into WorkMatrix by Reduce and written back by SaveMatrixFile, and the results are
 * compared with the counts they came from. The failure tests compare the store with a copy taken
 * before the call. The last tests call WriteFile directly and look at the message, the old
 * contents, the mode and the names left in the folder.
 */
#include "files/atomicwrite.h"
#include "files/bigfile.h"
#include "store/reduction.h"
#include "testutil.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace velofold {
namespace {

namespace fs = std::filesystem;
using test::makeStore;
using test::TempDir;

// Wraps the array in a struct, which std::make_unique can create on the heap and which can be
// copied as a whole; a bare array type allows neither. One matrix takes 129 rows of 4096 bytes,
// 528384 in all.
struct MatrixBox {
    Matrix m {};
};

std::unique_ptr<MatrixBox> randomMatrix(unsigned seed, std::uint32_t high = 100000)
{
    auto box = std::make_unique<MatrixBox>();
    test::fillRandom(box->m, seed, 0, high);
    return box;
}

// Compares the first 128 * 4096 = 524288 bytes. Row 128 is left out because a load leaves it zero
// whatever the file holds there.
bool sameRows0To127(const Matrix& a, const Matrix& b) { return std::memcmp(a, b, 128 * sizeof a[0]) == 0; }

TEST(LoadMatrixFiles, OneFileBecomesTheSumAndResetsTheWindow)
{
    TempDir dir;
    const auto file = randomMatrix(1);
    test::writeMatrix(dir / "a.big", file->m);
    auto store = makeStore();
    // Neither value is the one a load sets, so the checks for 1 and 128 below pass only if the
    // load resets the window.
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

TEST(LoadMatrixFiles, LongFileIsReadFromItsFirstMatrix)
{
    TempDir dir;
    const auto file = randomMatrix(3);
    std::string bytes(reinterpret_cast<const char*>(file->m), sizeof(Matrix));
    bytes += "trailing bytes that are not counts";
    test::writeBytes(dir / "long.big", bytes.data(), bytes.size());
    auto store = makeStore();
    ASSERT_TRUE(LoadMatrixFiles(*store, { (dir / "long.big").string() }));
    EXPECT_TRUE(sameRows0To127(store->SumMatrix, file->m));
}

// Every way a load can fail leaves the load in force untouched and names the file.
TEST(LoadMatrixFiles, FailureNamesTheFileAndChangesNothing)
{
    TempDir dir;
    const auto good = randomMatrix(4);
    test::writeMatrix(dir / "good.big", good->m);
    const std::string shortBytes(kMatrixBytes - 1, '\x01');
    test::writeBytes(dir / "short.big", shortBytes.data(), shortBytes.size());
    test::writeBytes(dir / "empty.big", "", 0);
    fs::create_directory(dir / "folder.big");
    auto full = std::make_unique<MatrixBox>();
    // A cell of 0xFFFFFFF0 has room for 15 more, so adding good.big overflows at the first count
    // of 16 or above. The full file comes first in its case, which makes good.big the file the
    // message has to name.
    for (auto& row : full->m)
        for (auto& cell : row)
            cell = 0xFFFFFFF0u;
    test::writeMatrix(dir / "full.big", full->m);

    struct Case {
        const char* name;
        std::vector<std::string> files;
        std::string failing;
        std::string message;
    };
    const std::string goodName = (dir / "good.big").string();
    // The missing and short files follow a good one, so the load fails after a valid file has gone
    // before and must still leave nothing of it in the store.
    const Case cases[] = {
        { "missing", { goodName, (dir / "none.big").string(), goodName }, (dir / "none.big").string(),
            "Error open file" + (dir / "none.big").string() },
        { "short", { goodName, (dir / "short.big").string() }, (dir / "short.big").string(), "528383 bytes" },
        { "empty", { (dir / "empty.big").string() }, (dir / "empty.big").string(), "0 bytes" },
        { "directory", { (dir / "folder.big").string() }, (dir / "folder.big").string(), "Error read file" },
        { "overflow", { (dir / "full.big").string(), goodName }, goodName, "overflow" },
    };

    // An earlier load and reduction that must survive every failed load.
    const auto earlier = randomMatrix(5);
    test::writeMatrix(dir / "earlier.big", earlier->m);
    auto store = makeStore();
    ASSERT_TRUE(LoadMatrixFiles(*store, { (dir / "earlier.big").string() }));
    // A narrowed window and a shift of 9 differ from what a load leaves behind, so a failed load
    // that resets either one shows up in the comparison.
    store->AmpLow = 20;
    store->AmpHigh = 30;
    Reduce(*store, "9");

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto before = std::make_unique<SpectrumStore>(*store);
        const FileResult result = LoadMatrixFiles(*store, c.files);
        EXPECT_FALSE(result.ok);
        EXPECT_NE(result.message.find(c.failing), std::string::npos) << result.message;
        EXPECT_NE(result.message.find(c.message), std::string::npos) << result.message;
        EXPECT_TRUE(test::sameState(*store, *before));
    }
}

// A short file must not be completed from what an earlier file left in the read buffer.
TEST(LoadMatrixFiles, ShortFileIsNeverSummedFromStaleBuffer)
{
    TempDir dir;
    const auto full = randomMatrix(6);
    test::writeMatrix(dir / "full.big", full->m);
    // Half of 528384 bytes is 264192, which ends in the middle of row 64. A reused buffer would
    // still hold the other half of the same matrix, so a sum made from it would look right and
    // only the refusal tells the difference.
    test::writeBytes(dir / "half.big", full->m, kMatrixBytes / 2);
    auto store = makeStore();
    EXPECT_FALSE(LoadMatrixFiles(*store, { (dir / "full.big").string(), (dir / "half.big").string() }).ok);
    EXPECT_EQ(store->FilesOpened, 0);
}

TEST(LoadMatrixFiles, UnreadableFileIsRejected)
{
    if (::geteuid() == 0)
        GTEST_SKIP() << "root reads files whatever their mode";
    TempDir dir;
    const auto file = randomMatrix(7);
    test::writeMatrix(dir / "locked.big", file->m);
    fs::permissions(dir / "locked.big", fs::perms::none);
    auto store = makeStore();
    const FileResult result = LoadMatrixFiles(*store, { (dir / "locked.big").string() });
    EXPECT_EQ(result.message, "Error open file" + (dir / "locked.big").string());
}

TEST(LoadMatrixFiles, SumReachingTheLargestCountIsAccepted)
{
    TempDir dir;
    auto a = std::make_unique<MatrixBox>();
    auto b = std::make_unique<MatrixBox>();
    a->m[7][9] = 0xFFFFFFFEu;
    b->m[7][9] = 1;
    test::writeMatrix(dir / "a.big", a->m);
    test::writeMatrix(dir / "b.big", b->m);
    auto store = makeStore();
    ASSERT_TRUE(LoadMatrixFiles(*store, { (dir / "a.big").string(), (dir / "b.big").string() }));
    EXPECT_EQ(store->SumMatrix[7][9], 0xFFFFFFFFu);

    // 0xFFFFFFFE + 1 above just fits a cell, but 0xFFFFFFFE + 2 is 2^32 and would wrap to 0. The
    // message has to say where that happens.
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
    auto expected = std::make_unique<MatrixBox>(*file);
    std::memset(expected->m[128], 0, sizeof expected->m[128]);
    // With a shift of 0 the first 524288 bytes come back as they were, and the last 4096, row 128,
    // are zero whatever the input had there.
    EXPECT_EQ(test::readBytes(dir / "same.big"), test::readBytes(dir / "in.big").substr(0, 128 * 4096)
            + std::string(4096, '\0'));

    Reduce(*store, "5");
    ASSERT_TRUE(SaveMatrixFile(*store, (dir / "shifted.big").string()));
    auto again = makeStore();
    ASSERT_TRUE(LoadMatrixFiles(*again, { (dir / "shifted.big").string() }));
    EXPECT_TRUE(sameRows0To127(again->SumMatrix, store->WorkMatrix));
    EXPECT_EQ(0, std::memcmp(again->SumMatrix[0], file->m[0], sizeof file->m[0]));
    // The upper half rotates within itself: channel 512 takes the count of 517, and channel 1023
    // takes that of 512 + 516 % 512 = 516.
    for (int j = 0; j < 512; ++j)
        ASSERT_EQ(again->SumMatrix[1][512 + j], file->m[1][512 + (j + 5) % 512]);
    // Loading the shifted file and reducing with the same shift rotates once more.
    Reduce(*again, "5");
    // The two shifts add up to 10, so channel 512 now holds the count of channel 522 in the first
    // file.
    for (int j = 0; j < 512; ++j)
        ASSERT_EQ(again->WorkMatrix[1][512 + j], file->m[1][512 + (j + 10) % 512]);
}

// Sorts the names because directory_iterator gives them in no set order. A temporary left by
// WriteFile would appear as one name too many.
std::vector<std::string> entries(const fs::path& folder)
{
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

TEST(WriteFile, FailuresAreReportedWithTheName)
{
    TempDir dir;
    struct Case {
        const char* name;
        std::string path;
        std::string message;
    };
    // A missing folder, or one that takes no new files, fails on opening. /dev/full opens but
    // refuses writes for lack of space, which is how the write error is reached.
    const Case cases[] = {
        { "missing folder", (dir / "no/such/folder/x.big").string(), "Error open file" },
        { "folder nothing can be created in", "/proc/velofold-test.big", "Error open file" },
        { "device without space", "/dev/full", "Error write file/dev/full (No space left on device)" },
        { "empty name", "", "Error open file" },
    };
    const char bytes[] = "data";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const FileResult result = WriteFile(c.path, bytes, sizeof bytes);
        EXPECT_FALSE(result.ok);
        EXPECT_NE(result.message.find(c.message), std::string::npos) << result.message;
        EXPECT_NE(result.message.find(c.path), std::string::npos) << result.message;
    }
}

TEST(WriteFile, ReadOnlyFolderFails)
{
    if (::geteuid() == 0)
        GTEST_SKIP() << "root writes into read-only folders";
    TempDir dir;
    fs::create_directory(dir / "ro");
    // Read and execute let the path be looked up but no file be created, so the failure comes
    // before a single byte is written.
    fs::permissions(dir / "ro", fs::perms::owner_read | fs::perms::owner_exec);
    const FileResult result = WriteFile((dir / "ro/x.big").string(), "x", 1);
    EXPECT_EQ(result.message, "Error open file" + (dir / "ro/x.big").string());
}

// A write that fails half way (here: the file size limit) must leave the previous file whole.
TEST(WriteFile, FailedReplaceKeepsTheOldFileAndLeavesNoTemporary)
{
    TempDir dir;
    const std::string old = "the previous contents";
    test::writeBytes(dir / "kept.spc", old.data(), old.size());

    // By default this signal ends the process. When it is ignored, a write past the limit returns
    // an error that WriteFile can report.
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit saved {};
    ::getrlimit(RLIMIT_FSIZE, &saved);
    rlimit small = saved;
    // The first 1000 of the 100000 bytes fit, so the write fails part way. Only the soft limit is
    // lowered, which lets the process raise it again afterwards without privileges.
    small.rlim_cur = 1000;
    ::setrlimit(RLIMIT_FSIZE, &small);
    const std::string big(100000, 'x');
    const FileResult result = WriteFile((dir / "kept.spc").string(), big.data(), big.size());
    ::setrlimit(RLIMIT_FSIZE, &saved);

    EXPECT_FALSE(result.ok);
    EXPECT_NE(result.message.find("Error write file" + (dir / "kept.spc").string()), std::string::npos)
        << result.message;
    EXPECT_EQ(test::readBytes(dir / "kept.spc"), old);
    EXPECT_EQ(entries(dir.path()), std::vector<std::string> { "kept.spc" });
}

TEST(WriteFile, ReplacingKeepsTheModeAndNewFilesFollowTheUmask)
{
    TempDir dir;
    test::writeBytes(dir / "old.dat", "old", 3);
    ::chmod((dir / "old.dat").c_str(), 0640);
    ASSERT_TRUE(WriteFile((dir / "old.dat").string(), "new", 3));
    EXPECT_EQ(test::readBytes(dir / "old.dat"), "new");
    struct stat info {};
    ::stat((dir / "old.dat").c_str(), &info);
    EXPECT_EQ(info.st_mode & 07777, 0640u);

    // The umask belongs to the whole process, so it is put back right after the write. The new
    // file gets 0666 & ~022 = 0644.
    const mode_t saved = ::umask(022);
    ASSERT_TRUE(WriteFile((dir / "new.dat").string(), "x", 1));
    ::umask(saved);
    ::stat((dir / "new.dat").c_str(), &info);
    EXPECT_EQ(info.st_mode & 07777, 0644u);
    EXPECT_EQ(entries(dir.path()), (std::vector<std::string> { "new.dat", "old.dat" }));
}

TEST(WriteFile, SavingThroughALinkReplacesTheTarget)
{
    TempDir dir;
    test::writeBytes(dir / "target.big", "old", 3);
    fs::create_symlink(dir / "target.big", dir / "link.big");
    ASSERT_TRUE(WriteFile((dir / "link.big").string(), "new", 3));
    // Renaming a new file onto the link's name would replace the link and leave target.big with
    // the old bytes. The two checks together rule this out.
    EXPECT_TRUE(fs::is_symlink(dir / "link.big"));
    EXPECT_EQ(test::readBytes(dir / "target.big"), "new");
}

} // namespace
} // namespace velofold
