#include "calibration.h"

#include "alphairon.h"
#include "drivemodel.h"
#include "lineshape.h"
#include "thicklines.h"

#include "text/numbers.h"

#include <Eigen/Dense>
#include <ceres/ceres.h>

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <limits>
#include <numbers>
#include <optional>
#include <vector>

namespace velofold {

using detail::driveVelocity;
using detail::kOmega;
using detail::solveQuietly;

namespace {

    constexpr int kLines = 6;
    // Lines 2 to 5, consecutive in kAlphaIronLines from the second.
    constexpr int kInnerLines = 4;

    constexpr const double* patternOf(int lines) { return lines == kLines ? kAlphaIronLines : kAlphaIronLines + 1; }
    constexpr const char* fitName(int lines) { return lines == kLines ? "six-line" : "four-line"; }

    // A line counts as seen when the dip, summed over 2 * half + 1 channels, is this many standard
    // deviations of that sum deep: chance alone reaches it once in millions of spectra.
    constexpr double kDetectSigmas = 4.0;
    // After the fit, every line's depth must stand this far above its uncertainty.
    constexpr double kClearSigmas = 3.0;
    // A centre further from the drive than the linearity bound by this many of its own sigmas refuses the run.
    constexpr double kLinearitySigmas = 3.0;

    // --- Finding the lines ----------------------------------------------------------------------------------------

    struct Seen {
        int found = 0; // every clear dip
        std::vector<int> channels; // six at most, in increasing channel
        std::vector<double> depths;
        double baseline = 0.0;
        double width = 0.0; // full width at half maximum of the strongest line, channels
    };

    struct Peak {
        int channel;
        double height;
    };

    // The dip below the baseline summed over channels i-half..i+half, in sigmas of the baseline's counting noise.
    void smoothedDips(const double* counts, double baseline, int half, double (&z)[kHalf])
    {
        for (int i = 0; i < kHalf; ++i) {
            double sum = 0.0;
            int terms = 0;
            for (int m = std::max(0, i - half); m <= std::min(kHalf - 1, i + half); ++m, ++terms)
                sum += baseline - counts[m];
            z[i] = sum / std::sqrt(double(terms) * baseline);
        }
    }

    // A line is a local maximum of the smoothed dip that stands out from the noise both above the baseline and
    // above the lowest point on its way to any deeper dip: the tails of strong lines overlap well above the
    // noise, and the noise notches the top of a line.
    std::vector<Peak> findPeaks(const double (&z)[kHalf])
    {
        std::vector<Peak> peaks;
        for (int i = 0; i < kHalf; ++i) {
            if (z[i] < kDetectSigmas || (i > 0 && z[i - 1] >= z[i]) || (i + 1 < kHalf && z[i + 1] > z[i]))
                continue;
            double leftBase = z[i];
            for (int m = i - 1; m >= 0 && z[m] <= z[i]; --m)
                leftBase = std::min(leftBase, z[m]);
            double rightBase = z[i];
            for (int m = i + 1; m < kHalf && z[m] <= z[i]; ++m)
                rightBase = std::min(rightBase, z[m]);
            if (z[i] - std::max(leftBase, rightBase) >= kDetectSigmas)
                peaks.push_back({ i, z[i] });
        }
        return peaks;
    }

    // How far n channels, in order, stray from a straight line through the pattern of n alpha-iron lines: the
    // scatter of the residuals in mm/s squared.
    double patternScatter(const double* c, int n)
    {
        const double* pattern = patternOf(n);
        double meanC = 0.0;
        for (int j = 0; j < n; ++j)
            meanC += c[j] / n;
        double sxy = 0.0;
        double sxx = 0.0;
        for (int j = 0; j < n; ++j) {
            sxy += pattern[j] * (c[j] - meanC); // both patterns average to zero
            sxx += pattern[j] * pattern[j];
        }
        const double slope = sxy / sxx;
        double scatter = 0.0;
        for (int j = 0; j < n; ++j) {
            const double residual = c[j] - meanC - slope * pattern[j];
            scatter += residual * residual;
        }
        return scatter / (slope * slope);
    }

    // Noise near the threshold or another phase adds dips: of the twelve deepest, the n whose positions best
    // follow the pattern of n alpha-iron lines, in channel order.
    std::vector<Peak> choosePatternPeaks(std::vector<Peak> peaks, int n)
    {
        std::sort(peaks.begin(), peaks.end(), [](const Peak& a, const Peak& b) {
            return a.height != b.height ? a.height > b.height : a.channel < b.channel;
        });
        peaks.resize(std::min<std::size_t>(peaks.size(), 12));
        std::sort(peaks.begin(), peaks.end(), [](const Peak& a, const Peak& b) { return a.channel < b.channel; });
        const int count = int(peaks.size());
        unsigned bestSet = 0;
        double bestScatter = std::numeric_limits<double>::infinity();
        for (unsigned set = 0; set < (1u << count); ++set) {
            if (std::popcount(set) != n)
                continue;
            double c[kLines];
            for (int i = 0, j = 0; i < count; ++i)
                if (set & (1u << i))
                    c[j++] = peaks[std::size_t(i)].channel;
            const double scatter = patternScatter(c, n);
            if (scatter < bestScatter) {
                bestScatter = scatter;
                bestSet = set;
            }
        }
        std::vector<Peak> chosen;
        for (int i = 0; i < count; ++i)
            if (bestSet & (1u << i))
                chosen.push_back(peaks[std::size_t(i)]);
        return chosen;
    }

    // The lines' channels and depths, and the full width at half depth of the strongest.
    void measureLines(const double* counts, const std::vector<Peak>& peaks, Seen& seen)
    {
        auto dip = [&](int i) {
            double sum = 0.0;
            int terms = 0;
            for (int m = std::max(0, i - 1); m <= std::min(kHalf - 1, i + 1); ++m, ++terms)
                sum += seen.baseline - counts[m];
            return sum / terms;
        };
        for (const Peak& peak : peaks) {
            seen.channels.push_back(peak.channel);
            seen.depths.push_back(std::max(dip(peak.channel), 1.0));
        }
        if (peaks.empty())
            return;
        const Peak& strongest = *std::max_element(
            peaks.begin(), peaks.end(), [](const Peak& a, const Peak& b) { return a.height < b.height; });
        const double halfDepth = 0.5 * dip(strongest.channel);
        int left = strongest.channel;
        int right = strongest.channel;
        while (left > 0 && dip(left - 1) > halfDepth)
            --left;
        while (right < kHalf - 1 && dip(right + 1) > halfDepth)
            ++right;
        seen.width = std::clamp(double(right - left + 1), 1.5, 100.0);
    }

    // With fewer than six dips and inner set, the four that best follow lines 2 to 5: a fifth may be an outer
    // line's tail at an end of the range.
    Seen findLines(const double* counts, int half, bool inner)
    {
        Seen seen;
        std::vector<double> sorted(counts, counts + kHalf);
        std::nth_element(sorted.begin(), sorted.begin() + kHalf / 2, sorted.end());
        // Dips cover a small part of an alpha-iron spectrum, so the median lies on the baseline.
        seen.baseline = sorted[kHalf / 2];
        if (seen.baseline <= 0.0)
            return seen;

        double z[kHalf];
        smoothedDips(counts, seen.baseline, half, z);
        std::vector<Peak> peaks = findPeaks(z);
        seen.found = int(peaks.size());
        if (peaks.size() > kLines)
            peaks = choosePatternPeaks(std::move(peaks), kLines);
        else if (inner && peaks.size() > kInnerLines && peaks.size() < kLines)
            peaks = choosePatternPeaks(std::move(peaks), kInnerLines);
        measureLines(counts, peaks, seen);
        return seen;
    }

    // --- The line fit ---------------------------------------------------------------------------------------------

    // Counts = scale * (baseline polynomial - sum of Lorentzians). Depths and the baseline are in units of scale,
    // so that every parameter is of order one to a hundred and the covariance stays well conditioned.
    // Lines 1 and 6 of a fit of the inner four lie beyond the ends, but their tails reach in (a hundredth of their
    // depth at a drive of +-4 mm/s, a tenth at +-5.2, far above the noise of a long run): they sit where the linear
    // drive puts them by lines 2 and 5 (the pattern is symmetric about its centroid), with the widths of their
    // neighbours and 3/2 of their depths, as in a thin foil.
    constexpr double kOuterReach = kAlphaIronLines[5] / kAlphaIronLines[4];
    constexpr double kOuterDepth = kAlphaIronIntensities[0] / kAlphaIronIntensities[1];

    template <int Lines, int Widths> struct SpectrumResidual {
        const double* counts;
        const double* weights;
        double scale;

        template <typename T>
        bool operator()(const T* baseline, const T* centres, const T* depths, const T* widths, T* residuals) const
        {
            // lorentzian() of lineshape.h divides by the width in each term: the last digits of every figure
            // would move.
            T inverseHalf[Lines];
            for (int j = 0; j < Lines; ++j)
                inverseHalf[j] = T(2.0) / widths[Widths == 1 ? 0 : j];
            T outer[2];
            if constexpr (Lines == kInnerLines) {
                const T middle = T(0.5) * (centres[0] + centres[3]);
                const T reach = T(0.5 * kOuterReach) * (centres[3] - centres[0]);
                outer[0] = middle - reach;
                outer[1] = middle + reach;
            }
            for (int i = 0; i < kHalf; ++i) {
                const double u = (double(i) - 255.5) / 256.0;
                T model = baseline[0] + baseline[1] * u + baseline[2] * (u * u);
                for (int j = 0; j < Lines; ++j) {
                    const T x = (T(double(i)) - centres[j]) * inverseHalf[j];
                    model -= depths[j] / (T(1.0) + x * x);
                }
                if constexpr (Lines == kInnerLines)
                    for (int side = 0; side < 2; ++side) {
                        const T x = (T(double(i)) - outer[side]) * inverseHalf[3 * side];
                        model -= kOuterDepth * depths[3 * side] / (T(1.0) + x * x);
                    }
                residuals[i] = (T(counts[i]) - scale * model) * weights[i];
            }
            return true;
        }
    };

    template <int Lines> struct LineFit {
        bool converged = false;
        std::string message;
        double centres[Lines] {};
        double depths[Lines] {};
        double widths[Lines] {}; // one per line, copied from the shared one when shared
        Eigen::Matrix<double, Lines, Lines> centreCovariance;
        double depthSigmas[Lines] {};
        Eigen::Matrix<double, Lines, Lines> depthCovariance;
        double baseline[3] {}; // in units of the scale
        double chi2PerDegree = 0.0;
        int degrees = 0;
        double residuals[kHalf] {}; // (counts - model) / sigma at the fitted parameters
    };

    template <int Lines, int Widths>
    LineFit<Lines> fitLines(const double* counts, const double* weights, const Seen& seen)
    {
        LineFit<Lines> fit;
        const double scale = seen.baseline;
        double baseline[3] = { 1.0, 0.0, 0.0 };
        double centres[Lines];
        double depths[Lines];
        double widths[Widths];
        for (int j = 0; j < Lines; ++j) {
            centres[j] = seen.channels[j];
            depths[j] = seen.depths[j] / scale;
        }
        for (double& w : widths)
            w = seen.width;

        ceres::Problem problem;
        problem.AddResidualBlock(
            new ceres::AutoDiffCostFunction<SpectrumResidual<Lines, Widths>, kHalf, 3, Lines, Lines, Widths>(
                new SpectrumResidual<Lines, Widths> { counts, weights, scale }),
            nullptr, baseline, centres, depths, widths);
        for (int j = 0; j < Lines; ++j) {
            problem.SetParameterLowerBound(centres, j, 0.0);
            problem.SetParameterUpperBound(centres, j, kHalf - 1);
        }
        for (int j = 0; j < Widths; ++j) {
            problem.SetParameterLowerBound(widths, j, 0.5);
            problem.SetParameterUpperBound(widths, j, kHalf);
        }

        ceres::Solver::Summary summary;
        if (!solveQuietly(problem, 1e-12, summary)) {
            fit.message = std::string("the ") + fitName(Lines) + " fit did not converge (" + summary.message + ")";
            return fit;
        }

        const int parameters = 3 + 2 * Lines + Widths;
        const double chi2 = 2.0 * summary.final_cost;
        fit.degrees = kHalf - parameters;
        fit.chi2PerDegree = chi2 / double(fit.degrees);
        SpectrumResidual<Lines, Widths> { counts, weights, scale }(baseline, centres, depths, widths, fit.residuals);
        const double inflation = std::max(1.0, fit.chi2PerDegree);

        ceres::Covariance::Options covarianceOptions;
        covarianceOptions.algorithm_type = ceres::DENSE_SVD;
        ceres::Covariance covariance(covarianceOptions);
        const std::vector<std::pair<const double*, const double*>> blocks
            = { { centres, centres }, { depths, depths } };
        double centreBlock[Lines * Lines];
        double depthBlock[Lines * Lines];
        if (!covariance.Compute(blocks, &problem) || !covariance.GetCovarianceBlock(centres, centres, centreBlock)
            || !covariance.GetCovarianceBlock(depths, depths, depthBlock)) {
            fit.message = std::string("the ") + fitName(Lines) + " fit has no covariance: its lines are not resolved";
            return fit;
        }
        for (int a = 0; a < Lines; ++a) {
            for (int b = 0; b < Lines; ++b)
                fit.centreCovariance(a, b) = inflation * centreBlock[a * Lines + b];
            for (int b = 0; b < Lines; ++b)
                fit.depthCovariance(a, b) = inflation * depthBlock[a * Lines + b];
            fit.depthSigmas[a] = std::sqrt(fit.depthCovariance(a, a));
            fit.centres[a] = centres[a];
            fit.depths[a] = depths[a];
            fit.widths[a] = widths[Widths == 1 ? 0 : a];
        }
        std::copy(baseline, baseline + 3, fit.baseline);
        fit.converged = true;
        return fit;
    }

    // --- The drive fit --------------------------------------------------------------------------------------------

    double driveSlope(DriveShape drive, const double* q, double channel)
    {
        if (drive == DriveShape::Linear)
            return q[1];
        return q[2] * kOmega * std::cos(kOmega * (channel - q[1]));
    }

    double largestSpeed(DriveShape drive, const double* q)
    {
        double largest = 0.0;
        for (int i = 0; i < kHalf; ++i)
            largest = std::max(largest, std::fabs(driveVelocity(drive, q, i)));
        return largest;
    }

    // The channel where the drive reaches each reference velocity, against the fitted centres, whitened by the
    // centres' covariance so that the sum of squares is a chi2.
    template <int Lines, int Parameters> struct DriveResidual {
        const double* reference; // mm/s, matched to the centres
        const double* centres;
        const Eigen::Matrix<double, Lines, Lines>* whitening;

        template <typename T> bool operator()(const T* q, T* residuals) const
        {
            T difference[Lines];
            for (int j = 0; j < Lines; ++j) {
                if constexpr (Parameters == 2) {
                    difference[j] = T(centres[j]) - (q[0] + reference[j] / q[1]);
                } else {
                    using std::asin;
                    using std::sin;
                    const T s = reference[j] / q[2] + sin(kOmega * (q[0] - q[1]));
                    if (!(s > T(-1.0) && s < T(1.0)))
                        return false;
                    difference[j] = T(centres[j]) - (q[1] + asin(s) / kOmega);
                }
            }
            for (int a = 0; a < Lines; ++a) {
                residuals[a] = T(0.0);
                for (int b = 0; b <= a; ++b)
                    residuals[a] += (*whitening)(a, b) * difference[b];
            }
            return true;
        }
    };

    struct DriveFit {
        bool converged = false;
        std::string message;
        double q[3] {};
        Eigen::Matrix3d covariance = Eigen::Matrix3d::Zero();
    };

    template <int Lines, int Parameters>
    DriveFit fitDrive(const double* reference, const LineFit<Lines>& lines, const double* start)
    {
        DriveFit fit;
        const Eigen::LLT<Eigen::Matrix<double, Lines, Lines>> cholesky(lines.centreCovariance);
        if (cholesky.info() != Eigen::Success) {
            fit.message = "the covariance of the line centres is not positive definite";
            return fit;
        }
        const Eigen::Matrix<double, Lines, Lines> whitening
            = cholesky.matrixL().solve(Eigen::Matrix<double, Lines, Lines>::Identity());

        double q[Parameters];
        std::copy(start, start + Parameters, q);
        ceres::Problem problem;
        problem.AddResidualBlock(new ceres::AutoDiffCostFunction<DriveResidual<Lines, Parameters>, Lines, Parameters>(
                                     new DriveResidual<Lines, Parameters> { reference, lines.centres, &whitening }),
            nullptr, q);
        ceres::Solver::Summary summary;
        if (!solveQuietly(problem, 1e-14, summary)) {
            fit.message = "the drive fit did not converge (" + summary.message + ")";
            return fit;
        }

        ceres::Covariance::Options covarianceOptions;
        covarianceOptions.algorithm_type = ceres::DENSE_SVD;
        ceres::Covariance covariance(covarianceOptions);
        double block[Parameters * Parameters];
        const std::vector<std::pair<const double*, const double*>> blocks = { { q, q } };
        if (!covariance.Compute(blocks, &problem) || !covariance.GetCovarianceBlock(q, q, block)) {
            fit.message = std::string("the drive fit has no covariance: the drive is not determined by the ")
                + (Lines == kLines ? "six" : "four") + " lines";
            return fit;
        }
        // The centres and a drive that does not quite follow the model: widen by the scatter when it is larger
        // than the centres' own uncertainties say.
        const int degrees = Lines - Parameters;
        const double inflation = std::max(1.0, 2.0 * summary.final_cost / degrees);
        for (int a = 0; a < Parameters; ++a) {
            fit.q[a] = q[a];
            for (int b = 0; b < Parameters; ++b)
                fit.covariance(a, b) = inflation * block[a * Parameters + b];
        }
        fit.converged = true;
        return fit;
    }

    // 1-sigma of a function of the drive parameters, through its numeric gradient.
    template <typename Function>
    double propagate(const Function& function, const double* q, int parameters, const Eigen::Matrix3d& covariance)
    {
        Eigen::Vector3d gradient = Eigen::Vector3d::Zero();
        for (int a = 0; a < parameters; ++a) {
            double up[3] = { q[0], q[1], q[2] };
            double down[3] = { q[0], q[1], q[2] };
            const double step = 1e-6 * std::max(1.0, std::fabs(q[a]));
            up[a] += step;
            down[a] -= step;
            gradient(a) = (function(up) - function(down)) / (2.0 * step);
        }
        return std::sqrt(std::max(0.0, double(gradient.transpose() * covariance * gradient)));
    }

    // Why a six-line fit lies far beyond counting noise. A few channels that each hold a tenth of the excess chi2
    // and together three quarters of it are damaged (a dead or noisy column: the fit bends a little round them, so
    // the rest does not quite come back to 1); an excess spread over the spectrum is a fold that does not lay the
    // two halves onto each other, or no clean sextet.
    template <int Lines> std::string excessCause(const LineFit<Lines>& fit)
    {
        constexpr int kFewChannels = 8;
        int order[kHalf];
        for (int i = 0; i < kHalf; ++i)
            order[i] = i;
        std::partial_sort(order, order + kFewChannels, order + kHalf,
            [&](int a, int b) { return std::fabs(fit.residuals[a]) > std::fabs(fit.residuals[b]); });
        const double excess = (fit.chi2PerDegree - 1.0) * fit.degrees;
        double held = 0.0;
        std::string channels;
        for (int n = 0; n < kFewChannels; ++n) {
            const double r = fit.residuals[order[n]];
            if (r * r < 0.1 * excess)
                break;
            held += r * r;
            channels
                += (channels.empty() ? "" : ", ") + std::to_string(order[n]) + " (" + formatFixed(r, 1) + " sigma)";
        }
        if (held >= 0.75 * excess)
            return "damaged channels: folded channel " + channels
                + " lie far off the lines while the rest nearly fits; a dead or noisy column of the runs";
        return "the misfit is spread over the spectrum: most likely a wrong shift (the two halves do not lie on each "
               "other; try --shift auto or check the runs with velofold-cli check), else not a clean alpha-iron "
               "sextet or a drive the model does not follow";
    }

    // A fold at a shift d too high leaves p near 255.5 - d / 2 (the two halves' patterns, d channels apart, fit as
    // one); a sweep that starts off the drive's turn moves p as well, and no fold shift cures that.
    std::string sineTurnReason(const Calibration& c, double turn)
    {
        // p and p + 512 (with A turned round) are the same drive.
        const double off = std::remainder(c.phaseChannel - kDriveRestChannel, double(kHalf));
        return "the sine drive turns round at folded channel " + formatFixed(turn, 1) + " (phase-channel "
            + formatFixed(c.phaseChannel, 2) + " +- " + formatFixed(c.phaseChannelSigma, 2) + ", "
            + formatFixed(std::fabs(off), 1) + " channels " + (off < 0.0 ? "below " : "above ")
            + formatFixed(kDriveRestChannel, 1)
            + "), inside the folded half: the channels past it repeat the velocities of others; the fold lies "
            + formatFixed(std::fabs(off), 1) + " channels off the drive's turn: folded at a wrong shift, a shift about "
            + formatFixed(2.0 * std::fabs(off), 0) + (off < 0.0 ? " lower" : " higher")
            + " lines them up, else the sweep does not start where the drive turns";
    }

    CalibrationFit refuse(CalibrationFit fit, std::string reason)
    {
        fit.calibration = fail(std::move(reason));
        return fit;
    }

    // A line at an end of the range shows one flank. The inner lines' centres are taken only when the bottom of
    // each line, a quarter of its width either side of the centre, where it is 80% deep, lies inside: from a
    // cobalt-in-rhodium source lines 2 and 5 need a drive of about +-3.27 mm/s for that.
    constexpr double kEndWidths = 0.25;

    // Alpha-iron's number (1..6) for fitted line j of the n in increasing channel.
    int ironLine(int j, int n, bool rising)
    {
        const int first = n == kLines ? 1 : 2;
        return first + (rising ? j : n - 1 - j);
    }

    // Why the fitted lines are not clear, ordered lines of the pattern inside the spectrum; nothing when they are.
    template <int Lines>
    std::optional<std::string> lineFault(
        const LineFit<Lines>& lines, double baseline, const CalibrationOptions& options)
    {
        for (int j = 0; j < Lines; ++j)
            if (!(lines.depths[j] > kClearSigmas * lines.depthSigmas[j]))
                return "fitted line " + std::to_string(j + 1) + " (channel " + formatFixed(lines.centres[j], 1)
                    + ") is not a clear absorption line: depth " + formatFixed(lines.depths[j] * baseline, 1) + " +- "
                    + formatFixed(lines.depthSigmas[j] * baseline, 1) + " counts";
        for (int j = 0; j < Lines; ++j) {
            const bool inside = lines.centres[j] > 0.0 && lines.centres[j] < kHalf - 1;
            if (!inside || (j > 0 && !(lines.centres[j] > lines.centres[j - 1] + 1.0)))
                return "the fitted line centres are out of order: line " + std::to_string(j + 1) + " at channel "
                    + formatFixed(lines.centres[j], 2)
                    + (j > 0 ? ", after line " + std::to_string(j) + " at channel "
                                + formatFixed(lines.centres[j - 1], 2)
                             : std::string());
        }
        if constexpr (Lines == kInnerLines) {
            for (int j = 0; j < Lines; ++j) {
                const double room = std::min(lines.centres[j], kHalf - 1 - lines.centres[j]);
                if (!(room >= kEndWidths * lines.widths[j]))
                    return "line " + std::to_string(ironLine(j, Lines, options.rising)) + " at channel "
                        + formatFixed(lines.centres[j], 2) + " lies " + formatFixed(room, 2)
                        + " channels from the end, less than a quarter of its width of "
                        + formatFixed(lines.widths[j], 2)
                        + " channels: its far flank is cut off, so its centre is not seen; the drive must reach past "
                          "lines 2 and 5 (+-"
                        + formatFixed(kAlphaIronLines[4], 4) + " mm/s from the alpha-iron centroid) by that much";
            }
        }
        return std::nullopt;
    }

    // The drive through the fitted centres, matched to the reference velocities, started from a straight line.
    template <int Lines> DriveFit driveThrough(const LineFit<Lines>& lines, const double* reference, DriveShape drive)
    {
        double meanReference = 0.0;
        double meanCentre = 0.0;
        for (int j = 0; j < Lines; ++j) {
            meanReference += reference[j] / Lines;
            meanCentre += lines.centres[j] / Lines;
        }
        double sxy = 0.0;
        double sxx = 0.0;
        for (int j = 0; j < Lines; ++j) {
            sxy += (reference[j] - meanReference) * (lines.centres[j] - meanCentre);
            sxx += (reference[j] - meanReference) * (reference[j] - meanReference);
        }
        const double channelsPerVelocity = sxy / sxx;
        const double straight[2] = { meanCentre - meanReference * channelsPerVelocity, 1.0 / channelsPerVelocity };
        if (drive == DriveShape::Linear)
            return fitDrive<Lines, 2>(reference, lines, straight);
        const double start[3] = { straight[0], straight[0], straight[1] / kOmega };
        return fitDrive<Lines, 3>(reference, lines, start);
    }

    // The calibration's figures that follow from the drive fit alone.
    Calibration figuresOf(DriveShape drive, const DriveFit& driveFit)
    {
        const double* q = driveFit.q;
        const int parameters = drive == DriveShape::Linear ? 2 : 3;
        Calibration calibration;
        calibration.drive = drive;
        calibration.zeroChannel = q[0];
        calibration.zeroChannelSigma = std::sqrt(driveFit.covariance(0, 0));
        auto perChannel = [&](const double* p) { return driveSlope(drive, p, p[0]); };
        auto speed = [&](const double* p) { return largestSpeed(drive, p); };
        calibration.velocityPerChannel = perChannel(q);
        calibration.velocityPerChannelSigma = propagate(perChannel, q, parameters, driveFit.covariance);
        calibration.vmax = speed(q);
        calibration.vmaxSigma = propagate(speed, q, parameters, driveFit.covariance);
        auto source = [&](const double* p) { return driveVelocity(drive, p, kDriveRestChannel); };
        calibration.sourceShift = source(q);
        calibration.sourceShiftSigma = propagate(source, q, parameters, driveFit.covariance);
        auto driveSpeed = [&](const double* p) {
            return drive == DriveShape::Linear ? (kDriveRestChannel + 0.5) * std::fabs(p[1]) : std::fabs(p[2]);
        };
        calibration.driveAmplitudeSigma = propagate(driveSpeed, q, parameters, driveFit.covariance);
        if (drive == DriveShape::Sine) {
            calibration.phaseChannel = q[1];
            calibration.phaseChannelSigma = std::sqrt(driveFit.covariance(1, 1));
            calibration.amplitude = q[2];
            calibration.amplitudeSigma = std::sqrt(driveFit.covariance(2, 2));
        }
        calibration.driveAmplitude = driveAmplitudeOf(calibration);
        return calibration;
    }

    // An outer line the drive fitted to the inner four places inside the range; nothing when both lie outside.
    std::optional<std::string> outerLineInside(const Calibration& c)
    {
        const std::array<bool, 6> inside = linesInRange(c);
        for (int line : { 0, 5 })
            if (inside[std::size_t(line)])
                return "the drive fitted to them spans "
                    + formatFixed(std::min(c.velocity(0), c.velocity(kHalf - 1)), 4) + " to "
                    + formatFixed(std::max(c.velocity(0), c.velocity(kHalf - 1)), 4) + " mm/s, which holds line "
                    + std::to_string(line + 1) + " (" + formatFixed(kAlphaIronLines[line], 4)
                    + " mm/s): the inner lines calibrate only a drive whose range leaves both outer lines outside, "
                      "and the four-line fit leaves that line out";
        return std::nullopt;
    }

    // Alpha-iron's velocities matched to the centres in increasing channel: the velocity falls with the channel unless
    // the axis is rising.
    template <int Lines> void referenceOf(const CalibrationOptions& options, double (&reference)[Lines])
    {
        const double* pattern = patternOf(Lines);
        for (int j = 0; j < Lines; ++j)
            reference[j] = pattern[options.rising ? j : Lines - 1 - j];
    }

    // The drive through the fitted centres, the figures that follow and the refusals of a centre off the drive or an
    // outer line inside a drive fitted to the inner four.
    template <int Lines>
    Result<Calibration> calibrationThrough(
        const LineFit<Lines>& lines, const CalibrationOptions& options, const CalibrationFit& result)
    {
        double reference[Lines];
        referenceOf(options, reference);
        const DriveShape drive = options.drive;
        const DriveFit driveFit = driveThrough(lines, reference, drive);
        if (!driveFit.converged)
            return fail(driveFit.message);

        const double* q = driveFit.q;
        Calibration calibration = figuresOf(drive, driveFit);
        calibration.lines = Lines == kLines ? LineSet::All : LineSet::Inner;
        double width = 0.0;
        int worst = 0;
        double worstExcess = -1e300;
        for (int j = 0; j < Lines; ++j) {
            const double slope = std::fabs(driveSlope(drive, q, lines.centres[j]));
            const double residual = std::fabs(driveVelocity(drive, q, lines.centres[j]) - reference[j]);
            calibration.linearity = std::max(calibration.linearity, residual);
            // How far beyond the bound the centre lies, in units of its own uncertainty.
            const double excess = (residual - options.maxLinearity) / (result.centreSigmas[std::size_t(j)] * slope);
            if (excess > worstExcess) {
                worstExcess = excess;
                worst = j;
            }
            width += lines.widths[j] * slope / Lines;
        }
        calibration.lineWidth = width;
        calibration.chi2PerDegree = lines.chi2PerDegree;

        // Counting noise alone moves the weak inner lines of a short run by several hundredths of a mm/s; only a
        // distance that the noise cannot explain refuses the run.
        if (!(worstExcess <= kLinearitySigmas)) {
            const double slope = std::fabs(driveSlope(drive, q, lines.centres[worst]));
            const double residual = driveVelocity(drive, q, lines.centres[worst]) - reference[worst];
            return fail("line " + std::to_string(worst + 1) + " strays " + formatFixed(std::fabs(residual), 4) + " +- "
                + formatFixed(result.centreSigmas[std::size_t(worst)] * slope, 4) + " mm/s from the "
                + (drive == DriveShape::Linear ? "linear" : "sine") + " drive, more than the bound of "
                + formatFixed(options.maxLinearity, 4)
                + " mm/s by over 3 sigma: not the alpha-iron pattern, or another drive shape");
        }
        if constexpr (Lines == kInnerLines)
            if (const std::optional<std::string> outer = outerLineInside(calibration))
                return fail(*outer);
        return calibration;
    }

    // --- A thick foil ---------------------------------------------------------------------------------------------

    // The thin fit's lines refitted through the transmission integral, started from them and from the drive through
    // them: the centres, their covariance, the widths, chi2 and the residuals become the thick fit's; the depths stay
    // the thin fit's, which tell that each line is clear.
    template <int Lines>
    Result<ThickFoil> thicken(const double* counts, const double* weights, const Seen& seen,
        const CalibrationOptions& options, LineFit<Lines>& lines)
    {
        double reference[Lines];
        referenceOf(options, reference);
        const DriveFit drive = driveThrough(lines, reference, options.drive);
        if (!drive.converged)
            return fail(drive.message);
        detail::ThickLineStart start;
        start.lines = Lines;
        start.scale = seen.baseline;
        std::copy(lines.baseline, lines.baseline + 3, start.baseline);
        start.drive = options.drive;
        std::copy(drive.q, drive.q + 3, start.q);
        start.sourceWidth = options.sourceWidth;
        for (int j = 0; j < Lines; ++j) {
            start.centres[std::size_t(j)] = lines.centres[j];
            start.width += lines.widths[j] * std::fabs(driveSlope(options.drive, drive.q, lines.centres[j])) / Lines;
        }
        const detail::ThickLineFit thick = detail::fitThickLines(counts, weights, start);
        if (!thick.converged)
            return fail(thick.message);
        for (int j = 0; j < Lines; ++j) {
            lines.centres[j] = thick.centres[std::size_t(j)];
            lines.widths[j] = thick.foil.width / std::fabs(driveSlope(options.drive, drive.q, lines.centres[j]));
        }
        lines.centreCovariance = thick.centreCovariance;
        lines.chi2PerDegree = thick.chi2PerDegree;
        lines.degrees = thick.degrees;
        std::copy(thick.residuals.begin(), thick.residuals.end(), lines.residuals);
        return thick.foil;
    }

    // A thin foil's lines 1 and 6 are three times as deep as lines 3 and 4, whatever its texture (which moves lines 2
    // and 5 alone); saturation flattens the deeper lines more and squeezes the ratio towards 1. A thin fit of
    // simulated foils of natural widths at 2e10 counts gives 2.85 at t_a 1, 2.71 at 2, 2.60 at 3, 2.17 at 8 and 1.85 at
    // 15 (broader lines saturate less). Below 2.7 by more than 3 sigma the foil is thicker than t_a 2: its lines are
    // no Lorentzians, however well their centres still calibrate.
    constexpr double kThickDepthRatio = 2.7;

    std::optional<std::string> thickLook(const LineFit<kLines>& lines)
    {
        const double* d = lines.depths;
        const double inner = d[2] + d[3];
        const double ratio = (d[0] + d[5]) / inner;
        Eigen::Matrix<double, kLines, 1> gradient;
        gradient << 1.0 / inner, 0.0, -ratio / inner, -ratio / inner, 0.0, 1.0 / inner;
        const double sigma = std::sqrt(std::max(0.0, double(gradient.transpose() * lines.depthCovariance * gradient)));
        if (!(ratio + 3.0 * sigma < kThickDepthRatio))
            return std::nullopt;
        return "lines 1 and 6 are " + formatFixed(ratio, 2) + " +- " + formatFixed(sigma, 2)
            + " times as deep as lines 3 and 4, where a thin foil's are 3 times: the foil looks thick, its lines "
              "flattened by saturation; calibrate it with --absorber thick, which fits them through the transmission "
              "integral";
    }

    // Why a thin fit lies beyond the limit: a foil that looks thick when the transmission integral fits its lines
    // within the limit (a misfolded run squeezes the ratio of depths too, and no thickness fits it), else as
    // excessCause says.
    template <int Lines>
    std::string misfitCause(const double* counts, const double* weights, const Seen& seen,
        const CalibrationOptions& options, const LineFit<Lines>& lines, const std::optional<std::string>& looksThick)
    {
        if (looksThick) {
            LineFit<Lines> refit = lines;
            CalibrationOptions thick = options;
            thick.thickAbsorber = true;
            if (thicken(counts, weights, seen, thick, refit) && refit.chi2PerDegree <= lineFitChi2Limit(refit.degrees))
                return *looksThick + " (so fitted, they give chi2 " + formatFixed(refit.chi2PerDegree, 2) + ")";
        }
        return excessCause(lines);
    }

    // The line fit of the Lines found (through the transmission integral for a thick foil), the drive through them
    // and every check of the pair.
    template <int Lines>
    CalibrationFit fitPattern(const double* counts, const double* weights, const Seen& seen,
        const CalibrationOptions& options, CalibrationFit result)
    {
        // One width for a linear drive, where every line spans the same channels; one per line for a sine drive,
        // whose channels are narrower in velocity towards the ends.
        LineFit<Lines> lines = options.drive == DriveShape::Linear ? fitLines<Lines, 1>(counts, weights, seen)
                                                                   : fitLines<Lines, Lines>(counts, weights, seen);
        if (!lines.converged)
            return refuse(result, lines.message);
        std::optional<ThickFoil> foil;
        std::optional<std::string> looksThick;
        for (const bool thickened : { false, true }) {
            for (int j = 0; j < Lines; ++j) {
                result.centres[std::size_t(j)] = lines.centres[j];
                result.centreSigmas[std::size_t(j)] = std::sqrt(lines.centreCovariance(j, j));
            }
            if (const std::optional<std::string> fault = lineFault(lines, seen.baseline, options))
                return refuse(result, *fault);
            if (thickened || !options.thickAbsorber)
                break;
            const Result<ThickFoil> thick = thicken(counts, weights, seen, options, lines);
            if (!thick)
                return refuse(result, thick.error());
            foil = *thick;
        }
        if constexpr (Lines == kLines)
            if (!options.thickAbsorber)
                looksThick = thickLook(lines);

        Result<Calibration> figures = calibrationThrough(lines, options, result);
        if (!figures)
            return refuse(result, figures.error());
        Calibration& calibration = *figures;
        if (foil) {
            calibration.lineWidth = foil->width;
            calibration.thickFoil = foil;
        }
        // Beyond the limit the fitted figures, and the uncertainties scaled from chi2, describe a spectrum that is
        // not these lines: a confident wrong calibration.
        if (const double limit = lineFitChi2Limit(lines.degrees); !(lines.chi2PerDegree <= limit))
            return refuse(result,
                std::string("the ") + (foil ? "thick foil's " : "") + fitName(Lines)
                    + " fit's chi2 per degree of freedom is " + formatFixed(lines.chi2PerDegree, 2)
                    + ", above the limit " + formatFixed(limit, 2) + " of counting noise and model error at "
                    + std::to_string(lines.degrees)
                    + " degrees of freedom: " + misfitCause(counts, weights, seen, options, lines, looksThick));

        // Past a turn inside the folded half the drive gives channels the velocities of others: every figure is
        // wrong.
        if (const std::optional<double> turn = sineTurnInside(calibration))
            return refuse(result, sineTurnReason(calibration, *turn));

        if (looksThick)
            result.warnings.push_back(warning(*looksThick));
        result.calibration = std::move(calibration);
        return result;
    }

} // namespace

CalibrationFit calibrateSpectrum(const std::uint64_t (&spectrum)[kHalf], const CalibrationOptions& options)
{
    CalibrationFit result;
    double counts[kHalf];
    double weights[kHalf];
    std::uint64_t total = 0;
    for (int i = 0; i < kHalf; ++i) {
        total += spectrum[i];
        counts[i] = double(spectrum[i]);
        weights[i] = poissonWeight(counts[i]);
    }
    if (total == 0)
        return refuse(result, "the folded spectrum has no counts (an empty window?)");

    // A first look with a sum over 7 channels finds the strongest line; its width sets the sum of the second,
    // which then matches the lines whatever the velocity per channel.
    const Seen firstLook = findLines(counts, 3, false);
    const Seen seen = firstLook.found == 0
        ? firstLook
        : findLines(counts, std::clamp(int(std::lround(0.6 * firstLook.width)), 1, 12), true);
    result.linesFound = seen.found;
    if (seen.found >= kLines)
        return fitPattern<kLines>(counts, weights, seen, options, result);
    const std::string found
        = "found " + std::to_string(seen.found) + " clear absorption line" + (seen.found == 1 ? "" : "s");
    if (seen.found < kInnerLines)
        return refuse(result,
            found
                + " where alpha-iron has six, or four (lines 2 to 5) when the drive's range leaves the outer two "
                  "outside: fewer fix no drive; lines 2 and 5, at +-"
                + formatFixed(kAlphaIronLines[4], 4)
                + " mm/s from the alpha-iron centroid, must lie inside the range by a quarter of their width");
    // Measured on sine drives of 4 to 5 mm/s at a million counts per channel: the amplitude lay 3 to 8 of its sigmas
    // off, the lines' shapes in channels bent by the sine with one degree of freedom left to show it.
    if (options.drive == DriveShape::Sine)
        return refuse(result,
            found
                + " where alpha-iron has six: its inner four (lines 2 to 5) calibrate a linear drive only; on a sine "
                  "drive the lines' shapes, bent by the sine, pull its amplitude several sigmas off and four centres "
                  "leave one degree of freedom to show it");
    CalibrationFit inner = fitPattern<kInnerLines>(counts, weights, seen, options, result);
    if (!inner.calibration)
        inner.calibration
            = fail(found + ", fitted as alpha-iron's inner four (lines 2 to 5): " + inner.calibration.error());
    return inner;
}

} // namespace velofold
