#include "run.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

int main(int argc, char** argv)
{
    int code = velofold::cli::run(argc, argv);
    // The last chance to learn that standard output was lost; a stream closed before the start is no loss.
    if (std::fclose(stdout) != 0 && errno != EBADF && code == 0) {
        std::fprintf(stderr, "velofold-cli: cannot write to standard output (%s)\n", std::strerror(errno));
        code = 1;
    }
    return code;
}
