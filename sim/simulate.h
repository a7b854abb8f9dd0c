#pragma once

#include "hyperfine/sitemodel.h"
#include "store/store.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velofold {

enum class LinePattern { Sextet, Doublet, Singlet };

// "sextet", "doublet" or "singlet".
std::optional<LinePattern> parseLinePattern(std::string_view text);

struct SimulationSettings {
    std::uint64_t seed = 1;
    // The second half of every row is rotated so that a fold with this shift aligns the two halves.
    std::int32_t shift = 0;
    // Expected total count of the matrix.
    std::uint64_t counts = 1'000'000'000;
    LinePattern lines = LinePattern::Sextet;
    // Velocity amplitude of the drive, mm/s: first-half column c sees the source velocity
    // -vmax + (c + 1/2) * vmax / 256, so folded channel k sees (255.5 - k) * vmax / 256.
    double vmax = 10.0;
    // A drive that slips during the run: the second half's rotation moves steadily from shift to shift + drift, so
    // the run holds the pattern smeared over that many channels and its best fold shift lies about halfway.
    std::int32_t drift = 0;
    // A moved pulse-height spectrum: every pulse height is multiplied by gain, so the rows of the peaks (the
    // resonant band among them) and their widths scale with it.
    double gain = 1.0;
    // Sites instead of the line pattern, each with its share of the absorption area (see settleAreas), the lines
    // scaled so that the deepest line centre absorbs this fraction of the resonant photons.
    std::vector<SiteSpec> sites;
    double depth = 0.2;
    // Above 0: the sites make a thick absorber of this effective thickness t_a, which the resonant photons cross
    // through the transmission integral over a source line of sourceWidth (sim/transmission.h); depth is then unused.
    double thickness = 0.0;
    double sourceWidth = kNaturalLineWidth;
};

// The recoil-free fraction of the simulated source: the share of its 14.4 keV photons a thick absorber can take.
inline constexpr double kSourceRecoilFreeFraction = 0.75;
inline constexpr double kMaxSimulatedThickness = 100.0;

inline constexpr double kMaxSimulatedVmax = 100.0;
// Bounds of the bad-run settings, wide enough for any demonstration.
inline constexpr std::int32_t kMaxSimulatedDrift = kHalf;
inline constexpr double kMinSimulatedGain = 0.25;
inline constexpr double kMaxSimulatedGain = 4.0;
// A thin absorber: overlapping lines must not absorb more than every resonant photon.
inline constexpr double kMaxSimulatedDepth = 0.5;

// Keeps every expected cell below 2^26, far from the 32-bit limit even when a few runs are summed.
inline constexpr std::uint64_t kMaxSimulatedCounts = 1'000'000'000'000;

// The 14.4 keV line of the simulated pulse-height spectrum, where the resonant effect sits: its centre row and
// its standard deviation in rows.
inline constexpr int kResonantRow = 56;
inline constexpr double kResonantSigma = 4.0;

// Why the sites cannot be simulated at the depth: their lines overlap to absorb more than every resonant photon at
// some channel (three singlets on one place at a depth of 0.5 absorb 1.5), with the largest depth that would do;
// nothing when every channel absorbs at most all of them.
std::optional<std::string> overAbsorption(const SimulationSettings& settings);

// Expected count of every cell, kRows * kColumns values in row-major order: a constant-acceleration drive from
// -vmax to +vmax over the first half and back over the second (so that column j and column 1023 - j see the
// same velocity), the second half rotated towards higher columns by the shift (averaged over the drift); a
// pulse-height spectrum (stretched by the gain) with the 6.4 keV iron X-ray, the 14.4 keV resonant line, the
// 20.2 keV rhodium X-ray and a falling continuum, of which only the 14.4 keV photons are absorbed by the
// Lorentzian lines of the pattern. Rows 0 (below the discriminator) and 128 are empty. Computed with basic
// arithmetic only, so that it is the same everywhere.
std::vector<double> expectedRun(const SimulationSettings& settings);

// Poisson counts drawn around expectedRun from the seed, cell by cell in row-major order. The same settings give
// the same matrix on every machine. settings.counts must not exceed kMaxSimulatedCounts, settings.vmax must be in
// (0, kMaxSimulatedVmax], |drift| must not exceed kMaxSimulatedDrift, and the gain must lie in
// kMinSimulatedGain..kMaxSimulatedGain; with sites, the depth in (0, kMaxSimulatedDepth] and their areas settled.
void simulateRun(const SimulationSettings& settings, Matrix& matrix);

} // namespace velofold
