// fold --table's text read back as a folded table: the numbers written, the wrapped channels left out.
#include "pipeline/foldtable.h"

#include "files/foldedtable.h"
#include "files/spectrumkind.h"
#include "madeupcalibration.h"
#include "store/reduction.h"
#include "testutil.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <utility>

namespace velofold {
namespace {

    // Writes a table from a made-up store, reads it back and compares it with a list built here
    // straight from the store and the calibration.
    TEST(FoldTableReadBack, GivesTheVelocitiesAndCountsWrittenWithoutTheWrappedChannels)
    {
        auto store = test::makeStore();
        std::mt19937 random(37);
        // The fixed seed gives the same counts on each run. They lie from 200000 to 249999 and
        // vary from channel to channel, so a count read back beside the wrong velocity would show.
        for (std::uint64_t& count : store->FoldedSpectrum)
            count = 200000 + random() % 50000;
        store->FoldShift = 5;
        const CalibrationRecord record = test::calibrationAtShift5();
        const std::string text = formatFoldTable(*store, { "a.big", "b.big" }, 5, "iron.cal", &record);

        Result<SpectrumKind> kind = spectrumKind("run.txt", text, text.size());
        ASSERT_TRUE(kind) << kind.error();
        EXPECT_EQ(*kind, SpectrumKind::FoldedTable);
        Result<FoldedTable> read = readFoldedTable("run.txt", text);
        ASSERT_TRUE(read) << read.error();
        EXPECT_TRUE(read->sigmaChecked);

        // What was written, from the store and the drive: every folded channel but the wrapped ones, by velocity.
        const ChannelRange wrapped = wrappedChannels(5);
        // At shift 5 five channels are wrapped; without them the list below is five shorter than
        // the spectrum.
        ASSERT_EQ(wrapped.count, 5);
        std::vector<std::pair<double, std::uint64_t>> written;
        for (int k = 0; k < kHalf; ++k)
            if (k < wrapped.first || k >= wrapped.first + wrapped.count)
                written.emplace_back(record.calibration.velocity(k), store->FoldedSpectrum[k]);
        // Sorting the pairs puts them in the table's order, by rising velocity, and keeps each
        // count with its own velocity.
        std::sort(written.begin(), written.end());
        ASSERT_EQ(read->velocity.size(), written.size());
        for (std::size_t k = 0; k < written.size(); ++k) {
            // four decimals written
            EXPECT_NEAR(read->velocity[k], written[k].first, 0.5e-4 + 1e-12) << k;
            // Whole numbers of this size are exact in a double, so the counts need no tolerance,
            // unlike the rounded velocities.
            EXPECT_EQ(read->counts[k], double(written[k].second)) << k;
        }
    }

    TEST(FoldTableReadBack, ATableOfChannelsIsRefusedAsNoVelocities)
    {
        auto store = test::makeStore();
        store->FoldedSpectrum[3] = 9;
        // The null record is what makes this a table of channels: with no calibration there are no
        // velocities to write.
        const std::string text = formatFoldTable(*store, { "a.big" }, 0, "", nullptr);
        Result<FoldedTable> read = readFoldedTable("run.txt", text);
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error(),
            "run.txt: line 6: the table gives channels, not velocities: it was folded without a calibration");
    }

} // namespace
} // namespace velofold
