#pragma once

// The drive models of a calibration, shared by its fit and by Calibration::velocity. Internal to analysis/.

#include "calibration.h"

#include <cmath>
#include <numbers>

namespace velofold::detail {

inline constexpr double kOmega = 2.0 * std::numbers::pi / double(kColumns); // a sine drive's period is one row

// Parameters: linear {i0, dv}; sine {i0, p, A}.
inline double driveVelocity(DriveShape drive, const double* q, double channel)
{
    if (drive == DriveShape::Linear)
        return (channel - q[0]) * q[1];
    return q[2] * (std::sin(kOmega * (channel - q[1])) - std::sin(kOmega * (q[0] - q[1])));
}

} // namespace velofold::detail
