// The window's handlers at full size: what one drag release or arrow click costs, and the start-up to the first
// painted window.
#include "application.h"
#include "mainform.h"
#include "widgets.h"

#include "files/bigfile.h"
#include "sim/simulate.h"
#include "store/reduction.h"

#include <QApplication>
#include <QMenuBar>

#include "benchapplication.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

using namespace velofold;
using bench::benchApplication;

// A box would mean that a handler failed: the figures would be meaningless.
class FailingBoxes final : public MessageBoxes {
public:
    void showMessage(const QString& text) override { throw std::runtime_error(text.toStdString()); }
    void showError(const QString& text) override { throw std::runtime_error(text.toStdString()); }
};

// The window shown with a 1920 x 1080 plot and a simulated run loaded, reduced and drawn.
struct FullSizeWindow {
    FailingBoxes boxes;
    TMainForm window { boxes };

    explicit FullSizeWindow(benchmark::State& state)
    {
        // The layout step makes the plot 13 narrower and 121 lower than the outer size, which is the client
        // area plus the designed frame (8 wider, 54 higher) when nothing frames the window.
        window.resize(1920 + 13 - 8, 1080 + 121 - 54 + window.MainMenu->sizeHint().height());
        window.show();
        QCoreApplication::processEvents();
        SpectrumStore& store = window.store();
        SimulationSettings settings;
        settings.seed = 11;
        simulateRun(settings, store.SumMatrix);
        std::memcpy(store.WorkMatrix, store.SumMatrix, sizeof(Matrix));
        store.FilesOpened = 1;
        store.AmpLow = 1;
        store.AmpHigh = 128;
        window.Button1Click();
        window.Button2Click();
        QCoreApplication::processEvents();
        if (window.PaintBox1->size() != QSize(1920, 1080))
            state.SkipWithError("the plot is not 1920 x 1080");
        state.SetLabel("plot 1920x1080");
    }

    int channelX(int channel) const
    {
        const SpectrumStore& store = window.store();
        return store.PlotLeft + (store.PlotRight - store.PlotLeft) * channel / 128;
    }
};

// Alternates ">" and "<" so the shift stays near where it started.
void clickArrow(TMainForm& window, bool& up)
{
    if (up)
        window.Button1Click();
    else
        window.Button2Click();
    up = !up;
}

// One arrow click: the shift text stepped, a reduction and a full draw.
void BM_ShiftStepHandler(benchmark::State& state)
{
    const auto application = benchApplication<QApplication>();
    FullSizeWindow fixture(state);
    bool up = true;
    for (auto _ : state)
        clickArrow(fixture.window, up);
}
BENCHMARK(BM_ShiftStepHandler)->Unit(benchmark::kMillisecond);

// The end of a drag: the release orders and writes the bounds, reduces and draws (the press does neither).
void BM_DragReleaseHandler(benchmark::State& state)
{
    const auto application = benchApplication<QApplication>();
    FullSizeWindow fixture(state);
    int low = 20;
    for (auto _ : state) {
        state.PauseTiming();
        fixture.window.PaintBox1MouseDown(Qt::LeftButton, fixture.channelX(low));
        state.ResumeTiming();
        fixture.window.PaintBox1MouseUp(Qt::LeftButton, fixture.channelX(90));
        low = low == 20 ? 40 : 20;
    }
}
BENCHMARK(BM_DragReleaseHandler)->Unit(benchmark::kMillisecond);

// What the user waits for after a click: the handler and Qt putting the new picture on the screen.
void BM_ShiftStepShown(benchmark::State& state)
{
    const auto application = benchApplication<QApplication>();
    FullSizeWindow fixture(state);
    bool up = true;
    for (auto _ : state) {
        clickArrow(fixture.window, up);
        fixture.window.PaintBox1->repaint();
    }
}
BENCHMARK(BM_ShiftStepShown)->Unit(benchmark::kMillisecond);

// A fresh process up to the first painted window: velofold-startup-probe runs the program's start-up and
// reports its first paint of the plot surface on a pipe. Runs on the platform QT_QPA_PLATFORM names
// (offscreen when unset); under a display, set QT_QPA_PLATFORM=xcb to time the real thing.
void BM_StartUpToFirstPaint(benchmark::State& state)
{
    if (!std::getenv("QT_QPA_PLATFORM"))
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
    for (auto _ : state) {
        int fds[2];
        if (pipe(fds) != 0) {
            state.SkipWithError("no pipe");
            return;
        }
        std::string fd = std::to_string(fds[1]);
        char probe[] = VELOFOLD_STARTUP_PROBE;
        char* argv[] = { probe, fd.data(), nullptr };
        const auto start = std::chrono::steady_clock::now();
        pid_t child = 0;
        if (posix_spawn(&child, probe, nullptr, nullptr, argv, environ) != 0) {
            state.SkipWithError("cannot start the probe");
            return;
        }
        close(fds[1]);
        char painted = 0;
        const bool reported = read(fds[0], &painted, 1) == 1;
        const auto end = std::chrono::steady_clock::now();
        close(fds[0]);
        int status = 0;
        waitpid(child, &status, 0);
        if (!reported) {
            state.SkipWithError("the probe ended without painting");
            return;
        }
        state.SetIterationTime(std::chrono::duration<double>(end - start).count());
    }
}
BENCHMARK(BM_StartUpToFirstPaint)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);

#ifdef VELOFOLD_SESSION_PROBE
// One whole window session (open, drag, shift, saves, exit) on a thousand files: its time, and the program's peak
// resident memory, which must not grow with the number of files.
void BM_SessionThousandFiles(benchmark::State& state)
{
    if (!std::getenv("QT_QPA_PLATFORM"))
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
    namespace fs = std::filesystem;
    const std::string pattern = (fs::temp_directory_path() / "velofold-bench-XXXXXX").string();
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (!mkdtemp(name.data())) {
        state.SkipWithError("no temporary folder");
        return;
    }
    const fs::path folder = name.data();
    // A thousand names of one simulated run: the program opens and reads each one.
    {
        auto store = std::make_unique<SpectrumStore>();
        SimulationSettings settings;
        settings.counts = 20'000'000;
        simulateRun(settings, store->WorkMatrix);
        if (!SaveMatrixFile(*store, (folder / "run.big").string())) {
            state.SkipWithError("cannot write the run");
            return;
        }
    }
    fs::create_directory(folder / "out");
    std::vector<std::string> args { VELOFOLD_SESSION_PROBE, "-o", (folder / "out").string() };
    for (int k = 1; k <= 1000; ++k) {
        const fs::path link = folder / ("run " + std::to_string(k) + ".big");
        fs::create_symlink("run.big", link);
        args.push_back(link.string());
    }
    std::vector<char*> argv;
    for (std::string& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);

    double peakKiB = 0;
    for (auto _ : state) {
        int fds[2];
        if (pipe(fds) != 0) {
            state.SkipWithError("no pipe");
            break;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        const auto start = std::chrono::steady_clock::now();
        pid_t child = 0;
        const int spawned = posix_spawn(&child, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        close(fds[1]);
        std::string report;
        char buffer[256];
        for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;)
            report.append(buffer, std::size_t(n));
        close(fds[0]);
        int status = 0;
        if (spawned == 0)
            waitpid(child, &status, 0);
        const auto end = std::chrono::steady_clock::now();
        const std::size_t at = report.find("peak-rss-kib ");
        if (spawned != 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0 || at == std::string::npos) {
            state.SkipWithError("the session failed");
            break;
        }
        peakKiB = std::max(peakKiB, std::stod(report.substr(at + 13)));
        state.SetIterationTime(std::chrono::duration<double>(end - start).count());
    }
    state.counters["peak_rss_MiB"] = peakKiB / 1024;
    fs::remove_all(folder);
}
BENCHMARK(BM_SessionThousandFiles)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
#endif

} // namespace
