#include "files/bigfile.h"
#include "pipeline/fold.h"
#include "sim/simulate.h"
#include "store/reduction.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

using namespace velofold;

// A measured run: a few thousand counts per cell in the resonant band, a few hundred elsewhere; or the sum of
// several such runs.
void fillRealistic(Matrix& matrix, unsigned seed, double runs = 1)
{
    std::mt19937 random(seed);
    for (int r = 0; r < 128; ++r) {
        const bool band = r >= 40 && r <= 70;
        std::poisson_distribution<std::uint32_t> counts((band ? 5000.0 : 300.0) * runs);
        for (int c = 0; c < kColumns; ++c)
            matrix[r][c] = counts(random);
    }
}

void BM_MemcpyFloor(benchmark::State& state)
{
    auto store = std::make_unique<SpectrumStore>();
    fillRealistic(store->SumMatrix, 1);
    for (auto _ : state) {
        std::memcpy(store->WorkMatrix, store->SumMatrix, sizeof(Matrix));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(sizeof(Matrix)));
}
BENCHMARK(BM_MemcpyFloor);

void BM_Reduce(benchmark::State& state)
{
    auto store = std::make_unique<SpectrumStore>();
    fillRealistic(store->SumMatrix, 1);
    store->AmpLow = 1;
    store->AmpHigh = 128;
    for (auto _ : state) {
        Reduce(*store, "7");
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_Reduce);

// Counts of a hundred runs summed: the reduction must stay on its fast path for large counts too.
void BM_ReduceSumOfRuns(benchmark::State& state)
{
    auto store = std::make_unique<SpectrumStore>();
    fillRealistic(store->SumMatrix, 1, 100);
    store->AmpLow = 1;
    store->AmpHigh = 128;
    for (auto _ : state) {
        Reduce(*store, "7");
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_ReduceSumOfRuns);

// The sum of a thousand simulated runs of 10^9 counts, drawn as one run of 10^12: a sum of Poisson counts is a
// Poisson count of the summed mean. Its brightest rows hold counts of 2^23 and more, beyond the float fast path.
void BM_ReduceBright(benchmark::State& state)
{
    auto store = std::make_unique<SpectrumStore>();
    SimulationSettings settings;
    settings.counts = 1000 * settings.counts;
    settings.shift = 7;
    simulateRun(settings, store->SumMatrix);
    int bright = 0;
    for (int i = 1; i <= kMeasuredRows; ++i)
        bright += int(*std::max_element(std::begin(store->SumMatrix[i]), std::end(store->SumMatrix[i])) >= 1u << 23);
    if (bright < 30)
        state.SkipWithError("fewer than 30 bright rows");
    state.counters["bright_rows"] = bright;
    store->AmpLow = 1;
    store->AmpHigh = 128;
    for (auto _ : state) {
        Reduce(*store, "7");
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_ReduceBright);

// Distinct runs on disk, the most any benchmark asks for, written once per process.
class RunFiles {
public:
    static constexpr int kMost = 1000;

    RunFiles()
    {
        m_folder = std::filesystem::temp_directory_path() / ("velofold-bench-" + std::to_string(::getpid()));
        std::filesystem::create_directories(m_folder);
        auto store = std::make_unique<SpectrumStore>();
        for (unsigned i = 0; i < kMost; ++i) {
            fillRealistic(store->WorkMatrix, i);
            m_names.push_back((m_folder / ("run" + std::to_string(i) + ".big")).string());
            if (!SaveMatrixFile(*store, m_names.back()))
                std::abort();
        }
    }
    ~RunFiles() { std::filesystem::remove_all(m_folder); }
    std::vector<std::string> first(std::int64_t count) const
    {
        return { m_names.begin(), m_names.begin() + std::min<std::int64_t>(count, kMost) };
    }

private:
    std::filesystem::path m_folder;
    std::vector<std::string> m_names;
};

const RunFiles& runFiles()
{
    static const RunFiles files;
    return files;
}

void BM_ReadFloor(benchmark::State& state)
{
    const auto names = runFiles().first(state.range(0));
    std::vector<char> buffer(sizeof(Matrix));
    for (auto _ : state) {
        for (const std::string& name : names) {
            std::FILE* file = std::fopen(name.c_str(), "rb");
            benchmark::DoNotOptimize(std::fread(buffer.data(), 1, sizeof(Matrix), file));
            std::fclose(file);
        }
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_ReadFloor)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);

void BM_LoadMatrixFiles(benchmark::State& state)
{
    const auto names = runFiles().first(state.range(0));
    auto store = std::make_unique<SpectrumStore>();
    for (auto _ : state) {
        if (!LoadMatrixFiles(*store, names))
            state.SkipWithError("load failed");
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_LoadMatrixFiles)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);

// What fold does for one run, from a new store to the folded spectrum: the yardstick of the Python module's fold,
// timed with `python3 -m timeit -s "import velofold" "velofold.fold('run.big')"` on a run of the same size.
void BM_FoldOneRun(benchmark::State& state)
{
    const std::vector<std::string> names
        = { (std::filesystem::temp_directory_path() / ("velofold-bench-fold-" + std::to_string(::getpid()) + ".big"))
                  .string() };
    auto run = std::make_unique<SpectrumStore>();
    fillRealistic(run->WorkMatrix, 1);
    if (!SaveMatrixFile(*run, names[0])) {
        state.SkipWithError("cannot write the run");
        return;
    }
    for (auto _ : state) {
        auto store = std::make_unique<SpectrumStore>();
        if (!loadMatrixFilesToReduce(*store, names))
            state.SkipWithError("load failed");
        benchmark::DoNotOptimize(foldLoaded(*store, {}));
        benchmark::ClobberMemory();
    }
    std::filesystem::remove(names[0]);
}
BENCHMARK(BM_FoldOneRun)->Unit(benchmark::kMicrosecond);

} // namespace
