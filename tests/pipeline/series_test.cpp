// foldSeries' batch: an output that cannot be put in place when the batch is committed fails its run; and the
// summary's lines.
#include "pipeline/runchecks.h"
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
        plan.outputs = { &outputKind("--spc"), &outputKind("--png") };
        std::filesystem::create_directories(plan.outDir);
        int drawn = 0;
        const PngDrawer draw = [&](SpectrumStore&, std::int32_t, PlotSize) {
            if (drawn++ == 0)
                std::filesystem::create_directories(dir / "out" / "a.spc" / "taken");
            return Drawn { std::string("png"), {} };
        };
        const std::vector<RunResult> results = foldSeries(runs, seriesStems(runs, plan), plan, nullptr, 1, draw);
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
            plan.outputs = { &outputKind("--png") };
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
                = foldSeries(runs, seriesStems(runs, plan), plan, &counting, 2, draw, prepare);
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

    // Every column's field as written by hand from the figures: fold columns only for a run folded, the check's
    // only for a run it read, a figure only where it was found.
    TEST(SeriesSummary, EachColumnWritesItsFigureOrNothing)
    {
        RunResult folded;
        folded.ok = true;
        folded.totalCounts = 1000;
        folded.windowCounts = 400;
        folded.shift = -3;
        folded.fit.chi2PerDegree = 1.0526;
        folded.fit.foldOffset = -2.894;
        folded.low = 48;
        folded.high = 65;
        folded.best.found = true;
        folded.best.significance = 89.8334;
        RunResult failed;
        failed.message = "x.big: no such file";
        RunResult noted = folded;
        noted.notes = { note("kept 1:128, the typed window"), warning("chi2 above noise") };

        SeriesPlan automatic;
        automatic.autoShift = true;
        automatic.bestWindow = true;
        const SeriesPlan typed;

        CheckedRun flagged;
        flagged.ok = true;
        flagged.verdict.flags = kFlagPulseHeight | kFlagShift;
        flagged.verdict.shiftOffset = -2;
        flagged.verdict.spectrum = { true, 1.0234, 510, 1.4, 0.6 };
        flagged.verdict.pulseHeight = { true, 2.5, 125, 1.7, 0.3 };
        flagged.verdict.movedFraction = 0.03456;
        flagged.verdict.centroidShift = 0.1234;
        CheckedRun untested;
        untested.ok = true;
        CheckedRun halfTested = untested; // the pulse-height figures stand only beside their test
        halfTested.verdict.spectrum = { true, 0.98, 510, 1.4, 0.6 };
        halfTested.verdict.movedFraction = 0.5;
        halfTested.verdict.centroidShift = 0.7;
        CheckedRun unread;
        unread.message = "cannot be read";

        const struct {
            const char* name;
            const char* run;
            const RunResult& result;
            const SeriesPlan& plan;
            const CheckedRun* checked;
            std::string line;
        } cases[] = {
            { "every figure", "a.big", folded, automatic, &flagged,
                "a.big,ok,1000,400,-3,1.053,-2.89,48,65,89.833,flagged,shift+pulse-height,-2,1.023,2.500,0.0346,0.123,"
                "\n" },
            { "a typed shift and window, nothing tested", "b.big", folded, typed, &untested,
                "b.big,ok,1000,400,-3,,,48,65,,pass,,0,,,,,\n" },
            { "the folded spectrum tested alone", "f.big", folded, typed, &halfTested,
                "f.big,ok,1000,400,-3,,,48,65,,pass,,0,0.980,,,,\n" },
            { "a run that failed", "x.big", failed, automatic, &unread,
                "x.big,failed" + std::string(15, ',') + ",x.big: no such file\n" },
            { "a run the check could not read", "c.big", folded, typed, &unread,
                "c.big,ok,1000,400,-3,,,48,65," + std::string(7, ',') + ",cannot be read\n" },
            { "notes, and names with commas", "d,e.big", noted, typed, nullptr,
                "\"d,e.big\",ok,1000,400,-3,,,48,65,,\"kept 1:128, the typed window; warning: chi2 above noise\"\n" },
        };
        EXPECT_EQ(seriesSummaryHeader(true, nullptr),
            "file,status,total_counts,window_counts,shift,chi2,fold_offset,window_low,window_high,significance,check,"
            "check_flags,shift_offset,consistency_chi2,pulse_height_chi2,moved_fraction,centroid_shift,message\n");
        for (const auto& c : cases)
            EXPECT_EQ(seriesSummaryLine(c.run, c.result, c.plan, c.checked, nullptr), c.line) << c.name;
    }

} // namespace
} // namespace velofold
