/*
 * Times the fold-shift search, the best-window search and the run simulation. The two searches
 * work on a store that simulatedStore fills before timing starts, so only the search itself is
 * measured, while the last benchmark times the filling alone.
 */
#include "analysis/autoshift.h"
#include "analysis/bestwindow.h"
#include "sim/simulate.h"
#include "store/reduction.h"

#include <benchmark/benchmark.h>

#include <memory>

namespace {

using namespace velofold;

// A sextet run of 10^9 counts with a fold shift of 37, over the full window.
std::unique_ptr<SpectrumStore> simulatedStore()
{
    auto store = std::make_unique<SpectrumStore>();
    SimulationSettings settings;
    settings.shift = 37;
    simulateRun(settings, store->SumMatrix);
    store->AmpLow = 1;
    store->AmpHigh = 128;
    return store;
}

void BM_AutoShift(benchmark::State& state)
{
    const auto store = simulatedStore();
    for (auto _ : state) {
        const FoldShiftFit fit = findFoldShift(*store);
        benchmark::DoNotOptimize(fit);
        // The simulated shift is known, so a search that returns another value is reported as an
        // error, not as a timing.
        if (fit.shift != 37)
            state.SkipWithError("wrong shift");
    }
}
BENCHMARK(BM_AutoShift)->Unit(benchmark::kMicrosecond);

void BM_BestWindow(benchmark::State& state)
{
    const auto store = simulatedStore();
    // Reduced once, outside the timed loop, with the shift the run was simulated with.
    Reduce(*store, "37");
    for (auto _ : state) {
        const BestWindow best = findBestWindow(*store);
        benchmark::DoNotOptimize(best);
    }
}
BENCHMARK(BM_BestWindow)->Unit(benchmark::kMicrosecond);

void BM_SimulateRun(benchmark::State& state)
{
    auto store = std::make_unique<SpectrumStore>();
    SimulationSettings settings;
    for (auto _ : state) {
        simulateRun(settings, store->WorkMatrix);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_SimulateRun)->Unit(benchmark::kMillisecond);

} // namespace
