#pragma once

// The calibration the pipeline's suites hand their steps: a linear drive of -0.04 mm/s per channel made at shift 5,
// the derived figures as the drive gives them, their sigmas not known.

#include "calibration/calibrationfile.h"

namespace velofold::test {

inline CalibrationRecord calibrationAtShift5()
{
    CalibrationRecord record;
    Calibration& c = record.calibration;
    c.velocityPerChannel = -0.04;
    c.velocityPerChannelSigma = 1e-5;
    c.zeroChannel = 258.25;
    c.zeroChannelSigma = 0.01;
    c.vmax = 258.25 * 0.04;
    c.vmaxSigma = 1e-3;
    c.sourceShift = c.velocity(kDriveRestChannel);
    c.driveAmplitude = driveAmplitudeOf(c);
    c.lineWidth = 0.28;
    c.chi2PerDegree = 1.0;
    record.runs = { "iron.big" };
    record.date = "2026-01-01T00:00:00Z";
    record.shift = 5;
    return record;
}

} // namespace velofold::test
