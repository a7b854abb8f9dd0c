// foldSeries' batch: an output that cannot be put in place when the batch is committed fails its run.
#include "pipeline/series.h"
#include "testutil.h"

#include "files/textexport.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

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

} // namespace
} // namespace velofold
