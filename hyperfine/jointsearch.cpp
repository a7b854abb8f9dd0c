#include "jointsearch.h"

#include "globalsearch.h"
#include "hyperfinefit.h"

#include <algorithm>
#include <thread>

namespace velofold {

namespace {

    // Each spectrum's searched start, empty where its search found none or found the fit's own start best (so that a
    // joint fit whose every spectrum is so is fitSpectra's to the last digit); on several threads, each search being
    // a few local fits.
    std::vector<std::vector<double>> searchedStarts(
        const std::vector<SpectrumData>& spectra, const HyperfineFitOptions& options)
    {
        const std::size_t count = spectra.size();
        const std::size_t slots = parameterSlots(options.model).size();
        std::vector<std::vector<double>> starts(count);
        const std::size_t threads = std::min<std::size_t>(count, std::max(1u, std::thread::hardware_concurrency()));
        const auto searchEvery = [&](std::size_t first) {
            for (std::size_t s = first; s < count; s += threads) {
                HyperfineFit alone = searchVelocities(spectra[s], options);
                if (alone.modelValues.size() == slots && (alone.ok || !alone.rivals.empty())
                    && alone.modelValues != fitVelocities(spectra[s], options).modelValues)
                    starts[s] = std::move(alone.modelValues);
            }
        };
        std::vector<std::thread> workers;
        for (std::size_t t = 1; t < threads; ++t)
            workers.emplace_back(searchEvery, t);
        searchEvery(0);
        for (std::thread& worker : workers)
            worker.join();
        return starts;
    }

} // namespace

HyperfineFit searchSpectra(
    const std::vector<SpectrumData>& spectra, const Calibration& calibration, const SpectraFitOptions& options)
{
    const std::vector<std::vector<double>> starts = searchedStarts(spectra, options.fit);
    if (std::all_of(starts.begin(), starts.end(), [](const std::vector<double>& start) { return start.empty(); }))
        return fitSpectra(spectra, calibration, options);
    HyperfineFit searched = fitSpectraFrom(spectra, calibration, options, starts);
    if (searched.ok)
        return searched;
    HyperfineFit guessed = fitSpectra(spectra, calibration, options);
    return guessed.ok ? guessed : searched;
}

} // namespace velofold
