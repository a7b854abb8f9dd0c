// A fuzz target without libFuzzer: runs it once on each file named on the command line, as `fuzz-x seeds/*` does
// under libFuzzer, so a build by any compiler can replay the seeds under its sanitizers. Options (-max_len=...) are
// libFuzzer's and are passed over.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);

int main(int argc, char** argv)
{
    if (LLVMFuzzerInitialize)
        LLVMFuzzerInitialize(&argc, &argv);
    int replayed = 0;
    for (int k = 1; k < argc; ++k) {
        const std::string name = argv[k];
        if (!name.empty() && name.front() == '-')
            continue;
        std::ifstream in(name, std::ios::binary);
        if (!in) {
            std::fprintf(stderr, "replay: cannot read %s\n", name.c_str());
            return 1;
        }
        const std::vector<char> bytes { std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>() };
        std::fprintf(stderr, "Running: %s\n", name.c_str());
        // libFuzzer hands an empty input a valid pointer too.
        static const std::uint8_t none = 0;
        LLVMFuzzerTestOneInput(
            bytes.empty() ? &none : reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
        ++replayed;
    }
    std::fprintf(stderr, "replay: %d inputs, no finding\n", replayed);
    return 0;
}
