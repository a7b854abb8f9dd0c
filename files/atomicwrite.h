#pragma once

#include "fileresult.h"
#include "outputtarget.h"

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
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
    // Runs body(0..count-1), in any order, perhaps on several threads at once.
    using ForEach = std::function<void(std::size_t count, const std::function<void(std::size_t)>& body)>;
    // The outcome of every add, in order. With forEach, the files are put in place on its threads: a file replaced
    // is released while the next is renamed.
    const std::vector<FileResult>& commit(const ForEach& forEach = {});

private:
    struct Pending;
    unsigned m_newMode; // of a file that did not exist
    std::mutex m_lock;
    std::vector<FileResult> m_results;
    std::vector<Pending> m_pending;
};

} // namespace velofold
