/*
 * Turns a channel into a velocity by packing the calibration's fields for the shared drive model.
 */
#include "calibration.h"

#include "drivemodel.h"

namespace velofold {

double Calibration::velocity(double channel) const
{
    // Slot 1 changes meaning with the drive: slope for Linear, phase otherwise.
    const double q[3] = { zeroChannel, drive == DriveShape::Linear ? velocityPerChannel : phaseChannel, amplitude };
    return detail::driveVelocity(drive, q, channel);
}

} // namespace velofold
