/*
 * Brings spectra from disk into memory and hands the bytes to the parsers, which never touch the
 * file themselves. readTextSpectrum does the reading for both other functions; they differ in what
 * a failed read means, an error for a folded table but simply a Run when only the kind is asked.
 */
#include "spectrumfile.h"

#include "bigfile.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace velofold {

Result<std::string> readTextSpectrum(const std::string& name)
{
    // Opened without waiting, so that a pipe nobody writes to cannot hang the read; only a regular file is read.
    const int file = ::open(name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (file < 0)
        return fail("cannot open " + name + " (" + std::strerror(errno) + ")", Failure::Kind::System);
    struct stat info { };
    // Asks the open descriptor rather than the name, so the file checked is the file read.
    const bool regular = ::fstat(file, &info) == 0 && S_ISREG(info.st_mode);
    if (!regular || std::uintmax_t(info.st_size) > kLargestTextSpectrum) {
        ::close(file);
        return fail(name
                + (regular ? ": larger than a text spectrum (" + std::to_string(kLargestTextSpectrum >> 20) + " MiB)"
                           : ": not a regular file"),
            Failure::Kind::Malformed);
    }
    ::fcntl(file, F_SETFL, 0);
    std::string bytes(std::size_t(info.st_size), '\0');
    std::size_t got = 0;
    int error = 0;
    // A read may return less than asked, so it is repeated until the buffer is full; an
    // interrupted call is tried again, and 0 means the file ended early.
    while (got < bytes.size()) {
        const ssize_t n = ::read(file, bytes.data() + got, bytes.size() - got);
        if (n > 0)
            got += std::size_t(n);
        else if (n == 0)
            break;
        else if (errno != EINTR) {
            // Kept aside because close may change errno before the message is made.
            error = errno;
            break;
        }
    }
    ::close(file);
    if (error != 0)
        return fail("cannot read " + name + " (" + std::strerror(error) + ")", Failure::Kind::System);
    // Drops the zero bytes left over when the file ended before the size first reported.
    bytes.resize(got);
    return bytes;
}

Result<SpectrumKind> readSpectrumKind(const std::string& name)
{
    struct stat info { };
    if (::stat(name.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || std::uintmax_t(info.st_size) >= kMatrixBytes)
        return SpectrumKind::Run;
    Result<std::string> bytes = readTextSpectrum(name);
    if (!bytes)
        return SpectrumKind::Run;
    return spectrumKind(name, *bytes, bytes->size());
}

Result<FoldedTable> readFoldedTableFile(const std::string& name, TableColumns columns)
{
    Result<std::string> bytes = readTextSpectrum(name);
    if (!bytes)
        return bytes.failure();
    return readFoldedTable(name, *bytes, columns);
}

} // namespace velofold
