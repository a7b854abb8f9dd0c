/*
 * Times fitSpectrum on one simulated run, with everything before the loop left out of the timing.
 * The run is simulated, reduced to a folded spectrum and paired with a hand-built calibration, so
 * both arguments fit the same data.
 */
#include "calibration/alphairon.h"
#include "calibration/calibration.h"
#include "hyperfine/hyperfinefit.h"
#include "sim/simulate.h"
#include "store/reduction.h"

#include <benchmark/benchmark.h>

#include <memory>
#include <string>

namespace {

using namespace velofold;

// BM_Fit's sextet and doublet as a thick absorber of t_a 5 (source of natural width), fitted from automatic starts
// with the thick absorber (argument 1) and with the thin one (0), which misfits it.
void BM_FitThick(benchmark::State& state)
{
    auto store = std::make_unique<SpectrumStore>();
    SimulationSettings settings;
    settings.shift = 37;
    settings.thickness = 5.0;
    std::string error;
    settings.sites = { *parseSiteSpec("sextet:is=0.3,bhf=45,qs=-0.1,width=0.3,area=0.6", error),
        *parseSiteSpec("doublet:is=0.4,qs=0.9,width=0.35", error) };
    settleAreas(settings.sites, error);
    simulateRun(settings, store->SumMatrix);
    store->AmpLow = 40;
    store->AmpHigh = 72;
    // Comes after the amplitude window is set, and folds at the simulated shift, the same one the
    // fit is given below.
    Reduce(*store, std::to_string(settings.shift));
    Calibration calibration;
    calibration.velocityPerChannel = -settings.vmax / 256.0;
    // Subtracting the negative shift puts the zero above 255.5, and with the falling axis the
    // velocity at 255.5 comes out as +0.11 mm/s.
    calibration.zeroChannel = 255.5 - kAlphaIronShiftFromRhodium * 256.0 / settings.vmax;
    calibration.velocityPerChannelSigma = 1e-5;
    calibration.zeroChannelSigma = 0.05;
    HyperfineFitOptions options;
    options.model = *parseSiteModel("sextet+doublet", error);
    options.model.thickAbsorber = state.range(0) == 1;
    for (auto _ : state) {
        const HyperfineFit fit = fitSpectrum(store->FoldedSpectrum, calibration, settings.shift, options);
        benchmark::DoNotOptimize(fit);
        // Only a failed thick fit counts as an error, since the thin model is expected to misfit.
        if (!fit.ok && options.model.thickAbsorber)
            state.SkipWithError(fit.reason.c_str());
    }
}
BENCHMARK(BM_FitThick)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

} // namespace
