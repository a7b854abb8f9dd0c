// foldSeries' batch: an output that cannot be put in place when the batch is committed fails its run.
#include "pipeline/series.h"
#include "testutil.h"

#include "files/textexport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace velofold {
namespace {

    // The first run's spectrum is formed in its temporary, then, while its plot is drawn, a folder takes the
    // spectrum's name: the rename at the commit fails, and so does that run alone.
    TEST(FoldSeries, AnOutputThatCannotBePutInPlaceFailsItsRun)
    {
        test::TempDir dir;
        test::writeFlatRun(dir / "a.big", 1);
        test::writeFlatRun(dir / "b.big", 2);
        const std::vector<std::string> runs = { (dir / "a.big").string(), (dir / "b.big").string() };
        SeriesPlan plan;
        plan.outDir = (dir / "out").string();
        plan.spc = true;
        plan.png = true;
        std::filesystem::create_directories(plan.outDir);
        int drawn = 0;
        const PngDrawer draw = [&](SpectrumStore&, std::int32_t, PlotSize) {
            if (drawn++ == 0)
                std::filesystem::create_directories(dir / "out" / "a.spc" / "taken");
            return Drawn { std::string("png"), {} };
        };
        const std::vector<RunResult> results
            = foldSeries(runs, seriesStems(runs, plan, nullptr), plan, nullptr, 1, draw);
        ASSERT_EQ(results.size(), 2u);
        EXPECT_FALSE(results[0].ok);
        EXPECT_NE(results[0].message.find((dir / "out" / "a.spc").string()), std::string::npos) << results[0].message;
        EXPECT_TRUE(results[1].ok) << results[1].message;
        EXPECT_TRUE(std::filesystem::is_directory(dir / "out" / "a.spc"));
        EXPECT_EQ(test::readBytes(dir / "out" / "b.png"), "png");
        EXPECT_FALSE(test::readBytes(dir / "out" / "b.spc").empty());
        // No temporary is left behind.
        for (const std::string& name : test::entries(dir / "out"))
            EXPECT_EQ(name.find(".velofold-"), std::string::npos) << name;
    }

    // While the drawing is readied on the calling thread, the other thread folds on: prepare waits until three runs
    // were folded, which a thread that waited for its first plot could never give. Every plot is then drawn from
    // its own run's store, on the calling thread unless the drawing may run on any.
    TEST(FoldSeries, RunsFoldOnWhileTheDrawingIsReadiedAndEachPlotIsItsOwnRuns)
    {
        test::TempDir dir;
        std::vector<std::string> runs;
        for (std::uint32_t k = 1; k <= 6; ++k) {
            runs.push_back((dir / ("run" + std::to_string(k) + ".big")).string());
            test::writeFlatRun(runs.back(), 10 * k);
        }
        // The plot of a narrower window takes its margins from a reduction of all rows: it reads the summed counts.
        struct Case {
            bool anyThread;
            std::uint32_t low, high;
        };
        for (const Case c : { Case { true, 1, 128 }, Case { false, 1, 128 }, Case { true, 10, 20 } }) {
            const bool anyThread = c.anyThread;
            SCOPED_TRACE(
                testing::Message() << (anyThread ? "any thread, " : "calling thread, ") << c.low << ".." << c.high);
            SeriesPlan plan;
            plan.outDir = (dir / ("out" + std::to_string(c.low) + std::to_string(anyThread))).string();
            plan.png = true;
            plan.low = c.low;
            plan.high = c.high;
            std::filesystem::create_directories(plan.outDir);
            std::mutex mutex;
            std::condition_variable folded;
            int folds = 0;
            RunExtension counting;
            counting.apply = [&](const SpectrumStore&, const std::string&, const RunResult&) {
                {
                    const std::lock_guard lock(mutex);
                    ++folds;
                }
                folded.notify_all();
                return RunExtension::Output {};
            };
            std::set<std::thread::id> drawers;
            const PngDrawer draw = [&](SpectrumStore& store, std::int32_t, PlotSize) {
                {
                    const std::lock_guard lock(mutex);
                    drawers.insert(std::this_thread::get_id());
                }
                std::string drawn = std::to_string(store.FoldedSpectrum[7]);
                if (c.low > 1)
                    drawn += "," + std::to_string(store.SumMatrix[15][700]);
                return Drawn { drawn, {} };
            };
            bool foldedOn = false;
            const PngPreparer prepare = [&] {
                std::unique_lock lock(mutex);
                foldedOn = folded.wait_for(lock, std::chrono::seconds(5), [&] { return folds >= 3; });
                return anyThread;
            };
            const std::vector<RunResult> results
                = foldSeries(runs, seriesStems(runs, plan, &counting), plan, &counting, 2, draw, prepare);
            EXPECT_TRUE(foldedOn);
            ASSERT_EQ(results.size(), runs.size());
            // A flat run of count n: channel 7 folds two columns of n in each row of the window (127 measured rows
            // for the whole of it), and every summed count is n.
            const std::size_t rows = c.low > 1 ? c.high - c.low + 1 : 127;
            for (std::size_t k = 0; k < runs.size(); ++k) {
                EXPECT_TRUE(results[k].ok) << results[k].message;
                const std::size_t n = 10 * (k + 1);
                EXPECT_EQ(
                    test::readBytes(std::filesystem::path(plan.outDir) / ("run" + std::to_string(k + 1) + ".png")),
                    std::to_string(2 * rows * n) + (c.low > 1 ? "," + std::to_string(n) : ""));
            }
            if (!anyThread) {
                EXPECT_EQ(drawers, std::set<std::thread::id> { std::this_thread::get_id() });
            }
        }
    }

} // namespace
} // namespace velofold
