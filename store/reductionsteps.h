#pragma once

// The reduction's per-row steps, shared by its scalar definition and its vector kernels. Internal to store/.

#include "reduction.h"

#include <cstdint>

namespace velofold::detail {

inline bool inWindow(const SpectrumStore& store, int i)
{
    return std::uint32_t(i) >= store.AmpLow && std::uint32_t(i) <= store.AmpHigh;
}

// Adds the pairs of WorkMatrix row i to FoldedSpectrum.
void foldRow(SpectrumStore& store, int i);

// Total, baseline, area and effect of WorkMatrix row i, term by term as defined.
void measureRowExact(SpectrumStore& store, int i);

// Restores and rotates rows 1..127, measures them and folds those of the (ordered) window into FoldedSpectrum.
using MeasureRows = void (*)(SpectrumStore& store, std::uint32_t rotation);
void measureRowsScalar(SpectrumStore& store, std::uint32_t rotation);
void measureRowsSse2(SpectrumStore& store, std::uint32_t rotation);
void measureRowsAvx2(SpectrumStore& store, std::uint32_t rotation);
void measureRowsAvx512(SpectrumStore& store, std::uint32_t rotation);

} // namespace velofold::detail
