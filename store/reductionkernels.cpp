// The reduction's fast form: the per-row steps of reduction.cpp, run for several rows at once in vector lanes.
// Every variant gives the same bits as the scalar definition; the tests hold each to it.
#include "reductionsteps.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace velofold::detail {

namespace {

    // The fast path.
    //
    // Each row's baseline and area are serial chains of float roundings, but rows are independent: a vector holds
    // one row per lane (L rows: 4 with SSE2, 8 with AVX2, 16 with AVX-512), so L chains advance together. A row's
    // pairs are formed while the row is restored, into a scratch row; once L rows are ready, L x L transposes turn
    // the scratch into columns, each holding one pair index of all L rows, for the chains. The matrices are read
    // and written once; everything else stays in cache.
    //
    // Exactness: on a row whose counts are all below 2^23 (a narrow row) every pair P is below 2^24, an exact
    // float, and so is P / 64: the float baseline chain b = fl(b + P / 64) rounds the exact sum once, as defined.
    // The area term P - b is formed exactly by the float subtraction whenever it is representable, and then the
    // float addition rounds the exact sum once. termsExact checks representability for a whole row from its
    // smallest and largest pair; the rows that fail, and the rows that are not narrow, go to measureRowExact.
    constexpr std::uint32_t kNarrowLimit = 1u << 23;

    // Whether every area term P - b of a row with pairs in [lowest, highest] is an exact float. b is a float
    // multiple of 2^-6; with g its largest power-of-two factor capped at 1, every term is a multiple of g and is
    // exact when its magnitude is below 2^24 g. Worked in units of 1/64, where b is an integer.
    bool termsExact(float lowest, float highest, float baseline)
    {
        const std::int64_t b = std::int64_t(baseline * 64.0f);
        const std::int64_t g = b == 0 ? 64 : std::min<std::int64_t>(b & -b, 64);
        const std::int64_t limit = (std::int64_t(1) << 24) * g;
        return std::int64_t(highest) * 64 - b < limit && b - std::int64_t(lowest) * 64 < limit;
    }

    using Int4 = std::int32_t __attribute__((vector_size(16)));
    using UInt4 = std::uint32_t __attribute__((vector_size(16)));
    using Float4 = float __attribute__((vector_size(16)));
    using Int8 = std::int32_t __attribute__((vector_size(32)));
    using UInt8 = std::uint32_t __attribute__((vector_size(32)));
    using Float8 = float __attribute__((vector_size(32)));
    using Int16 = std::int32_t __attribute__((vector_size(64)));
    using UInt16 = std::uint32_t __attribute__((vector_size(64)));
    using Float16 = float __attribute__((vector_size(64)));

    template <int L> struct VectorsOf;
    template <> struct VectorsOf<4> {
        using Int = Int4;
        using UInt = UInt4;
        using Float = Float4;
    };
    template <> struct VectorsOf<8> {
        using Int = Int8;
        using UInt = UInt8;
        using Float = Float8;
    };
    template <> struct VectorsOf<16> {
        using Int = Int16;
        using UInt = UInt16;
        using Float = Float16;
    };

    // Lanes of v, or of a and then b, picked by the indices in m (modulo the lanes available), as GCC's
    // __builtin_shuffle. clang has no shuffle by an index vector; its optimiser turns the loop into the same
    // instructions once the mask is constant.
    template <typename V, typename M> [[gnu::always_inline]] inline V shuffleLanes(V v, M m)
    {
#if defined(__clang__)
        constexpr int n = sizeof(V) / sizeof(v[0]);
        V r;
        for (int e = 0; e < n; ++e)
            r[e] = v[m[e] & (n - 1)];
        return r;
#else
        return __builtin_shuffle(v, m);
#endif
    }

    template <typename V, typename M> [[gnu::always_inline]] inline V shuffleLanes(V a, V b, M m)
    {
#if defined(__clang__)
        constexpr int n = sizeof(V) / sizeof(a[0]);
        V r;
        for (int e = 0; e < n; ++e) {
            const int k = m[e] & (2 * n - 1);
            r[e] = k < n ? a[k] : b[k - n];
        }
        return r;
#else
        return __builtin_shuffle(a, b, m);
#endif
    }

    // Everything here is always inlined into one function per instruction set (see the end of this section), so
    // one source is compiled for each.
    template <int L> struct Kernel {
        using Int = typename VectorsOf<L>::Int;
        using UInt = typename VectorsOf<L>::UInt;
        using Float = typename VectorsOf<L>::Float;

        template <typename V> [[gnu::always_inline]] static V loadVector(const void* from)
        {
            V v;
            std::memcpy(&v, from, sizeof v);
            return v;
        }

        template <typename V> [[gnu::always_inline]] static void storeVector(void* to, const V& v)
        {
            std::memcpy(to, &v, sizeof v);
        }

        // A shuffle mask from its element formula; constant once inlined.
        template <typename F> [[gnu::always_inline]] static Int mask(F element)
        {
            Int m;
            for (int e = 0; e < L; ++e)
                m[e] = element(e);
            return m;
        }

        // Combines the lanes of v pairwise with op until lanes 0..left-1 hold the results.
        template <typename V, typename Op> [[gnu::always_inline]] static V reduceLanes(V v, Op op, int left = 1)
        {
            if constexpr (L >= 16)
                if (left < 16)
                    v = op(v, shuffleLanes(v, mask([](int e) { return (e + 8) % L; })));
            if constexpr (L >= 8)
                if (left < 8)
                    v = op(v, shuffleLanes(v, mask([](int e) { return (e + 4) % L; })));
            if (left < 4)
                v = op(v, shuffleLanes(v, mask([](int e) { return (e + 2) % L; })));
            if (left < 2)
                v = op(v, shuffleLanes(v, mask([](int e) { return (e + 1) % L; })));
            return v;
        }

        // Transposes the L x L matrix whose rows are v[0..L-1].
        [[gnu::always_inline]] static void transpose(Float (&v)[L])
        {
            // 4 x 4 transposes inside every 128-bit block (unpack 32-bit, then 64-bit halves) ...
            const Int lo32 = mask([](int e) { return e % 2 * L + e / 4 * 4 + e % 4 / 2; });
            const Int hi32 = mask([](int e) { return e % 2 * L + e / 4 * 4 + e % 4 / 2 + 2; });
            const Int lo64 = mask([](int e) { return e % 4 / 2 * L + e / 4 * 4 + e % 2; });
            const Int hi64 = mask([](int e) { return e % 4 / 2 * L + e / 4 * 4 + e % 2 + 2; });
            for (int k = 0; k < L; k += 4) {
                const Float t0 = shuffleLanes(v[k], v[k + 1], lo32);
                const Float t1 = shuffleLanes(v[k], v[k + 1], hi32);
                const Float t2 = shuffleLanes(v[k + 2], v[k + 3], lo32);
                const Float t3 = shuffleLanes(v[k + 2], v[k + 3], hi32);
                v[k] = shuffleLanes(t0, t2, lo64);
                v[k + 1] = shuffleLanes(t0, t2, hi64);
                v[k + 2] = shuffleLanes(t1, t3, lo64);
                v[k + 3] = shuffleLanes(t1, t3, hi64);
            }
            // ... then a transpose of the Q = L / 4 blocks, in log2(Q) rounds that each gather the even and the odd
            // blocks of two vectors.
            constexpr int kBlocks = L / 4;
            const Int even = mask(
                [](int e) { return e / 4 < kBlocks / 2 ? e / 4 * 8 + e % 4 : L + (e / 4 - kBlocks / 2) * 8 + e % 4; });
            const Int odd = mask([](int e) {
                return (e / 4 < kBlocks / 2 ? e / 4 * 8 + e % 4 : L + (e / 4 - kBlocks / 2) * 8 + e % 4) + 4;
            });
            for (int round = 1; round < kBlocks; round *= 2) {
                Float t[L];
                std::copy(std::begin(v), std::end(v), t);
                for (int c = 0; c < 4; ++c) {
                    for (int q = 0; q < kBlocks; q += 2) {
                        v[c + 4 * (q / 2)] = shuffleLanes(t[c + 4 * q], t[c + 4 * q + 4], even);
                        v[c + 4 * (q / 2 + kBlocks / 2)] = shuffleLanes(t[c + 4 * q], t[c + 4 * q + 4], odd);
                    }
                }
            }
        }

        struct Scratch {
            // Rows 2 KB apart would put the L rows of a transpose into one cache set; spare floats spread them.
            alignas(64) float pairs[L][kHalf + 16];
            bool narrow[L];
            std::uint32_t bits[L]; // OR of the row's counts
        };

        // Restores row i of WorkMatrix from SumMatrix with its second half rotated and, in the same pass, forms its
        // pairs: as floats into pairs, added to foldSum when fold is set. Returns the OR of the row's counts; only when
        // it is below kNarrowLimit are pairs and total meaningful, and foldSum is left as it was otherwise.
        [[gnu::always_inline]] static std::uint32_t restoreRow(SpectrumStore& store, int i, std::uint32_t rotation,
            bool fold, float* pairs, std::uint32_t* foldSum, std::uint64_t& total)
        {
            const std::uint32_t* sum = store.SumMatrix[i];
            std::uint32_t* work = store.WorkMatrix[i];
            const Int reversed = mask([](int e) { return L - 1 - e; });
            UInt bits = {};
            UInt totals = {};
            for (int j = 0; j < kHalf; j += L) {
                // Columns j.. of the first half and their mirrors, the second-half columns 1024 - L - j.., which
                // hold SumMatrix columns 512 + ((512 - L - j + s) mod 512)..
                const UInt first = loadVector<UInt>(sum + j);
                const std::uint32_t m = std::uint32_t(kHalf - L - j);
                const std::uint32_t from = (m + rotation) & (kHalf - 1);
                UInt mirror;
                if (from <= kHalf - L) {
                    mirror = loadVector<UInt>(sum + kHalf + from);
                } else { // the one vector that wraps around the end of the row
                    for (std::uint32_t l = 0; l < L; ++l)
                        mirror[l] = sum[kHalf + ((m + l + rotation) & (kHalf - 1))];
                }
                storeVector(work + j, first);
                storeVector(work + kHalf + m, mirror);
                bits |= first | mirror;
                const UInt pair = first + shuffleLanes(mirror, reversed);
                totals += pair;
                if (fold)
                    storeVector(foldSum + j, loadVector<UInt>(foldSum + j) + pair);
                storeVector(pairs + j, __builtin_convertvector(Int(pair), Float));
            }
            const std::uint32_t all = reduceLanes(bits, [](UInt a, UInt b) { return a | b; })[0];
            if (all >= kNarrowLimit) {
                // Pairs were added modulo 2^32: subtracting them again restores foldSum exactly.
                if (fold)
                    for (int j = 0; j < kHalf; ++j)
                        foldSum[j] -= work[j] + work[kColumns - 1 - j];
                return all;
            }
            // Half the lanes hold 256 pairs below 2^24: below 2^32.
            const UInt halves = reduceLanes(
                totals, [](UInt a, UInt b) { return a + b; }, 2);
            total = std::uint64_t(halves[0]) + halves[1];
            return all;
        }

        // Whether the area terms of narrow row r are exact floats. The OR of its counts bounds its pairs, which
        // settles most rows at no cost; the others need their smallest and largest pair.
        [[gnu::always_inline]] static bool termsExact(const Scratch& scratch, int r, float baseline)
        {
            const float bound = float((std::uint64_t(2) << std::bit_width(scratch.bits[r])) - 2);
            if (detail::termsExact(0.0f, bound, baseline))
                return true;
            Float lowest = Float {} + bound;
            Float highest = {};
            for (int j = 0; j < kHalf; j += L) {
                const Float pair = loadVector<Float>(scratch.pairs[r] + j);
                lowest = pair < lowest ? pair : lowest;
                highest = pair > highest ? pair : highest;
            }
            return detail::termsExact(reduceLanes(lowest, [](Float a, Float b) { return a < b ? a : b; })[0],
                reduceLanes(highest, [](Float a, Float b) { return a > b ? a : b; })[0], baseline);
        }

        // Pairs j..j+L-1 of the group's rows as L columns, one row per lane.
        [[gnu::always_inline]] static void loadColumns(const Scratch& scratch, int j, Float (&column)[L])
        {
            for (int r = 0; r < L; ++r)
                column[r] = loadVector<Float>(scratch.pairs[r] + j);
            transpose(column);
        }

        // Measures the L rows from first, already restored, with their pairs in the scratch rows. Lanes of rows that
        // are not narrow compute meaningless finite values.
        [[gnu::always_inline]] static void measureGroup(SpectrumStore& store, int first, const Scratch& scratch)
        {
            Float baseline = {};
            for (int j = 0; j < kBaselinePairs; j += L) {
                Float column[L];
                loadColumns(scratch, j, column);
                for (int k = 0; k < L; ++k)
                    baseline += column[k] * 0.015625f;
            }
            Float area = {};
            for (int j = 0; j < kHalf; j += L) {
                Float column[L];
                loadColumns(scratch, j, column);
                for (int k = 0; k < L; ++k)
                    area += column[k] - baseline;
            }
            for (int r = 0; r < L; ++r) {
                const int i = first + r;
                if (!scratch.narrow[r])
                    continue;
                if (termsExact(scratch, r, baseline[r])) {
                    store.RowBaseline[i] = baseline[r];
                    store.RowArea[i] = area[r];
                    store.RowEffect[i] = baseline[r] > 0.0f ? area[r] / baseline[r] : 0.0f;
                } else {
                    measureRowExact(store, i);
                }
            }
        }

        [[gnu::always_inline]] static void measureRows(SpectrumStore& store, std::uint32_t rotation)
        {
            // Pairs of the narrow window rows by pair index: at most 127 pairs below 2^24 each.
            alignas(64) std::uint32_t foldSum[kHalf] = {};
            Scratch scratch;
            // Groups of L rows cover rows 1..128; row 128 is zero and only fills the last group.
            static_assert(kMeasuredRows + 1 == 128 && 128 % L == 0);
            for (int first = 1; first <= kMeasuredRows; first += L) {
                for (int r = 0; r < L; ++r) {
                    const int i = first + r;
                    std::uint64_t total = 0;
                    scratch.bits[r] = i <= kMeasuredRows
                        ? restoreRow(store, i, rotation, inWindow(store, i), scratch.pairs[r], foldSum, total)
                        : ~0u;
                    scratch.narrow[r] = scratch.bits[r] < kNarrowLimit;
                    if (scratch.narrow[r]) {
                        store.AmplitudeSpectrum[i] = total;
                    } else {
                        std::fill(std::begin(scratch.pairs[r]), std::end(scratch.pairs[r]), 0.0f);
                        if (i <= kMeasuredRows) {
                            measureRowExact(store, i);
                            if (inWindow(store, i))
                                foldRow(store, i);
                        }
                    }
                }
                measureGroup(store, first, scratch);
            }
            for (int j = 0; j < kHalf; ++j)
                store.FoldedSpectrum[kHalf - 1 - j] += foldSum[j];
        }
    };

} // namespace

// One instance per instruction set, chosen at run time: the program runs on any x86-64.
__attribute__((target("avx512f"))) void measureRowsAvx512(SpectrumStore& store, std::uint32_t rotation)
{
    Kernel<16>::measureRows(store, rotation);
}

__attribute__((target("avx2"))) void measureRowsAvx2(SpectrumStore& store, std::uint32_t rotation)
{
    Kernel<8>::measureRows(store, rotation);
}

void measureRowsSse2(SpectrumStore& store, std::uint32_t rotation) { Kernel<4>::measureRows(store, rotation); }

} // namespace velofold::detail
