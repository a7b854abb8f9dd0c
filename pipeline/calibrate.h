#pragma once

// The steps of calibrate apart from its options: load the runs, fold them, refuse a shift the data cannot decide, fit
// the six lines and the drive through the fitter handed in (the command's is the fitting module, so Ceres stays out of
// here) and form the record that is written. The command and the Python module both call them.

#include "fold.h"

#include "calibration/calibration.h"
#include "calibration/calibrationfile.h"
#include "files/bigfile.h"
#include "store/store.h"
#include "text/result.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace velofold {

struct CalibrateRequest {
    std::vector<RunSource> runs; // files, or counts a front end already holds
    std::vector<std::string> names; // the runs as the record lists them
    // An automatic shift with the best window is found over the band's rows: at low counts the rows outside the
    // resonant band only add noise to the shift.
    FoldChoice choice;
    CalibrationOptions fit;
};

// calibrateSpectrum as the caller runs it. A failure only when the fitter could not run; a spectrum that is not taken
// for alpha-iron comes back in the fit.
using CalibrationFitter
    = std::function<Result<CalibrationFit>(const std::uint64_t (&spectrum)[kHalf], const CalibrationOptions& options)>;

struct Calibrated {
    std::unique_ptr<SpectrumStore> store; // reduced at the window and shift of the fold
    FoldOutcome folded;
    CalibrationRecord record; // dated now
    std::string file; // the record's calibration file, which reads back to it
    std::size_t runsListed = 0; // of the record's runs, those the file names (it holds at most 64 KiB)
    RunShape shape = RunShape::Matrix; // raw one-row spectra are folded over their row, whatever the window
    std::vector<Message> warnings; // the fit's, on a calibration it took
};

// Refuses, with the reason: a run that cannot be loaded (Malformed or System, as the load tells), an automatic shift
// the data cannot decide between two, a fitter that could not run, a spectrum not taken for alpha-iron ("window L:H,
// shift S: not taken for alpha-iron: why") and a record whose file would not read back.
Result<Calibrated> calibrateRuns(const CalibrateRequest& request, const CalibrationFitter& fitter);

// What calibrate prints: the fold's head lines, with an automatic shift the fold point and its sigma, then the
// calibration's figures, one "key: value" line each.
std::string formatCalibrateSummary(const CalibrateRequest& request, const Calibrated& calibrated);

} // namespace velofold
