#pragma once

#include "lineshape.h"

#include "store/store.h"
#include "text/result.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace velofold {

// How the velocity of folded channel i follows from the drive, in mm/s relative to the alpha-iron centroid:
// Linear: v(i) = (i - i0) * dv, a constant-acceleration drive.
// Sine:   v(i) = A * (sin(2 pi (i - p) / 1024) - sin(2 pi (i0 - p) / 1024)), a drive whose velocity follows a
//         sine over the 1024 columns, so that the folded half spans half a period; p is the channel where the
//         drive stands still, i0 where the velocity equals that of the alpha-iron centroid.
enum class DriveShape { Linear, Sine };

// The alpha-iron lines a calibration is fitted to: all six, or the inner four (lines 2 to 5) of a drive whose range
// leaves the outer two outside, as for the +-4 mm/s of most paramagnetic samples.
enum class LineSet { All, Inner };

// "1-6" or "2-5", as the calibration file and calibrate's summary write it.
const char* lineSetName(LineSet lines);

// A thick foil's own figures, fitted beside the lines' centres when calibrate takes the foil through the transmission
// integral (transmission.h): its effective thickness t_a, the resonant fraction f of the counts, the absorber's own
// line width and the ratio of lines 2 and 5 to lines 3 and 4 (2 for randomly oriented moments; a texture moves it,
// never the outer lines' 3 to lines 3 and 4's 1), each with its 1-sigma uncertainty.
struct ThickFoil {
    double sourceWidth = kNaturalLineWidth; // held, mm/s
    double thickness = 0.0;
    double thicknessSigma = 0.0;
    double resonantFraction = 0.0;
    double resonantFractionSigma = 0.0;
    double width = 0.0; // mm/s
    double widthSigma = 0.0;
    double lineRatio = 0.0;
    double lineRatioSigma = 0.0;
};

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
    // The velocity at folded channel 255.5, where the drive turns round (it stands still relative to the source),
    // mm/s: the source's shift relative to alpha-iron, +0.11 for a cobalt-in-rhodium source; a wrong sign of the
    // velocity axis shows as -0.11.
    double sourceShift = 0.0;
    double sourceShiftSigma = 0.0;
    // The drive's own amplitude, mm/s: the largest velocity of the drive relative to the source (256 |dv| for a
    // linear drive, |A| for a sine drive). vmax is measured from alpha-iron's centroid instead.
    double driveAmplitude = 0.0;
    double driveAmplitudeSigma = 0.0;
    // Largest distance of the fitted centres from the drive model, mm/s.
    double linearity = 0.0;
    // Full width at half maximum of the lines, mm/s.
    double lineWidth = 0.0;
    // chi2 of the line fit per degree of freedom.
    double chi2PerDegree = 0.0;
    LineSet lines = LineSet::All;
    // Set when the foil was fitted as a thick absorber; lineWidth is then the absorber's own width.
    std::optional<ThickFoil> thickFoil;

    // v(channel) by the drive model.
    double velocity(double channel) const;
};

// The folded channel where the drive turns round: folded channel k holds columns 511 - k and 512 + k.
inline constexpr double kDriveRestChannel = 255.5;

// A sine drive's velocity turns round (dv/di = 0) at channels p + 256 + 512 n. Folded where the drive turns, p is
// 255.5 and the turns sit at -0.5 and 511.5, just outside the folded half. A turn is tolerated up to this far inside
// either end of the half (channel 0 or 511): folded at a whole channel, the turn lies within half a channel of 511.5,
// so at 511 or beyond, and one channel more is four sigmas of p's fit noise (phase-channel-sigma is about 0.25 at a
// million counts per channel: a good run refused by chance once in 30000). Further in, the channels past the turn
// repeat the velocities of others.
inline constexpr double kSineTurnMargin = 1.0;

// The channel where a sine drive's velocity turns round when it lies more than kSineTurnMargin inside the folded half
// (strictly between 1 and 510); nothing for a linear drive or a turn at the ends.
std::optional<double> sineTurnInside(const Calibration& calibration);

// Which of alpha-iron's six lines the drive places between the velocities of folded channels 0 and 511.
std::array<bool, 6> linesInRange(const Calibration& calibration);

// The drive's amplitude (see Calibration::driveAmplitude) as the drive model gives it.
double driveAmplitudeOf(const Calibration& calibration);

// The line fit's degrees of freedom: 512 channels less the quadratic baseline, a centre and a depth per line and one
// shared width (linear drive) or one per line (sine drive).
int lineFitDegrees(DriveShape drive, LineSet lines = LineSet::All);

// The largest chi2 per degree of freedom a six-line fit is accepted with. Counting noise alone puts chi2 per degree
// of freedom near 1: the limit is the point its distribution passes with a chance of 3e-7 (five standard deviations
// of the Wilson-Hilferty normal form, 1.35 at about 490 degrees of freedom), plus 0.5 for what the model leaves out
// (lines a little thicker than Lorentzians, a baseline not quite quadratic). A fold at a wrong shift or damaged
// channels put chi2 at tens to hundreds.
double lineFitChi2Limit(int degrees);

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
    // The foil as a thick absorber: its lines through the transmission integral over a source line of this full
    // width at half maximum (mm/s), with t_a, f, the absorber's width and the ratio of lines 2 and 5 fitted.
    bool thickAbsorber = false;
    double sourceWidth = kNaturalLineWidth;
};

struct CalibrationFit {
    // The figures, or why the spectrum is not taken for alpha-iron. What was seen on the way is kept either way.
    Result<Calibration> calibration = fail("not fitted");
    int linesFound = 0; // clear absorption lines seen before the fit
    // The fitted lines in increasing channel, with their 1-sigma uncertainties, in channels (the inner four in the
    // first four entries).
    std::array<double, 6> centres {};
    std::array<double, 6> centreSigmas {};
    // What a calibration that was taken still earns a word for (a thin fit of a foil that looks thick).
    std::vector<Message> warnings;
};

// Fits six Lorentzian lines on a quadratic baseline to the folded spectrum (Poisson weights), matches their
// centres to the alpha-iron lines and fits the drive to them; with four or five clear lines on a linear drive, lines
// 2 to 5 alone, when the drive's range leaves the outer two outside (calibration.lines says which). Uncertainties are 1
// sigma from the fit covariance, scaled up by chi2 per degree of freedom when that exceeds 1.
CalibrationFit calibrateSpectrum(const std::uint64_t (&spectrum)[kHalf], const CalibrationOptions& options = {});

} // namespace velofold
