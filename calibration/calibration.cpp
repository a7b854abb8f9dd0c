/*
 * Evaluates a calibration's drive model and derives from it the sine turn, the alpha-iron lines in
 * range and the drive amplitude. Separate helpers count the line fit's degrees of freedom and turn
 * that count into a chi2 limit.
 */
#include "calibration.h"

#include "alphairon.h"
#include "drivemodel.h"

#include <algorithm>
#include <cmath>

namespace velofold {

double Calibration::velocity(double channel) const
{
    // The second slot depends on the drive: the slope for a linear one, the phase channel for a
    // sine.
    const double q[3] = { zeroChannel, drive == DriveShape::Linear ? velocityPerChannel : phaseChannel, amplitude };
    return detail::driveVelocity(drive, q, channel);
}

std::optional<double> sineTurnInside(const Calibration& calibration)
{
    if (calibration.drive != DriveShape::Sine || !std::isfinite(calibration.phaseChannel))
        return std::nullopt;
    // The one turn in [0, 512).
    double turn = std::fmod(calibration.phaseChannel + 0.25 * kColumns, double(kHalf));
    // fmod keeps the sign of its first operand, so a phase of -300 gives -44, which becomes 468.
    if (turn < 0.0)
        turn += kHalf;
    // A phase of 255.5 puts the turn at 511.5, which is tolerated; a phase of 250 puts it at 506,
    // which is returned.
    if (turn > kSineTurnMargin && turn < kHalf - 1 - kSineTurnMargin)
        return turn;
    return std::nullopt;
}

std::array<bool, 6> linesInRange(const Calibration& calibration)
{
    // Velocity may fall or rise with the channel, so the ends are ordered by min and max below.
    const double ends[2] = { calibration.velocity(0.0), calibration.velocity(kHalf - 1) };
    std::array<bool, 6> inside {};
    for (std::size_t j = 0; j < inside.size(); ++j)
        inside[j]
            = kAlphaIronLines[j] >= std::min(ends[0], ends[1]) && kAlphaIronLines[j] <= std::max(ends[0], ends[1]);
    return inside;
}

double driveAmplitudeOf(const Calibration& calibration)
{
    return calibration.drive == DriveShape::Linear
        ? (kDriveRestChannel + 0.5) * std::fabs(calibration.velocityPerChannel)
        : std::fabs(calibration.amplitude);
}

const char* lineSetName(LineSet lines) { return lines == LineSet::All ? "1-6" : "2-5"; }

int lineFitDegrees(DriveShape drive, LineSet lines)
{
    const int fitted = lines == LineSet::All ? 6 : 4;
    // With all six lines this leaves 496 for a linear drive and 491 for a sine.
    return kHalf - (3 + 2 * fitted + (drive == DriveShape::Linear ? 1 : fitted));
}

double lineFitChi2Limit(int degrees)
{
    // Avoids dividing by zero; no positive chi2 passes a limit of 0.
    if (degrees <= 0)
        return 0.0;
    const double spread = 2.0 / (9.0 * double(degrees));
    const double cube = 1.0 - spread + 5.0 * std::sqrt(spread);
    // For 496 degrees the cube is about 1.35, so the limit is about 1.85.
    return cube * cube * cube + 0.5;
}

} // namespace velofold
