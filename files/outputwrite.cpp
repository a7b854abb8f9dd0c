/*
 * Turns an option's name into an output and writes bytes to it, choosing between a file and an
 * open descriptor by whether the descriptor is negative.
 */
#include "outputwrite.h"

#include "atomicwrite.h"

#include <cstdio>
#include <unistd.h>

namespace velofold {

NamedOutput nameOutput(const std::string& option, const std::string& name, bool matrix)
{
    // Only the exact name "-" means the stream; a file called that can be given as "./-".
    return { option, name, name == "-" ? STDOUT_FILENO : -1, matrix };
}

FileResult writeOutput(const NamedOutput& output, std::string_view what, std::string_view bytes)
{
    if (output.descriptor < 0)
        return writeFile(output.name, bytes.data(), bytes.size());
    std::fflush(stdout);
    FileResult result = writeDescriptor(output.descriptor, "standard output", bytes.data(), bytes.size());
    if (!result) {
        // The descriptor's message names "standard output" already; only its reason is kept.
        const std::size_t why = result.message.find(" (");
        // A message without " (" gives no reason, and the text then ends after "standard output".
        result.message = "cannot write the " + std::string(what) + " to standard output"
            + (why == std::string::npos ? std::string() : result.message.substr(why));
    }
    return result;
}

} // namespace velofold
