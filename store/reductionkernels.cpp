// The reduction's fast form: the per-row steps of reduction.cpp, run for several rows at once in vector lanes.
// Every variant gives the same bits as the scalar definition; the tests hold each to it.
#include "reductionsteps.h"

#include <algorithm>
#include <bit>
#include <cstdint>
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
    // smallest and largest pair; the rows that fail, and the rows that are not narrow (bright rows), take the exact
    // path.
    //
    // The exact path is measureRowExact's chain of doubles, run for up to kExactVectors x L / 2 rows side by side,
    // one row per double lane: a lone chain waits on an addition and a rounding at every term. Every double
    // operation in it is exact, as in measureRowExact (pairs below 2^33; baselines and partial areas multiples of
    // 2^-6 below 2^43; a row total below 2^42), and roundToFloat rounds as the conversion to float does, to nearest
    // with ties to even, so a lane gives the scalar chain's bits. Rows with a count of 2^31 or more, whose pairs may
    // pass 2^32 (no real run has them), take measureRowExact itself.
    constexpr std::uint32_t kNarrowLimit = 1u << 23;
    constexpr int kExactVectors = 6;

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

    // A register of L / 2 doubles, or of 64-bit integers.
    using Double2 = double __attribute__((vector_size(16)));
    using Long2 = std::int64_t __attribute__((vector_size(16)));
    using ULong2 = std::uint64_t __attribute__((vector_size(16)));
    using Double4 = double __attribute__((vector_size(32)));
    using Long4 = std::int64_t __attribute__((vector_size(32)));
    using ULong4 = std::uint64_t __attribute__((vector_size(32)));
    using Double8 = double __attribute__((vector_size(64)));
    using Long8 = std::int64_t __attribute__((vector_size(64)));
    using ULong8 = std::uint64_t __attribute__((vector_size(64)));

    template <int L> struct VectorsOf;
    template <> struct VectorsOf<4> {
        using Int = Int4;
        using UInt = UInt4;
        using Float = Float4;
        using Double = Double2;
        using Long = Long2;
        using ULong = ULong2;
    };
    template <> struct VectorsOf<8> {
        using Int = Int8;
        using UInt = UInt8;
        using Float = Float8;
        using Double = Double4;
        using Long = Long4;
        using ULong = ULong4;
    };
    template <> struct VectorsOf<16> {
        using Int = Int16;
        using UInt = UInt16;
        using Float = Float16;
        using Double = Double8;
        using Long = Long8;
        using ULong = ULong8;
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
        using Double = typename VectorsOf<L>::Double;
        using Long = typename VectorsOf<L>::Long;
        using ULong = typename VectorsOf<L>::ULong;
        static constexpr int W = L / 2; // doubles in a register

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
        // pairs: as floats into pairs, added to foldSum modulo 2^32 when fold is set. Returns the OR of the row's
        // counts; only when it is below kNarrowLimit are pairs and total meaningful.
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
            if (all >= kNarrowLimit)
                return all;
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

        // A row for the exact path, and whether its pairs still have to be folded.
        struct ExactRow {
            int index;
            bool fold;
        };

        template <typename M, typename F> [[gnu::always_inline]] static M maskOf(F element)
        {
            M m;
            for (int e = 0; e < int(sizeof(M) / sizeof(m[0])); ++e)
                m[e] = element(e);
            return m;
        }

        // float(x), back as a double, for x zero or of magnitude 2^-6 to 2^43 (a normal float): the bits below the
        // float's 24-bit significand rounded off to nearest, ties to even, on the pattern itself. A carry out of the
        // significand raises the exponent, as rounding up to a power of two does. Integer steps are shorter than a
        // conversion to float and back, which compilers split into halves for the wider registers.
        [[gnu::always_inline]] static Double roundToFloat(Double x)
        {
            const ULong bits = std::bit_cast<ULong>(x);
            const ULong half = ((bits >> 29) & 1) + 0x0FFFFFFFu;
            return std::bit_cast<Double>((bits + half) & ~std::uint64_t(0x1FFFFFFF));
        }

        // An integer below 2^52 as a double, exactly: placed in the significand of 2^52, which is then taken away.
        [[gnu::always_inline]] static Double toDouble(ULong n)
        {
            return std::bit_cast<Double>(n | 0x4330000000000000u) - 4503599627370496.0;
        }

        // Transposes the W x W matrix whose rows are v[0..W-1]: for every bit S of the index, from the highest, the
        // elements whose row and column differ in bit S trade places.
        template <int S = W / 2> [[gnu::always_inline]] static void transpose(ULong (&v)[W])
        {
            const Long low = maskOf<Long>([](int e) { return e & S ? W + e - S : e; });
            const Long high = maskOf<Long>([](int e) { return e & S ? W + e : e + S; });
            for (int r = 0; r < W; ++r) {
                if (r & S)
                    continue;
                const ULong a = v[r];
                const ULong b = v[r + S];
                v[r] = shuffleLanes(a, b, low);
                v[r + S] = shuffleLanes(a, b, high);
            }
            if constexpr (S > 1)
                transpose<S / 2>(v);
        }

        // Pairs j..j+L-1 of the W rows as columns of doubles, one row per lane: even[t] holds pair j + 2t, odd[t]
        // pair j + 2t + 1. A row's pairs are formed in 32-bit lanes (its counts are below 2^31), and transposed as
        // 64-bit lanes of two pairs each, so that nothing widens across lanes. The pairs of the rows to fold are
        // added to foldLow modulo 2^32, each wrap counted in foldCarries.
        [[gnu::always_inline]] static void loadExactColumns(const std::uint32_t* const* rows, const bool* fold, int j,
            UInt& foldLow, UInt& foldCarries, Double (&even)[W], Double (&odd)[W])
        {
            const Int reversed = mask([](int e) { return L - 1 - e; });
            ULong packed[W];
            for (int r = 0; r < W; ++r) {
                const UInt first = loadVector<UInt>(rows[r] + j);
                const UInt mirror = shuffleLanes(loadVector<UInt>(rows[r] + kColumns - L - j), reversed);
                const UInt pairs = first + mirror;
                if (fold[r]) {
                    foldLow += pairs;
                    foldCarries -= UInt(foldLow < pairs);
                }
                packed[r] = std::bit_cast<ULong>(pairs);
            }
            transpose(packed);
            for (int t = 0; t < W; ++t) {
                even[t] = toDouble(packed[t] & 0xFFFFFFFFu);
                odd[t] = toDouble(packed[t] >> 32);
            }
        }

        // The pairs that the exact rows of the window add to FoldedSpectrum, by pair index: modulo 2^32, and the
        // number of times that sum wrapped.
        struct ExactFold {
            alignas(64) std::uint32_t low[kHalf] = {};
            alignas(64) std::uint32_t carries[kHalf] = {};
        };

        // measureRowExact for n <= K x W rows at once, with counts below 2^31: K registers of chains interleaved.
        template <int K>
        [[gnu::always_inline]] static void measureExact(
            SpectrumStore& store, const ExactRow* rows, int n, ExactFold& exactFold)
        {
            // Spare lanes repeat the last row, neither folded nor stored.
            const std::uint32_t* work[K * W];
            bool fold[K * W];
            bool never[K * W] = {};
            for (int r = 0; r < K * W; ++r) {
                work[r] = store.WorkMatrix[rows[std::min(r, n - 1)].index];
                fold[r] = r < n && rows[r].fold;
            }
            // The chains of the K registers advance step by step together: each waits on its own addition and
            // rounding only.
            static_assert(kBaselinePairs % L == 0);
            Double baseline[K] = {};
            for (int j = 0; j < kBaselinePairs; j += L) {
                Double even[K][W];
                Double odd[K][W];
                UInt unused = {};
                for (int k = 0; k < K; ++k)
                    loadExactColumns(work + k * W, never, j, unused, unused, even[k], odd[k]);
#pragma GCC unroll 8
                for (int t = 0; t < W; ++t) {
                    for (int k = 0; k < K; ++k)
                        baseline[k] = roundToFloat(baseline[k] + even[k][t] * 0.015625);
                    for (int k = 0; k < K; ++k)
                        baseline[k] = roundToFloat(baseline[k] + odd[k][t] * 0.015625);
                }
            }
            Double area[K] = {};
            Double total[K] = {};
            for (int j = 0; j < kHalf; j += L) {
                Double even[K][W];
                Double odd[K][W];
                // Summed in registers: each addition in memory would wait for the one before it.
                UInt foldLow = loadVector<UInt>(exactFold.low + j);
                UInt foldCarries = loadVector<UInt>(exactFold.carries + j);
                for (int k = 0; k < K; ++k)
                    loadExactColumns(work + k * W, fold + k * W, j, foldLow, foldCarries, even[k], odd[k]);
                storeVector(exactFold.low + j, foldLow);
                storeVector(exactFold.carries + j, foldCarries);
#pragma GCC unroll 8
                for (int t = 0; t < W; ++t) {
                    for (int k = 0; k < K; ++k) {
                        total[k] += even[k][t] + odd[k][t];
                        area[k] = roundToFloat(area[k] + (even[k][t] - baseline[k]));
                    }
                    for (int k = 0; k < K; ++k)
                        area[k] = roundToFloat(area[k] + (odd[k][t] - baseline[k]));
                }
            }
            for (int r = 0; r < n; ++r) {
                const int i = rows[r].index;
                const float b = float(baseline[r / W][r % W]);
                const float a = float(area[r / W][r % W]);
                store.AmplitudeSpectrum[i] = std::uint64_t(total[r / W][r % W]);
                store.RowBaseline[i] = b;
                store.RowArea[i] = a;
                store.RowEffect[i] = b > 0.0f ? a / b : 0.0f;
            }
        }

        // Adds both fold sums to FoldedSpectrum: foldSum, of every window row modulo 2^32, and exactFold, of the
        // exact rows in full. The narrow rows' share of foldSum is below 2^31 (127 pairs below 2^24), so it is
        // foldSum less the exact rows' share, modulo 2^32.
        [[gnu::always_inline]] static void addFold(
            SpectrumStore& store, const std::uint32_t* foldSum, const ExactFold& exactFold)
        {
            for (int j = 0; j < kHalf; ++j)
                store.FoldedSpectrum[kHalf - 1 - j] += std::uint32_t(foldSum[j] - exactFold.low[j])
                    + (std::uint64_t(exactFold.carries[j]) << 32 | exactFold.low[j]);
        }

        // The exact rows in batches of about equal size, each as few registers of chains as it needs.
        [[gnu::always_inline]] static void measureExactRows(
            SpectrumStore& store, const ExactRow* rows, int n, ExactFold& exactFold)
        {
            static_assert(kExactVectors == 6);
            constexpr int kBatch = kExactVectors * W;
            const int batches = (n + kBatch - 1) / kBatch;
            for (int done = 0, b = 0; b < batches; ++b) {
                const int m = (n - done + (batches - b) - 1) / (batches - b);
                switch ((m + W - 1) / W) {
                case 1:
                    measureExact<1>(store, rows + done, m, exactFold);
                    break;
                case 2:
                    measureExact<2>(store, rows + done, m, exactFold);
                    break;
                case 3:
                    measureExact<3>(store, rows + done, m, exactFold);
                    break;
                case 4:
                    measureExact<4>(store, rows + done, m, exactFold);
                    break;
                case 5:
                    measureExact<5>(store, rows + done, m, exactFold);
                    break;
                default:
                    measureExact<6>(store, rows + done, m, exactFold);
                    break;
                }
                done += m;
            }
        }

        // Measures the L rows from first, already restored, with their pairs in the scratch rows; the rows whose
        // terms are not exact floats join the exact rows. Lanes of rows that are not narrow compute meaningless
        // finite values.
        [[gnu::always_inline]] static void measureGroup(
            SpectrumStore& store, int first, const Scratch& scratch, ExactRow* exact, int& exactCount)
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
                    exact[exactCount++] = { i, false };
                }
            }
        }

        [[gnu::always_inline]] static void measureRows(SpectrumStore& store, std::uint32_t rotation)
        {
            // Pairs of the window rows by pair index, modulo 2^32; addFold makes them whole.
            alignas(64) std::uint32_t foldSum[kHalf] = {};
            ExactFold exactFold;
            ExactRow exact[kMeasuredRows];
            int exactCount = 0;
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
                    } else if (i > kMeasuredRows) { // row 128's lane: no pairs were formed
                        std::fill(std::begin(scratch.pairs[r]), std::end(scratch.pairs[r]), 0.0f);
                    } else if (scratch.bits[r] < 1u << 31) {
                        exact[exactCount++] = { i, inWindow(store, i) };
                    } else {
                        // Pairs that may pass 2^32, in no real run: the definition, row by row.
                        measureRowExact(store, i);
                        if (inWindow(store, i)) {
                            foldRow(store, i);
                            // restoreRow added the pairs modulo 2^32; taking them away again leaves foldSum exact.
                            const std::uint32_t* row = store.WorkMatrix[i];
                            for (int j = 0; j < kHalf; ++j)
                                foldSum[j] -= row[j] + row[kColumns - 1 - j];
                        }
                    }
                }
                measureGroup(store, first, scratch, exact, exactCount);
            }
            measureExactRows(store, exact, exactCount, exactFold);
            addFold(store, foldSum, exactFold);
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
