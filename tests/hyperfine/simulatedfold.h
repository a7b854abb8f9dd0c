#pragma once

// Runs of hyperfine sites simulated and folded, and the simulator's own drive, for the hyperfine suite's tests.

#include "calibration/alphairon.h"
#include "calibration/calibration.h"
#include "hyperfine/fitresult.h"
#include "hyperfine/sitemodel.h"
#include "sim/simulate.h"
#include "store/reduction.h"
#include "testutil.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

namespace velofold::test {

struct Folded {
    std::uint64_t counts[kHalf] {};
};

inline std::vector<SiteSpec> sitesOf(const std::vector<std::string>& texts)
{
    std::vector<SiteSpec> sites;
    std::string error;
    for (const std::string& text : texts) {
        const auto site = parseSiteSpec(text, error);
        EXPECT_TRUE(site) << error;
        sites.push_back(*site);
    }
    EXPECT_TRUE(settleAreas(sites, error)) << error;
    return sites;
}

// A simulated run of the sites, folded with its own shift over the resonant band.
inline Folded foldedRun(const std::vector<SiteSpec>& sites, std::uint64_t seed, double vmax = 10.0,
    std::int32_t shift = 0, std::uint64_t counts = 1'000'000'000, double depth = 0.2, double thickness = 0.0)
{
    auto store = test::makeStore();
    SimulationSettings settings;
    settings.sites = sites;
    settings.seed = seed;
    settings.vmax = vmax;
    settings.shift = shift;
    settings.counts = counts;
    settings.depth = depth;
    settings.thickness = thickness;
    simulateRun(settings, store->SumMatrix);
    store->AmpLow = 40;
    store->AmpHigh = 72;
    Reduce(*store, std::to_string(shift));
    Folded folded;
    std::copy(store->FoldedSpectrum, store->FoldedSpectrum + kHalf, folded.counts);
    return folded;
}

// The simulator's own drive: folded channel k at (255.5 - k) * vmax / 256 from the source, the alpha-iron
// centroid at -0.11 mm/s of it.
inline Calibration trueCalibration(double vmax)
{
    Calibration calibration;
    calibration.drive = DriveShape::Linear;
    calibration.velocityPerChannel = -vmax / 256.0;
    calibration.zeroChannel = 255.5 - kAlphaIronShiftFromRhodium * 256.0 / vmax;
    return calibration;
}

inline const FittedParameter& fittedNamed(const HyperfineFit& fit, const std::string& name)
{
    for (const FittedParameter& p : fit.parameters)
        if (p.name == name)
            return p;
    throw std::runtime_error("no parameter " + name);
}

// The sigma of the covariance alone, without the inflation by a chi2 per degree above 1.
inline double bareSigma(const HyperfineFit& fit, const std::string& name)
{
    return fittedNamed(fit, name).statisticalSigma / std::sqrt(std::max(1.0, fit.chi2PerDegree));
}

// The mean of pulls (deviations over their sigmas) and their standard deviation about it.
struct PullSpread {
    double mean = 0.0;
    double sd = 0.0;
};

inline PullSpread pullSpread(const std::vector<double>& pulls)
{
    PullSpread spread;
    const double n = double(pulls.size());
    for (double pull : pulls)
        spread.mean += pull / n;
    double variance = 0.0;
    for (double pull : pulls)
        variance += (pull - spread.mean) * (pull - spread.mean) / (n - 1.0);
    spread.sd = std::sqrt(variance);
    return spread;
}

} // namespace velofold::test
