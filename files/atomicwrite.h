#pragma once

#include "fileresult.h"

#include <cstddef>
#include <string>

namespace velofold {

// Writes the bytes where the name leads (see ResolveOutput), never replacing anything but a regular file's content:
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
// One save at a time per process.
FileResult WriteFile(const std::string& path, const void* data, std::size_t size);

// Writes the bytes to an already-open descriptor at its position; name is only for the message.
FileResult WriteDescriptor(int descriptor, const std::string& name, const void* data, std::size_t size);

} // namespace velofold
