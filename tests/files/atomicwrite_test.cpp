// Where a name given for writing leads, and what a save may change there: only the content of a regular file.
#include "files/atomicwrite.h"
#include "files/outputtarget.h"
#include "testutil.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <functional>
#include <grp.h>
#include <poll.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace velofold {
namespace {

    namespace fs = std::filesystem;
    using test::entries;
    using test::TempDir;

    // Serves as both the user and the group id. It is numeric, so no account lookup is needed in
    // the forked child.
    constexpr uid_t kNobody = 65534;

    // The tests compare this number before and after a save: the same inode means the file was
    // written where it stands, another one means a new file took its place. It follows links, and
    // gives 0 when the name leads nowhere.
    ino_t inodeOf(const fs::path& path)
    {
        // The word struct is needed here, since stat also names the function called on the next
        // line.
        struct stat info { };
        return ::stat(path.c_str(), &info) == 0 ? info.st_ino : 0;
    }

    // Runs body in a child process, as the user nobody when we are root (so that folder permissions bind), and
    // returns its exit code; the child's expectations are reported through it.
    int runAsAnotherUser(const std::function<int()>& body)
    {
        // The child works on a copy of the parent's memory, so nothing body stores, nor a gtest
        // failure recorded in it, reaches the parent. Checks inside body must therefore be folded
        // into the returned number.
        const pid_t child = ::fork();
        if (child == 0) {
            // The order matters: once setuid has given up root, the process may no longer change
            // its groups. Clearing the supplementary groups keeps root's memberships from granting
            // access that nobody would not have. Exit code 100 tells a failed switch apart from
            // the 0 and 1 that the bodies return.
            if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0))
                ::_exit(100);
            ::_exit(body());
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        // A child ended by a signal has no exit code; 200 stands for that, so a crash cannot pass
        // for the expected 0.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 200;
    }

    // ---------------------------------------------------------------------------------------------------------------

    TEST(resolveOutput, EverySpellingOfAnOpenDescriptorIsThatStream)
    {
        // The main thread's id equals the process id, which is why the same number also works
        // below /proc/<pid>/task/.
        const std::string pid = std::to_string(::getpid());
        TempDir dir;
        fs::create_symlink("/dev/stdout", dir / "to-stdout");
        fs::create_symlink(dir / "to-stdout", dir / "to-link-to-stdout");
        // Both the literal names and links made by the test must end at the descriptor. The long
        // run of ".." relies on the parent of the root being the root itself: surplus steps do no
        // harm, so the relative name reaches /dev/stdout unless the working directory lies deeper
        // than the run.
        const struct {
            std::string name;
            int descriptor;
        } cases[] = {
            { "/dev/stdout", 1 },
            { "/dev/stderr", 2 },
            { "/dev/fd/1", 1 },
            { "/dev/fd/2", 2 },
            { "/proc/self/fd/1", 1 },
            { "/proc/thread-self/fd/1", 1 },
            { "/proc/" + pid + "/fd/1", 1 },
            { "/proc/" + pid + "/task/" + pid + "/fd/2", 2 },
            { "//dev/./stdout", 1 },
            { "/dev/../dev/stdout", 1 },
            { "../../../../../../../../../../../../dev/stdout", 1 },
            { (dir / "to-stdout").string(), 1 },
            { (dir / "to-link-to-stdout").string(), 1 },
        };
        for (const auto& c : cases) {
            const OutputTarget target = resolveOutput(c.name);
            EXPECT_EQ(target.kind, OutputTarget::Kind::OwnStream) << c.name;
            EXPECT_EQ(target.descriptor, c.descriptor) << c.name;
        }
        // A well-formed descriptor name with nothing open behind it reports the bad descriptor,
        // not a missing file. The number is high so that the test process is unlikely to have it
        // open.
        EXPECT_EQ(resolveOutput("/dev/fd/987").error, EBADF);
    }

    TEST(resolveOutput, LinksAreFollowedToWhereTheyLead)
    {
        TempDir dir;
        fs::create_directory(dir / "sub");
        test::writeBytes(dir / "sub/file", "x", 1);
        // A relative link counts from the folder that holds it, not from the working directory, so
        // this one leads to sub/file inside the temporary folder.
        fs::create_symlink("sub/file", dir / "relative");
        fs::create_symlink("sub/missing", dir / "dangling");
        // Two hops: to-dangling leads to dangling, which leads to sub/missing. The expected path
        // is that last name, where a new file would have to be created.
        fs::create_symlink("dangling", dir / "to-dangling");
        fs::create_symlink("loop-b", dir / "loop-a");
        fs::create_symlink("loop-a", dir / "loop-b");
        fs::create_symlink("self", dir / "self");
        // Used below as a folder in the middle of a name, so that a loop is met before the last
        // component is reached.
        fs::create_symlink("folder-loop", dir / "folder-loop");
        // The temporary folder may itself be reached through a link, and the expected paths are
        // fully resolved, so they are built on its canonical form.
        const std::string real = fs::canonical(dir.path()).string();
        // A failed target carries an error and an empty path; the other kinds carry a path and
        // error 0. "sub" and "sub/" differ on purpose: the first names an existing thing that is
        // not a regular file, while the trailing slash asks for a folder and is refused with
        // EISDIR.
        const struct {
            std::string name;
            OutputTarget::Kind kind;
            std::string path;
            int error;
        } cases[] = {
            { "relative", OutputTarget::Kind::Regular, real + "/sub/file", 0 },
            { "dangling", OutputTarget::Kind::Missing, real + "/sub/missing", 0 },
            { "to-dangling", OutputTarget::Kind::Missing, real + "/sub/missing", 0 },
            { "sub/../sub/./file", OutputTarget::Kind::Regular, real + "/sub/file", 0 },
            { "loop-a", OutputTarget::Kind::Failed, "", ELOOP },
            { "self", OutputTarget::Kind::Failed, "", ELOOP },
            { "folder-loop/x", OutputTarget::Kind::Failed, "", ELOOP },
            { "sub", OutputTarget::Kind::Other, real + "/sub", 0 },
            { "sub/", OutputTarget::Kind::Failed, "", EISDIR },
            { "none/x", OutputTarget::Kind::Failed, "", ENOENT },
            { "", OutputTarget::Kind::Failed, "", ENOENT },
        };
        for (const auto& c : cases) {
            // The empty name is passed bare. Joined to dir it would become the folder's name with
            // a trailing slash, which is the "sub/" case and not the empty one.
            const OutputTarget target = resolveOutput(c.name.empty() ? c.name : (dir / c.name).string());
            EXPECT_EQ(target.kind, c.kind) << c.name;
            EXPECT_EQ(target.path, c.path) << c.name;
            EXPECT_EQ(target.error, c.error) << c.name;
        }
    }

    // ---------------------------------------------------------------------------------------------------------------

    TEST(writeFile, EveryFailureSaysWhy)
    {
        TempDir dir;
        fs::create_symlink("loop-b", dir / "loop-a");
        fs::create_symlink("loop-a", dir / "loop-b");
        // 256 characters is one more than the 255 that common Linux file systems allow in a single
        // name. The reasons are the system's own texts for the error numbers, so they hold for an
        // untranslated locale.
        const struct {
            std::string name;
            std::string reason;
        } cases[] = {
            { (dir / "none/x.spc").string(), "No such file or directory" },
            { (dir / "loop-a").string(), "Too many levels of symbolic links" },
            { (dir / std::string(256, 'n')).string(), "File name too long" },
            { dir.path().string(), "Is a directory" },
            { "", "No such file or directory" },
        };
        for (const auto& c : cases) {
            const FileResult result = writeFile(c.name, "new", 3);
            EXPECT_FALSE(result.ok) << c.name;
            // "Error open file" has 15 characters and the name follows with no space between, so
            // the prefix compared is 15 plus the name's length. For the empty name just the 15
            // remain.
            EXPECT_EQ(result.message.substr(0, 15 + c.name.size()), "Error open file" + c.name);
            EXPECT_NE(result.message.find("(" + c.reason + ")"), std::string::npos) << result.message;
        }
        EXPECT_TRUE(fs::is_symlink(dir / "loop-a")) << "the loop was replaced";
        // With neither a new file nor a temporary beside the two links, the failed saves have left
        // the folder as it was.
        EXPECT_EQ(entries(dir.path()), (std::vector<std::string> { "loop-a", "loop-b" }));
    }

    // The temporary's name does not grow with the file's, so every name the folder takes can be saved.
    TEST(writeFile, LongestNamesSave)
    {
        TempDir dir;
        // 255 is the usual limit for a name. A temporary named after the file plus a suffix would
        // pass that limit at these lengths, while the fixed pattern .velofold-XXXXXX.tmp takes 20
        // characters whatever the target is called.
        for (std::size_t length : { 248, 251, 254, 255 }) {
            const fs::path path = dir / std::string(length, 'a');
            ASSERT_TRUE(writeFile(path.string(), "first", 5)) << length;
            // The first save creates the file and this one replaces it, so both routes are tried
            // at each length.
            const FileResult again = writeFile(path.string(), "second", 6);
            ASSERT_TRUE(again) << length << ": " << again.message;
            EXPECT_EQ(test::readBytes(path), "second");
            fs::remove(path);
        }
        // Each target was removed in the loop, so anything still here would be a leftover
        // temporary.
        EXPECT_TRUE(entries(dir.path()).empty());
    }

    // A save that renamed its temporary onto the name it was given would turn the link into a
    // plain file. The chain has to be followed first, here link-to-link.spc to link.spc to
    // sub/new.spc, and the file made at its end.
    TEST(writeFile, DanglingLinkIsWrittenThrough)
    {
        TempDir dir;
        fs::create_directory(dir / "sub");
        fs::create_symlink("sub/new.spc", dir / "link.spc");
        fs::create_symlink("link.spc", dir / "link-to-link.spc");
        ASSERT_TRUE(writeFile((dir / "link-to-link.spc").string(), "new", 3));
        EXPECT_TRUE(fs::is_symlink(dir / "link.spc"));
        EXPECT_TRUE(fs::is_symlink(dir / "link-to-link.spc"));
        EXPECT_EQ(test::readBytes(dir / "sub/new.spc"), "new");
    }

    TEST(writeFile, OwnerAndGroupAreKept)
    {
        if (::geteuid() != 0)
            GTEST_SKIP() << "only root can give a file to another user";
        TempDir dir;
        test::writeBytes(dir / "theirs.dat", "old", 3);
        // The ids need not belong to an account. They differ from root's, so a replacement that
        // kept its creator's owner and group would show.
        ASSERT_EQ(::chown((dir / "theirs.dat").c_str(), 4321, 4322), 0);
        ASSERT_EQ(::chmod((dir / "theirs.dat").c_str(), 0640), 0);
        ASSERT_TRUE(writeFile((dir / "theirs.dat").string(), "new", 3));
        struct stat info { };
        ASSERT_EQ(::stat((dir / "theirs.dat").c_str(), &info), 0);
        EXPECT_EQ(info.st_uid, 4321u);
        EXPECT_EQ(info.st_gid, 4322u);
        // The mask drops the file type bits but keeps set-user-id, set-group-id and sticky, so one
        // of those appearing by mistake would fail the comparison too.
        EXPECT_EQ(info.st_mode & 07777, 0640u);
        EXPECT_EQ(test::readBytes(dir / "theirs.dat"), "new");
    }

    // A file we may write in a folder where it cannot be replaced is overwritten where it stands, whole.
    TEST(writeFile, WritableFileInAFolderThatCannotTakeAReplacement)
    {
        TempDir dir;
        ::chmod(dir.path().c_str(), 0755); // nobody may pass through
        const bool root = ::geteuid() == 0;
        // Without root the child stays the same user, so the file is already its own and no chown
        // is needed.
        const uid_t user = root ? kNobody : ::geteuid();
        struct Case {
            const char* name;
            mode_t folderMode;
            uid_t fileOwner;
        };
        // Mode 0555 denies creating or renaming entries in the folder, even to the file's owner,
        // while the file itself stays writable.
        std::vector<Case> cases = { { "read-only folder", 0555, user } };
        // In a sticky folder anyone may create a file, but replacing one takes the owner of that
        // file or of the folder, or root. A temporary can thus be made there and the rename still
        // be refused. Setting this up needs a file of another user, hence root.
        if (root)
            cases.push_back({ "sticky folder, file of another user", 01777, 0 });
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            const fs::path folder = dir / c.name;
            fs::create_directory(folder);
            const fs::path file = folder / "kept.dat";
            test::writeBytes(file, "previous content", 16);
            // Mode 0666 lets nobody write the file even where root owns it, as in the sticky case.
            ASSERT_EQ(::chmod(file.c_str(), 0666), 0);
            if (root) {
                ASSERT_EQ(::chown(file.c_str(), c.fileOwner, c.fileOwner), 0);
            }
            // Set last, since a read-only folder could not have taken the file. The mode is opened
            // again at the end of the pass so that the folder can be emptied.
            ASSERT_EQ(::chmod(folder.c_str(), c.folderMode), 0);
            const ino_t inode = inodeOf(file);

            EXPECT_EQ(runAsAnotherUser([&] { return writeFile(file.string(), "new", 3) ? 0 : 1; }), 0);
            // The new content is shorter than the old 16 bytes on purpose: without cutting the
            // file to length this would read "newvious content".
            EXPECT_EQ(test::readBytes(file), "new");
            EXPECT_EQ(inodeOf(file), inode);
            EXPECT_EQ(entries(folder), std::vector<std::string> { "kept.dat" });

            // Cut short by the file size limit: the message says the file may be incomplete.
            const int failed = runAsAnotherUser([&] {
                // By default this signal ends the process when a write passes the size limit.
                // Ignored, the write fails with EFBIG instead, and writeFile gets the chance to
                // report it.
                std::signal(SIGXFSZ, SIG_IGN);
                // Two bytes of the 14 fit, so the save breaks off after it has begun. The limit is
                // set in the child and ends with it, leaving the parent's own writes alone.
                const rlimit small { 2, 2 };
                ::setrlimit(RLIMIT_FSIZE, &small);
                const FileResult result = writeFile(file.string(), "longer content", 14);
                return !result.ok
                        && result.message.find("(File too large; the file may be incomplete)") != std::string::npos
                    ? 0
                    : 1;
            });
            EXPECT_EQ(failed, 0);
            ::chmod(folder.c_str(), 0755);
        }
    }

    TEST(writeFile, StreamsAreWrittenAtTheirPositionNeverReplaced)
    {
        TempDir dir;
        const fs::path log = dir / "log.txt";
        test::writeBytes(log, "previous log\n", 13);
        const ino_t inode = inodeOf(log);

        // Appending, as `>>` opens it; then read-write at the start, as `1<>` does.
        const int appending = ::open(log.c_str(), O_WRONLY | O_APPEND);
        ASSERT_GE(appending, 0);
        // The descriptor is opened without O_CLOEXEC, as an inherited one would be; that separates
        // it from the refused one at the end of this test.
        ASSERT_TRUE(writeFile("/dev/fd/" + std::to_string(appending), "spc\n", 4));
        ::close(appending);
        EXPECT_EQ(test::readBytes(log), "previous log\nspc\n");
        // Both saves must share this descriptor's position: "PRE" fills bytes 0 to 2 and "VIOUS"
        // bytes 3 to 7, giving "PREVIOUS". If each save started at the beginning, the result would
        // be "VIOUSous". The rest of the log must stay, so nothing may be truncated either.
        const int atStart = ::open(log.c_str(), O_RDWR);
        ASSERT_TRUE(writeFile("/proc/self/fd/" + std::to_string(atStart), "PRE", 3));
        ASSERT_TRUE(writeFile("/proc/self/fd/" + std::to_string(atStart), "VIOUS", 5));
        ::close(atStart);
        EXPECT_EQ(test::readBytes(log), "PREVIOUS log\nspc\n");
        EXPECT_EQ(inodeOf(log), inode);

        // Another process's stream: at its end.
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // Opens the log as descriptor 1 of the spawned process, so that /proc/<pid>/fd/1 of that
        // process leads to it.
        posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_APPEND, 0);
        // The argument vector takes pointers to writable characters, so string literals cannot be
        // put in it directly.
        char sleepName[] = "sleep";
        char seconds[] = "60";
        char* argv[] = { sleepName, seconds, nullptr };
        pid_t other = 0;
        // Returns an error number directly, not -1 with errno, so 0 is the one value for success.
        ASSERT_EQ(::posix_spawnp(&other, "sleep", &actions, nullptr, argv, environ), 0);
        posix_spawn_file_actions_destroy(&actions);
        // The process must still be alive here, as its /proc entries go with it. The result is
        // checked after the kill and the wait, so a failed assertion does not leave the sleeper
        // running.
        const FileResult result = writeFile("/proc/" + std::to_string(other) + "/fd/1", "dat\n", 4);
        ::kill(other, SIGKILL);
        ::waitpid(other, nullptr, 0);
        ASSERT_TRUE(result) << result.message;
        EXPECT_EQ(test::readBytes(log), "PREVIOUS log\nspc\ndat\n");
        EXPECT_EQ(inodeOf(log), inode);
        EXPECT_EQ(entries(dir.path()), std::vector<std::string> { "log.txt" });

        // A descriptor the program opened for itself is not a stream it was given.
        const int own = ::open(log.c_str(), O_WRONLY | O_CLOEXEC);
        const FileResult refused = writeFile("/dev/fd/" + std::to_string(own), "x", 1);
        ::close(own);
        EXPECT_FALSE(refused.ok);
        EXPECT_NE(refused.message.find("not a stream given to the program"), std::string::npos) << refused.message;
        // The refusal has to come before any byte is written: the log still ends with "dat".
        EXPECT_EQ(test::readBytes(log), "PREVIOUS log\nspc\ndat\n");
    }

    // A signal that ends the process during a replacement takes the temporary with it. The child is signalled as soon
    // as its temporary appears; tries where the save finished first do not count.
    TEST(writeFile, InterruptingSignalsRemoveTheTemporary)
    {
        // 48 MiB, so that writing the temporary lasts long enough for a signal sent at its
        // creation to arrive before the rename.
        const std::string bytes(48 << 20, 'x');
        for (int signal : { SIGINT, SIGTERM, SIGHUP }) {
            SCOPED_TRACE(strsignal(signal));
            TempDir dir;
            const fs::path target = dir / "run.big";
            int caught = 0;
            // Timing decides whether a signal lands during the save, so up to 30 tries are made.
            // Three hits end the loop early and one is enough to pass.
            for (int attempt = 0; attempt < 30 && caught < 3; ++attempt) {
                // Restored on each try, since an earlier child may have finished its save. It is
                // also written before the watch is set, so that its own creation is not taken for
                // the temporary's.
                test::writeBytes(target, "previous", 8);
                // The watch must stand before the fork; otherwise the child could create its
                // temporary unseen.
                const int watch = ::inotify_init1(IN_CLOEXEC);
                ASSERT_GE(watch, 0);
                ASSERT_GE(::inotify_add_watch(watch, dir.path().c_str(), IN_CREATE), 0);
                const pid_t child = ::fork();
                if (child == 0)
                    ::_exit(writeFile(target.string(), bytes.data(), bytes.size()) ? 0 : 1);
                pollfd created { watch, POLLIN, 0 };
                std::string temporary;
                // The ten seconds keep the test from hanging when no creation is reported. In that
                // case no signal is sent, the child runs to its end, and the empty name fails the
                // length check below.
                if (::poll(&created, 1, 10000) == 1) {
                    // The kernel writes inotify_event records into the buffer, so it needs their
                    // alignment to be read as one. The first record is the one used, and its name
                    // is the temporary's.
                    alignas(inotify_event) char buffer[4096];
                    const ssize_t n = ::read(watch, buffer, sizeof buffer);
                    ::kill(child, signal);
                    if (n > 0)
                        temporary = reinterpret_cast<inotify_event*>(buffer)->name;
                }
                int status = 0;
                ::waitpid(child, &status, 0);
                ::close(watch);
                // Holds whichever way the race went: after a finished save the temporary has
                // become run.big, after a signal it must have been removed.
                EXPECT_EQ(entries(dir.path()), std::vector<std::string> { "run.big" }) << "left: " << temporary;
                // Short and recognisable, whatever the file's name.
                EXPECT_EQ(temporary.size(), std::string(".velofold-XXXXXX.tmp").size()) << temporary;
                EXPECT_EQ(temporary.rfind(".velofold-", 0), 0u) << temporary;
                // A try counts when the child died of this very signal and the old content is
                // still whole, which shows the save was stopped before the replacement.
                if (WIFSIGNALED(status) && WTERMSIG(status) == signal && test::readBytes(target) == "previous")
                    ++caught;
            }
            EXPECT_GE(caught, 1) << "no signal landed during a save";
        }
    }

    // ---------------------------------------------------------------------------------------------------------------

    // Until commit the old files stand and the new contents wait in temporaries; after it every file is new and whole,
    // with the mode it had, and no temporary is left. A name that cannot be saved fails alone, at its own index: one
    // whose folder is missing at once, one that a folder takes before the commit at the commit. The same when the
    // files are put in place on several threads.
    TEST(WriteBatch, CommitPutsEveryFileInPlaceAndOnlyThen)
    {
        // Stands in for a caller's thread pool: body must run once for each index below count, and
        // the call may return only when all have finished. For the six files here one thread takes
        // 0, 2, 4 and the other 1, 3, 5.
        const WriteBatch::ForEach twoThreads = [](std::size_t count, const std::function<void(std::size_t)>& body) {
            std::vector<std::thread> threads;
            for (std::size_t t = 0; t < 2; ++t)
                threads.emplace_back([&, t] {
                    for (std::size_t k = t; k < count; k += 2)
                        body(k);
                });
            for (std::thread& thread : threads)
                thread.join();
        };
        for (const bool threaded : { false, true }) {
            SCOPED_TRACE(threaded ? "on two threads" : "on one");
            TempDir dir;
            test::writeBytes(dir / "kept.spc", "old", 3);
            fs::permissions(dir / "kept.spc", fs::perms(0640));
            fs::create_symlink("target.dat", dir / "link.dat");
            WriteBatch batch;
            // A file's place in this table is also the index add must return and the place of its
            // result after commit. The failing names sit in the middle, so a skipped slot would
            // shift the result of last.spc.
            const struct {
                std::string name;
                std::string bytes;
                bool ok;
            } cases[] = {
                { "kept.spc", "new spectrum", true },
                { "fresh.spc", "fresh", true },
                { "link.dat", "through the link", true },
                { "no-such-folder/x.spc", "lost", false },
                { "taken.spc", "lost at the commit", false },
                { "last.spc", "last", true },
            };
            // A name that fails at once still gets its index, so add's return value does not tell
            // whether the file can be saved.
            for (std::size_t k = 0; k < std::size(cases); ++k)
                EXPECT_EQ(batch.add((dir / cases[k].name).string(), cases[k].bytes.data(), cases[k].bytes.size()), k);
            EXPECT_EQ(test::readBytes(dir / "kept.spc"), "old");
            EXPECT_FALSE(fs::exists(dir / "fresh.spc"));
            std::size_t temporaries = 0;
            for (const std::string& name : entries(dir.path()))
                temporaries += name.rfind(".velofold-", 0) == 0;
            // Six files less the one whose folder is missing. The temporary for link.dat is found
            // here too, because the link's target lies in this same folder.
            EXPECT_EQ(temporaries, 5u);
            // A regular file cannot be renamed over a folder, so taken.spc, fine when it was
            // added, fails at the commit.
            fs::create_directories(dir / "taken.spc" / "inside");

            const std::vector<FileResult>& results = threaded ? batch.commit(twoThreads) : batch.commit();
            ASSERT_EQ(results.size(), std::size(cases));
            for (std::size_t k = 0; k < std::size(cases); ++k) {
                SCOPED_TRACE(cases[k].name);
                EXPECT_EQ(results[k].ok, cases[k].ok) << results[k].message;
                if (cases[k].ok)
                    EXPECT_EQ(test::readBytes(dir / cases[k].name), cases[k].bytes);
                else
                    EXPECT_NE(results[k].message.find(cases[k].name), std::string::npos) << results[k].message;
            }
            // The 0640 set before the save must pass to the replacement, which is a new file and
            // would otherwise have the mode it was created with.
            EXPECT_EQ(fs::status(dir / "kept.spc").permissions() & fs::perms::all, fs::perms(0640));
            EXPECT_TRUE(fs::is_symlink(dir / "link.dat"));
            EXPECT_EQ(test::readBytes(dir / "target.dat"), "through the link");
            // taken.spc is the folder made above, not a saved file. The missing folder was not
            // created on the way, and the failed file's temporary is gone as well.
            EXPECT_EQ(entries(dir.path()),
                (std::vector<std::string> {
                    "fresh.spc", "kept.spc", "last.spc", "link.dat", "taken.spc", "target.dat" }));
        }
    }

    TEST(WriteBatch, AbandonedBatchLeavesTheOldFilesAndNoTemporary)
    {
        TempDir dir;
        test::writeBytes(dir / "a.spc", "old", 3);
        {
            // The inner scope ends the batch's life without a commit, so its destructor has to do
            // the removal before the checks run.
            WriteBatch batch;
            EXPECT_EQ(batch.add((dir / "a.spc").string(), "new", 3), 0u);
            EXPECT_EQ(batch.add((dir / "b.spc").string(), "new", 3), 1u);
        }
        EXPECT_EQ(entries(dir.path()), std::vector<std::string> { "a.spc" });
        EXPECT_EQ(test::readBytes(dir / "a.spc"), "old");
    }

    // Runs of a series add their outputs from several threads at once, and start the disk on them now and then.
    TEST(WriteBatch, AddsFromSeveralThreads)
    {
        TempDir dir;
        WriteBatch batch;
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t)
            threads.emplace_back([&, t] {
                // Four threads with 50 files each make 200 distinct names such as "2-17", and each
                // file holds its own name, so mixed-up contents would show.
                for (int k = 0; k < 50; ++k) {
                    const std::string name = std::to_string(t) + "-" + std::to_string(k);
                    // The bytes belong to a string that lives for this one pass, so the batch may
                    // not rely on the pointer once add has returned.
                    batch.add((dir / name).string(), name.data(), name.size());
                    // Staggers the calls: thread 2, for example, flushes at k = 2, 12, 22, 32 and
                    // 42, while the other threads may be in the middle of an add.
                    if (k % 10 == t)
                        batch.flushAhead();
                }
            });
        for (std::thread& thread : threads)
            thread.join();
        // Commit comes after the joins, so no add can run alongside it.
        for (const FileResult& result : batch.commit())
            EXPECT_TRUE(result.ok) << result.message;
        const std::vector<std::string> names = entries(dir.path());
        EXPECT_EQ(names.size(), 200u);
        for (const std::string& name : names)
            EXPECT_EQ(test::readBytes(dir / name), name);
    }

    // A folder made for the batch gets its new files in a hidden twin, which takes the folder's place at the commit
    // in one rename; files elsewhere go through their temporaries as ever. When the folder has gained a file by then,
    // each new file is moved in on its own. Either way no twin is left, nor when the batch is abandoned or a signal
    // ends the process before the commit.
    TEST(WriteBatch, AFolderFilledWholeTakesItsTwinsPlace)
    {
        enum class Then { Commit, ForeignFileFirst, Abandon, Signal };
        const struct {
            const char* name;
            Then then;
        } cases[] = {
            { "committed", Then::Commit },
            { "a file of someone else's in the folder first", Then::ForeignFileFirst },
            { "abandoned", Then::Abandon },
            { "a signal before the commit", Then::Signal },
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            TempDir dir;
            const fs::path out = dir / "out";
            fs::create_directory(out);
            // A mode other than the usual default, so that a twin which did not take over the
            // folder's permissions would be noticed after the swap.
            fs::permissions(out, fs::perms(0750));
            // Tells the two ways of committing apart: a twin renamed into place brings its own
            // inode, while files moved in singly leave this one.
            const ino_t made = inodeOf(out);
            // Shows the mode an ordinary new file gets under the current umask; the files that
            // went through the twin are compared with it below.
            ASSERT_TRUE(writeFile((dir / "reference").string(), "r", 1).ok);
            const auto fill = [&](WriteBatch& batch) {
                // The folder is announced before its first file is added, so that both files in it
                // can go to the twin. side.txt lies outside and gets a temporary of its own.
                batch.fillWhole(out.string());
                EXPECT_EQ(batch.add((out / "a.spc").string(), "spectrum", 8), 0u);
                EXPECT_EQ(batch.add((out / "a.dat").string(), "table", 5), 1u);
                EXPECT_EQ(batch.add((dir / "side.txt").string(), "beside", 6), 2u);
            };
            if (c.then == Then::Signal) {
                const pid_t child = ::fork();
                if (child == 0) {
                    // The batch is made inside the child, so the parent holds no copy whose
                    // destructor could do the cleaning and hide a failure of the signal's
                    // handling.
                    WriteBatch batch;
                    fill(batch);
                    ::raise(SIGTERM);
                    ::_exit(0);
                }
                int status = 0;
                ::waitpid(child, &status, 0);
                EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
            } else {
                WriteBatch batch;
                fill(batch);
                EXPECT_TRUE(entries(out).empty());
                std::vector<std::string> twins;
                // The temporary of side.txt carries the same prefix, so the test for a folder is
                // what singles out the twin.
                for (const std::string& name : entries(dir.path()))
                    if (name.rfind(".velofold-", 0) == 0 && fs::is_directory(dir / name))
                        twins.push_back(name);
                ASSERT_EQ(twins.size(), 1u);
                // Inside the twin the files already bear their final names, which lets a single
                // rename of the folder put them all in place.
                EXPECT_EQ(entries(dir / twins[0]), (std::vector<std::string> { "a.dat", "a.spc" }));
                // Taking the folder's place now would lose this file, so the commit has to fall
                // back to moving its files in, and still report success for each.
                if (c.then == Then::ForeignFileFirst)
                    test::writeBytes(out / "foreign.txt", "theirs", 6);
                if (c.then != Then::Abandon) {
                    for (const FileResult& result : batch.commit())
                        EXPECT_TRUE(result.ok) << result.message;
                }
            }
            if (c.then == Then::Commit || c.then == Then::ForeignFileFirst) {
                EXPECT_EQ(entries(dir.path()), (std::vector<std::string> { "out", "reference", "side.txt" }));
                EXPECT_EQ(test::readBytes(out / "a.spc"), "spectrum");
                EXPECT_EQ(test::readBytes(out / "a.dat"), "table");
                EXPECT_EQ(test::readBytes(dir / "side.txt"), "beside");
                EXPECT_EQ(fs::status(out).permissions() & fs::perms::all, fs::perms(0750));
                // Being written in a hidden folder must not leave the files with tighter
                // permissions than a plain save gives.
                EXPECT_EQ(fs::status(out / "a.spc").permissions(), fs::status(dir / "reference").permissions());
            }
            if (c.then == Then::Commit) {
                EXPECT_NE(inodeOf(out), made) << "the files were moved in one by one";
            }
            if (c.then == Then::ForeignFileFirst) {
                EXPECT_EQ(inodeOf(out), made);
                // The foreign file stays beside the two new ones, in the folder that was there
                // from the start.
                EXPECT_EQ(entries(out), (std::vector<std::string> { "a.dat", "a.spc", "foreign.txt" }));
            }
            if (c.then == Then::Abandon || c.then == Then::Signal) {
                // Abandoned or signalled, the batch leaves neither the twin nor the temporary of
                // side.txt, and the folder it was to fill stands empty as before.
                EXPECT_EQ(entries(dir.path()), (std::vector<std::string> { "out", "reference" }));
                EXPECT_TRUE(entries(out).empty());
            }
        }
    }

    // A signal before commit removes every temporary of the batch and leaves the old files.
    TEST(WriteBatch, InterruptingSignalsRemoveEveryTemporary)
    {
        for (int signal : { SIGINT, SIGTERM, SIGHUP }) {
            SCOPED_TRACE(strsignal(signal));
            TempDir dir;
            test::writeBytes(dir / "a.spc", "old", 3);
            const pid_t child = ::fork();
            if (child == 0) {
                // One name with an old file and one without: both have a temporary waiting when
                // the signal comes. The child's exit with 0 is reached only if the signal fails to
                // end it.
                WriteBatch batch;
                batch.add((dir / "a.spc").string(), "new", 3);
                batch.add((dir / "b.spc").string(), "new", 3);
                ::raise(signal);
                ::_exit(0);
            }
            int status = 0;
            ::waitpid(child, &status, 0);
            // The cleaning must not swallow the signal: the parent has to see a death by that
            // signal, not a normal exit, as a shell would need to.
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal);
            EXPECT_EQ(entries(dir.path()), std::vector<std::string> { "a.spc" });
            EXPECT_EQ(test::readBytes(dir / "a.spc"), "old");
        }
    }

} // namespace
} // namespace velofold
