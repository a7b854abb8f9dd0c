#include "analysis/calibration.h"
#include "sim/simulate.h"
#include "store/reduction.h"

#include <benchmark/benchmark.h>

#include <memory>
#include <string>

namespace {

using namespace velofold;

// The six-line and drive fits on the folded spectrum of a simulated alpha-iron run (10^9 counts, +-10 mm/s,
// window 40:72), as calibrate runs them after the fold.
void BM_Calibrate(benchmark::State& state)
{
    auto store = std::make_unique<SpectrumStore>();
    SimulationSettings settings;
    settings.shift = 37;
    simulateRun(settings, store->SumMatrix);
    store->AmpLow = 40;
    store->AmpHigh = 72;
    Reduce(*store, std::to_string(settings.shift));
    for (auto _ : state) {
        const CalibrationFit fit = calibrateSpectrum(store->FoldedSpectrum);
        benchmark::DoNotOptimize(fit);
        if (!fit.ok)
            state.SkipWithError(fit.reason.c_str());
    }
}
BENCHMARK(BM_Calibrate)->Unit(benchmark::kMillisecond);

} // namespace
