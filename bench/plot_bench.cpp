#include "plot/drawplot.h"
#include "plot/plotimage.h"
#include "plot/qtcanvas.h"
#include "store/reduction.h"

#include <QBuffer>
#include <QGuiApplication>
#include <QImage>

#include "benchapplication.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>
#include <memory>
#include <optional>
#include <random>

namespace {

using namespace velofold;
using bench::benchApplication;

// A sextet measured in a band of rows: six Lorentzian dips, mirrored in the two halves of every row, on Poisson
// counts; the other rows carry only their background.
void fillSextet(Matrix& matrix, unsigned seed)
{
    const double centres[6] = { 70, 140, 205, 307, 372, 442 };
    const double depths[6] = { 0.12, 0.08, 0.04, 0.04, 0.08, 0.12 };
    std::mt19937 random(seed);
    for (int r = 1; r < 128; ++r) {
        const double level = 3000.0 * std::exp(-0.5 * std::pow((r - 56) / 12.0, 2)) + 200.0;
        const double resonant = std::exp(-0.5 * std::pow((r - 56) / 4.0, 2));
        for (int c = 0; c < kColumns; ++c) {
            const int k = c < kHalf ? kHalf - 1 - c : c - kHalf; // folded channel of the column
            double transmission = 1.0;
            for (int line = 0; line < 6; ++line)
                transmission -= resonant * depths[line] / (1.0 + std::pow((k - centres[line]) / 6.0, 2));
            std::poisson_distribution<std::uint32_t> counts(level * transmission);
            matrix[r][c] = counts(random);
        }
    }
}

std::unique_ptr<SpectrumStore> reducedSextet()
{
    auto store = std::make_unique<SpectrumStore>();
    fillSextet(store->SumMatrix, 3);
    store->FilesOpened = 1;
    store->AmpLow = 1;
    store->AmpHigh = 128;
    Reduce(*store, "0");
    return store;
}

// A redraw with the scale of the last one (a resize or repaint): the labels come from the text cache.
void BM_DrawPlot(benchmark::State& state)
{
    const auto application = benchApplication<QGuiApplication>();
    const auto store = reducedSextet();
    QImage image(int(state.range(0)), int(state.range(1)), QImage::Format_RGB32);
    const QFont font = plotFont();
    for (auto _ : state) {
        // The window builds a canvas for every paint, so its setup is part of the cost.
        QtCanvas canvas(image, font);
        DrawPlot(*store, canvas);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_DrawPlot)->Args({ 1920, 1080 })->Args({ 800, 500 })->Unit(benchmark::kMicrosecond);

// A redraw after a new reduction whose counts change every left label, as a drag or a shift step may.
void BM_DrawPlotNewLabels(benchmark::State& state)
{
    const auto application = benchApplication<QGuiApplication>();
    const auto store = reducedSextet();
    QImage image(int(state.range(0)), int(state.range(1)), QImage::Format_RGB32);
    const QFont font = plotFont();
    for (auto _ : state) {
        for (auto& count : store->FoldedSpectrum) // 512 additions: nothing beside the drawing
            count += 9973;
        QtCanvas canvas(image, font);
        DrawPlot(*store, canvas);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_DrawPlotNewLabels)->Args({ 1920, 1080 })->Unit(benchmark::kMicrosecond);

// One run's PNG as series --png makes it (the default 800x500): drawn into palette indices and encoded, its left
// labels new every time, as they are from one run to the next.
void BM_PlotPng(benchmark::State& state)
{
    const auto application = benchApplication<QGuiApplication>();
    const auto store = reducedSextet();
    for (auto _ : state) {
        for (auto& count : store->FoldedSpectrum)
            count += 9973;
        const std::optional<std::string> png = renderPlotPng(*store, 0, int(state.range(0)), int(state.range(1)));
        if (!png)
            state.SkipWithError("not drawn");
        benchmark::DoNotOptimize(png);
    }
}
BENCHMARK(BM_PlotPng)->Args({ 800, 500 })->Args({ 3840, 2160 })->Unit(benchmark::kMicrosecond);

// The plot of `fold --png --size 3840x2160`, as the command writes it ...
void BM_PngEncode(benchmark::State& state)
{
    const auto application = benchApplication<QGuiApplication>();
    const auto store = reducedSextet();
    QImage image(3840, 2160, QImage::Format_RGB32);
    QtCanvas canvas(image, plotFont());
    DrawPlot(*store, canvas);
    for (auto _ : state) {
        const std::optional<std::string> png = encodePlotPng(image);
        if (!png)
            state.SkipWithError("not encoded");
        benchmark::DoNotOptimize(png);
    }
}
BENCHMARK(BM_PngEncode)->Unit(benchmark::kMillisecond);

// ... and as a 32-bit image, for comparison: the same pixels.
void BM_PngEncode32(benchmark::State& state)
{
    const auto application = benchApplication<QGuiApplication>();
    const auto store = reducedSextet();
    QImage image(3840, 2160, QImage::Format_RGB32);
    QtCanvas canvas(image, plotFont());
    DrawPlot(*store, canvas);
    for (auto _ : state) {
        QByteArray bytes;
        QBuffer buffer(&bytes);
        buffer.open(QIODevice::WriteOnly);
        if (!image.save(&buffer, "PNG"))
            state.SkipWithError("not encoded");
        benchmark::DoNotOptimize(bytes);
    }
}
BENCHMARK(BM_PngEncode32)->Unit(benchmark::kMillisecond);

} // namespace
