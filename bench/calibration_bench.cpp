#include "calibration/alphairon.h"
#include "calibration/calibration.h"
#include "hyperfine/fieldhistogram.h"
#include "hyperfine/fitdata.h"
#include "hyperfine/globalsearch.h"
#include "hyperfine/hyperfinefit.h"
#include "sim/simulate.h"
#include "store/reduction.h"

#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using namespace velofold;

// The six-line and drive fits on the folded spectrum of a simulated alpha-iron run (10^9 counts, +-10 mm/s,
// window 40:72), as calibrate runs them after the fold.
void BM_Calibrate(benchmark::State& state)
{
    auto store = std::make_unique<SpectrumStore>();
    SimulationSettings settings;
    settings.shift = 37;
    simulateRun(settings, store->SumMatrix);
    store->AmpLow = 40;
    store->AmpHigh = 72;
    Reduce(*store, std::to_string(settings.shift));
    for (auto _ : state) {
        const CalibrationFit fit = calibrateSpectrum(store->FoldedSpectrum);
        benchmark::DoNotOptimize(fit);
        if (!fit.calibration.ok())
            state.SkipWithError(fit.calibration.error().c_str());
    }
}
BENCHMARK(BM_Calibrate)->Unit(benchmark::kMillisecond);

} // namespace

namespace {

using namespace velofold;

constexpr std::int32_t kSimulatedShift = 37;

// One simulated run of the sites (10^9 counts, +-10 mm/s, shift 37), folded over the window 40:72; with a thickness,
// of a thick absorber of that t_a.
std::unique_ptr<SpectrumStore> foldedSimulatedRun(
    const std::vector<std::string>& sites, std::uint64_t seed = 1, double thickness = 0.0)
{
    auto store = std::make_unique<SpectrumStore>();
    SimulationSettings settings;
    settings.shift = kSimulatedShift;
    settings.seed = seed;
    settings.thickness = thickness;
    std::string error;
    for (const std::string& site : sites)
        settings.sites.push_back(*parseSiteSpec(site, error));
    settleAreas(settings.sites, error);
    simulateRun(settings, store->SumMatrix);
    store->AmpLow = 40;
    store->AmpHigh = 72;
    Reduce(*store, std::to_string(settings.shift));
    return store;
}

// The simulator's drive, with sigmas.
Calibration simulatedCalibration()
{
    const double vmax = SimulationSettings {}.vmax;
    Calibration calibration;
    calibration.velocityPerChannel = -vmax / 256.0;
    calibration.zeroChannel = 255.5 - kAlphaIronShiftFromRhodium * 256.0 / vmax;
    calibration.velocityPerChannelSigma = 1e-5;
    calibration.zeroChannelSigma = 0.05;
    return calibration;
}

// A hyperfine fit of the model to the folded spectrum of one simulated run of the sites, from automatic start
// values: the local fit from its own start (fitSpectrum) or from the search over starts that fit runs after the fold
// (searchSpectrum).
template <class Fit>
void fitSimulatedRun(benchmark::State& state, const std::vector<std::string>& sites, const std::string& model, Fit fit,
    std::vector<ParameterSetting> held = {})
{
    const std::unique_ptr<SpectrumStore> store = foldedSimulatedRun(sites);
    const Calibration calibration = simulatedCalibration();
    std::string error;
    HyperfineFitOptions options;
    options.model = *parseSiteModel(model, error);
    options.settings = std::move(held);
    for (auto _ : state) {
        const HyperfineFit result = fit(store->FoldedSpectrum, calibration, kSimulatedShift, options);
        benchmark::DoNotOptimize(result);
        if (!result.ok)
            state.SkipWithError(result.reason.c_str());
    }
}

// A sextet and a doublet: a magnetic phase and a paramagnetic one.
const std::vector<std::string> kSextetDoublet { "sextet:is=0.3,bhf=45,qs=-0.1,width=0.3,area=0.6",
    "doublet:is=0.4,qs=0.9,width=0.35" };

void BM_Fit(benchmark::State& state) { fitSimulatedRun(state, kSextetDoublet, "sextet+doublet", fitSpectrum); }
BENCHMARK(BM_Fit)->Unit(benchmark::kMillisecond);

void BM_FitGlobal(benchmark::State& state) { fitSimulatedRun(state, kSextetDoublet, "sextet+doublet", searchSpectrum); }
BENCHMARK(BM_FitGlobal)->Unit(benchmark::kMillisecond);

// BM_Fit's sites as a thick absorber of t_a 5 (a source of natural width), fitted from automatic starts through the
// transmission integral (argument 1) and as a thin absorber (0), the fit it is compared with, which may refuse it.
void BM_FitThick(benchmark::State& state)
{
    const std::unique_ptr<SpectrumStore> store = foldedSimulatedRun(kSextetDoublet, 1, 5.0);
    const Calibration calibration = simulatedCalibration();
    std::string error;
    HyperfineFitOptions options;
    options.model = *parseSiteModel("sextet+doublet", error);
    options.model.thickAbsorber = state.range(0) == 1;
    for (auto _ : state) {
        const HyperfineFit result = fitSpectrum(store->FoldedSpectrum, calibration, kSimulatedShift, options);
        benchmark::DoNotOptimize(result);
        if (!result.ok && options.model.thickAbsorber)
            state.SkipWithError(result.reason.c_str());
    }
}
BENCHMARK(BM_FitThick)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// A Gaussian distribution of fields (45 T, sd 2.3 T: nanoparticles, an amorphous alloy) beside a fifth of a doublet,
// each line of the distribution a Voigt profile.
void BM_FitDistribution(benchmark::State& state)
{
    fitSimulatedRun(
        state, { "bdist:is=0.3,mean=45,sd=2.3,area=0.8", "doublet:is=0.35,qs=0.7" }, "bdist+doublet", fitSpectrum);
}
BENCHMARK(BM_FitDistribution)->Unit(benchmark::kMillisecond);

// One combined site (33 T, eQVzz/2 1.5 mm/s at 45 degrees), with the axial gradient held that lets the fit tell its
// parameters apart.
void BM_FitCombined(benchmark::State& state)
{
    fitSimulatedRun(state, { "combined:is=1.2,bhf=33,qs=1.5,theta=45,width=0.3" }, "combined", fitSpectrum,
        { { "site1.asymmetry", 0.0, true }, { "site1.phi", 0.0, true } });
}
BENCHMARK(BM_FitCombined)->Unit(benchmark::kMillisecond);

// BM_Fit's sextet and doublet in 20 runs of one sample (seeds 1-20, the doublet's isomer shift moving by 0.01 mm/s
// from run to run), fitted at once from their automatic starts with the width and both isomer shifts shared: one
// residual block a run. Its target is at most 30 times BM_Fit.
void BM_FitShared(benchmark::State& state)
{
    constexpr int kRuns = 20;
    const Calibration calibration = simulatedCalibration();
    std::vector<SpectrumData> spectra;
    for (int k = 0; k < kRuns; ++k) {
        const std::unique_ptr<SpectrumStore> store
            = foldedSimulatedRun({ "sextet:is=0.3,bhf=45,qs=-0.1,width=0.3,area=0.6",
                                     "doublet:is=0.4" + std::to_string(k % 10) + ",qs=0.9,width=0.3" },
                std::uint64_t(k + 1));
        spectra.push_back(spectrumData(store->FoldedSpectrum, calibration, kSimulatedShift));
    }
    SpectraFitOptions options;
    std::string error;
    options.fit.model = *parseSiteModel("sextet+doublet", error);
    options.fit.links = { { "site2.width", "site1.width", 1.0, {} } };
    options.shared = { "site1.width", "site1.isomer-shift", "site2.isomer-shift" };
    for (auto _ : state) {
        const HyperfineFit fit = fitSpectra(spectra, calibration, options);
        benchmark::DoNotOptimize(fit);
        if (!fit.ok)
            state.SkipWithError(fit.reason.c_str());
    }
}
BENCHMARK(BM_FitShared)->Unit(benchmark::kMillisecond);

// The same spectrum's fields as a histogram of 60 bins (30 to 59.5 T), after the Gaussian's fit that it starts from.
void BM_FitDistributionHistogram(benchmark::State& state)
{
    fitSimulatedRun(state, { "bdist:is=0.3,mean=45,sd=2.3,area=0.8", "doublet:is=0.35,qs=0.7" }, "bdist+doublet",
        [](const std::uint64_t(&spectrum)[kHalf], const Calibration& calibration, std::int32_t shift,
            const HyperfineFitOptions& options) {
            HyperfineFit fit = fitSpectrum(spectrum, calibration, shift, options);
            if (!fit.ok)
                return fit;
            const FieldHistogram histogram = fitFieldHistogram(spectrumData(spectrum, calibration, shift),
                modelLayout(options.model), fit.modelValues, 0, FieldGrid { 30.0, 59.5, 0.5 });
            benchmark::DoNotOptimize(histogram);
            fit.ok = histogram.ok && histogram.bins.size() == 60;
            fit.reason = histogram.reason;
            return fit;
        });
}
BENCHMARK(BM_FitDistributionHistogram)->Unit(benchmark::kMillisecond);

} // namespace
