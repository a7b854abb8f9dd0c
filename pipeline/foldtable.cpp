/*
 * Writes a folded spectrum as a text table whose header records how it was made. formatFoldTable
 * gathers the header lines and, with a calibration, one velocity per folded channel, then leaves
 * the layout to formatVelocityTable.
 */
#include "foldtable.h"

#include "files/velocitytable.h"
#include "text/numbers.h"

namespace velofold {

namespace {

    // The separator goes in front of each name once out has text, so there is no trailing space
    // and an empty list gives an empty string.
    std::string spaceJoined(const std::vector<std::string>& names)
    {
        std::string out;
        for (const std::string& name : names)
            out += (out.empty() ? "" : " ") + name;
        return out;
    }

} // namespace

// The velocity per channel is given to 9 significant digits because its error grows with the
// channel number when velocities are worked out from it; the sigmas need only 3.
std::string formatCalibrationFigures(const Calibration& c)
{
    return std::string("drive ") + (c.drive == DriveShape::Linear ? "linear" : "sine") + ", velocity-per-channel "
        + formatSignificant(c.velocityPerChannel, 9) + " +- " + formatSignificant(c.velocityPerChannelSigma, 3)
        + " mm/s, zero-channel " + formatDecimal(c.zeroChannel, 4) + " +- " + formatSignificant(c.zeroChannelSigma, 3)
        + ", vmax " + formatDecimal(c.vmax, 4) + " +- " + formatSignificant(c.vmaxSigma, 3) + " mm/s, linearity "
        + formatDecimal(c.linearity, 4) + " mm/s";
}

std::string formatFoldTable(const SpectrumStore& store, const std::vector<std::string>& files, std::int32_t shift,
    const std::string& calibrationPath, const CalibrationRecord* calibration)
{
    std::vector<std::string> header = { "Velofold folded spectrum", "files: " + spaceJoined(files),
        "window: " + std::to_string(store.AmpLow) + " " + std::to_string(store.AmpHigh),
        "shift: " + std::to_string(shift) };
    // Stays empty without a calibration, which is how formatVelocityTable learns to give channel
    // numbers.
    std::vector<double> velocities;
    if (calibration) {
        header.push_back("calibration: " + calibrationPath);
        header.push_back("calibration figures: " + formatCalibrationFigures(calibration->calibration));
        // Window and shift appear twice in the header: above for this fold, here for the fold the
        // calibration was made from, so that a reader can compare them.
        header.push_back("calibration made from " + spaceJoined(calibration->runs) + " at window "
            + std::to_string(calibration->windowLow) + " " + std::to_string(calibration->windowHigh) + ", shift "
            + std::to_string(calibration->shift) + ", on " + calibration->date);
        for (int k = 0; k < kHalf; ++k)
            velocities.push_back(calibration->calibration.velocity(k));
    } else {
        header.push_back("calibration: none");
    }
    return formatVelocityTable(store, velocities, header);
}

} // namespace velofold
