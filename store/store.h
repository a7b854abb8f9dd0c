#pragma once

#include <cstddef>
#include <cstdint>
#include <new>

namespace velofold {

inline constexpr int kRows = 129;
inline constexpr int kColumns = 1024;
inline constexpr int kHalf = 512;
inline constexpr int kMeasuredRows = 127; // rows 1..127: rotated and measured
inline constexpr int kBaselinePairs = 64;

using Matrix = std::uint32_t[kRows][kColumns];

// The whole state of the program. About 2 MB: allocate it once (never on the stack) and pass it by reference.
// Cache-line aligned so that the reduction's wide loads and stores never straddle two lines.
struct alignas(64) SpectrumStore {
    // In huge pages where the system offers them: the first touch of 2 MB then costs one page fault instead of
    // some five hundred, which in a short command-line run outweigh all the work done on the counts.
    static void* operator new(std::size_t size);
    static void* operator new(std::size_t size, std::align_val_t);
    static void operator delete(void* store, std::size_t size) noexcept;
    static void operator delete(void* store, std::size_t size, std::align_val_t) noexcept;

    Matrix WorkMatrix {};
    Matrix SumMatrix {};
    Matrix FileMatrix {};
    // The sum of a load being read; it becomes the load only once every file has been read and checked,
    // so a failed load leaves the store as it was.
    Matrix PendingMatrix {};

    std::uint64_t FoldedSpectrum[kHalf] {};
    std::uint64_t AmplitudeSpectrum[kRows] {};
    float RowBaseline[kRows] {};
    float RowArea[kRows] {};
    float RowEffect[kRows] {};

    std::uint32_t AmpLow = 0;
    std::uint32_t AmpHigh = 128;
    std::int32_t FoldShift = 0;
    std::int32_t VerticalMargin = 40;
    bool Selecting = false;
    bool FoldAutoMin = true;
    std::uint32_t FoldedChannels = 512;
    std::uint32_t AmplitudePoints = 129;
    std::int32_t FilesOpened = 0;

    std::int32_t PlotLeft = 0;
    std::int32_t PlotRight = 0;
    std::int32_t PlotTop = 0;
    std::int32_t PlotBottom = 0;
    std::int32_t LeftMargin = 0;
    std::int32_t RightMargin = 0;

    std::uint64_t AmpMin = 0;
    std::uint64_t AmpMax = 0;
    std::uint64_t FoldMin = 0;
    std::uint64_t FoldMax = 0;
    float AreaMin = 0;
    float AreaMax = 0;
    float EffectMin = 0;
    float EffectMax = 0;
};

} // namespace velofold
