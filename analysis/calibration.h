#pragma once

#include "store/store.h"

#include <array>
#include <cstdint>
#include <string>

namespace velofold {

// How the velocity of folded channel i follows from the drive, in mm/s relative to the alpha-iron centroid:
// Linear: v(i) = (i - i0) * dv, a constant-acceleration drive.
// Sine:   v(i) = A * (sin(2 pi (i - p) / 1024) - sin(2 pi (i0 - p) / 1024)), a drive whose velocity follows a
//         sine over the 1024 columns, so that the folded half spans half a period; p is the channel where the
//         drive stands still, i0 where the velocity equals that of the alpha-iron centroid.
enum class DriveShape { Linear, Sine };

struct Calibration {
    DriveShape drive = DriveShape::Linear;
    // Signed, mm/s per channel; for a sine drive the slope at the zero channel.
    double velocityPerChannel = 0.0;
    double velocityPerChannelSigma = 0.0;
    // The folded channel of the alpha-iron centroid (fractional).
    double zeroChannel = 0.0;
    double zeroChannelSigma = 0.0;
    // The largest |v| over channels 0..511, mm/s.
    double vmax = 0.0;
    double vmaxSigma = 0.0;
    // Sine drive only: A (signed like velocityPerChannel) and p.
    double amplitude = 0.0;
    double amplitudeSigma = 0.0;
    double phaseChannel = 0.0;
    double phaseChannelSigma = 0.0;
    // Largest distance of the six fitted centres from the drive model, mm/s.
    double linearity = 0.0;
    // Full width at half maximum of the lines, mm/s.
    double lineWidth = 0.0;
    // chi2 of the six-line fit per degree of freedom.
    double chi2PerDegree = 0.0;

    // v(channel) by the drive model.
    double velocity(double channel) const;
};

// A run with a centre further than this from the drive model, by more than 3 of the centre's own sigmas, is not
// taken for alpha-iron: a fifth of the width of its lines, several times the residual of a good drive.
inline constexpr double kDefaultMaxLinearity = 0.05;

struct CalibrationOptions {
    DriveShape drive = DriveShape::Linear;
    // Alpha-iron is symmetric, so its lines cannot tell the sign of the velocity axis. By default the velocity
    // falls with the folded channel, as for a drive whose first half sweeps from -V to +V (folded channel k is
    // column 511 - k); rising turns the axis round.
    bool rising = false;
    double maxLinearity = kDefaultMaxLinearity;
};

struct CalibrationFit {
    bool ok = false;
    std::string reason; // why the spectrum is not taken for alpha-iron; empty when ok
    Calibration calibration;
    int linesFound = 0; // clear absorption lines seen before the fit
    // The fitted lines in increasing channel, with their 1-sigma uncertainties, in channels.
    std::array<double, 6> centres {};
    std::array<double, 6> centreSigmas {};
};

// Fits six Lorentzian lines on a quadratic baseline to the folded spectrum (Poisson weights), matches their
// centres to the alpha-iron lines and fits the drive to them. Uncertainties are 1 sigma from the fit covariance,
// scaled up by chi2 per degree of freedom when that exceeds 1.
CalibrationFit calibrateSpectrum(const std::uint64_t (&spectrum)[kHalf], const CalibrationOptions& options = {});

} // namespace velofold
