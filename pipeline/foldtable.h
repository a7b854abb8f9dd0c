#pragma once

#include "calibration/calibrationfile.h"
#include "store/store.h"

#include <cstdint>
#include <string>
#include <vector>

namespace velofold {

// The calibration's figures on one line, as the table's header gives them: "drive linear, velocity-per-channel ...".
std::string formatCalibrationFigures(const Calibration& calibration);

// The text of fold --table (and of series --table for one run): a header naming the runs, the window, the shift and
// the calibration (if any), then the folded spectrum with velocities from the calibration, or with channel numbers
// without one.
std::string formatFoldTable(const SpectrumStore& store, const std::vector<std::string>& files, std::int32_t shift,
    const std::string& calibrationPath, const CalibrationRecord* calibration);

} // namespace velofold
