#pragma once

#include "fileresult.h"
#include "outputtarget.h"

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace velofold {

// Writes the bytes where the name leads (see resolveOutput), never replacing anything but a regular file's content:
// - a regular file is replaced atomically through a short-named temporary (.velofold-XXXXXX.tmp) in its folder,
//   keeping its mode and, where permitted, its owner and group; a name that is a symbolic link keeps the link and
//   replaces the file it leads to, a dangling link creates that file, a loop of links is refused;
// - a regular file we may write in a folder where it cannot be replaced (not writable, or sticky and not ours) is
//   overwritten in place once the whole content is formed; a failure then says the file may be incomplete;
// - a new file gets 0666 less the umask;
// - a stream (/dev/stdout, /dev/fd/N, /proc/.../fd/N), a device or a pipe is written as it is, at the stream's
//   position (another process's stream: at its end), never truncated or replaced.
// An existing file we may not write, or one without any write permission bit, is refused, root or not. SIGINT,
// SIGTERM and SIGHUP during a replacement remove the temporary before the process ends as the signal says. Every
// failure names the file and says why; a failed replacement leaves no temporary and the old file intact.
// Safe to call from several threads at once.
FileResult writeFile(const std::string& path, const void* data, std::size_t size);

// Whether writeFile could save to the name now, found without writing anything: the same refusals (a name that
// leads nowhere, a folder we may not write a new file in, a file we may not write, a descriptor that is not a
// stream given to us), so that a command can refuse at once rather than after its work.
FileResult checkWritable(const std::string& path);

// Writes the bytes to an already-open descriptor at its position; name is only for the message.
FileResult writeDescriptor(int descriptor, const std::string& name, const void* data, std::size_t size);

// Many files saved as writeFile saves one, waiting for the disk once for all of them instead of once each. add forms
// each new content whole in its temporary (a stream, a device or an overwrite in place is written at once); commit
// flushes them all to disk together, then moves each into place. Until commit returns, a crash leaves the old files
// and at most some .velofold-*.tmp temporaries, never a torn file; an interrupting signal removes the temporaries.
// A batch destroyed without commit removes its temporaries and leaves the old files. add is thread-safe.
class WriteBatch {
public:
    WriteBatch();
    ~WriteBatch();
    WriteBatch(const WriteBatch&) = delete;
    WriteBatch& operator=(const WriteBatch&) = delete;

    // Returns the index of this file's result in what commit returns; a failure is already there.
    std::size_t add(const std::string& path, const void* data, std::size_t size);
    // The same where the name was resolved just before (findOutputClash's targets).
    std::size_t add(const std::string& path, const OutputTarget& target, const void* data, std::size_t size);
    // The outcome of that add so far: a failure to form the content is known at once.
    FileResult added(std::size_t index);
    // For a folder this command has just made, empty: its new files are formed under their own names in a hidden
    // twin beside it (.velofold-XXXXXX), which commit renames over the empty folder in one step instead of renaming
    // each file. Should the folder no longer be empty by then, each file is moved in on its own. A crash before the
    // commit leaves the empty folder and the twin. Call before the first add into the folder.
    void fillWhole(const std::string& folder);
    // Starts the disk on the contents formed so far, on a thread of its own, so that the commit's flush has less
    // left to wait for; nothing when such a flush is still running. Thread-safe.
    void flushAhead();
    // Runs body(0..count-1), in any order, perhaps on several threads at once.
    using ForEach = std::function<void(std::size_t count, const std::function<void(std::size_t)>& body)>;
    // The outcome of every add, in order. With forEach, the files are put in place on its threads: a file replaced
    // is released while the next is renamed.
    const std::vector<FileResult>& commit(const ForEach& forEach = {});

private:
    struct Pending;
    // Where a new file of this folder is formed: in the twin, made on the first call; empty for the usual temporary.
    std::string twinName(const std::string& path);
    // Gives up the twin's place among those the signal handler removes, and the twin itself, emptied, with remove.
    void releaseTwin(bool remove);
    void joinFlusher();

    unsigned m_newMode; // of a file that did not exist
    std::string m_whole; // the folder filled whole, canonical; empty when none
    unsigned m_wholeMode = 0;
    std::string m_twin; // its twin, once made
    std::size_t m_twinSlot = 0; // the twin's place among those the signal handler removes
    bool m_twinFailed = false;
    std::mutex m_twinLock;
    std::atomic<bool> m_flushing { false };
    std::mutex m_flusherLock; // guards m_flusher
    std::thread m_flusher;
    std::mutex m_lock;
    std::vector<FileResult> m_results;
    std::vector<Pending> m_pending;
};

} // namespace velofold
