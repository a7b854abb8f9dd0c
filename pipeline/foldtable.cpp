/*
 * Gathers the header lines of a folded spectrum's table and hands them, with the store and a list
 * of velocities, to formatVelocityTable, which returns the finished text. The calibration pointer
 * decides both the header and the velocities: null means a spectrum without a calibration, and
 * calibrationPath then goes unused. The figures line comes from formatCalibrationFigures, which
 * can also be called by itself.
 */
#include "foldtable.h"

#include "files/velocitytable.h"
#include "text/numbers.h"

namespace velofold {

namespace {

    std::string spaceJoined(const std::vector<std::string>& names)
    {
        std::string out;
        for (const std::string& name : names)
            out += (out.empty() ? "" : " ") + name;
        return out;
    }

} // namespace

std::string formatCalibrationFigures(const Calibration& c)
{
    std::string text = "drive " + std::string(driveName(c.drive));
    // Each key's field entry decides what is printed: a field without a sigma gets no "+-" part
    // and one without a unit ends at its number, so the four figures need no cases of their own
    // here.
    for (const char* key : { "velocity-per-channel", "zero-channel", "vmax", "linearity" }) {
        const CalibrationField& field = calibrationField(key);
        text += ", " + std::string(field.key) + " " + formatFieldValue(field, c);
        if (field.sigma)
            text += " +- " + formatFieldSigma(field, c);
        if (!field.unit.empty())
            text += " " + std::string(field.unit);
    }
    return text;
}

std::string formatFoldTable(const SpectrumStore& store, const std::vector<std::string>& files, std::int32_t shift,
    const std::string& calibrationPath, const CalibrationRecord* calibration)
{
    std::vector<std::string> header = { "Velofold folded spectrum", "files: " + spaceJoined(files),
        "window: " + std::to_string(store.AmpLow) + " " + std::to_string(store.AmpHigh),
        "shift: " + std::to_string(shift) };
    std::vector<double> velocities;
    if (calibration) {
        header.push_back("calibration: " + calibrationPath);
        header.push_back("calibration figures: " + formatCalibrationFigures(calibration->calibration));
        header.push_back("calibration made from " + spaceJoined(calibration->runs) + " at window "
            + std::to_string(calibration->windowLow) + " " + std::to_string(calibration->windowHigh) + ", shift "
            + std::to_string(calibration->shift) + ", on " + calibration->date);
        // One velocity per folded channel, kHalf in all and in channel order. In the other branch
        // the vector stays empty, which is how the table is told to go without velocities.
        for (int k = 0; k < kHalf; ++k)
            velocities.push_back(calibration->calibration.velocity(k));
    } else {
        header.push_back("calibration: none");
    }
    return formatVelocityTable(store, velocities, header);
}

} // namespace velofold
