#include "atomicwrite.h"

#include "outputtarget.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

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

    // The temporary of the replacement under way, for the signal handler: a fixed buffer it can read safely.
    char g_temporary[PATH_MAX + 32];
    volatile std::sig_atomic_t g_armed = 0;
    constexpr int kCleanedSignals[] = { SIGINT, SIGTERM, SIGHUP };

    extern "C" void removeTemporaryAndStop(int signal)
    {
        if (g_armed)
            ::unlink(g_temporary);
        struct sigaction fallback { };
        fallback.sa_handler = SIG_DFL;
        sigemptyset(&fallback.sa_mask);
        ::sigaction(signal, &fallback, nullptr);
        // Delivered, with the default action, as soon as this handler returns: the process ends by the signal.
        ::raise(signal);
    }

    // While it lives, an interrupting signal removes the temporary first. Only signals left at their default
    // action are taken over: an ignored one stays ignored, and a program's own handler stays in charge.
    class TemporaryCleanup {
    public:
        TemporaryCleanup()
        {
            struct sigaction action { };
            action.sa_handler = removeTemporaryAndStop;
            sigemptyset(&action.sa_mask);
            for (int signal : kCleanedSignals)
                sigaddset(&action.sa_mask, signal);
            for (std::size_t i = 0; i < std::size(kCleanedSignals); ++i) {
                struct sigaction current { };
                m_taken[i] = ::sigaction(kCleanedSignals[i], nullptr, &current) == 0 && !(current.sa_flags & SA_SIGINFO)
                    && current.sa_handler == SIG_DFL && ::sigaction(kCleanedSignals[i], &action, &m_previous[i]) == 0;
            }
        }
        ~TemporaryCleanup()
        {
            g_armed = 0;
            for (std::size_t i = 0; i < std::size(kCleanedSignals); ++i)
                if (m_taken[i])
                    ::sigaction(kCleanedSignals[i], &m_previous[i], nullptr);
        }
        TemporaryCleanup(const TemporaryCleanup&) = delete;
        TemporaryCleanup& operator=(const TemporaryCleanup&) = delete;

        // Makes the temporary in folder; -1 with errno set on failure. The name is short whatever the file's own
        // name, so a name of 255 bytes can still be saved.
        int create(const std::string& folder)
        {
            static const char kPattern[] = "/.velofold-XXXXXX.tmp";
            const std::string base = folder == "/" ? std::string() : folder;
            if (base.size() + sizeof kPattern > sizeof g_temporary) {
                errno = ENAMETOOLONG;
                return -1;
            }
            std::memcpy(g_temporary, base.data(), base.size());
            std::memcpy(g_temporary + base.size(), kPattern, sizeof kPattern);
            // Armed before the file exists: a signal in between unlinks a name that is not there, which is harmless.
            g_armed = 1;
            const int fd = ::mkostemps(g_temporary, 4, O_CLOEXEC);
            if (fd < 0)
                g_armed = 0;
            return fd;
        }
        const char* name() const { return g_temporary; }

    private:
        struct sigaction m_previous[std::size(kCleanedSignals)] {};
        bool m_taken[std::size(kCleanedSignals)] {};
    };

    void syncFolder(const std::string& folder)
    {
        const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd >= 0) {
            ::fsync(fd);
            ::close(fd);
        }
    }

    // Replaces (or creates) the regular file at path through a temporary in its folder. existing: what is there now.
    FileResult replace(const std::string& name, const std::string& path, const struct stat* existing, const void* data,
        std::size_t size)
    {
        const std::string folder = path.substr(0, std::max<std::size_t>(path.rfind('/'), 1));
        TemporaryCleanup cleanup;
        const int fd = cleanup.create(folder);
        if (fd < 0)
            return openFailure(name, errno);

        int error = 0;
        mode_t mode = newFileMode();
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
        if (error == 0 && ::fsync(fd) != 0)
            error = errno;
        error = closeChecked(fd, error);
        if (error == 0 && ::rename(cleanup.name(), path.c_str()) != 0)
            error = errno;
        if (error != 0) {
            ::unlink(cleanup.name());
            return writeFailure(name, error);
        }
        syncFolder(folder);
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

FileResult WriteDescriptor(int descriptor, const std::string& name, const void* data, std::size_t size)
{
    const int error = writeAll(descriptor, data, size);
    return error == 0 ? FileResult::success() : writeFailure(name, error);
}

FileResult WriteFile(const std::string& path, const void* data, std::size_t size)
{
    const OutputTarget target = ResolveOutput(path);
    switch (target.kind) {
    case OutputTarget::Kind::Failed:
        return openFailure(path, target.error);
    case OutputTarget::Kind::OwnStream: {
        // A descriptor the program opened itself (close-on-exec, as every one it opens) is not a stream it was
        // given: writing a file into it would corrupt whatever it serves.
        const int flags = ::fcntl(target.descriptor, F_GETFD);
        if (flags < 0)
            return openFailure(path, errno);
        if (flags & FD_CLOEXEC)
            return FileResult::failure("Error open file" + path + " (not a stream given to the program)");
        return WriteDescriptor(target.descriptor, path, data, size);
    }
    case OutputTarget::Kind::OtherStream:
        return writeDirectly(path, target.path, O_APPEND, data, size);
    case OutputTarget::Kind::Other:
        return writeDirectly(path, target.path, 0, data, size);
    case OutputTarget::Kind::Missing:
        return replace(path, target.path, nullptr, data, size);
    case OutputTarget::Kind::Regular:
        break;
    }

    struct stat info { };
    if (::stat(target.path.c_str(), &info) != 0)
        return openFailure(path, errno);
    // A file we may not write, or one with no write permission at all (which root could still write), is being
    // protected by its owner; neither a rename nor an overwrite may pass that.
    if ((info.st_mode & 0222) == 0)
        return openFailure(path, EACCES);
    if (::faccessat(AT_FDCWD, target.path.c_str(), W_OK, AT_EACCESS) != 0)
        return openFailure(path, errno);
    const std::string folder = target.path.substr(0, std::max<std::size_t>(target.path.rfind('/'), 1));
    if (!replaceableIn(folder, info))
        return writeInPlace(path, target.path, data, size);
    return replace(path, target.path, &info, data, size);
}

} // namespace velofold
