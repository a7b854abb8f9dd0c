#pragma once

#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace velofold {

// Where a name given for writing leads, found without writing anything: symbolic links are followed one by one
// (a dangling one leads to the file it names, as the shell's `>` would create it), and a name that reaches a
// descriptor folder (/dev/stdout, /dev/fd/N, /proc/self/fd/N, /proc/<pid>/fd/N in any spelling) is an
// already-open stream rather than the file behind it.
struct OutputTarget {
    enum class Kind {
        Missing, // no file yet: path is where it will be created
        Regular, // an existing regular file at path
        Other, // an existing device, pipe or socket at path, written as it is
        OwnStream, // this process's open descriptor `descriptor`
        OtherStream, // another process's open descriptor, reached through path
        Failed, // the name leads nowhere: error (an errno value) says why
    };
    Kind kind = Kind::Failed;
    std::string path;
    int descriptor = -1;
    int error = 0;
};

// The canonical paths of folders, kept by a caller that resolves many names at one moment (a run's outputs, every
// output of a series before it starts), so that their common folder is walked once rather than once a name.
struct FolderMemo {
    std::vector<std::pair<std::string, std::string>> known; // folder as named, canonical path
};

OutputTarget resolveOutput(const std::string& name, FolderMemo* memo = nullptr);

// What a name, or an open descriptor, stands for on disk, for telling whether two names are one file.
struct FileIdentity {
    bool known = false;
    bool exists = false; // device and inode when it exists; the canonical path where it would be created otherwise
    dev_t device = 0;
    ino_t inode = 0;
    std::string path;

    bool operator==(const FileIdentity& other) const;
};

FileIdentity identityOf(const OutputTarget& target);
FileIdentity identityOfName(const std::string& name, FolderMemo* memo = nullptr);
FileIdentity identityOfDescriptor(int descriptor);

} // namespace velofold
