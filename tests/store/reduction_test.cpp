/*
 * Holds the reduction to a slow reference, bit for bit, and to small matrices whose results can be
 * worked out by hand. A test puts counts into SumMatrix and a row window into AmpLow and AmpHigh,
 * calls Reduce with a shift, and reads the rotated matrix, the folded spectrum, the per-row values
 * and the window back from the same store. Since Reduce writes the ordered window back, the
 * reference has to be taken before it runs. The vector level is state outside the store, so tests
 * that change it set the best level again at the end.
 */
#include "sim/simulate.h"
#include "store/reduction.h"
#include "testutil.h"
#include "text/strtoint.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

namespace velofold {
namespace {

    using test::makeStore;

    // The reduction written the plain way, term by term in extended precision, to hold the fast one to.
    struct ReferenceResult {
        // Everything starts at zero, and the per-row loop of the reference fills rows 1 to 127
        // only. The zeros left at 0 and 128 are therefore expected values too.
        std::uint64_t folded[kHalf] {};
        std::uint64_t totals[kRows] {};
        float baseline[kRows] {};
        float area[kRows] {};
        float effect[kRows] {};
        std::uint32_t low = 0;
        std::uint32_t high = 0;
    };

    // Leaves the store as it is and works on a copy, so the same store can afterwards be reduced
    // by the code under test.
    std::unique_ptr<ReferenceResult> referenceReduce(const SpectrumStore& store, std::int32_t shift)
    {
        auto result = std::make_unique<ReferenceResult>();
        // The struct lets make_unique allocate the array as one object. With 129 rows of 1024
        // four-byte counts it takes over half a megabyte, which is better kept off the stack.
        struct Rows {
            Matrix m;
        };
        auto rows = std::make_unique<Rows>();
        Matrix& work = rows->m;
        // The loop below rebuilds rows 1 to 127; rows 0 and 128 keep what WorkMatrix held, and the
        // fold reads them when the window includes them.
        std::memcpy(work, store.WorkMatrix, sizeof(Matrix));
        // Unsigned arithmetic makes negative shifts work, because 2^32 is a multiple of 512. For
        // shift -5 and column 512, 0 - 5 wraps and leaves 507 modulo 512, so the count comes from
        // column 1019.
        for (int i = 1; i <= 127; ++i)
            for (int j = 0; j < 1024; ++j)
                work[i][j] = j < 512
                    ? store.SumMatrix[i][j]
                    : store.SumMatrix[i][512 + ((std::uint32_t(j - 512) + std::uint32_t(shift)) % 512)];
        // Column 0 pairs with 1023 and 511 with 512. The first count is widened before the
        // addition, as the sum of two 32-bit counts can need 33 bits.
        auto pair = [&](int i, int j) { return std::uint64_t(work[i][j]) + work[i][1023 - j]; };
        for (int i = 1; i <= 127; ++i) {
            // The mean of the 64 outermost pairs, each weighted by 1 / 64 = 0.015625. The sum is
            // rounded to float after every step, so the order of the additions is part of the
            // result.
            long double b = 0;
            for (int j = 0; j < 64; ++j)
                b = float(b + (long double)pair(i, j) * 0.015625L);
            // Needs the finished baseline, which is taken off each of the 512 pairs. The area is
            // rounded to float at each step like the baseline, while the total adds whole numbers
            // and stays exact.
            long double a = 0;
            std::uint64_t total = 0;
            for (int j = 0; j < 512; ++j) {
                a = float(a + ((long double)pair(i, j) - b));
                total += pair(i, j);
            }
            result->totals[i] = total;
            result->baseline[i] = float(b);
            result->area[i] = float(a);
            // A row with a baseline of zero gets effect 0 instead of a division by zero.
            result->effect[i] = b > 0 ? float((long double)float(a) / (long double)float(b)) : 0.0f;
        }
        std::uint32_t low = store.AmpLow, high = store.AmpHigh;
        if (high < low)
            std::swap(low, high);
        // Row 128 is the last one the fold may read. A window wholly above it, such as 200 to 300,
        // shrinks to row 128 alone.
        high = std::min<std::uint32_t>(high, 128);
        low = std::min<std::uint32_t>(low, 128);
        // Both ends of the window are included. The innermost pair, columns 511 and 512, lands in
        // channel 0 and the outermost, columns 0 and 1023, in channel 511.
        for (std::uint32_t i = low; i <= high; ++i)
            for (int j = 0; j < 512; ++j)
                result->folded[511 - j] += pair(int(i), j);
        result->low = low;
        result->high = high;
        return result;
    }

    void expectMatchesReference(const SpectrumStore& store, const ReferenceResult& expected)
    {
        EXPECT_EQ(store.AmpLow, expected.low);
        EXPECT_EQ(store.AmpHigh, expected.high);
        EXPECT_EQ(0, std::memcmp(store.FoldedSpectrum, expected.folded, sizeof expected.folded));
        // Runs over the edge rows as well, where the reference holds zeros.
        for (int i = 0; i < kRows; ++i) {
            SCOPED_TRACE("row " + std::to_string(i));
            EXPECT_EQ(store.AmplitudeSpectrum[i], expected.totals[i]);
            // Bit patterns, not values: the reduction must round exactly as the reference does.
            EXPECT_EQ(0, std::memcmp(&store.RowBaseline[i], &expected.baseline[i], sizeof(float)))
                << store.RowBaseline[i];
            EXPECT_EQ(0, std::memcmp(&store.RowArea[i], &expected.area[i], sizeof(float))) << store.RowArea[i];
            EXPECT_EQ(0, std::memcmp(&store.RowEffect[i], &expected.effect[i], sizeof(float))) << store.RowEffect[i];
        }
    }

    // Counts drawn uniformly from [low, high], or, when simulatedCounts is set, a simulated measurement of that
    // many counts: 10^12 is the sum of a thousand runs (a sum of Poisson counts is a Poisson count), whose brightest
    // rows hold counts of 2^23 and more.
    struct RandomCase {
        // Becomes part of the test's name, so it has to be unique and made of letters, digits and
        // underscores.
        const char* name;
        std::uint32_t low;
        std::uint32_t high;
        std::int32_t shift;
        // The bounds may be given in reverse order or beyond the last row; the reduction has to
        // put them right.
        std::uint32_t ampLow;
        std::uint32_t ampHigh;
        // Zero selects the uniform counts; otherwise low and high go unused.
        std::uint64_t simulatedCounts = 0;
    };

    class ReduceMatchesReference : public testing::TestWithParam<RandomCase> { };

    TEST_P(ReduceMatchesReference, BitForBit)
    {
        const RandomCase& c = GetParam();
        auto store = makeStore();
        if (c.simulatedCounts != 0) {
            SimulationSettings settings;
            settings.seed = 7;
            settings.counts = c.simulatedCounts;
            settings.shift = c.shift;
            simulateRun(settings, store->SumMatrix);
            int bright = 0;
            // Counts the rows whose largest count reaches 2^23 = 8388608. Without one, the
            // simulated cases would pass without testing what they are there for.
            for (const auto& row : store->SumMatrix)
                bright += int(*std::max_element(std::begin(row), std::end(row)) >= 1u << 23);
            ASSERT_GT(bright, 0) << "the case is meant to hold bright rows";
        } else {
            test::fillRandom(store->SumMatrix, 7, c.low, c.high);
        }
        // Both ways of filling take the whole matrix, whereas a loaded store has row 128 empty.
        for (auto& cell : store->SumMatrix[128])
            cell = 0;
        // The reduction doesn't rebuild row 0 of WorkMatrix, so it has to be put there by hand for
        // windows that start at 0.
        std::memcpy(store->WorkMatrix[0], store->SumMatrix[0], sizeof store->WorkMatrix[0]);
        store->AmpLow = c.ampLow;
        store->AmpHigh = c.ampHigh;
        // Taken while the store still holds the bounds as given and no reduced values.
        const auto expected = referenceReduce(*store, c.shift);
        // The scalar definition and every instruction-set variant this processor runs must give the reference's bits.
        for (VectorLevel level : { VectorLevel::Scalar, VectorLevel::Sse2, VectorLevel::Avx2, VectorLevel::Avx512 }) {
            // The levels are listed in rising order, so the first one the processor lacks ends the
            // loop.
            if (level > bestVectorLevel())
                break;
            SCOPED_TRACE("vector level " + std::to_string(int(level)));
            useVectorLevel(level);
            // Each level starts from a fresh copy, so values left by an earlier level can't hide a
            // row that the current one fails to write.
            auto reduced = std::make_unique<SpectrumStore>(*store);
            Reduce(*reduced, std::to_string(c.shift));
            EXPECT_EQ(reduced->FoldShift, c.shift);
            expectMatchesReference(*reduced, *expected);
            auto byNumber = std::make_unique<SpectrumStore>(*store);
            Reduce(*byNumber, c.shift);
            EXPECT_TRUE(test::sameState(*byNumber, *reduced));
        }
        useVectorLevel(bestVectorLevel());
    }

    // The ranges lie around the limits of the number types: float holds every whole number up to
    // 2^24, and a pair of 32-bit counts can pass 2^32. The shifts include both ends of the 32-bit
    // range, which rotate by 0 and 511. Reversed and oversized windows are mixed in; 0xFFFFFFFF
    // with 3, for instance, becomes 3 to 128.
    INSTANTIATE_TEST_SUITE_P(Counts, ReduceMatchesReference,
        testing::Values(RandomCase { "small", 0, 50, 0, 1, 128 }, RandomCase { "realistic", 200, 6000, 17, 30, 70 },
            RandomCase { "wide", 0, 1u << 20, -5, 0, 128 },
            RandomCase { "near_float_mantissa", (1u << 23) - 4096, (1u << 24) + 4096, 300, 5, 5 },
            RandomCase { "beyond_float_mantissa", 1u << 24, 1u << 26, 1, 0, 0 },
            RandomCase { "fold_passes_2_pow_32", 1u << 28, 1u << 30, 9, 1, 128 },
            RandomCase { "near_uint32_max", 0xF0000000u, 0xFFFFFFFFu, INT32_MIN, 128, 1 },
            RandomCase { "full_range", 0, 0xFFFFFFFFu, INT32_MAX, 0xFFFFFFFFu, 3 },
            RandomCase { "thousand_runs", 0, 0, 37, 1, 128, 1'000'000'000'000 },
            RandomCase { "thousand_runs_narrow_window", 0, 0, -3, 60, 30, 1'000'000'000'000 },
            RandomCase { "five_bright_rows", 0, 0, 0, 1, 128, 300'000'000'000 }),
        [](const auto& testCase) { return std::string(testCase.param.name); });

    // A row whose outer pairs sit on the baseline except for a few dips: the typical absorption spectrum.
    TEST(Reduce, AbsorptionRowHasNegativeAreaAndEffect)
    {
        auto store = makeStore();
        for (int j = 0; j < 1024; ++j)
            store->SumMatrix[10][j] = 1000;
        store->SumMatrix[10][500] = 500; // pairs with 523: one pair of 1500 instead of 2000
        Reduce(*store, "0");
        // The 64 outer pairs are 2000 each, so that is the baseline. Of the 512 pairs only one
        // differs from it, by 1500 - 2000 = -500, and -500 / 2000 gives the effect of -0.25.
        EXPECT_EQ(store->RowBaseline[10], 2000.0f);
        EXPECT_EQ(store->RowArea[10], -500.0f);
        EXPECT_EQ(store->RowEffect[10], -0.25f);
        // The row's total is the plain sum of its counts, with no baseline taken off.
        EXPECT_EQ(store->AmplitudeSpectrum[10], 1023u * 1000u + 500u);
    }

    TEST(Reduce, RotationMovesTheSecondHalfOnly)
    {
        auto store = test::loadedStore([&](Matrix& counts) { test::fillRandom(counts, 3, 0, 1000000); });
        // The first and last column of each half, where a rotation of row 0 by one column would
        // show.
        const std::uint32_t rowZero[4] = { store->WorkMatrix[0][0], store->WorkMatrix[0][511],
            store->WorkMatrix[0][512], store->WorkMatrix[0][1023] };

        Reduce(*store, "1");
        for (int i = 1; i <= 127; ++i) {
            for (int j = 0; j < 512; ++j)
                ASSERT_EQ(store->WorkMatrix[i][j], store->SumMatrix[i][j]);
            // Stops one column short, since column 513 + j would run past the row at j = 511. The
            // last column takes the count that wraps around from 512.
            for (int j = 0; j < 511; ++j)
                ASSERT_EQ(store->WorkMatrix[i][512 + j], store->SumMatrix[i][513 + j]);
            ASSERT_EQ(store->WorkMatrix[i][1023], store->SumMatrix[i][512]);
        }
        EXPECT_EQ(store->WorkMatrix[0][0], rowZero[0]);
        EXPECT_EQ(store->WorkMatrix[0][511], rowZero[1]);
        EXPECT_EQ(store->WorkMatrix[0][512], rowZero[2]);
        EXPECT_EQ(store->WorkMatrix[0][1023], rowZero[3]);
    }

    TEST(Reduce, OnlyTheShiftModulo512Matters)
    {
        struct Case {
            const char* text;
            const char* same;
        };
        // 1000 - 512 is 488, 2147483647 is one less than a multiple of 512, and -2147483648 is
        // such a multiple itself.
        const Case cases[]
            = { { "512", "0" }, { "-1", "511" }, { "1000", "488" }, { "2147483647", "511" }, { "-2147483648", "0" } };
        auto store = makeStore();
        test::fillRandom(store->SumMatrix, 11, 0, 100000);
        store->AmpLow = 1;
        auto expected = makeStore();
        for (const Case& c : cases) {
            SCOPED_TRACE(c.text);
            *expected = *store;
            Reduce(*expected, c.same);
            Reduce(*store, c.text);
            // Compares the results one by one instead of using sameState, because FoldShift keeps
            // the shift as given, 512 against 0, and would differ.
            EXPECT_EQ(0, std::memcmp(store->WorkMatrix, expected->WorkMatrix, sizeof(Matrix)));
            EXPECT_EQ(0, std::memcmp(store->FoldedSpectrum, expected->FoldedSpectrum, sizeof store->FoldedSpectrum));
            EXPECT_EQ(0, std::memcmp(store->RowArea, expected->RowArea, sizeof store->RowArea));
        }
    }

    // The core passes the shift it holds; the window passes its edit's text. Both must leave the same store, at every
    // shift the text can name.
    TEST(Reduce, ShiftAsNumberGivesTheStateOfItsText)
    {
        // Values on both sides of a half turn, a full turn and the ends of the 32-bit range, where
        // a wrong sign or an overflow would show.
        const std::int32_t shifts[] = { 0, 1, 3, -1, -3, 255, 256, -256, -257, 511, 512, 513, -512, -513, 1000, -1000,
            INT32_MAX, INT32_MAX - 1, INT32_MIN, INT32_MIN + 1 };
        auto store = makeStore();
        test::fillRandom(store->SumMatrix, 17, 0, 1u << 20);
        store->AmpLow = 100; // typed out of order: both forms order and clamp alike
        store->AmpHigh = 20;
        for (VectorLevel level : { VectorLevel::Scalar, VectorLevel::Sse2, VectorLevel::Avx2, VectorLevel::Avx512 }) {
            if (level > bestVectorLevel())
                break;
            useVectorLevel(level);
            for (const std::int32_t shift : shifts) {
                SCOPED_TRACE("vector level " + std::to_string(int(level)) + ", shift " + std::to_string(shift));
                auto byText = std::make_unique<SpectrumStore>(*store);
                Reduce(*byText, std::to_string(shift));
                auto byNumber = std::make_unique<SpectrumStore>(*store);
                Reduce(*byNumber, shift);
                // The shift is stored as passed, not brought into 0 to 511.
                EXPECT_EQ(byNumber->FoldShift, shift);
                EXPECT_TRUE(test::sameState(*byNumber, *byText));
            }
        }
        useVectorLevel(bestVectorLevel());
    }

    TEST(Reduce, RotationsNeverAccumulate)
    {
        auto store = makeStore();
        test::fillRandom(store->SumMatrix, 5, 0, 5000);
        // Each reduction has to start from SumMatrix. Were WorkMatrix rotated in place, the second
        // "3" would amount to a rotation by 6, and the "4" further down would leave its trace as
        // well.
        Reduce(*store, "3");
        auto first = std::make_unique<SpectrumStore>(*store);
        Reduce(*store, "3");
        EXPECT_TRUE(test::sameState(*store, *first));
        Reduce(*store, "4");
        Reduce(*store, "3");
        EXPECT_TRUE(test::sameState(*store, *first));
    }

    TEST(Reduce, WindowIsOrderedThenClamped)
    {
        struct Case {
            // Signed and wider than the store's fields, so that -1 can be written here; the cast
            // below turns it into 4294967295.
            std::int64_t low;
            std::int64_t high;
            std::uint32_t wantLow;
            std::uint32_t wantHigh;
        };
        // For -1 and 10 the bounds become 4294967295 and 10, are ordered to 10 and 4294967295, and
        // end as 10 to 128. With -1 and -2 both lie above the last row, which leaves 128 alone.
        const Case cases[] = {
            { 50, 20, 20, 50 },
            { 200, 100, 100, 128 },
            { 200, 300, 128, 128 },
            { 0, 0, 0, 0 },
            { -1, 10, 10, 128 },
            { -1, -2, 128, 128 },
            { 1, 128, 1, 128 },
        };
        auto store = makeStore();
        for (const Case& c : cases) {
            SCOPED_TRACE(std::to_string(c.low) + ":" + std::to_string(c.high));
            store->AmpLow = std::uint32_t(c.low);
            store->AmpHigh = std::uint32_t(c.high);
            Reduce(*store, "0");
            EXPECT_EQ(store->AmpLow, c.wantLow);
            EXPECT_EQ(store->AmpHigh, c.wantHigh);
        }
    }

    TEST(Reduce, FoldOfRowZeroIsUnrotatedAndRow128IsEmpty)
    {
        auto store = test::loadedStore([&](Matrix& counts) { test::fillRandom(counts, 9, 0, 1000); });

        store->AmpLow = 0;
        store->AmpHigh = 0;
        Reduce(*store, "77");
        // The expected pairs come straight from the unrotated columns 511 - k and 512 + k,
        // although the shift is 77.
        for (int k = 0; k < 512; ++k)
            ASSERT_EQ(
                store->FoldedSpectrum[k], std::uint64_t(store->SumMatrix[0][511 - k]) + store->SumMatrix[0][512 + k]);

        // The upper bound is cut to 128, so the fold reads that row alone, which loadedStore has
        // cleared.
        store->AmpLow = 128;
        store->AmpHigh = 300;
        Reduce(*store, "77");
        for (std::uint64_t count : store->FoldedSpectrum)
            ASSERT_EQ(count, 0u);

        // The per-row values never cover the edge rows, whatever the window.
        for (int edge : { 0, 128 }) {
            EXPECT_EQ(store->AmplitudeSpectrum[edge], 0u);
            EXPECT_EQ(store->RowBaseline[edge], 0.0f);
            EXPECT_EQ(store->RowArea[edge], 0.0f);
            EXPECT_EQ(store->RowEffect[edge], 0.0f);
        }
    }

    TEST(Reduce, FoldedChannelPairsColumnsAboutTheShiftedMiddle)
    {
        auto store = makeStore();
        store->SumMatrix[5][511] = 7; // folded channel 0, first half
        store->SumMatrix[5][512 + 2] = 100; // with s = 2 lands in column 512: folded channel 0
        store->SumMatrix[5][0] = 3; // folded channel 511
        store->AmpLow = 5;
        store->AmpHigh = 5;
        Reduce(*store, "2");
        // Channel 0 adds columns 511 and 512 of the rotated row, 7 + 100. Column 0 pairs with
        // column 1023, which takes its count from 513 and is empty, so channel 511 holds 3.
        EXPECT_EQ(store->FoldedSpectrum[0], 107u);
        EXPECT_EQ(store->FoldedSpectrum[511], 3u);
    }

    TEST(Reduce, ZeroOuterPairsGiveZeroBaselineAndEffect)
    {
        auto store = makeStore();
        // Columns 64 to 959 leave the 64 outer pairs empty and fill the 448 inner ones with 20
        // each, so the area is 448 * 20 = 8960 with nothing taken off.
        for (int j = 64; j < 960; ++j)
            store->SumMatrix[3][j] = 10;
        Reduce(*store, "0");
        EXPECT_EQ(store->RowBaseline[3], 0.0f);
        EXPECT_EQ(store->RowEffect[3], 0.0f);
        EXPECT_EQ(store->RowArea[3], 8960.0f);
    }

    // Two counts whose sum passes 2^32: the pair keeps its full value instead of wrapping to a small number.
    TEST(Reduce, PairOfLargeCountsDoesNotWrap)
    {
        auto store = makeStore();
        store->SumMatrix[1][0] = 0xFFFFFFFFu;
        store->SumMatrix[1][1023] = 1;
        store->AmpLow = 1;
        store->AmpHigh = 1;
        Reduce(*store, "0");
        // 4294967295 + 1 is exactly 2^32, which a 32-bit sum would turn into 0.
        EXPECT_EQ(store->FoldedSpectrum[511], std::uint64_t(1) << 32);
        EXPECT_EQ(store->AmplitudeSpectrum[1], std::uint64_t(1) << 32);
        // One of the 64 outer pairs holds 2^32 and the others 0, so the baseline is 2^26, a power
        // of two that float holds exactly.
        EXPECT_EQ(store->RowBaseline[1], float(std::uint64_t(1) << 32) / 64.0f);
    }

    TEST(Reduce, EmptyStoreGivesZeros)
    {
        auto store = makeStore();
        auto before = makeStore();
        store->AmpLow = 1;
        before->AmpLow = 1;
        Reduce(*store, "-3");
        // The shift is the one field expected to change; the window 1 and up is already in order,
        // and each sum over empty rows is zero.
        before->FoldShift = -3;
        EXPECT_TRUE(test::sameState(*store, *before));
    }

    TEST(Reduce, BadShiftChangesNothing)
    {
        auto store = makeStore();
        test::fillRandom(store->SumMatrix, 13, 0, 4000);
        Reduce(*store, "5");
        // Out of order on purpose: if the window were put in order before the shift's text is
        // read, the comparison after the throw would show it.
        store->AmpLow = 90; // a typed bound, not yet applied
        store->AmpHigh = 3;
        auto before = std::make_unique<SpectrumStore>(*store);
        EXPECT_THROW(Reduce(*store, "abc"), ConversionError);
        EXPECT_TRUE(test::sameState(*store, *before));
    }

    // Every shift is used modulo 512; the signed form must stay in -256..255, or a calibration file made at the
    // shift is refused when it is read back.
    TEST(signedShift, RotatesIntoMinus256To255)
    {
        // The signed form keeps 0 to 255 and takes 512 off the rest: 300 becomes -212 and 256
        // becomes -256. The shift is 64 bits wide, so the last case can go past 2^32 and still
        // give 7.
        const struct {
            std::int64_t shift;
            std::uint32_t rotation; // 0..511
            std::int32_t signedRotation;
        } cases[] = { { 0, 0, 0 }, { 5, 5, 5 }, { -5, 507, -5 }, { 255, 255, 255 }, { 256, 256, -256 },
            { -256, 256, -256 }, { -257, 255, 255 }, { 300, 300, -212 }, { 511, 511, -1 }, { 512, 0, 0 }, { 513, 1, 1 },
            { 2147483647, 511, -1 }, { -2147483648LL, 0, 0 }, { 4294967296LL + 7, 7, 7 } };
        for (const auto& c : cases) {
            EXPECT_EQ(shiftRotation(c.shift), c.rotation) << c.shift;
            EXPECT_EQ(signedShift(c.shift), c.signedRotation) << c.shift;
        }
    }

} // namespace
} // namespace velofold
