#pragma once

#include "plot/reportcanvas.h"
#include "store/reduction.h"
#include "store/store.h"

#include <optional>
#include <string>
#include <vector>

namespace velofold {

// A figure with its uncertainty; a sigma that is not positive is not known.
struct Measured {
    double value = 0.0;
    double sigma = 0.0;
};

// The figures of a velocity calibration that the report shows. The velocity axis needs the first two; the others
// only go into the caption.
struct ReportCalibration {
    std::string source; // where the figures come from, e.g. the calibration file's name
    // mm/s per folded channel, signed: negative when the velocity falls as the channel rises.
    std::optional<Measured> velocityPerChannel;
    std::optional<Measured> zeroChannel; // the folded channel of zero velocity, fractional
    std::optional<Measured> maxVelocity; // mm/s
    std::optional<Measured> lineWidth; // mm/s, full width at half maximum
};

enum class ShiftChoice { Typed, Automatic };
enum class WindowChoice { Typed, Best, BestNotFound };

// How the store's fold was made, for the caption. The window and the shift themselves are read from the store.
struct ReportInfo {
    std::vector<std::string> files;
    ShiftChoice shiftChoice = ShiftChoice::Typed;
    double chi2PerDegree = 0.0; // automatic shift
    double foldOffset = 0.0; // automatic shift: the sub-channel minimum, in channels
    WindowChoice windowChoice = WindowChoice::Typed;
    double significance = 0.0; // best window
    std::optional<ReportCalibration> calibration;
    std::string version;
    std::string date;
};

enum class ReportFormat { Pdf, Svg };

// The format a report file name asks for by its extension (.pdf or .svg, any case); nothing for any other name.
std::optional<ReportFormat> reportFormatOf(const std::string& path);

// An A4 page in landscape, in whole points as Qt's PDF writer makes it.
inline constexpr double kReportPageWidth = 842.0;
inline constexpr double kReportPageHeight = 595.0;

struct ReportAxis {
    double min = 0.0; // the value at the frame's left or bottom edge
    double max = 0.0;
    double step = 0.0; // between ticks: 1, 2 or 5 times a power of ten
    std::vector<double> ticks;
    std::string title;
};

// Where the figure put things, for the tests and for anyone placing it further.
struct ReportLayout {
    RectF spectrumFrame;
    RectF amplitudeFrame;
    ReportAxis spectrumX; // folded channel, or velocity in mm/s with a calibration
    ReportAxis counts;
    std::optional<ReportAxis> transmission; // none without a positive baseline
    ReportAxis amplitudeX;
    ReportAxis amplitudeY;
    bool velocityAxis = false;
    bool points = false; // points with error bars; else a line
    double baseline = 0.0;
    double baselineSigma = 0.0;
    // The x of every folded channel k on the spectrum's axis (velocity or channel).
    std::vector<double> spectrumXs;
    // The folded channels where the shift wraps, drawn grey and named in the caption.
    ChannelRange wrapped;
};

// The folded spectrum with its relative transmission, the amplitude curves with the window shaded, and a caption
// of how the spectrum was made, laid out on the canvas's whole surface. Reads the store as the last reduction
// left it.
ReportLayout drawReport(const SpectrumStore& store, const ReportInfo& info, ReportCanvas& canvas);

// The tick values for [min, max]: the multiples of the smallest step 1, 2 or 5 times a power of ten that gives at
// most maxCount ticks in the range (at least one step).
std::vector<double> niceTicks(double min, double max, int maxCount, double* step = nullptr);

// The 64 folded channels the baseline of the relative transmission is the mean of: the 32 at either end.
inline constexpr int kBaselineEndChannels = 32;

} // namespace velofold
