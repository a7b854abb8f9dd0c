/*
 * Finds a module of the tool on disk, checks it and hands back the address of its factory
 * function. openModule looks beside the running executable and then in the installed modules'
 * folder. Before the loader touches a file, readModuleIdentity reads its ELF structure with plain
 * reads and extracts the build identity, which must equal the tool's own. That order matters,
 * because dlopen already maps the file and runs its initialisers. Failures come back as a Result
 * with a reason.
 */
#include "module.h"

#include "moduleidentity.h"

#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <string_view>
#include <vector>

namespace velofold::cli {

namespace {

    // The folder of the running executable: the build tree holds the modules beside it.
    std::string executableFolder()
    {
        char path[PATH_MAX];
        // readlink does not end the path with a NUL, so the n it returns is the only valid length.
        const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
        if (n <= 0)
            return {};
        const std::string_view full(path, std::size_t(n));
        const std::size_t slash = full.rfind('/');
        // Keeps the slash, so a file name can be appended directly: /opt/v/bin/tool gives
        // /opt/v/bin/. An empty string means the folder could not be found out.
        return slash == std::string_view::npos ? std::string() : std::string(full.substr(0, slash + 1));
    }

    // Owns one read-only descriptor and closes it at the end of its scope; a copy would close it
    // twice, hence none is allowed. Opening may fail, which shows as a negative fd() that the user
    // of the class has to test.
    class File {
    public:
        explicit File(const std::string& path)
            : m_fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC))
        {
        }
        File(const File&) = delete;
        File& operator=(const File&) = delete;
        ~File()
        {
            if (m_fd >= 0)
                ::close(m_fd);
        }
        int fd() const { return m_fd; }

        // size bytes at offset, all of them, or false.
        bool read(std::uint64_t offset, void* to, std::size_t size) const
        {
            auto* bytes = static_cast<char*>(to);
            while (size > 0) {
                // pread may deliver less than asked, so the loop goes on from where it stopped.
                // Zero means the end of the file came too early and counts as failure, as an error
                // does; a request for 0 bytes succeeds without a read.
                const ssize_t n = ::pread(m_fd, bytes, size, off_t(offset));
                if (n <= 0)
                    return false;
                bytes += n;
                size -= std::size_t(n);
                offset += std::uint64_t(n);
            }
            return true;
        }

    private:
        int m_fd;
    };

    // Whether [offset, offset + size) lies within a file of fileSize bytes, without overflow.
    bool within(std::uint64_t offset, std::uint64_t size, std::uint64_t fileSize)
    {
        // Adding offset and size could wrap around, so the size is compared with the room left.
        // For a file of 100 bytes, offset 90 and size 20 give 20 <= 10, which is false. The first
        // test keeps the subtraction from going below zero.
        return offset <= fileSize && size <= fileSize - offset;
    }

    Failure loadFailure(const std::string& path, const std::string& why)
    {
        return fail("cannot load the module " + path + ": " + why);
    }

} // namespace

const char* buildIdentity() { return VELOFOLD_BUILD_IDENTITY; }

// dlopen maps a truncated file blindly and the process dies of SIGBUS on the first page past its end: every part
// the loader maps (segments) or we read (sections) must lie within the file.
Result<std::string> readModuleIdentity(const std::string& path)
{
    const File file(path);
    struct stat status { };
    // fstat runs only when the open succeeded, so errno still belongs to whichever of the two
    // failed.
    if (file.fd() < 0 || ::fstat(file.fd(), &status) != 0)
        return fail(std::strerror(errno));
    if (!S_ISREG(status.st_mode))
        return fail("not a regular file");
    const auto fileSize = std::uint64_t(status.st_size);
    const auto damaged = [](const char* what) {
        return fail(std::string("the file is damaged (") + what + "); install velofold again");
    };
    Elf64_Ehdr header {};
    if (!file.read(0, &header, sizeof header) || std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0
        || header.e_ident[EI_CLASS] != ELFCLASS64 || header.e_type != ET_DYN)
        return damaged("no ELF header of a 64-bit shared object");
    // The tables are read below straight into arrays of these structs, which is right only if the
    // file's entries have the same size.
    if (header.e_phentsize != sizeof(Elf64_Phdr) || header.e_shentsize != sizeof(Elf64_Shdr))
        return damaged("unexpected header sizes");
    // The entry counts are 16-bit fields, so the products cannot overflow 64 bits. Checking them
    // first also bounds the two vectors allocated below by the file's size.
    if (!within(header.e_phoff, std::uint64_t(header.e_phnum) * sizeof(Elf64_Phdr), fileSize)
        || !within(header.e_shoff, std::uint64_t(header.e_shnum) * sizeof(Elf64_Shdr), fileSize))
        return damaged("its headers run past its end");

    std::vector<Elf64_Phdr> segments(header.e_phnum);
    if (!file.read(header.e_phoff, segments.data(), segments.size() * sizeof(Elf64_Phdr)))
        return damaged("unreadable segment headers");
    // Only PT_LOAD segments are mapped. p_filesz is the part taken from the file; p_memsz may be
    // larger, as the rest is filled with zeros.
    for (const Elf64_Phdr& segment : segments)
        if (segment.p_type == PT_LOAD && !within(segment.p_offset, segment.p_filesz, fileSize))
            return damaged("a segment runs past its end");

    std::vector<Elf64_Shdr> sections(header.e_shnum);
    if (!file.read(header.e_shoff, sections.data(), sections.size() * sizeof(Elf64_Shdr)))
        return damaged("unreadable section headers");
    // A SHT_NOBITS section, such as .bss, has a size but no bytes in the file, so its range is not
    // held against the file's end.
    for (const Elf64_Shdr& section : sections)
        if (section.sh_type != SHT_NOBITS && !within(section.sh_offset, section.sh_size, fileSize))
            return damaged("a section runs past its end");
    // The index is used on sections right after this, so it must be in range; SHN_UNDEF means the
    // file has no name table.
    if (header.e_shstrndx == SHN_UNDEF || header.e_shstrndx >= sections.size())
        return damaged("no section names");
    const Elf64_Shdr& namesSection = sections[header.e_shstrndx];
    std::string names(namesSection.sh_size, '\0');
    if (!file.read(namesSection.sh_offset, names.data(), names.size()))
        return damaged("unreadable section names");

    constexpr std::string_view wanted = VELOFOLD_IDENTITY_SECTION;
    for (const Elf64_Shdr& section : sections) {
        // sh_name is an offset into the name table; one beyond it is passed over. A last name
        // without its own NUL still ends at the string's terminator.
        if (section.sh_name >= names.size() || section.sh_type == SHT_NOBITS)
            continue;
        if (std::string_view(names.c_str() + section.sh_name) != wanted)
            continue;
        // A few dozen bytes; a larger one is not ours.
        if (section.sh_size == 0 || section.sh_size > 4096)
            return damaged("an identity section of the wrong size");
        std::string identity(section.sh_size, '\0');
        if (!file.read(section.sh_offset, identity.data(), identity.size()))
            return damaged("an unreadable identity section");
        // Cuts at the first NUL, so the terminator and any padding stored in the section do not
        // spoil the comparison with buildIdentity().
        identity.resize(std::strlen(identity.c_str()));
        return identity;
    }
    return fail("it carries no build identity: not a module of velofold-cli");
}

Result<void*> openModule(const char* fileName, const char* factorySymbol)
{
    const std::string folder = executableFolder();
    const std::vector<std::string> candidates { folder + fileName,
        folder + VELOFOLD_MODULES_INSTALLED + "/" + fileName };
    for (const std::string& candidate : candidates) {
        if (::access(candidate.c_str(), F_OK) != 0)
            continue;
        // The first found is the one meant: falling through to another would hide why this one was refused.
        const Result<std::string> identity = readModuleIdentity(candidate);
        if (!identity)
            return loadFailure(candidate, identity.error());
        // The texts must match exactly: C++ objects and virtual calls cross between tool and
        // module, which works only if both were built from the same definitions.
        if (*identity != buildIdentity())
            return loadFailure(candidate,
                "it was built as " + *identity + " but this velofold-cli as " + buildIdentity()
                    + "; install velofold again");
        // RTLD_NOW resolves the module's symbols at once, so a missing one fails here with a
        // reason and not in the middle of a fit. RTLD_LOCAL keeps its symbols from serving
        // libraries loaded later.
        void* handle = ::dlopen(candidate.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!handle)
            return loadFailure(candidate, ::dlerror());
        void* factory = ::dlsym(handle, factorySymbol);
        if (!factory)
            return loadFailure(candidate, std::string("it lacks ") + factorySymbol);
        // The handle is not closed after success, so the factory's address and what it returns
        // stay valid until the process ends.
        return factory;
    }
    return fail(std::string("cannot load the module ") + fileName + ": not found beside " + folder);
}

} // namespace velofold::cli
