#include "calibration.h"

#include "drivemodel.h"

#include <cmath>

namespace velofold {

double Calibration::velocity(double channel) const
{
    const double q[3] = { zeroChannel, drive == DriveShape::Linear ? velocityPerChannel : phaseChannel, amplitude };
    return detail::driveVelocity(drive, q, channel);
}

std::optional<double> sineTurnInside(const Calibration& calibration)
{
    if (calibration.drive != DriveShape::Sine || !std::isfinite(calibration.phaseChannel))
        return std::nullopt;
    // The one turn in [0, 512).
    double turn = std::fmod(calibration.phaseChannel + 0.25 * kColumns, double(kHalf));
    if (turn < 0.0)
        turn += kHalf;
    if (turn > kSineTurnMargin && turn < kHalf - 1 - kSineTurnMargin)
        return turn;
    return std::nullopt;
}

double driveAmplitudeOf(const Calibration& calibration)
{
    return calibration.drive == DriveShape::Linear
        ? (kDriveRestChannel + 0.5) * std::fabs(calibration.velocityPerChannel)
        : std::fabs(calibration.amplitude);
}

int lineFitDegrees(DriveShape drive) { return kHalf - (3 + 2 * 6 + (drive == DriveShape::Linear ? 1 : 6)); }

double lineFitChi2Limit(int degrees)
{
    if (degrees <= 0)
        return 0.0;
    const double spread = 2.0 / (9.0 * double(degrees));
    const double cube = 1.0 - spread + 5.0 * std::sqrt(spread);
    return cube * cube * cube + 0.5;
}

} // namespace velofold
