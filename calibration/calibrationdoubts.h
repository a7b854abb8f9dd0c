#pragma once

#include "calibration.h"
#include "text/result.h"

#include <optional>
#include <vector>

namespace velofold {

// The cobalt-57 sources in use sit between -0.15 mm/s (in chromium) and +0.35 (in platinum) of alpha-iron's
// centroid, +0.11 in rhodium. A source shift below kMirroredSourceShift is most likely a common source seen through
// an axis of the wrong sign; beyond kFarthestSourceShift either way no source explains it.
inline constexpr double kMirroredSourceShift = -0.05;
inline constexpr double kFarthestSourceShift = 0.6;

// Warnings about a calibration that reads as valid: a source shift no source explains, naming the likely cause (the
// sign of the axis, calibrate's --rising, or runs that were not of alpha-iron against the source); and, for what uses
// the calibration's sigmas (sigmasUsed), no uncertainty at all (velocity-per-channel-sigma and zero-channel-sigma
// both 0, "not known"), which leaves a fit's calibration-sigma 0 and its sigmas the statistical part alone. Each text
// starts "the calibration NAME" (or "the calibration" without a name).
std::vector<Message> calibrationDoubts(const Calibration& calibration, const std::string& name, bool sigmasUsed);

} // namespace velofold
