// foldFiles and the summary fold prints: counts worked out by hand from runs of constant rows.
#include "pipeline/fold.h"
#include "testutil.h"

#include <gtest/gtest.h>

#include <memory>

namespace velofold {
namespace {

    // Rows 1..127 hold `count` in every column; row 0 and row 128 are empty.
    TEST(FoldFiles, SummaryCountsTheWindowsRowsWhateverTheShift)
    {
        test::TempDir dir;
        test::writeFlatRun(dir / "a.big", 1);
        test::writeFlatRun(dir / "b.big", 2);
        // A fold pairs every column with its mirror, so the folded counts are all the counts of the window's rows:
        // 1024 columns of 1 + 2 per row.
        const struct {
            std::uint32_t low;
            std::uint32_t high;
            std::int32_t shift;
            const char* summary;
        } cases[] = {
            { 2, 3, 5, "files: 2\nwindow: 2 3\nshift: 5\nfolded-counts: 6144\n" },
            { 3, 2, -300, "files: 2\nwindow: 2 3\nshift: -300\nfolded-counts: 6144\n" },
            // -1 typed: beyond every row, so the window runs from 5 to row 128, which is empty.
            { 4294967295u, 5, 0, "files: 2\nwindow: 5 128\nshift: 0\nfolded-counts: 377856\n" },
            { 127, 127, 511, "files: 2\nwindow: 127 127\nshift: 511\nfolded-counts: 3072\n" },
            { 0, 0, 0, "files: 2\nwindow: 0 0\nshift: 0\nfolded-counts: 0\n" },
        };
        for (const auto& c : cases) {
            FoldRequest request;
            request.files = { (dir / "a.big").string(), (dir / "b.big").string() };
            request.choice.low = c.low;
            request.choice.high = c.high;
            request.choice.shift = c.shift;
            const FoldResult result = foldFiles(request);
            ASSERT_TRUE(result.ok) << c.summary;
            EXPECT_TRUE(result.messages.empty()) << c.summary;
            EXPECT_EQ(formatFoldSummary(request, result), c.summary);
        }
    }

    TEST(FoldFiles, AMissingRunIsTheLastMessageAndNoStore)
    {
        test::TempDir dir;
        test::writeFlatRun(dir / "a.big", 1);
        FoldRequest request;
        request.files = { (dir / "a.big").string(), (dir / "none.big").string() };
        const FoldResult result = foldFiles(request);
        EXPECT_FALSE(result.ok);
        EXPECT_FALSE(result.store);
        ASSERT_EQ(result.messages.size(), 1u);
        EXPECT_NE(result.messages.back().find("none.big"), std::string::npos) << result.messages.back();
    }

} // namespace
} // namespace velofold
