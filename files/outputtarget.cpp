/*
 * Finds where a name given for writing leads, without creating or opening anything, and reduces
 * such places to identities that can be compared. resolveOutput follows the last component link by
 * link, takes the folder part through realpath on each round, and stops at a descriptor folder or
 * at the first thing that is not a link. identityOf turns that result into a device and inode, or
 * into a path where nothing exists yet. identityOfName tries one stat first and falls back on the
 * walk. The only state carried between calls is the caller's FolderMemo.
 */
#include "outputtarget.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace velofold {

namespace {

    // The kernel's own limit on links followed in one lookup.
    constexpr int kMaxLinks = 40;

    bool allDigits(const std::string& text)
    {
        // At most nine digits, so the atoi and atol calls on such text cannot overflow.
        return !text.empty() && text.size() < 10 && text.find_first_not_of("0123456789") == std::string::npos;
    }

    // The process whose descriptor folder `folder` (canonical) is, or 0: /proc/<pid>/fd or /proc/<pid>/task/<tid>/fd.
    long descriptorFolderOwner(const std::string& folder)
    {
        const std::string proc = "/proc/";
        // The length test keeps "/proc/fd" out, which has both the prefix and the ending but would
        // make the length of middle below wrap around.
        if (folder.compare(0, proc.size(), proc) != 0 || folder.size() < proc.size() + 4
            || folder.compare(folder.size() - 3, 3, "/fd") != 0)
            return 0;
        // "/proc/12/fd" leaves "12" and "/proc/12/task/34/fd" leaves "12/task/34".
        const std::string middle = folder.substr(proc.size(), folder.size() - proc.size() - 3);
        const std::size_t slash = middle.find('/');
        const std::string pid = middle.substr(0, slash);
        if (!allDigits(pid))
            return 0;
        if (slash != std::string::npos) {
            const std::string rest = middle.substr(slash);
            // A rest shorter than six characters compares unequal, so substr(6) is never asked to
            // start past its end.
            if (rest.compare(0, 6, "/task/") != 0 || !allDigits(rest.substr(6)))
                return 0;
        }
        return std::atol(pid.c_str());
    }

    OutputTarget failed(int error) { return { OutputTarget::Kind::Failed, {}, -1, error }; }

    // The folder's canonical path, from the memo when it has it; false with errno set.
    bool canonicalFolder(const std::string& name, FolderMemo* memo, std::string& canonical)
    {
        // Folders are matched as spelt, so a relative one holds only while the working directory
        // stays the same. Failures are not kept and are tried again.
        if (memo)
            for (const auto& [named, known] : memo->known)
                if (named == name) {
                    canonical = known;
                    return true;
                }
        char resolved[PATH_MAX];
        if (::realpath(name.c_str(), resolved) == nullptr)
            return false;
        canonical = resolved;
        if (memo)
            memo->known.emplace_back(name, canonical);
        return true;
    }

} // namespace

OutputTarget resolveOutput(const std::string& name, FolderMemo* memo)
{
    std::string current = name;
    // Forty links may be followed; the extra round looks at what the fortieth leads to, and ends
    // in ELOOP if that is a link too.
    for (int link = 0; link <= kMaxLinks; ++link) {
        if (current.empty())
            return failed(ENOENT);
        const std::size_t slash = current.rfind('/');
        const std::string folderName = slash == std::string::npos ? std::string(".")
            : slash == 0                                          ? std::string("/")
                                                                  : current.substr(0, slash);
        const std::string base = slash == std::string::npos ? current : current.substr(slash + 1);
        // "out/", "." and ".." cannot name a file to write, so every way out of this branch is a
        // failure.
        if (base.empty() || base == "." || base == "..") {
            struct stat info { };
            if (::stat(current.c_str(), &info) != 0)
                return failed(errno);
            return failed(S_ISDIR(info.st_mode) ? EISDIR : ENOTDIR);
        }
        std::string folder;
        if (!canonicalFolder(folderName, memo, folder))
            return failed(errno);
        const std::string path = (folder == "/" ? folder : folder + "/") + base;

        // Must come before the lstat: entries here are links themselves, and following one would
        // end at the file behind the stream. "/dev/stdout" usually arrives here after a link to
        // "/proc/self/fd/1", with base "1".
        if (const long owner = descriptorFolderOwner(folder); owner != 0) {
            if (owner != long(::getpid()))
                return { OutputTarget::Kind::OtherStream, path, -1, 0 };
            if (!allDigits(base))
                return failed(ENOENT);
            const int descriptor = std::atoi(base.c_str());
            if (::fcntl(descriptor, F_GETFD) < 0)
                return failed(errno);
            return { OutputTarget::Kind::OwnStream, path, descriptor, 0 };
        }

        struct stat info { };
        if (::lstat(path.c_str(), &info) != 0) {
            // The folder has just been resolved, so only the last component can be absent.
            if (errno == ENOENT)
                return { OutputTarget::Kind::Missing, path, -1, 0 };
            return failed(errno);
        }
        if (S_ISLNK(info.st_mode)) {
            char text[PATH_MAX];
            // readlink writes no terminating NUL, so the string is built from the returned length.
            const ssize_t length = ::readlink(path.c_str(), text, sizeof text - 1);
            if (length < 0)
                return failed(errno);
            const std::string target(text, std::size_t(length));
            // A relative target counts from the link's own folder: "../x.spc" in /data becomes
            // "/data/../x.spc", which the next round makes "/x.spc".
            current = !target.empty() && target[0] == '/' ? target : folder + "/" + target;
            continue;
        }
        return { S_ISREG(info.st_mode) ? OutputTarget::Kind::Regular : OutputTarget::Kind::Other, path, -1, 0 };
    }
    return failed(ELOOP);
}

bool FileIdentity::operator==(const FileIdentity& other) const
{
    // An unknown identity equals nothing, not even itself, so two failed lookups never pass for
    // one file.
    if (!known || !other.known || exists != other.exists)
        return false;
    return exists ? device == other.device && inode == other.inode : path == other.path;
}

FileIdentity identityOfDescriptor(int descriptor)
{
    struct stat info { };
    if (::fstat(descriptor, &info) != 0)
        return {};
    return { true, true, info.st_dev, info.st_ino, {} };
}

FileIdentity identityOf(const OutputTarget& target)
{
    switch (target.kind) {
    case OutputTarget::Kind::Missing:
        return { true, false, 0, 0, target.path };
    case OutputTarget::Kind::OwnStream:
        // Asks the descriptor itself, so a stream redirected into a file equals that file named
        // directly.
        return identityOfDescriptor(target.descriptor);
    case OutputTarget::Kind::Regular:
    case OutputTarget::Kind::Other:
    case OutputTarget::Kind::OtherStream: {
        struct stat info { };
        if (::stat(target.path.c_str(), &info) != 0)
            return {};
        return { true, true, info.st_dev, info.st_ino, {} };
    }
    case OutputTarget::Kind::Failed:
        break;
    }
    return {};
}

FileIdentity identityOfName(const std::string& name, FolderMemo* memo)
{
    // A name that leads to a file (not a folder, which resolveOutput refuses) is that file, whatever the links or
    // the spelling: one system call rather than one per folder on the way, for every run a series compares.
    struct stat info { };
    if (::stat(name.c_str(), &info) == 0 && !S_ISDIR(info.st_mode))
        return { true, true, info.st_dev, info.st_ino, {} };
    // Reached for a missing file, a dangling link or a folder; two names for one missing file then
    // agree by canonical path.
    return identityOf(resolveOutput(name, memo));
}

} // namespace velofold
