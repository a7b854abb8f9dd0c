#include "plot/reportwriter.h"
#include "sim/simulate.h"
#include "store/reduction.h"

#include <QGuiApplication>

#include "benchapplication.h"

#include <benchmark/benchmark.h>

#include <memory>

namespace {

using namespace velofold;
using bench::benchApplication;

// A typical fold: a simulated sextet run with its shift, over the resonant rows, automatic shift and best window
// in the caption.
void BM_Report(benchmark::State& state)
{
    const auto application = benchApplication<QGuiApplication>();
    auto store = std::make_unique<SpectrumStore>();
    SimulationSettings settings;
    settings.shift = 3;
    simulateRun(settings, store->SumMatrix);
    store->FilesOpened = 1;
    store->AmpLow = 46;
    store->AmpHigh = 65;
    Reduce(*store, "3");
    ReportInfo info;
    info.files = { "/data/run-1.big", "/data/run-2.big", "/data/run-3.big" };
    info.shiftChoice = ShiftChoice::Automatic;
    info.chi2PerDegree = 0.918;
    info.foldOffset = 3.02;
    info.windowChoice = WindowChoice::Best;
    info.significance = 290.35;
    info.version = "1.0.0";
    info.date = "2024-05-06 07:08 UTC";
    const ReportFormat format = state.range(0) ? ReportFormat::Pdf : ReportFormat::Svg;
    std::size_t bytes = 0;
    for (auto _ : state) {
        const std::optional<std::string> report = renderReport(*store, info, format);
        bytes = report ? report->size() : 0;
        benchmark::DoNotOptimize(bytes);
    }
    state.counters["bytes"] = double(bytes);
}
// 0: SVG, the typical case; 1: PDF, for comparison.
BENCHMARK(BM_Report)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

} // namespace
