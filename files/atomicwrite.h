#pragma once

#include "fileresult.h"

#include <cstddef>
#include <string>

namespace velofold {

// Writes the bytes to path. An existing regular file (or one reached through a symbolic link) is replaced
// atomically through a temporary file in its folder and keeps its mode; a new file gets 0666 less the umask;
// anything that is not a regular file (a device, a pipe) is written directly. An existing file we may not write,
// or one without any write permission bit, is refused as a file that cannot be opened for writing, root or not.
// Every step is checked, and a failure leaves no temporary behind and the old file intact.
FileResult WriteFile(const std::string& path, const void* data, std::size_t size);

} // namespace velofold
