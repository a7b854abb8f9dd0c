#include "simulate.h"

#include "calibration/alphairon.h"
#include "calibration/lineshape.h"
#include "poisson.h"
#include "store/reduction.h"
#include "text/numbers.h"
#include "transmission.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <iterator>

namespace velofold {

namespace {

    constexpr double kLineWidth = 0.28; // observed full width at half maximum, mm/s

    struct Line {
        double velocity; // mm/s, relative to the source
        double depth; // fractional absorption of resonant photons at the line centre
    };

    // Centre shifts are relative to a cobalt-in-rhodium source.
    constexpr double kIron = kAlphaIronShiftFromRhodium;
    constexpr Line kSextet[] = { { kIron + kAlphaIronLines[0], 0.21 }, { kIron + kAlphaIronLines[1], 0.14 },
        { kIron + kAlphaIronLines[2], 0.07 }, { kIron + kAlphaIronLines[3], 0.07 },
        { kIron + kAlphaIronLines[4], 0.14 }, { kIron + kAlphaIronLines[5], 0.21 } };
    // A quadrupole doublet (nitroprusside-like: centre shift -0.367 mm/s, splitting 1.705 mm/s).
    constexpr Line kDoublet[] = { { -0.367 - 0.8525, 0.2 }, { -0.367 + 0.8525, 0.2 } };
    constexpr Line kSinglet[] = { { -0.155, 0.3 } };

    struct Peak {
        double row;
        double sigma;
        double height;
    };

    constexpr Peak kIronXray { 25.0, 3.0, 0.8 };
    constexpr Peak kResonantPeak { double(kResonantRow), kResonantSigma, 1.0 };
    constexpr Peak kRhodiumXray { 79.0, 5.0, 0.6 };

    double gaussian(const Peak& peak, double row)
    {
        const double z = (row - peak.row) / peak.sigma;
        return peak.height * portableExp(-0.5 * z * z);
    }

    // Velocity of first-half column c; column 1023 - c of the unrotated second half sees the same.
    double columnVelocity(double vmax, int c) { return -vmax + (double(c) + 0.5) * (2.0 * vmax / kHalf); }

    double absorption(LinePattern pattern, double velocity)
    {
        const Line* begin = kSextet;
        const Line* end = std::end(kSextet);
        if (pattern == LinePattern::Doublet) {
            begin = kDoublet;
            end = std::end(kDoublet);
        } else if (pattern == LinePattern::Singlet) {
            begin = kSinglet;
            end = std::end(kSinglet);
        }
        double sum = 0.0;
        for (const Line* line = begin; line != end; ++line) {
            const double x = (velocity - line->velocity) / (0.5 * kLineWidth);
            sum += line->depth / (1.0 + x * x);
        }
        return sum;
    }

    // A site whose lines only stand for its absorption, at its values and area, nothing held.
    std::unique_ptr<SiteAbsorption> siteAbsorption(const SiteSpec& site)
    {
        const std::span<const ParameterInfo> parameters = site.kind->parameters();
        std::vector<double> values = site.values;
        for (std::size_t j = 0; j < parameters.size(); ++j)
            if (parameters[j].role == ParameterRole::Area)
                values[j] = site.area;
        const std::vector<int> held(parameters.size(), -1);
        return site.kind->absorption(values.data(), held.data());
    }

} // namespace

std::optional<LinePattern> parseLinePattern(std::string_view text)
{
    if (text == "sextet")
        return LinePattern::Sextet;
    if (text == "doublet")
        return LinePattern::Doublet;
    if (text == "singlet")
        return LinePattern::Singlet;
    return std::nullopt;
}

namespace {

    // The share of resonant photons absorbed at each first-half column.
    void absorbedShares(const SimulationSettings& settings, double (&firstHalf)[kHalf])
    {
        if (settings.sites.empty()) {
            for (int c = 0; c < kHalf; ++c)
                firstHalf[c] = absorption(settings.lines, columnVelocity(settings.vmax, c));
            return;
        }
        if (settings.thickness > 0.0) {
            const std::vector<ThickLine> lines = thickLines(settings.sites, settings.thickness);
            for (int c = 0; c < kHalf; ++c)
                firstHalf[c] = kSourceRecoilFreeFraction
                    * (1.0
                        - referenceTransmission(lines, settings.sourceWidth, columnVelocity(settings.vmax, c) - kIron));
            return;
        }
        // Lines relative to alpha-iron, moved to the source's scale; areas scaled to the depth asked for, the
        // deepest line's or, deeper, a distribution's deepest channel.
        std::vector<SiteSpec> lineSites;
        std::vector<std::unique_ptr<SiteAbsorption>> spread;
        for (const SiteSpec& site : settings.sites)
            if (site.kind->linesAreAbsorption())
                lineSites.push_back(site);
            else
                spread.push_back(siteAbsorption(site));
        std::vector<AbsorptionLine> lines = absorptionLines(lineSites);
        double deepest = 0.0;
        for (const AbsorptionLine& line : lines)
            deepest = std::max(deepest, line.area * lorentzianPeakPerArea(line.width));
        double spreadSum[kHalf] {};
        for (const std::unique_ptr<SiteAbsorption>& site : spread)
            for (int c = 0; c < kHalf; ++c) {
                double alone = 0.0;
                site->accumulate(columnVelocity(settings.vmax, c) - kIron, alone, 0.0, nullptr);
                spreadSum[c] += alone;
                deepest = std::max(deepest, alone);
            }
        for (int c = 0; c < kHalf; ++c) {
            const double velocity = columnVelocity(settings.vmax, c) - kIron;
            double sum = spreadSum[c];
            for (const AbsorptionLine& line : lines)
                sum += line.area * lorentzianPeakPerArea(line.width) * lorentzian(velocity - line.position, line.width);
            firstHalf[c] = deepest > 0.0 ? settings.depth * sum / deepest : 0.0;
        }
    }

} // namespace

std::optional<std::string> overAbsorption(const SimulationSettings& settings)
{
    double firstHalf[kHalf];
    absorbedShares(settings, firstHalf);
    int most = 0;
    for (int c = 1; c < kHalf; ++c)
        if (firstHalf[c] > firstHalf[most])
            most = c;
    if (!(firstHalf[most] > 1.0))
        return std::nullopt;
    // The largest depth that keeps every channel within all photons, cut (not rounded) to what is printed.
    const double allowed = std::floor(settings.depth / firstHalf[most] * 1000.0) / 1000.0;
    return "the lines overlap to absorb " + formatDecimal(firstHalf[most], 2) + " of the resonant photons at "
        + formatDecimal(columnVelocity(settings.vmax, most) - kIron, 2) + " mm/s, more than all of them: at most "
        + formatDecimal(allowed, 3) + " for these sites";
}

std::vector<double> expectedRun(const SimulationSettings& settings)
{
    double firstHalf[kHalf];
    absorbedShares(settings, firstHalf);

    // The second half mirrors the first, rotated so that a fold with the shift undoes it.
    const std::uint32_t rotation = shiftRotation(settings.shift);
    double row[kColumns];
    for (int c = 0; c < kHalf; ++c)
        row[c] = firstHalf[c];
    const auto mirrored
        = [&](int m, std::uint32_t by) { return firstHalf[kHalf - 1 - ((std::uint32_t(m) - by) & (kHalf - 1))]; };
    if (settings.drift == 0) {
        for (int m = 0; m < kHalf; ++m)
            row[kHalf + m] = mirrored(m, rotation);
    } else {
        // A steady slip: the mean over rotations shift + drift * t, t uniform in [0, 1], taken between whole
        // channels linearly, which is the trapezoid rule over the whole rotations.
        const int steps = settings.drift < 0 ? -settings.drift : settings.drift;
        const std::uint32_t step = settings.drift < 0 ? std::uint32_t(-1) : 1u;
        for (int m = 0; m < kHalf; ++m) {
            double sum = 0.5 * (mirrored(m, rotation) + mirrored(m, rotation + std::uint32_t(steps) * step));
            for (int u = 1; u < steps; ++u)
                sum += mirrored(m, rotation + std::uint32_t(u) * step);
            row[kHalf + m] = sum / double(steps);
        }
    }

    std::vector<double> expected(std::size_t(kRows) * kColumns, 0.0);
    double total = 0.0;
    for (int i = 1; i <= kMeasuredRows; ++i) {
        // A gain g puts the pulses of height r at row g * r: row i shows what row i / g showed before.
        const double r = settings.gain == 1.0 ? double(i) : double(i) / settings.gain;
        const double resonant = gaussian(kResonantPeak, r);
        const double continuum = 0.15 / (1.0 + (r / 50.0) * (r / 50.0));
        const double all = resonant + gaussian(kIronXray, r) + gaussian(kRhodiumXray, r) + continuum;
        const double resonantShare = resonant / all;
        double* cells = &expected[std::size_t(i) * kColumns];
        for (int c = 0; c < kColumns; ++c) {
            cells[c] = all * (1.0 - resonantShare * row[c]);
            total += cells[c];
        }
    }
    const double scale = double(settings.counts) / total;
    for (double& cell : expected)
        cell *= scale;
    return expected;
}

void simulateRun(const SimulationSettings& settings, Matrix& matrix)
{
    assert(settings.counts <= kMaxSimulatedCounts);
    assert(settings.vmax > 0.0 && settings.vmax <= kMaxSimulatedVmax);
    assert(settings.drift >= -kMaxSimulatedDrift && settings.drift <= kMaxSimulatedDrift);
    assert(settings.gain >= kMinSimulatedGain && settings.gain <= kMaxSimulatedGain);
    assert(settings.sites.empty() || (settings.depth > 0.0 && settings.depth <= kMaxSimulatedDepth));
    const std::vector<double> expected = expectedRun(settings);
    RandomStream random(settings.seed);
    for (int i = 0; i < kRows; ++i)
        for (int c = 0; c < kColumns; ++c)
            matrix[i][c] = poissonSample(random, expected[std::size_t(i) * kColumns + c]);
}

} // namespace velofold
