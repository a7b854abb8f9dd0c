// The command line of velofold-cli: the input is split on NUL bytes into arguments and handed to the real
// command. It runs in a private folder holding two small runs, and no argument can name a path outside it.

#include "fuzz_util.h"

#include "cli/run.h"
#include "files/bigfile.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

struct Fixture {
    const char* name;
    std::string bytes;
    struct stat written { };
};

// Two runs to fold: a small one and one whose counts overflow when summed with itself.
std::vector<Fixture>& fixtures()
{
    static std::vector<Fixture> runs = [] {
        std::vector<Fixture> made;
        std::string small(velofold::kMatrixBytes, '\0');
        for (std::size_t c = 0; c < small.size() / 4; ++c)
            small[c * 4] = char(1 + (c * 37) % 200);
        made.push_back({ "a.big", small, {} });
        std::string large(velofold::kMatrixBytes, '\0');
        for (std::size_t c = 0; c < large.size() / 4; ++c)
            large[c * 4 + 3] = char(0x80 + c % 64);
        made.push_back({ "b.big", large, {} });
        return made;
    }();
    return runs;
}

bool sameFile(const struct stat& a, const struct stat& b)
{
    return a.st_ino == b.st_ino && a.st_size == b.st_size && a.st_mode == b.st_mode
        && a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

void writeFixture(Fixture& fixture)
{
    ::unlink(fixture.name);
    const int file = ::open(fixture.name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (file < 0 || ::write(file, fixture.bytes.data(), fixture.bytes.size()) != ssize_t(fixture.bytes.size())
        || ::close(file) != 0 || ::stat(fixture.name, &fixture.written) != 0)
        std::abort();
}

// Every input starts from the same folder: the runs as made, nothing else.
void resetFolder()
{
    DIR* folder = ::opendir(".");
    if (!folder)
        std::abort();
    std::vector<std::string> others;
    while (const dirent* entry = ::readdir(folder)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..")
            continue;
        bool fixture = false;
        for (const Fixture& f : fixtures())
            fixture = fixture || name == f.name;
        if (!fixture)
            others.push_back(name);
    }
    ::closedir(folder);
    for (const std::string& name : others)
        if (::unlink(name.c_str()) != 0 && ::rmdir(name.c_str()) != 0)
            std::abort();
    for (Fixture& f : fixtures()) {
        struct stat now { };
        if (::lstat(f.name, &now) != 0 || !sameFile(now, f.written))
            writeFixture(f);
    }
}

} // namespace

// The command runs in the private folder; libFuzzer's own paths (corpus, artifacts) stay relative to where it
// was started.
struct InPrivateFolder {
    int home = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    InPrivateFolder()
    {
        if (home < 0 || ::chdir(velofold::fuzz::privateFolder().c_str()) != 0)
            std::abort();
    }
    ~InPrivateFolder()
    {
        if (::fchdir(home) != 0)
            std::abort();
        ::close(home);
    }
};

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // The plot is drawn without a display.
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    InPrivateFolder here;
    for (Fixture& f : fixtures())
        writeFixture(f);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::vector<std::string> arguments { "velofold-cli" };
    const char* text = reinterpret_cast<const char*>(data);
    for (std::size_t start = 0; start <= size;) {
        const void* nul = std::memchr(text + start, '\0', size - start);
        const std::size_t end = nul ? std::size_t(static_cast<const char*>(nul) - text) : size;
        std::string argument(text + start, end - start);
        start = end + 1;
        if (!argument.empty() && argument.front() == '/')
            continue;
        for (char& c : argument)
            if (c == '/')
                c = '_';
        arguments.push_back(std::move(argument));
    }
    std::vector<char*> argv;
    for (std::string& argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);

    InPrivateFolder here;
    const int code = velofold::cli::run(int(argv.size() - 1), argv.data());
    VELOFOLD_FUZZ_CHECK(code == 0 || code == 1 || code == 2);
    resetFolder();
    return 0;
}
