#include "atomicwrite.h"

#include "outputtarget.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <optional>
#include <poll.h>
#include <set>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace velofold {

namespace {

    FileResult openFailure(const std::string& path, int error)
    {
        return FileResult::failure("Error open file" + path + " (" + std::strerror(error) + ")");
    }

    FileResult writeFailure(const std::string& path, int error, const char* consequence = "")
    {
        return FileResult::failure("Error write file" + path + " (" + std::strerror(error) + consequence + ")");
    }

    // Returns 0 or the errno of the failed write. A descriptor left non-blocking by someone else is waited on.
    int writeAll(int fd, const void* data, std::size_t size)
    {
        const char* p = static_cast<const char*>(data);
        while (size > 0) {
            const ssize_t n = ::write(fd, p, size);
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                if (errno == EAGAIN || errno == EWOULDBLOCK) {
                    pollfd ready { fd, POLLOUT, 0 };
                    if (::poll(&ready, 1, -1) >= 0 || errno == EINTR)
                        continue;
                }
                return errno;
            }
            p += n;
            size -= std::size_t(n);
        }
        return 0;
    }

    int closeChecked(int fd, int error)
    {
        if (::close(fd) != 0 && error == 0)
            return errno;
        return error;
    }

    // A device, a pipe or another process's stream: opened without truncating. A pipe nobody reads would block the
    // open for ever; without blocking it fails at once instead. The writes themselves block as usual.
    FileResult writeDirectly(
        const std::string& name, const std::string& path, int extraFlags, const void* data, std::size_t size)
    {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | extraFlags);
        if (fd < 0)
            return openFailure(name, errno);
        int error = 0;
        if (const int flags = ::fcntl(fd, F_GETFL); flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0)
            error = errno;
        if (error == 0)
            error = writeAll(fd, data, size);
        error = closeChecked(fd, error);
        return error == 0 ? FileResult::success() : writeFailure(name, error);
    }

    // Overwrites a regular file where it stands: the content is complete in memory before the first byte goes out,
    // and the old tail is cut only once the new content is all written.
    FileResult writeInPlace(const std::string& name, const std::string& path, const void* data, std::size_t size)
    {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW);
        if (fd < 0)
            return openFailure(name, errno);
        struct stat info { };
        if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
            const int error = S_ISREG(info.st_mode) ? errno : EINVAL;
            ::close(fd);
            return openFailure(name, error);
        }
        int error = writeAll(fd, data, size);
        if (error == 0 && ::ftruncate(fd, off_t(size)) != 0)
            error = errno;
        if (error == 0 && ::fsync(fd) != 0)
            error = errno;
        error = closeChecked(fd, error);
        return error == 0 ? FileResult::success() : writeFailure(name, error, "; the file may be incomplete");
    }

    // The umask as the kernel reports it: setting it to read it back would leave it 0 for a moment, and a file another
    // thread creates in that moment would be world-writable.
    mode_t currentUmask()
    {
        if (std::FILE* status = std::fopen("/proc/self/status", "re")) {
            char line[256];
            unsigned mask = 0;
            bool found = false;
            while (!found && std::fgets(line, sizeof line, status))
                found = std::sscanf(line, "Umask: %o", &mask) == 1;
            std::fclose(status);
            if (found)
                return mode_t(mask);
        }
        // Kernels before 4.7 do not report it.
        const mode_t mask = ::umask(0);
        ::umask(mask);
        return mask;
    }

    mode_t newFileMode() { return 0666 & ~currentUmask(); }

    // Every temporary not yet renamed or removed, for the signal handler: a list it can walk safely. Entries are
    // only ever added at the head and never freed; a finished one is disarmed and reused by a later temporary. A
    // name is sized to its folder (a series holds thousands at once); a longer one gets a new buffer while its entry
    // is disarmed, and the old buffer is kept, as the handler may still be reading it.
    struct LiveTemporary {
        std::atomic<char*> path { nullptr };
        std::size_t capacity = 0;
        std::atomic<bool> armed { false };
        LiveTemporary* next = nullptr;
    };
    std::atomic<LiveTemporary*> g_live { nullptr };
    std::mutex g_liveLock; // guards g_spare and the installation of the handler
    std::vector<LiveTemporary*> g_spare;
    // Names outgrown by a spare temporary's longer one: never freed, as the handler may be reading one, but kept
    // where they can be found rather than lost (in a list no destructor at exit takes away either).
    std::vector<char*>& outgrownNames()
    {
        static auto* const names = new std::vector<char*>;
        return *names;
    }
    int g_cleaning = 0; // temporaries in use; the handler is installed while there is one
    constexpr int kCleanedSignals[] = { SIGINT, SIGTERM, SIGHUP };
    struct sigaction g_previous[std::size(kCleanedSignals)] {};
    bool g_taken[std::size(kCleanedSignals)] {};

    // Twin folders being filled (WriteBatch::fillWhole), for the signal handler: removed once their files are. A
    // name taken out is kept, not freed, as the handler may be reading it.
    constexpr std::size_t kMostTwins = 4;
    std::atomic<char*> g_twins[kMostTwins] {};

    extern "C" void removeTemporariesAndStop(int signal)
    {
        for (LiveTemporary* live = g_live.load(); live; live = live->next)
            if (live->armed.load())
                ::unlink(live->path.load());
        for (std::atomic<char*>& twin : g_twins)
            if (const char* folder = twin.load())
                ::rmdir(folder);
        struct sigaction fallback { };
        fallback.sa_handler = SIG_DFL;
        sigemptyset(&fallback.sa_mask);
        ::sigaction(signal, &fallback, nullptr);
        // Delivered, with the default action, as soon as this handler returns: the process ends by the signal.
        ::raise(signal);
    }

    // Only signals left at their default action are taken over: an ignored one stays ignored, and a program's own
    // handler stays in charge. Called with g_liveLock held.
    void takeSignals()
    {
        struct sigaction action { };
        action.sa_handler = removeTemporariesAndStop;
        sigemptyset(&action.sa_mask);
        for (int signal : kCleanedSignals)
            sigaddset(&action.sa_mask, signal);
        for (std::size_t i = 0; i < std::size(kCleanedSignals); ++i) {
            struct sigaction current { };
            g_taken[i] = ::sigaction(kCleanedSignals[i], nullptr, &current) == 0 && !(current.sa_flags & SA_SIGINFO)
                && current.sa_handler == SIG_DFL && ::sigaction(kCleanedSignals[i], &action, &g_previous[i]) == 0;
        }
    }

    void giveSignalsBack()
    {
        for (std::size_t i = 0; i < std::size(kCleanedSignals); ++i)
            if (g_taken[i])
                ::sigaction(kCleanedSignals[i], &g_previous[i], nullptr);
    }

    // A temporary beside the file it will replace; while it is armed, an interrupting signal removes it first.
    class Temporary {
    public:
        Temporary()
        {
            const std::lock_guard lock(g_liveLock);
            if (g_cleaning++ == 0)
                takeSignals();
            if (!g_spare.empty()) {
                m_live = g_spare.back();
                g_spare.pop_back();
            } else {
                m_live = new LiveTemporary;
                m_live->next = g_live.load();
                while (!g_live.compare_exchange_weak(m_live->next, m_live)) { }
            }
        }
        ~Temporary()
        {
            m_live->armed = false;
            const std::lock_guard lock(g_liveLock);
            g_spare.push_back(m_live);
            if (--g_cleaning == 0)
                giveSignalsBack();
        }
        Temporary(const Temporary&) = delete;
        Temporary& operator=(const Temporary&) = delete;

        // Makes the temporary in folder; -1 with errno set on failure. The name is short whatever the file's own
        // name, so a name of 255 bytes can still be saved.
        int create(const std::string& folder)
        {
            return make((folder == "/" ? std::string() : folder) + "/.velofold-XXXXXX.tmp", true);
        }

        // Makes the temporary with exactly this name, which must be new.
        int createNamed(const std::string& path) { return make(path, false); }

        const char* name() const { return m_live->path.load(); }
        // Renamed into place or removed: nothing left for the handler.
        void disarm() { m_live->armed = false; }

    private:
        int make(const std::string& name, bool unique)
        {
            const std::size_t size = name.size() + 1;
            if (size > PATH_MAX) {
                errno = ENAMETOOLONG;
                return -1;
            }
            if (size > m_live->capacity) {
                char* outgrown = m_live->path.exchange(new char[size]);
                m_live->capacity = size;
                if (outgrown) {
                    const std::lock_guard lock(g_liveLock);
                    outgrownNames().push_back(outgrown);
                }
            }
            char* path = m_live->path.load();
            std::memcpy(path, name.c_str(), size);
            // Armed before the file exists: a signal in between unlinks a name that is not there, which is harmless.
            m_live->armed = true;
            const int fd
                = unique ? ::mkostemps(path, 4, O_CLOEXEC) : ::open(path, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
            if (fd < 0)
                m_live->armed = false;
            return fd;
        }

        LiveTemporary* m_live = nullptr;
    };

    void syncFolder(const std::string& folder)
    {
        const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd >= 0) {
            ::fsync(fd);
            ::close(fd);
        }
    }

    std::string folderOf(const std::string& path) { return path.substr(0, std::max<std::size_t>(path.rfind('/'), 1)); }

    // One flush of each file system that holds one of the folders; false when one could not be flushed.
    bool flushFileSystems(const std::set<std::string>& folders)
    {
        std::set<dev_t> flushed;
        bool flushedAll = true;
        for (const std::string& folder : folders) {
            struct stat info { };
            if (::stat(folder.c_str(), &info) != 0 || flushed.count(info.st_dev))
                continue;
            const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            const bool ok = fd >= 0 && ::syncfs(fd) == 0;
            if (fd >= 0)
                ::close(fd);
            if (ok)
                flushed.insert(info.st_dev);
            else
                flushedAll = false;
        }
        return flushedAll;
    }

    // The new content of a regular file, whole in a temporary beside it (synced when sync is set), not yet in place.
    struct Staged {
        std::unique_ptr<Temporary> temporary;
        std::string name; // as the user gave it, for messages
        std::string path; // where it lands
    };

    // Forms the content in a temporary in the file's folder, or named `named` when given. existing: what is there
    // now, whose mode, owner and group the new file keeps; without it the file gets newMode.
    FileResult stage(Staged& staged, const struct stat* existing, mode_t newMode, const void* data, std::size_t size,
        bool sync, const std::string& named = {})
    {
        staged.temporary = std::make_unique<Temporary>();
        int fd = named.empty() ? -1 : staged.temporary->createNamed(named);
        // A name given twice in one batch: the usual temporary, and the later content wins as it would.
        if (named.empty() || (fd < 0 && errno == EEXIST))
            fd = staged.temporary->create(folderOf(staged.path));
        if (fd < 0) {
            const int error = errno;
            staged.temporary.reset();
            return openFailure(staged.name, error);
        }
        int error = 0;
        mode_t mode = newMode;
        if (existing != nullptr) {
            mode = existing->st_mode & 07777;
            // Root keeps owner and group; others may keep the group when they belong to it. Changing the owner
            // clears the set-id bits, so the mode comes after.
            if (::fchown(fd, existing->st_uid, existing->st_gid) != 0
                && ::fchown(fd, uid_t(-1), existing->st_gid) != 0) {
                // Not permitted: the file becomes ours, as any new file would.
            }
        }
        if (::fchmod(fd, mode) != 0)
            error = errno;
        if (error == 0)
            error = writeAll(fd, data, size);
        if (error == 0 && sync && ::fsync(fd) != 0)
            error = errno;
        error = closeChecked(fd, error);
        if (error != 0) {
            ::unlink(staged.temporary->name());
            staged.temporary.reset();
            return writeFailure(staged.name, error);
        }
        return FileResult::success();
    }

    // Moves a staged content into place: its file is then either the old one or the new one, whole.
    FileResult putInPlace(Staged& staged)
    {
        if (::rename(staged.temporary->name(), staged.path.c_str()) != 0) {
            const int error = errno;
            ::unlink(staged.temporary->name());
            staged.temporary.reset();
            return writeFailure(staged.name, error);
        }
        staged.temporary->disarm();
        staged.temporary.reset();
        return FileResult::success();
    }

    // True when the rename of a replacement may land in the file's folder: it is writable and searchable, and when
    // sticky, it or the file is ours (root may rename anything).
    bool replaceableIn(const std::string& folder, const struct stat& file)
    {
        if (::faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) != 0)
            return false;
        struct stat info { };
        if (::stat(folder.c_str(), &info) != 0)
            return false;
        const uid_t me = ::geteuid();
        return !(info.st_mode & S_ISVTX) || me == 0 || info.st_uid == me || file.st_uid == me;
    }

} // namespace

FileResult writeDescriptor(int descriptor, const std::string& name, const void* data, std::size_t size)
{
    const int error = writeAll(descriptor, data, size);
    return error == 0 ? FileResult::success() : writeFailure(name, error);
}

namespace {

    // What saving to a name comes to: a write finished at once (a stream, a device, an overwrite in place, a
    // failure), or a regular file to replace through a temporary.
    struct SavePlan {
        std::optional<FileResult> done;
        std::string path; // the file to replace
        std::optional<struct stat> existing;
    };

    SavePlan planSave(const std::string& path, const OutputTarget& target, const void* data, std::size_t size)
    {
        switch (target.kind) {
        case OutputTarget::Kind::Failed:
            return { openFailure(path, target.error), {}, {} };
        case OutputTarget::Kind::OwnStream: {
            // A descriptor the program opened itself (close-on-exec, as every one it opens) is not a stream it was
            // given: writing a file into it would corrupt whatever it serves.
            const int flags = ::fcntl(target.descriptor, F_GETFD);
            if (flags < 0)
                return { openFailure(path, errno), {}, {} };
            if (flags & FD_CLOEXEC)
                return { FileResult::failure("Error open file" + path + " (not a stream given to the program)"), {},
                    {} };
            return { writeDescriptor(target.descriptor, path, data, size), {}, {} };
        }
        case OutputTarget::Kind::OtherStream:
            return { writeDirectly(path, target.path, O_APPEND, data, size), {}, {} };
        case OutputTarget::Kind::Other:
            return { writeDirectly(path, target.path, 0, data, size), {}, {} };
        case OutputTarget::Kind::Missing:
            return { std::nullopt, target.path, std::nullopt };
        case OutputTarget::Kind::Regular:
            break;
        }

        struct stat info { };
        if (::stat(target.path.c_str(), &info) != 0)
            return { openFailure(path, errno), {}, {} };
        // A file we may not write, or one with no write permission at all (which root could still write), is being
        // protected by its owner; neither a rename nor an overwrite may pass that.
        if ((info.st_mode & 0222) == 0)
            return { openFailure(path, EACCES), {}, {} };
        if (::faccessat(AT_FDCWD, target.path.c_str(), W_OK, AT_EACCESS) != 0)
            return { openFailure(path, errno), {}, {} };
        if (!replaceableIn(folderOf(target.path), info))
            return { writeInPlace(path, target.path, data, size), {}, {} };
        return { std::nullopt, target.path, info };
    }

} // namespace

FileResult checkWritable(const std::string& path)
{
    const OutputTarget target = resolveOutput(path);
    switch (target.kind) {
    case OutputTarget::Kind::Failed:
        return openFailure(path, target.error);
    case OutputTarget::Kind::OwnStream: {
        const int flags = ::fcntl(target.descriptor, F_GETFD);
        if (flags < 0)
            return openFailure(path, errno);
        if (flags & FD_CLOEXEC)
            return FileResult::failure("Error open file" + path + " (not a stream given to the program)");
        return FileResult::success();
    }
    case OutputTarget::Kind::Missing:
        if (::faccessat(AT_FDCWD, folderOf(target.path).c_str(), W_OK | X_OK, AT_EACCESS) != 0)
            return openFailure(path, errno);
        return FileResult::success();
    case OutputTarget::Kind::OtherStream:
    case OutputTarget::Kind::Other:
    case OutputTarget::Kind::Regular:
        break;
    }
    struct stat info { };
    if (::stat(target.path.c_str(), &info) != 0)
        return openFailure(path, errno);
    if (S_ISDIR(info.st_mode))
        return openFailure(path, EISDIR);
    if (S_ISREG(info.st_mode) && (info.st_mode & 0222) == 0)
        return openFailure(path, EACCES);
    if (::faccessat(AT_FDCWD, target.path.c_str(), W_OK, AT_EACCESS) != 0)
        return openFailure(path, errno);
    return FileResult::success();
}

FileResult writeFile(const std::string& path, const void* data, std::size_t size)
{
    SavePlan plan = planSave(path, resolveOutput(path), data, size);
    if (plan.done)
        return std::move(*plan.done);
    Staged staged { nullptr, path, plan.path };
    if (FileResult formed
        = stage(staged, plan.existing ? &*plan.existing : nullptr, plan.existing ? 0 : newFileMode(), data, size, true);
        !formed)
        return formed;
    if (FileResult placed = putInPlace(staged); !placed)
        return placed;
    syncFolder(folderOf(plan.path));
    return FileResult::success();
}

struct WriteBatch::Pending {
    Staged staged;
    std::size_t index = 0;
};

// The umask read once for the batch rather than once a file.
WriteBatch::WriteBatch()
    : m_newMode(newFileMode())
{
}

WriteBatch::~WriteBatch()
{
    joinFlusher();
    for (Pending& pending : m_pending)
        if (pending.staged.temporary)
            ::unlink(pending.staged.temporary->name());
    if (!m_twin.empty())
        releaseTwin(true);
}

void WriteBatch::releaseTwin(bool remove)
{
    if (remove)
        ::rmdir(m_twin.c_str());
    char* name = g_twins[m_twinSlot].exchange(nullptr);
    const std::lock_guard live(g_liveLock);
    outgrownNames().push_back(name);
    m_twin.clear();
}

void WriteBatch::fillWhole(const std::string& folder)
{
    char resolved[PATH_MAX];
    struct stat info { };
    if (::realpath(folder.c_str(), resolved) == nullptr || std::string(resolved) == "/" || ::stat(resolved, &info) != 0
        || !S_ISDIR(info.st_mode))
        return;
    const std::lock_guard lock(m_twinLock);
    m_whole = resolved;
    m_wholeMode = info.st_mode & 07777;
}

std::string WriteBatch::twinName(const std::string& path)
{
    if (m_whole.empty() || folderOf(path) != m_whole)
        return {};
    const std::lock_guard lock(m_twinLock);
    if (m_twin.empty() && !m_twinFailed) {
        std::string pattern = folderOf(m_whole);
        pattern += pattern == "/" ? ".velofold-XXXXXX" : "/.velofold-XXXXXX";
        std::vector<char> made(pattern.begin(), pattern.end());
        made.push_back('\0');
        m_twinFailed = ::mkdtemp(made.data()) == nullptr;
        if (!m_twinFailed) {
            // The signal handler removes it with its files; a few batches at once at most fill folders whole.
            char* name = new char[made.size()];
            std::memcpy(name, made.data(), made.size());
            std::size_t slot = 0;
            for (char* free = nullptr; slot < kMostTwins && !g_twins[slot].compare_exchange_strong(free, name);
                 free = nullptr)
                ++slot;
            if (slot == kMostTwins || ::chmod(made.data(), mode_t(m_wholeMode)) != 0) {
                if (slot < kMostTwins)
                    g_twins[slot] = nullptr;
                ::rmdir(made.data());
                const std::lock_guard live(g_liveLock);
                outgrownNames().push_back(name);
                m_twinFailed = true;
            } else {
                m_twin = made.data();
                m_twinSlot = slot;
            }
        }
    }
    return m_twin.empty() ? std::string() : m_twin + path.substr(m_whole.size());
}

std::size_t WriteBatch::add(const std::string& path, const void* data, std::size_t size)
{
    return add(path, resolveOutput(path), data, size);
}

std::size_t WriteBatch::add(const std::string& path, const OutputTarget& target, const void* data, std::size_t size)
{
    SavePlan plan = planSave(path, target, data, size);
    Pending pending { { nullptr, path, plan.path }, 0 };
    FileResult result;
    if (plan.done)
        result = std::move(*plan.done);
    else if (plan.existing)
        result = stage(pending.staged, &*plan.existing, mode_t(m_newMode), data, size, false);
    else
        result = stage(pending.staged, nullptr, mode_t(m_newMode), data, size, false, twinName(plan.path));
    const std::lock_guard lock(m_lock);
    pending.index = m_results.size();
    m_results.push_back(std::move(result));
    if (pending.staged.temporary)
        m_pending.push_back(std::move(pending));
    return m_results.size() - 1;
}

void WriteBatch::joinFlusher()
{
    const std::lock_guard lock(m_flusherLock);
    if (m_flusher.joinable())
        m_flusher.join();
}

void WriteBatch::flushAhead()
{
    bool idle = false;
    if (!m_flushing.compare_exchange_strong(idle, true))
        return;
    std::set<std::string> folders;
    {
        const std::lock_guard lock(m_lock);
        for (Pending& pending : m_pending)
            folders.insert(folderOf(pending.staged.path));
    }
    // The last flush has ended (it cleared the flag), or there was none.
    const std::lock_guard lock(m_flusherLock);
    if (m_flusher.joinable())
        m_flusher.join();
    m_flusher = std::thread([this, folders = std::move(folders)] {
        flushFileSystems(folders);
        m_flushing = false;
    });
}

FileResult WriteBatch::added(std::size_t index)
{
    const std::lock_guard lock(m_lock);
    return index < m_results.size() ? m_results[index] : FileResult::failure("no such file in the batch");
}

const std::vector<FileResult>& WriteBatch::commit(const ForEach& forEach)
{
    joinFlusher();
    const std::lock_guard lock(m_lock);
    // One flush of each file system holds every staged content, where a flush per file would wait for the disk
    // once for each.
    std::set<std::string> folders;
    for (Pending& pending : m_pending)
        folders.insert(folderOf(pending.staged.path));
    const bool flushedAll = flushFileSystems(folders);
    // The twin, its files flushed, takes the empty folder's place in one rename.
    bool swapped = false;
    if (!m_twin.empty() && flushedAll && ::rename(m_twin.c_str(), m_whole.c_str()) == 0) {
        swapped = true;
        syncFolder(folderOf(m_whole));
    }
    const std::string inTwin = m_twin + "/";
    const auto place = [&](std::size_t k) {
        Pending& pending = m_pending[k];
        if (swapped && std::strncmp(pending.staged.temporary->name(), inTwin.c_str(), inTwin.size()) == 0) {
            pending.staged.temporary->disarm();
            pending.staged.temporary.reset();
            m_results[pending.index] = FileResult::success();
            return;
        }
        int error = 0;
        if (!flushedAll) {
            // A file system that could not be flushed whole (or said so): each content on its own.
            const int fd = ::open(pending.staged.temporary->name(), O_RDONLY | O_CLOEXEC);
            if (fd < 0 || ::fsync(fd) != 0)
                error = errno;
            if (fd >= 0)
                ::close(fd);
        }
        if (error != 0) {
            ::unlink(pending.staged.temporary->name());
            pending.staged.temporary.reset();
            m_results[pending.index] = writeFailure(pending.staged.name, error);
            return;
        }
        m_results[pending.index] = putInPlace(pending.staged);
    };
    if (forEach)
        forEach(m_pending.size(), place);
    else
        for (std::size_t k = 0; k < m_pending.size(); ++k)
            place(k);
    for (const std::string& folder : folders)
        syncFolder(folder);
    if (!m_twin.empty())
        releaseTwin(!swapped); // emptied when not swapped
    m_pending.clear();
    return m_results;
}

} // namespace velofold
