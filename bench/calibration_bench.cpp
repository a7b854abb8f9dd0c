#include "calibration/alphairon.h"
#include "calibration/calibration.h"
#include "hyperfine/fitdata.h"
#include "hyperfine/fitguess.h"
#include "hyperfine/globalsearch.h"
#include "hyperfine/histogram.h"
#include "hyperfine/hyperfinefit.h"
#include "hyperfine/hyperfinemodel.h"
#include "sim/simulate.h"
#include "store/reduction.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <numbers>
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
// of a thick absorber of that t_a, whose lines may be as narrow as the natural width.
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
        settings.sites.push_back(
            *parseSiteSpec(site, error, thickness > 0.0 ? kNaturalLineWidth : kNarrowestTransmissionLine));
    settleAreas(settings.sites, error);
    simulateRun(settings, store->SumMatrix);
    store->AmpLow = 40;
    store->AmpHigh = 72;
    Reduce(*store, std::to_string(settings.shift));
    return store;
}

// calibrate --absorber thick on a simulated alpha-iron foil of natural widths and t_a the argument: the thin fit it
// starts from, the foil's lines through the transmission integral and the drive.
void BM_CalibrateThick(benchmark::State& state)
{
    const auto store = foldedSimulatedRun({ "sextet:is=0,bhf=33,qs=0,width=0.097" }, 1, double(state.range(0)));
    CalibrationOptions options;
    options.thickAbsorber = true;
    for (auto _ : state) {
        const CalibrationFit fit = calibrateSpectrum(store->FoldedSpectrum, options);
        benchmark::DoNotOptimize(fit);
        if (!fit.calibration.ok())
            state.SkipWithError(fit.calibration.error().c_str());
    }
}
BENCHMARK(BM_CalibrateThick)->Arg(3)->Arg(8)->Arg(15)->Unit(benchmark::kMillisecond);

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

// BM_Fit's local solve alone: both passes from the fit's own start, none of the checks or the covariance after them;
// what bench/fityk-compare times beside fityk's solve of the same spectrum.
void BM_FitLocal(benchmark::State& state)
{
    const std::unique_ptr<SpectrumStore> store = foldedSimulatedRun(kSextetDoublet);
    const SpectrumData data = spectrumData(store->FoldedSpectrum, simulatedCalibration(), kSimulatedShift);
    std::string error;
    const SiteModel model = *parseSiteModel("sextet+doublet", error);
    const std::vector<double> start = guessStart(modelLayout(model), data);
    for (auto _ : state) {
        std::vector<double> values = start;
        const LocalSolve solve = solveLocally(data, model, values);
        benchmark::DoNotOptimize(values.data());
        if (!solve.converged)
            state.SkipWithError("the local solve did not converge");
    }
}
BENCHMARK(BM_FitLocal)->Unit(benchmark::kMicrosecond);

// The whole fit from the same start: the local solve, then its checks, covariance and report (fitSpectrumFrom), which
// BM_Fit precedes with the search for its own start.
void BM_FitFrom(benchmark::State& state)
{
    const std::unique_ptr<SpectrumStore> store = foldedSimulatedRun(kSextetDoublet);
    const Calibration calibration = simulatedCalibration();
    std::string error;
    HyperfineFitOptions options;
    options.model = *parseSiteModel("sextet+doublet", error);
    const std::vector<double> start
        = guessStart(modelLayout(options.model), spectrumData(store->FoldedSpectrum, calibration, kSimulatedShift));
    for (auto _ : state) {
        const HyperfineFit fit = fitSpectrumFrom(store->FoldedSpectrum, calibration, kSimulatedShift, options, start);
        benchmark::DoNotOptimize(fit);
        if (!fit.ok)
            state.SkipWithError(fit.reason.c_str());
    }
}
BENCHMARK(BM_FitFrom)->Unit(benchmark::kMicrosecond);

// The evaluation floor: BM_Fit's counts and their derivatives by its ten parameters over the fit's channels, at its
// solution, as the solver asks for them (BM_FitEvaluation, the model's code) and as a hand-written loop of its eight
// Lorentzians with their analytic derivatives computes them (BM_FitEvaluationFloor). Both fill the same row-major
// Jacobian; the floor is held to the model's numbers before it is timed.
struct EvaluationCase {
    SpectrumData data;
    ModelLayout layout;
    std::vector<double> p;
    std::vector<double> counts;
    std::vector<double> jacobian;
};

EvaluationCase evaluationCase()
{
    const std::unique_ptr<SpectrumStore> store = foldedSimulatedRun(kSextetDoublet);
    EvaluationCase c { spectrumData(store->FoldedSpectrum, simulatedCalibration(), kSimulatedShift), {}, {}, {}, {} };
    std::string error;
    c.layout = modelLayout(*parseSiteModel("sextet+doublet", error));
    c.p = guessStart(c.layout, c.data);
    solveLocally(c.data, c.layout.model, c.p);
    c.counts.resize(c.data.counts.size());
    c.jacobian.resize(c.counts.size() * std::size_t(c.layout.count));
    return c;
}

// One line of the floor: its Lorentzian over every channel, added to sum, and its derivatives to the Jacobian's
// columns: the centre's M parameters (each moving the centre by factor times itself), the width's and the area's.
template <int M>
void floorLine(const double* velocity, int n, double b, double centre, double width, double area, double share,
    const int (&columns)[M], const double (&factors)[M], int widthColumn, int areaColumn, double* sum, double* jacobian)
{
    const double half = 2.0 / width;
    const double byArea = share * 2.0 / (std::numbers::pi * width);
    const double depth = area * byArea;
    for (int k = 0; k < n; ++k) {
        double* row = jacobian + std::size_t(k) * 10;
        const double x = (velocity[k] - centre) * half;
        const double lorentz = 1.0 / (1.0 + x * x);
        sum[k] += depth * lorentz;
        const double byCentre = -b * depth * 2.0 * x * lorentz * lorentz * half;
        for (int m = 0; m < M; ++m)
            row[columns[m]] += byCentre * factors[m];
        row[widthColumn] += -b * depth * lorentz * (2.0 * x * x * lorentz - 1.0) * 0.5 * half;
        row[areaColumn] += -b * byArea * lorentz;
    }
}

// counts = B (1 - sum of d_l / (1 + x_l^2)), x_l = 2 (v - c_l) / W, d_l = A s_l 2 / (pi W): the sextet's lines at
// c_l = IS + e_l 2eps + f_l B_hf (alpha-iron's pattern over 33 T), shares 3:2:1:1:2:3 / 12; the doublet's at IS -+
// QS/2, shares 1/2. Parameters in the fit's order: B, then IS, B_hf, 2eps, W, A of the sextet and IS, QS, W, A of the
// doublet. A line at a time over the channels, which the compiler vectorises.
void floorCounts(const double* p, const double* velocity, int n, double* counts, double* jacobian)
{
    constexpr double kPerField[6] = { -5.3285 / 33, -3.0835 / 33, -0.8385 / 33, 0.8385 / 33, 3.0835 / 33, 5.3285 / 33 };
    constexpr double kPerShift[6] = { 0.5, -0.5, -0.5, -0.5, -0.5, 0.5 };
    constexpr double kShares[6] = { 0.25, 1.0 / 6, 1.0 / 12, 1.0 / 12, 1.0 / 6, 0.25 };
    std::fill(counts, counts + n, 0.0);
    std::fill(jacobian, jacobian + std::size_t(n) * 10, 0.0);
    for (int l = 0; l < 6; ++l)
        floorLine<3>(velocity, n, p[0], p[1] + kPerShift[l] * p[3] + kPerField[l] * p[2], p[4], p[5], kShares[l],
            { 1, 2, 3 }, { 1.0, kPerField[l], kPerShift[l] }, 4, 5, counts, jacobian);
    for (const double side : { -0.5, 0.5 })
        floorLine<2>(
            velocity, n, p[0], p[6] + side * p[7], p[8], p[9], 0.5, { 6, 7 }, { 1.0, side }, 8, 9, counts, jacobian);
    for (int k = 0; k < n; ++k) {
        jacobian[std::size_t(k) * 10] = 1.0 - counts[k];
        counts[k] = p[0] * (1.0 - counts[k]);
    }
}

void BM_FitEvaluation(benchmark::State& state)
{
    EvaluationCase c = evaluationCase();
    const int n = int(c.counts.size());
    for (auto _ : state) {
        modelCounts(
            c.layout, c.p.data(), c.data.velocity.data(), c.data.u.data(), n, c.counts.data(), c.jacobian.data());
        benchmark::DoNotOptimize(c.jacobian.data());
    }
}
BENCHMARK(BM_FitEvaluation)->Unit(benchmark::kMicrosecond);

void BM_FitEvaluationFloor(benchmark::State& state)
{
    EvaluationCase c = evaluationCase();
    const int n = int(c.counts.size());
    modelCounts(c.layout, c.p.data(), c.data.velocity.data(), c.data.u.data(), n, c.counts.data(), c.jacobian.data());
    const std::vector<double> counts = c.counts;
    const std::vector<double> jacobian = c.jacobian;
    floorCounts(c.p.data(), c.data.velocity.data(), n, c.counts.data(), c.jacobian.data());
    for (std::size_t k = 0; k < counts.size(); ++k)
        if (std::fabs(c.counts[k] - counts[k]) > 1e-9 * counts[k])
            state.SkipWithError("the floor's counts are not the model's");
    for (std::size_t i = 0; i < jacobian.size(); ++i)
        if (std::fabs(c.jacobian[i] - jacobian[i]) > 1e-9 * (std::fabs(jacobian[i]) + 1.0))
            state.SkipWithError("the floor's derivatives are not the model's");
    for (auto _ : state) {
        floorCounts(c.p.data(), c.data.velocity.data(), n, c.counts.data(), c.jacobian.data());
        benchmark::DoNotOptimize(c.jacobian.data());
    }
}
BENCHMARK(BM_FitEvaluationFloor)->Unit(benchmark::kMicrosecond);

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

// One evaluation of BM_FitThick's thick model, counts and Jacobian, at its start: the channels' velocities by the
// linear drive (argument 1: on a lattice, the uniform nodes' part of the integral by FFT) and by a sine drive over
// the same range (0: every node weighed at every channel).
void BM_FitThickEvaluation(benchmark::State& state)
{
    const std::unique_ptr<SpectrumStore> store = foldedSimulatedRun(kSextetDoublet, 1, 5.0);
    const SpectrumData data = spectrumData(store->FoldedSpectrum, simulatedCalibration(), kSimulatedShift);
    std::string error;
    SiteModel model = *parseSiteModel("sextet+doublet", error);
    model.thickAbsorber = true;
    const ModelLayout layout = modelLayout(model);
    const std::vector<double> p = guessStart(layout, data);
    std::vector<double> velocity = data.velocity;
    if (state.range(0) == 0)
        for (std::size_t k = 0; k < velocity.size(); ++k)
            velocity[k] = data.velocityHigh
                * std::sin(0.5 * std::numbers::pi * (2.0 * double(k) / double(velocity.size() - 1) - 1.0));
    std::vector<double> counts(velocity.size());
    std::vector<double> jacobian(counts.size() * std::size_t(layout.count));
    for (auto _ : state) {
        modelCounts(
            layout, p.data(), velocity.data(), data.u.data(), int(counts.size()), counts.data(), jacobian.data());
        benchmark::DoNotOptimize(jacobian.data());
    }
}
BENCHMARK(BM_FitThickEvaluation)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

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
            const ModelLayout layout = modelLayout(options.model);
            const Histogram histogram
                = fitHistogram(spectrumData(spectrum, calibration, shift), layout, fit.modelValues,
                    heldParameters(fit, layout), 0, *distributedParameter("field"), HistogramGrid { 30.0, 59.5, 0.5 });
            benchmark::DoNotOptimize(histogram);
            fit.ok = histogram.ok && histogram.bins.size() == 60;
            fit.reason = histogram.reason;
            return fit;
        });
}
BENCHMARK(BM_FitDistributionHistogram)->Unit(benchmark::kMillisecond);

} // namespace
