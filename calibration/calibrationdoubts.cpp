/*
 * Turns suspicious figures in a calibration into warnings without changing or rejecting it. Two
 * private checks each return the tail of a sentence or nothing, and calibrationDoubts puts the
 * subject in front. The source shift is judged first, then the missing uncertainties, so one
 * calibration can earn both warnings.
 */
#include "calibrationdoubts.h"

#include "text/numbers.h"

#include <string>

namespace velofold {

namespace {

    std::string shiftText(double shift) { return (shift > 0.0 ? "+" : "") + formatDecimal(shift, 2) + " mm/s"; }

    std::optional<std::string> sourceShiftDoubt(const Calibration& calibration)
    {
        const double shift = calibration.sourceShift;
        const std::string said = "has source-shift " + shiftText(shift);
        // Written as a negated range so that a NaN shift, which fails both comparisons, is
        // reported too. It must precede the mirrored-axis test: -0.8 is also below that threshold,
        // but turning the axis would only give +0.8, still out of range.
        if (!(shift >= -kFarthestSourceShift && shift <= kFarthestSourceShift))
            return said
                + ", further from alpha-iron than any cobalt-57 source sits (-0.15 in chromium to +0.35 "
                  "in platinum): most likely its runs were not of alpha-iron against this source, or its "
                  "zero-channel was changed";
        // Reached only for shifts within the outer limits: -0.11 is reported here, while -0.03
        // passes without a word.
        if (shift < kMirroredSourceShift) {
            // Calibrate's default axis falls with the channel; --rising makes velocity-per-channel positive.
            const char* turn = calibration.velocityPerChannel < 0.0 ? "again with --rising" : "again without --rising";
            return said + ", below zero where a source in rhodium (+0.11), palladium, copper or platinum sits "
                + "above it: most likely the velocity axis runs the other way (calibrate " + turn
                + "), unless the source is cobalt in chromium or stainless steel";
        }
        return std::nullopt;
    }

    std::optional<std::string> uncertaintyDoubt(const Calibration& calibration)
    {
        // One nonzero sigma is enough to suppress this doubt; both must be exactly 0.
        if (calibration.velocityPerChannelSigma != 0.0 || calibration.zeroChannelSigma != 0.0)
            return std::nullopt;
        return std::string("carries no uncertainty (velocity-per-channel-sigma and zero-channel-sigma are 0): every "
                           "calibration-sigma is 0 and the sigmas are the statistical part alone");
    }

} // namespace

std::vector<Message> calibrationDoubts(const Calibration& calibration, const std::string& name, bool sigmasUsed)
{
    std::vector<Message> doubts;
    // The trailing space is there with or without a name, so the tails start directly with their
    // verb.
    const std::string subject = "the calibration " + (name.empty() ? std::string() : name + " ");
    if (const std::optional<std::string> doubt = sourceShiftDoubt(calibration))
        doubts.push_back(warning(subject + *doubt));
    // The doubt is dropped when the caller does not use the sigmas, whereas the source shift is
    // reported regardless.
    if (const std::optional<std::string> doubt = uncertaintyDoubt(calibration); doubt && sigmasUsed)
        doubts.push_back(warning(subject + *doubt));
    return doubts;
}

} // namespace velofold
