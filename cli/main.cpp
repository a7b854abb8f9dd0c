#include "run.h"

#include <malloc.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

int main(int argc, char** argv)
{
    // Large blocks come from the heap and stay there until the end: mapping and unmapping each one would lock the
    // whole address space, and an unmapping interrupts every core that runs one of our threads.
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
    mallopt(M_TRIM_THRESHOLD, 256 << 20);
    int code = velofold::cli::run(argc, argv);
    // The last chance to learn that standard output was lost; a stream closed before the start is no loss.
    if (std::fclose(stdout) != 0 && errno != EBADF && code == 0) {
        std::fprintf(stderr, "velofold-cli: cannot write to standard output (%s)\n", std::strerror(errno));
        code = 1;
    }
    return code;
}
