#pragma once

#include "calibration/calibration.h"
#include "hyperfine/fitdata.h"
#include "hyperfine/fitresult.h"
#include "text/result.h"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace velofold::cli {

// The fits velofold-cli runs in a module of its own, so that only what fits loads Ceres Solver and the libraries it
// needs. Each method is the core's function of that name, the hyperfine fits through the search over their starts
// (searchSpectrum, searchSpectra, searchVelocities); a failure outside the fit's own refusals (which come back in the
// fit) returns its reason. Never throws.
class Fitting {
public:
    virtual ~Fitting() = default;
    virtual Result<CalibrationFit> calibrateSpectrum(
        const std::uint64_t (&spectrum)[kHalf], const CalibrationOptions& options) const = 0;
    virtual Result<HyperfineFit> fitSpectrum(const std::uint64_t (&spectrum)[kHalf], const Calibration& calibration,
        std::int32_t shift, const HyperfineFitOptions& options) const = 0;
    virtual Result<HyperfineFit> fitSpectra(const std::vector<SpectrumData>& spectra, const Calibration& calibration,
        const SpectraFitOptions& options) const = 0;
    virtual Result<HyperfineFit> fitVelocities(const SpectrumData& data, const HyperfineFitOptions& options) const = 0;
};

// The name of the fitting module's one entry point, extern "C" const Fitting* velofold_fitting(): its fitting, kept
// for the process.
inline constexpr const char* kFittingFactory = "velofold_fitting";

// The fitting module's, opened on the first call; when it cannot be, a fitting that refuses every fit with the reason.
const Fitting& fitting();

// fitting().fitSpectra in the shape of the pipeline's joint fitter: nothing, with the reason in error, on a failure.
std::optional<HyperfineFit> fitHyperfineSpectra(const std::vector<SpectrumData>& spectra,
    const Calibration& calibration, const SpectraFitOptions& options, std::string& error);

// fitting().fitSpectrum in the shape of the pipeline's fitter: nothing, with the reason in error, on a failure.
std::optional<HyperfineFit> fitHyperfine(const std::uint64_t (&spectrum)[kHalf], const Calibration& calibration,
    std::int32_t shift, const HyperfineFitOptions& options, std::string& error);

} // namespace velofold::cli
