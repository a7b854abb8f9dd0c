#include "atomicwrite.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace velofold {

namespace {

    FileResult openFailure(const std::string& path) { return FileResult::failure("Error open file" + path); }

    FileResult writeFailure(const std::string& path, int error)
    {
        return FileResult::failure("Error write file" + path + " (" + std::strerror(error) + ")");
    }

    // Returns 0 or the errno of the failed write.
    int writeAll(int fd, const void* data, std::size_t size)
    {
        const char* p = static_cast<const char*>(data);
        while (size > 0) {
            const ssize_t n = ::write(fd, p, size);
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                return errno;
            }
            p += n;
            size -= std::size_t(n);
        }
        return 0;
    }

    FileResult writeDirectly(const std::string& path, const void* data, std::size_t size)
    {
        // A pipe nobody reads would block the open for ever; without blocking it fails at once instead. The writes
        // themselves block as usual.
        const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NONBLOCK);
        if (fd < 0)
            return openFailure(path);
        int error = 0;
        if (const int flags = ::fcntl(fd, F_GETFL); flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0)
            error = errno;
        if (error == 0)
            error = writeAll(fd, data, size);
        if (::close(fd) != 0 && error == 0)
            error = errno;
        return error == 0 ? FileResult::success() : writeFailure(path, error);
    }

    mode_t newFileMode()
    {
        const mode_t mask = ::umask(0);
        ::umask(mask);
        return 0666 & ~mask;
    }

} // namespace

FileResult WriteFile(const std::string& path, const void* data, std::size_t size)
{
    if (path.empty())
        return openFailure(path);

    std::string target = path;
    mode_t mode = newFileMode();
    struct stat info { };
    if (::stat(path.c_str(), &info) == 0) {
        if (!S_ISREG(info.st_mode))
            return writeDirectly(path, data, size);
        // The rename below would replace the file whatever its mode. A file we may not write, or one with no write
        // permission at all (which root could still write), is being protected by its owner.
        if ((info.st_mode & 0222) == 0 || ::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) != 0)
            return openFailure(path);
        mode = info.st_mode & 07777;
        // Replace the file a link points to, not the link.
        char resolved[PATH_MAX];
        if (::realpath(path.c_str(), resolved) != nullptr)
            target = resolved;
    }

    const std::size_t slash = target.rfind('/');
    const std::string folder = slash == std::string::npos ? std::string() : target.substr(0, slash + 1);
    const std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
    std::string temporary = folder + "." + base + ".XXXXXX";
    const int fd = ::mkstemp(temporary.data());
    if (fd < 0)
        return openFailure(path);

    int error = 0;
    if (::fchmod(fd, mode) != 0)
        error = errno;
    if (error == 0)
        error = writeAll(fd, data, size);
    if (error == 0 && ::fsync(fd) != 0)
        error = errno;
    if (::close(fd) != 0 && error == 0)
        error = errno;
    if (error == 0 && ::rename(temporary.c_str(), target.c_str()) != 0)
        error = errno;
    if (error != 0) {
        ::unlink(temporary.c_str());
        return writeFailure(path, error);
    }
    return FileResult::success();
}

} // namespace velofold
