#include "cli/series.h"
#include "files/bigfile.h"
#include "sim/simulate.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace {

using namespace velofold;

constexpr int kSeriesRuns = 100;

// A new empty folder under the temporary directory, named from prefix; empty when none could be made.
std::filesystem::path scratchFolder(const std::string& prefix)
{
    const std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
    std::vector<char> made(pattern.begin(), pattern.end());
    made.push_back('\0');
    return mkdtemp(made.data()) ? std::filesystem::path(made.data()) : std::filesystem::path();
}

// A hundred different simulated runs in a temporary folder, written once per process (and left in the page cache),
// removed when the process ends.
class SeriesRuns {
public:
    SeriesRuns()
    {
        m_folder = scratchFolder("velofold-series-bench");
        if (m_folder.empty())
            return;
        auto store = std::make_unique<SpectrumStore>();
        for (int k = 0; k < kSeriesRuns; ++k) {
            SimulationSettings settings;
            settings.seed = std::uint64_t(k) + 1;
            settings.shift = k % 7 - 3;
            settings.counts = 100'000'000;
            simulateRun(settings, store->WorkMatrix);
            const std::string name = (m_folder / ("run" + std::to_string(k) + ".big")).string();
            if (!SaveMatrixFile(*store, name)) {
                m_names.clear();
                return;
            }
            m_names.push_back(name);
        }
    }
    ~SeriesRuns()
    {
        std::error_code error;
        if (!m_folder.empty())
            std::filesystem::remove_all(m_folder, error);
    }
    SeriesRuns(const SeriesRuns&) = delete;
    SeriesRuns& operator=(const SeriesRuns&) = delete;

    const std::vector<std::string>& names() const { return m_names; }

private:
    std::filesystem::path m_folder;
    std::vector<std::string> m_names;
};

const std::vector<std::string>& seriesRuns()
{
    static const SeriesRuns runs;
    return runs.names();
}

// `series` on the hundred runs with `jobs` threads (range 0) and a fixed or automatic shift (range 1), the summary
// thrown away: the command's own work, not a disk's. Time is the wall clock (what more jobs shorten); CPU is the
// whole process's, every thread's, which a busy machine disturbs less.
void BM_Series(benchmark::State& state)
{
    const std::vector<std::string>& runs = seriesRuns();
    if (runs.size() != kSeriesRuns) {
        state.SkipWithError("cannot write the runs");
        return;
    }
    cli::SeriesOptions options;
    options.files = runs;
    options.jobs = unsigned(state.range(0));
    options.shift = state.range(1) ? "auto" : "0";
    options.summaryPath = "/dev/null";
    for (auto _ : state)
        if (cli::runSeries(options) != 0)
            state.SkipWithError("a run failed");
    state.counters["per_run"] = benchmark::Counter(
        double(kSeriesRuns), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_Series)
    ->ArgNames({ "jobs", "auto" })
    ->Args({ 1, 0 })
    ->Args({ 2, 0 })
    ->Args({ 1, 1 })
    ->Args({ 2, 1 })
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// The floor: the same hundred runs only read, one by one, on one thread.
void BM_SeriesReadFloor(benchmark::State& state)
{
    const std::vector<std::string>& runs = seriesRuns();
    if (runs.size() != kSeriesRuns) {
        state.SkipWithError("cannot write the runs");
        return;
    }
    auto store = std::make_unique<SpectrumStore>();
    for (auto _ : state)
        for (const std::string& run : runs)
            if (!LoadMatrixFiles(*store, { run }))
                state.SkipWithError("cannot read a run");
    state.counters["per_run"] = benchmark::Counter(
        double(kSeriesRuns), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_SeriesReadFloor)->MeasureProcessCPUTime()->UseRealTime()->Unit(benchmark::kMillisecond);

// Forty sextet runs of one shift and the calibration made from the first, for series --fit.
class FitRuns {
public:
    FitRuns()
    {
        m_folder = scratchFolder("velofold-fit-bench");
        if (m_folder.empty())
            return;
        auto store = std::make_unique<SpectrumStore>();
        for (int k = 0; k < kFitRuns; ++k) {
            SimulationSettings settings;
            settings.seed = std::uint64_t(k) + 1;
            settings.shift = 3;
            settings.counts = 100'000'000;
            simulateRun(settings, store->WorkMatrix);
            const std::string name = (m_folder / ("run" + std::to_string(k) + ".big")).string();
            if (!SaveMatrixFile(*store, name))
                return;
            m_names.push_back(name);
        }
        const std::string calibration = (m_folder / "iron.cal").string();
        if (std::system(("'" + std::string(VELOFOLD_CLI) + "' calibrate -o '" + calibration + "' '" + m_names.front()
                + "' >/dev/null")
                            .c_str())
            == 0)
            m_calibration = calibration;
    }
    ~FitRuns()
    {
        std::error_code error;
        if (!m_folder.empty())
            std::filesystem::remove_all(m_folder, error);
    }
    FitRuns(const FitRuns&) = delete;
    FitRuns& operator=(const FitRuns&) = delete;

    static constexpr int kFitRuns = 40;
    const std::vector<std::string>& names() const { return m_names; }
    const std::string& calibration() const { return m_calibration; }

private:
    std::filesystem::path m_folder;
    std::vector<std::string> m_names;
    std::string m_calibration;
};

// `velofold-cli series --fit sextet` on the forty runs with `jobs` threads, the built tool in a process of its own
// (it opens the fitting module from beside itself): each run folded and fitted on the pool's threads, so two jobs
// should come near half the wall time of one on an idle machine.
void BM_SeriesFit(benchmark::State& state)
{
    static const FitRuns runs;
    if (runs.names().size() != FitRuns::kFitRuns || runs.calibration().empty()) {
        state.SkipWithError("cannot write the runs or their calibration");
        return;
    }
    std::string command = "'" + std::string(VELOFOLD_CLI) + "' series --fit sextet --calibration '" + runs.calibration()
        + "' --jobs " + std::to_string(state.range(0)) + " --summary /dev/null";
    for (const std::string& run : runs.names())
        command += " '" + run + "'";
    for (auto _ : state)
        if (std::system(command.c_str()) != 0)
            state.SkipWithError("a run failed");
    state.counters["per_run"] = benchmark::Counter(
        double(FitRuns::kFitRuns), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_SeriesFit)->ArgName("jobs")->Arg(1)->Arg(2)->UseRealTime()->Unit(benchmark::kMillisecond);

// What bounds a series' outputs on two jobs: its commit puts every output in place with a rename into the one output
// folder, after one flush. 2000 staged files of a .spc's size are renamed to fresh names, or over files already
// there (a series run again), by `threads` threads at once. The file system holds the folder locked for each rename,
// so fresh names take as long on two threads as on one; replacing files, the old files' release overlaps.
void BM_RenameIntoOneFolder(benchmark::State& state)
{
    const int threads = int(state.range(0));
    const bool replacing = state.range(1) != 0;
    constexpr int kFiles = 2000;
    const std::filesystem::path folder = scratchFolder("velofold-rename-bench");
    if (folder.empty()) {
        state.SkipWithError("cannot make a folder");
        return;
    }
    const std::string bytes(5355, 'x');
    const auto name = [&](const char* kind, int k) { return (folder / (kind + std::to_string(k))).string(); };
    for (auto _ : state) {
        state.PauseTiming();
        for (int k = 0; k < kFiles; ++k) {
            std::FILE* file = std::fopen(name(".staged", k).c_str(), "wb");
            if (!file || std::fwrite(bytes.data(), 1, bytes.size(), file) != bytes.size() || std::fclose(file) != 0) {
                state.SkipWithError("cannot stage a file");
                return;
            }
            if (!replacing)
                std::filesystem::remove(name("out", k));
        }
        ::sync();
        state.ResumeTiming();
        std::vector<std::thread> renaming;
        for (int t = 0; t < threads; ++t)
            renaming.emplace_back([&, t] {
                for (int k = t; k < kFiles; k += threads)
                    std::rename(name(".staged", k).c_str(), name("out", k).c_str());
            });
        for (std::thread& thread : renaming)
            thread.join();
    }
    std::filesystem::remove_all(folder);
}
BENCHMARK(BM_RenameIntoOneFolder)
    ->ArgNames({ "threads", "replacing" })
    ->ArgsProduct({ { 1, 2 }, { 0, 1 } })
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// The least that durable outputs of a 2000-run series cost in a folder that exists already, with no folding and no
// checks: a file of a .spc's size for each run (kinds 1, `--spc`) or that and one of a .dat's size (kinds 2,
// `--spc --dat`), each written to a temporary of its own (by `threads` threads) and closed, one flush of the file
// system, each renamed to its name (by as many threads), the folder flushed. With replacing, the folder holds the
// outputs of the same series already (a series run again), and each rename also frees an old file. The counters
// split the time: creating a name and renaming into it hold the folder locked, so neither stage nor place gets much
// faster on two threads. (A folder the series makes takes all its files in one rename: place is then nearly nothing.)
void BM_OutputsIntoOneFolder(benchmark::State& state)
{
    const int threads = int(state.range(0));
    const int kinds = int(state.range(1));
    const bool replacing = state.range(2) != 0;
    const int kFiles = 2000 * kinds;
    const std::string spc(5355, 'x');
    const std::string dat(9081, 'y');
    const std::filesystem::path parent = scratchFolder("velofold-outputs-bench");
    if (parent.empty()) {
        state.SkipWithError("cannot make a folder");
        return;
    }
    using Clock = std::chrono::steady_clock;
    const auto ms = [](Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
    double staging = 0, flushing = 0, placing = 0;
    int round = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const std::filesystem::path folder = parent / std::to_string(round++);
        std::filesystem::create_directory(folder);
        const auto name = [&](const char* kind, int k) { return (folder / (kind + std::to_string(k))).string(); };
        for (int k = 0; replacing && k < kFiles; ++k) {
            const std::string& bytes = k % kinds ? dat : spc;
            std::FILE* file = std::fopen(name("out", k).c_str(), "wb");
            if (!file || std::fwrite(bytes.data(), 1, bytes.size(), file) != bytes.size() || std::fclose(file) != 0) {
                state.SkipWithError("cannot write an old output");
                return;
            }
        }
        ::sync();
        state.ResumeTiming();
        const auto start = Clock::now();
        std::vector<std::thread> writing;
        bool failed = false;
        for (int t = 0; t < threads; ++t)
            writing.emplace_back([&, t] {
                for (int k = t; k < kFiles; k += threads) {
                    const std::string& bytes = k % kinds ? dat : spc;
                    const int fd = ::open(name(".staged", k).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
                    if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != ssize_t(bytes.size()) || ::close(fd) != 0)
                        failed = true;
                }
            });
        for (std::thread& thread : writing)
            thread.join();
        const auto staged = Clock::now();
        const int directory = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (directory < 0 || ::syncfs(directory) != 0)
            failed = true;
        const auto flushed = Clock::now();
        std::vector<std::thread> renaming;
        for (int t = 0; t < threads; ++t)
            renaming.emplace_back([&, t] {
                for (int k = t; k < kFiles; k += threads)
                    if (std::rename(name(".staged", k).c_str(), name("out", k).c_str()) != 0)
                        failed = true;
            });
        for (std::thread& thread : renaming)
            thread.join();
        if (directory >= 0 && (::fsync(directory) != 0 || ::close(directory) != 0))
            failed = true;
        const auto placed = Clock::now();
        if (failed) {
            state.SkipWithError("cannot write, flush or rename a file");
            break;
        }
        staging += ms(staged - start);
        flushing += ms(flushed - staged);
        placing += ms(placed - flushed);
        state.PauseTiming();
        std::filesystem::remove_all(folder);
        state.ResumeTiming();
    }
    std::filesystem::remove_all(parent);
    const double rounds = std::max(round, 1);
    state.counters["stage_ms"] = staging / rounds;
    state.counters["flush_ms"] = flushing / rounds;
    state.counters["place_ms"] = placing / rounds;
}
BENCHMARK(BM_OutputsIntoOneFolder)
    ->ArgNames({ "threads", "kinds", "replacing" })
    ->ArgsProduct({ { 1, 2 }, { 1, 2 }, { 0, 1 } })
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

} // namespace
