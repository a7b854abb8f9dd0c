/*
 * Draws the report onto a recording canvas and checks the recorded texts, lines, discs and fills
 * together with the layout that drawReport returns. The store supplies the spectra and ReportInfo
 * the file names, choices and calibration, so each test changes only what it is about. The helpers
 * at the top check an axis for round ticks, join the recorded texts and find one label. Positions
 * are compared between recorded shapes, for example a label with a marker, so most tests need no
 * fixed page coordinates. Caption tests join the wrapped lines with spaces before searching them.
 */
#include "reportchecks.h"

#include "plot/recordingreportcanvas.h"
#include "plot/report.h"
#include "testutil.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace velofold {
namespace {

    using test::reducedSextet;
    using test::simulatorCalibration;

    // Splits the step into a power of ten and a mantissa: 20000 gives 10000 and 2. The step has to
    // be above zero, since the logarithm has no finite value otherwise.
    bool isNiceStep(double step)
    {
        // The small addition keeps a logarithm that comes out just below a whole number, such as
        // 2.9999999999, from falling to the next lower power.
        const double power = std::pow(10.0, std::floor(std::log10(step) + 1e-9));
        const double mantissa = step / power;
        // 10 is in the list for a mantissa that still ends up at the upper end through rounding.
        // The tolerance is relative to each value.
        for (const double nice : { 1.0, 2.0, 5.0, 10.0 })
            if (std::fabs(mantissa - nice) < 1e-9 * nice)
                return true;
        return false;
    }

    // Ticks at whole multiples of a 1/2/5 step, inside the axis's range, at least two.
    void expectNiceAxis(const ReportAxis& axis, const char* name)
    {
        SCOPED_TRACE(name);
        EXPECT_TRUE(isNiceStep(axis.step)) << axis.step;
        // The assertion leaves only this helper, so the calling test goes on to its other axes.
        ASSERT_GE(axis.ticks.size(), 2u);
        for (const double tick : axis.ticks) {
            // The bounds are sorted here because the check should not depend on which way the axis
            // runs. A tick on a bound may miss it by rounding, hence the slack of a billionth of a
            // step.
            EXPECT_GE(tick, std::min(axis.min, axis.max) - 1e-9 * std::fabs(axis.step));
            EXPECT_LE(tick, std::max(axis.min, axis.max) + 1e-9 * std::fabs(axis.step));
            // A tick that is a whole multiple of the step gives a quotient next to an integer:
            // 0.85 / 0.05 is 17 up to rounding. Ticks starting at the axis's lower bound would
            // fail here.
            EXPECT_NEAR(tick / axis.step, std::round(tick / axis.step), 1e-6);
        }
        for (std::size_t i = 1; i < axis.ticks.size(); ++i)
            EXPECT_NEAR(axis.ticks[i] - axis.ticks[i - 1], axis.step, 1e-9 * axis.step);
    }

    // Puts a line end after each recorded text, so a phrase that was wrapped is split by it. Tests
    // that look for whole phrases replace the line ends with spaces first.
    std::string allText(const RecordingReportCanvas& canvas)
    {
        std::string joined;
        for (const auto& text : canvas.texts())
            joined += text.text + "\n";
        return joined;
    }

    // Compares the whole text, so looking for 0 does not find 0.5. The result is null when no text
    // is equal, and callers assert on it before using the box.
    const RecordingReportCanvas::Text* findText(const RecordingReportCanvas& canvas, const std::string& text)
    {
        for (const auto& found : canvas.texts())
            if (found.text == text)
                return &found;
        return nullptr;
    }

    // Sets no calibration, so a report made from it has its spectrum axis in folded channels until
    // a test adds one.
    ReportInfo typicalInfo()
    {
        ReportInfo info;
        info.files = { "/data/run1.big" };
        info.version = "9.8.7";
        info.date = "2024-05-06 07:08 UTC";
        return info;
    }

    TEST(niceTicks, StepIsTheSmallestOneTwoFiveThatFits)
    {
        struct Case {
            const char* name;
            double min, max;
            int maxCount;
            double step;
            double first, last;
        };
        // For counts, steps of 1e4 would give 15 ticks from 5.5e5 to 6.9e5, too many for 8, while
        // 2e4 gives the 7 from 5.6e5 to 6.8e5. For velocity with at most 9, a step of 2 would give
        // 11, so it goes to 5 and gives 5 ticks.
        const Case cases[] = {
            { "channels", -0.5, 511.5, 11, 50, 0, 500 },
            { "channels_few", -0.5, 511.5, 6, 100, 0, 500 },
            { "counts", 5.5e5, 6.9e5, 8, 2e4, 5.6e5, 6.8e5 },
            { "transmission", 0.81, 1.013, 5, 0.05, 0.85, 1.0 },
            { "velocity", -10.02, 10.02, 9, 5, -10, 10 },
            { "velocity_more", -10.02, 10.02, 11, 2, -10, 10 },
            { "reversed_bounds", 10.02, -10.02, 11, 2, -10, 10 },
            { "negative_only", -0.93, -0.12, 10, 0.1, -0.9, -0.2 },
            { "tiny", 1.0000, 1.0003, 4, 1e-4, 1.0, 1.0003 },
            { "wide", -3.2e6, 4.1e7, 6, 1e7, 0, 4e7 },
            // Exactly maxCount ticks is the last count allowed; a tick on a bound is inside, however the
            // quotient rounds (0.7 / 0.1 is 6.999...).
            { "exactly_max_count", 0.0, 10.0, 6, 2, 0, 10 },
            { "one_more_than_max_count", 0.0, 10.0, 5, 5, 0, 10 },
            { "ticks_on_both_bounds", 0.1, 0.7, 7, 0.1, 0.1, 0.7 },
            // A range without width gives its one value a tick rather than none.
            { "no_width", 5.0, 5.0, 5, 0.1, 5.0, 5.0 },
            { "no_width_at_zero", 0.0, 0.0, 5, 0.01, 0.0, 0.0 },
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            double step = 0.0;
            const std::vector<double> ticks = niceTicks(c.min, c.max, c.maxCount, &step);
            EXPECT_NEAR(step, c.step, 1e-12 * c.step);
            ASSERT_FALSE(ticks.empty());
            EXPECT_NEAR(ticks.front(), c.first, 1e-9);
            EXPECT_NEAR(ticks.back(), c.last, 1e-9);
            EXPECT_LE(int(ticks.size()), std::max(c.maxCount, 2));
        }
    }

    // What each axis covers: every channel and row with half a channel's room, the counts with their error bars and
    // 4 % air (a flat or empty spectrum still gets a range), the scaled curves from 0 or below with 5 % air; and the
    // shaded window from half a row before its first to half a row after its last, within the axis.
    TEST(Report, AxisRangesAndTheShadedWindow)
    {
        struct Case {
            const char* name;
            std::uint64_t counts;
            bool calibrated;
            bool curves;
            std::uint32_t low, high;
            double xMin, xMax;
            double countsMin, countsMax;
            double curvesMin, curvesMax;
            double shadeFrom, shadeTo;
        };
        const Case cases[] = {
            // 100 +- 10, 0.04 * 20 of air.
            { "flat spectrum", 100, false, false, 1, 127, -0.5, 511.5, 89.2, 110.8, 0.0, 1.05, 0.5, 127.5 },
            { "empty spectrum, every row", 0, false, false, 0, 128, -0.5, 511.5, -1.0, 1.0, 0.0, 1.05, 0.0, 128.0 },
            // (k - 255.5) * -0.04 from 10.22 to -10.22, and half of 0.04 beyond; the area -2 and 4 scaled by 4.
            { "calibrated, curves of both signs", 100, true, true, 46, 65, -10.24, 10.24, 89.2, 110.8, -0.575, 1.075,
                45.5, 65.5 },
            { "window given backwards", 100, true, true, 65, 46, -10.24, 10.24, 89.2, 110.8, -0.575, 1.075, 45.5,
                65.5 },
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            auto store = test::makeStore();
            store->FilesOpened = 1;
            std::fill(store->FoldedSpectrum, store->FoldedSpectrum + kHalf, c.counts);
            store->AmpLow = c.low;
            store->AmpHigh = c.high;
            // The largest size, 4, becomes 1 and the area of -2 becomes -0.5. That is a span of
            // 1.5, of which 5 % is 0.075, so the axis runs from -0.575 to 1.075. Without curves it
            // spans 0 to 1 and gets air only above.
            if (c.curves) {
                store->AmplitudeSpectrum[5] = 10;
                store->RowArea[6] = -2.0f;
                store->RowArea[7] = 4.0f;
            }
            ReportInfo info = typicalInfo();
            if (c.calibrated) {
                ReportCalibration calibration;
                calibration.velocityPerChannel = Measured { -0.04, 0.0001 };
                calibration.zeroChannel = Measured { 255.5, 0.01 };
                info.calibration = calibration;
            }
            RecordingReportCanvas canvas(kReportPageWidth, kReportPageHeight);
            const ReportLayout layout = drawReport(*store, info, canvas);
            EXPECT_EQ(layout.velocityAxis, c.calibrated);
            EXPECT_DOUBLE_EQ(layout.spectrumX.min, c.xMin);
            EXPECT_DOUBLE_EQ(layout.spectrumX.max, c.xMax);
            EXPECT_DOUBLE_EQ(layout.counts.min, c.countsMin);
            EXPECT_DOUBLE_EQ(layout.counts.max, c.countsMax);
            EXPECT_DOUBLE_EQ(layout.amplitudeX.min, 0.0);
            EXPECT_DOUBLE_EQ(layout.amplitudeX.max, 128.0);
            EXPECT_DOUBLE_EQ(layout.amplitudeY.min, c.curvesMin);
            EXPECT_DOUBLE_EQ(layout.amplitudeY.max, c.curvesMax);

            const RectF& frame = layout.amplitudeFrame;
            // The shading is recognised by having exactly the frame's top and bottom edge. If
            // several fills match, the last one is taken.
            const RecordingReportCanvas::Fill* shade = nullptr;
            for (const auto& fill : canvas.fills())
                if (fill.rect.top == frame.top && fill.rect.bottom == frame.bottom)
                    shade = &fill;
            ASSERT_TRUE(shade);
            // A window from 46 to 65 is shaded from 45.5 to 65.5, as fractions of the 128 rows
            // across the frame. For 0 to 128 the half rows would lie outside the axis, so the
            // shade stops at 0 and 128.
            EXPECT_NEAR(shade->rect.left, frame.left + frame.width() * c.shadeFrom / 128.0, 1e-9);
            EXPECT_NEAR(shade->rect.right, frame.left + frame.width() * c.shadeTo / 128.0, 1e-9);
        }
    }

    TEST(ReportFormat, FollowsTheExtension)
    {
        struct Case {
            const char* path;
            std::optional<ReportFormat> format;
        };
        // Only the last extension of the last path component counts, in either case. A dot in a
        // folder name, a name without a dot and a name ending in one all give no format.
        const Case cases[]
            = { { "a.pdf", ReportFormat::Pdf }, { "dir/A.SVG", ReportFormat::Svg }, { "x.Pdf", ReportFormat::Pdf },
                  { "a.png", std::nullopt }, { "pdf", std::nullopt }, { "dir.pdf/name", std::nullopt },
                  { "a.pdf.txt", std::nullopt }, { "-", std::nullopt }, { "a.", std::nullopt } };
        for (const Case& c : cases)
            EXPECT_EQ(reportFormatOf(c.path), c.format) << c.path;
    }

    // One page to lay out. The name becomes part of the test's name, where GoogleTest accepts only
    // letters, digits and underscores.
    struct LayoutCase {
        const char* name;
        bool calibrated;
        double width, height;
        std::size_t files;
    };

    class ReportLayoutTest : public testing::TestWithParam<LayoutCase> { };

    // Runs the complete layout for each page size and file count, since long captions and narrow
    // pages are what push the labels and frames together.
    TEST_P(ReportLayoutTest, AxesAreNiceCoverTheDataAndNothingCoversALabel)
    {
        const LayoutCase& c = GetParam();
        const auto store = reducedSextet();
        ReportInfo info = typicalInfo();
        // Drops the one file that typicalInfo put in, so the caption lists exactly c.files names.
        info.files.clear();
        for (std::size_t i = 0; i < c.files; ++i)
            info.files.push_back("/some/rather/long/folder/of/runs/sample-" + std::to_string(i) + ".big");
        if (c.calibrated)
            info.calibration = simulatorCalibration();
        RecordingReportCanvas canvas(c.width, c.height);
        const ReportLayout layout = drawReport(*store, info, canvas);

        test::expectLabelsClear(canvas);
        expectNiceAxis(layout.spectrumX, "spectrum x");
        expectNiceAxis(layout.counts, "counts");
        // The transmission axis is optional and is dereferenced on the next line. It exists here
        // because the reduced spectrum holds counts.
        ASSERT_TRUE(layout.transmission);
        expectNiceAxis(*layout.transmission, "transmission");
        expectNiceAxis(layout.amplitudeX, "amplitude x");
        expectNiceAxis(layout.amplitudeY, "amplitude y");

        // Every channel, with its error bar, lies inside the ranges and inside the frame.
        const auto [lowX, highX] = std::minmax_element(layout.spectrumXs.begin(), layout.spectrumXs.end());
        // Strict comparisons, because the axis leaves half a channel beyond the outermost points
        // on either side.
        EXPECT_LT(layout.spectrumX.min, *lowX);
        EXPECT_GT(layout.spectrumX.max, *highX);
        // The error bar of n counts reaches from n - sqrt(n) to n + sqrt(n), so the range has to
        // hold both ends for every channel and not only the highest and lowest count.
        for (int k = 0; k < kHalf; ++k) {
            const double n = double(store->FoldedSpectrum[k]);
            EXPECT_LE(layout.counts.min, n - std::sqrt(n));
            EXPECT_GE(layout.counts.max, n + std::sqrt(n));
        }
        const RectF& frame = layout.spectrumFrame;
        // The markers of the spectrum are picked by their number, one per channel. A page too
        // narrow for markers has no such set, and the joined line is checked by the next loop
        // instead.
        for (const auto& discs : canvas.discs())
            if (discs.centres.size() == kHalf) {
                for (const PointF& p : discs.centres)
                    EXPECT_TRUE(p.x > frame.left && p.x < frame.right && p.y > frame.top && p.y < frame.bottom);
            }
        // Groups with fewer points than there are channels, such as those of ticks, are skipped.
        // What remains may touch the frame's top or bottom edge but not its sides.
        for (const auto& lines : canvas.lines())
            if (lines.points.size() >= kHalf) {
                for (const PointF& p : lines.points)
                    EXPECT_TRUE(p.x > frame.left && p.x < frame.right && p.y >= frame.top && p.y <= frame.bottom);
            }
        // The vertical coordinate grows downward, so a larger top means that the amplitude plot
        // starts below the spectrum.
        EXPECT_TRUE(layout.amplitudeFrame.top > layout.spectrumFrame.bottom);
    }

    // The portrait page swaps width and height, and 40 files make the caption long. The last
    // argument names each instance after its case instead of its index.
    INSTANTIATE_TEST_SUITE_P(Pages, ReportLayoutTest,
        testing::Values(LayoutCase { "a4_channels", false, kReportPageWidth, kReportPageHeight, 1 },
            LayoutCase { "a4_velocity", true, kReportPageWidth, kReportPageHeight, 1 },
            LayoutCase { "a4_many_files", true, kReportPageWidth, kReportPageHeight, 40 },
            LayoutCase { "portrait", true, kReportPageHeight, kReportPageWidth, 3 },
            LayoutCase { "small", false, 420, 520, 2 }),
        [](const testing::TestParamInfo<LayoutCase>& param) { return std::string(param.param.name); });

    TEST(Report, VelocityAxisRisesToTheRightWhateverTheSignOfTheScale)
    {
        const auto store = reducedSextet();
        for (const double sign : { -1.0, 1.0 }) {
            SCOPED_TRACE(sign);
            ReportInfo info = typicalInfo();
            info.calibration = simulatorCalibration();
            // 20 / 512 is 0.0390625 mm/s per channel. With the zero at 255.5, channel 0 lies at
            // about 9.98 to one side, and half a channel more brings the axis to about 10.
            info.calibration->velocityPerChannel->value = sign * 20.0 / 512;
            RecordingReportCanvas canvas(kReportPageWidth, kReportPageHeight);
            const ReportLayout layout = drawReport(*store, info, canvas);
            ASSERT_TRUE(layout.velocityAxis);
            EXPECT_LT(layout.spectrumX.min, layout.spectrumX.max);
            EXPECT_DOUBLE_EQ(layout.spectrumXs[0], -255.5 * 20.0 / 512 * sign);
            EXPECT_DOUBLE_EQ(layout.spectrumXs[511], 255.5 * 20.0 / 512 * sign);
            EXPECT_NEAR(layout.spectrumX.min, -10.0, 0.03);
            EXPECT_NEAR(layout.spectrumX.max, 10.0, 0.03);
            ASSERT_TRUE(findText(canvas, "Velocity (mm/s)"));
            // The marker of channel 0 sits at its velocity's place: on the right for a falling scale.
            const auto& markers = canvas.discs().front().centres;
            ASSERT_EQ(markers.size(), std::size_t(kHalf));
            EXPECT_EQ(markers[0].x > markers[511].x, sign < 0);
            // And the tick labelled 0 sits where channel 255.5 would.
            const auto* zero = findText(canvas, "0");
            ASSERT_TRUE(zero);
            // Channel 255.5 has no marker of its own, so its place is taken as the midpoint of its
            // two neighbours. This ties the tick positions to the same mapping that the markers
            // use.
            EXPECT_NEAR((zero->box.left + zero->box.right) / 2, (markers[255].x + markers[256].x) / 2, 0.01);
        }
    }

    TEST(Report, CaptionSaysHowTheSpectrumWasMade)
    {
        const auto store = reducedSextet();
        struct Case {
            const char* name;
            ShiftChoice shift;
            WindowChoice window;
            bool calibrated;
            std::vector<std::string> present;
            std::vector<std::string> absent;
        };
        // Each case lists phrases that have to appear and phrases that must not. The absent ones
        // show that a typed choice brings no figures of the automatic search, and that the folder
        // of a file is left out.
        const std::vector<Case> cases = {
            { "typed", ShiftChoice::Typed, WindowChoice::Typed, false,
                { "1 file: run1.big", "3 channels, typed.", "amplitude channels 46\u201365, typed.", "Velofold 9.8.7",
                    "2024-05-06 07:08 UTC", "none; the spectrum's axis is in folded channels.", "Folded channel",
                    "Counts per channel", "Relative transmission", "Amplitude channel" },
                { "/data/", "mm/s", "significance", "\u03c7\u00b2" } },
            { "automatic", ShiftChoice::Automatic, WindowChoice::Best, true,
                { "automatic", "per degree of freedom 1.234", "fold offset 3.02 channels", "significance 45.68",
                    "iron.cal: -0.039062 \u00b1 0.000021 mm/s per channel", "channel 255.500 \u00b1 0.034",
                    "maximum velocity 10.0000 \u00b1 0.0042 mm/s", "line width 0.2810 \u00b1 0.0067 mm/s",
                    "Velocity (mm/s)" },
                { "typed", "Folded channel" } },
            { "no_best_window", ShiftChoice::Typed, WindowChoice::BestNotFound, false, { "no best window" },
                { "significance" } },
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            ReportInfo info = typicalInfo();
            info.shiftChoice = c.shift;
            // Set in all cases, including those with typed choices, so a figure can be absent only
            // because the choice suppressed it. In the caption 1.2341 becomes 1.234, 3.0213
            // becomes 3.02 and 45.678 becomes 45.68.
            info.chi2PerDegree = 1.2341;
            info.foldOffset = 3.0213;
            info.windowChoice = c.window;
            info.significance = 45.678;
            if (c.calibrated)
                info.calibration = simulatorCalibration();
            RecordingReportCanvas canvas(kReportPageWidth, kReportPageHeight);
            drawReport(*store, info, canvas);
            // Wrapped lines break at spaces: compare with the lines joined again.
            std::string text = allText(canvas);
            std::replace(text.begin(), text.end(), '\n', ' ');
            for (const std::string& wanted : c.present)
                EXPECT_NE(text.find(wanted), std::string::npos) << wanted;
            for (const std::string& unwanted : c.absent)
                EXPECT_EQ(text.find(unwanted), std::string::npos) << unwanted;
        }
    }

    TEST(Report, ManyFilesAreShortenedToTheirNamesAndAFew)
    {
        const auto store = reducedSextet();
        ReportInfo info = typicalInfo();
        info.files.clear();
        for (int i = 0; i < 30; ++i)
            info.files.push_back("/runs/2024/sample-" + std::to_string(i) + ".big");
        // This name has 104 characters and is cut in the middle to 39: 19 from the front, the
        // ellipsis, and the last 19, which are 15 letters x and the extension.
        info.files.back() = "/runs/" + std::string(100, 'x') + ".big";
        RecordingReportCanvas canvas(kReportPageWidth, kReportPageHeight);
        drawReport(*store, info, canvas);
        std::string text = allText(canvas);
        std::replace(text.begin(), text.end(), '\n', ' ');
        EXPECT_NE(text.find("30 files: sample-0.big, sample-1.big,"), std::string::npos);
        EXPECT_NE(
            text.find("\u2026, sample-28.big, " + std::string(19, 'x') + "\u2026" + std::string(15, 'x') + ".big"),
            std::string::npos);
        // A name from the middle of the list has to be gone; the start and the last two names
        // stay, with an ellipsis for the rest.
        EXPECT_EQ(text.find("sample-10.big"), std::string::npos);
        EXPECT_EQ(text.find("/runs/"), std::string::npos);
        test::expectLabelsClear(canvas);
    }

    // Figures a calibration file's parser once let through: more characters in fixed notation than a fixed buffer
    // held, so the labels carried stack bytes into the SVG.
    TEST(Report, FiguresOfAnySizeAreWrittenWholeAndShort)
    {
        const auto store = reducedSextet();
        struct Case {
            const char* name;
            Measured perChannel;
            Measured vmax;
            std::vector<std::string> present;
        };
        // The number of decimals normally follows the uncertainty, which for 1e-300 would ask for
        // about 300 digits. Such figures switch to a power of ten instead. An uncertainty of zero
        // is written as not given.
        const std::vector<Case> cases = {
            { "tiny_sigma", { -0.0390625, 1e-300 }, { 10.0, 0.0042 },
                { "-0.0390625 \u00b1 1.0\u00d710\u207b\u00b3\u2070\u2070 mm/s per channel" } },
            { "huge_sigma", { -0.0390625, 0.00002 }, { 10.0, 1e100 },
                { "maximum velocity 10.0000 \u00b1 1.0\u00d710\u00b9\u2070\u2070 mm/s" } },
            { "tiny_value", { 1e-300, 0.0 }, { 1e-298, 1e-301 },
                { "1.00000\u00d710\u207b\u00b3\u2070\u2070 (uncertainty not given)",
                    "1.00000\u00d710\u207b\u00b2\u2079\u2078 \u00b1 1.0\u00d710\u207b\u00b3\u2070\u00b9" } },
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            ReportInfo info = typicalInfo();
            info.calibration = simulatorCalibration();
            info.calibration->velocityPerChannel = c.perChannel;
            info.calibration->maxVelocity = c.vmax;
            RecordingReportCanvas canvas(kReportPageWidth, kReportPageHeight);
            drawReport(*store, info, canvas);
            std::string text = allText(canvas);
            for (const auto& drawn : canvas.texts()) {
                // size() counts bytes, and the superscript digits take two or three each in UTF-8,
                // so the limit is well above what the characters alone would need.
                EXPECT_LT(drawn.text.size(), 200u) << drawn.text;
                for (const char byte : drawn.text)
                    EXPECT_GE(static_cast<unsigned char>(byte), 0x20) << drawn.text;
            }
            std::replace(text.begin(), text.end(), '\n', ' ');
            for (const std::string& wanted : c.present)
                EXPECT_NE(text.find(wanted), std::string::npos) << wanted;
        }
    }

    // Run names with control bytes and line ends reached the SVG raw and drew over the caption; a long calibration
    // path ran off the page.
    TEST(Report, NamesAreEscapedAndLongPathsStayOnThePage)
    {
        const auto store = reducedSextet();
        ReportInfo info = typicalInfo();
        // The first name has a line end and two control bytes, the second two bytes that cannot
        // occur in UTF-8. All of them have to appear as visible escapes, with the readable
        // characters between them kept.
        info.files = { "/data/run\n1\x01\x1b[31m.big", "/data/r\xff\xfe.big" };
        info.calibration = simulatorCalibration();
        // The source is far wider than the page and ends in a name with control bytes, so
        // shortening and escaping have to work on the same text.
        info.calibration->source = "/very/" + std::string(400, 'd') + "/iron\r\n.cal";
        RecordingReportCanvas canvas(kReportPageWidth, kReportPageHeight);
        drawReport(*store, info, canvas);
        for (const auto& drawn : canvas.texts())
            for (const char byte : drawn.text)
                EXPECT_TRUE(static_cast<unsigned char>(byte) >= 0x20 && byte != 0x7f) << drawn.text;
        // The loop above fails on any raw line end inside a text, so the ones replaced here are
        // those that allText added between texts.
        std::string text = allText(canvas);
        std::replace(text.begin(), text.end(), '\n', ' ');
        EXPECT_NE(text.find("run\\n1\\x01\\x1b[31m.big"), std::string::npos);
        EXPECT_NE(text.find("r\\xff\\xfe.big"), std::string::npos);
        test::expectLabelsClear(canvas);
    }

    // The channels where the shift wraps were drawn as if valid.
    TEST(Report, ChannelsWhereTheShiftWrapsAreGreyAndNamed)
    {
        const auto store = reducedSextet(); // folded at shift 3
        RecordingReportCanvas canvas(kReportPageWidth, kReportPageHeight);
        const ReportLayout layout = drawReport(*store, typicalInfo(), canvas);
        // Folding at shift 3 leaves the last three of the 512 channels without a valid partner, so
        // the run starts at 512 - 3 = 509.
        EXPECT_EQ(layout.wrapped.first, 509);
        EXPECT_EQ(layout.wrapped.count, 3);
        std::size_t grey = 0;
        // Picks the grey discs by their red component and counts the centres of every set with
        // more than one. Sets holding a single disc are left out of the sum.
        for (const auto& discs : canvas.discs())
            if (discs.color.r == 110 && discs.centres.size() > 1)
                grey += discs.centres.size();
        EXPECT_EQ(grey, 3u);
        std::string text = allText(canvas);
        std::replace(text.begin(), text.end(), '\n', ' ');
        EXPECT_NE(text.find("Grey: folded channels 509\u2013511, where shift 3 wraps"), std::string::npos);
        test::expectLabelsClear(canvas);
    }

    TEST(Report, TransmissionIsCountsOverTheMeanOfTheEndChannels)
    {
        // Ends at 1000 and 1200 (mean 1100), a dip to 550 in the middle: the baseline is 1100, so the
        // transmission tick 0.5 stands level with 550 counts.
        auto store = test::makeStore();
        store->FilesOpened = 1;
        // The baseline averages the first 32 and the last 32 channels: (32 * 1000 + 32 * 1200) /
        // 64 = 1100. The 1100 in between does not enter it, and neither does the dip at channel
        // 256.
        for (int k = 0; k < kHalf; ++k)
            store->FoldedSpectrum[k] = k < 32 ? 1000 : k >= 480 ? 1200 : k == 256 ? 550 : 1100;
        RecordingReportCanvas canvas(kReportPageWidth, kReportPageHeight);
        const ReportLayout layout = drawReport(*store, typicalInfo(), canvas);
        EXPECT_DOUBLE_EQ(layout.baseline, 1100.0);
        // The 64 channels together hold 70400 counts, whose uncertainty is the square root, about
        // 265.3. Divided by 64 that is about 4.15 for the mean.
        EXPECT_DOUBLE_EQ(layout.baselineSigma, std::sqrt(1100.0 * 64) / 64);
        ASSERT_TRUE(layout.transmission);
        // The tick has to be exactly 0.5, as std::count compares without tolerance. Without that
        // tick there would be no label to compare with the dip.
        ASSERT_TRUE(std::count(layout.transmission->ticks.begin(), layout.transmission->ticks.end(), 0.5));
        const auto& dip = canvas.discs().front().centres[256];
        const auto* half = findText(canvas, "0.5");
        ASSERT_TRUE(half);
        // The middle of the label's box stands for the height of its tick. It agrees with the
        // marker only if the counts axis and the transmission axis share one vertical scale.
        EXPECT_NEAR((half->box.top + half->box.bottom) / 2, dip.y, 1e-9);
        EXPECT_GT(half->box.left, layout.spectrumFrame.right);
    }

    TEST(Report, TooNarrowForPointsDrawsALine)
    {
        const auto store = reducedSextet();
        for (const double width : { kReportPageWidth, 400.0 }) {
            RecordingReportCanvas canvas(width, kReportPageHeight);
            const ReportLayout layout = drawReport(*store, typicalInfo(), canvas);
            // A frame on a page 400 wide has less than one unit for each of the 512 channels, even
            // before margins: 400 / 512 is about 0.78. From one unit per channel on, the points
            // are drawn separately.
            const double spacing = layout.spectrumFrame.width() / kHalf;
            EXPECT_EQ(layout.points, spacing >= 1.0) << width;
            const bool hasMarkers = !canvas.discs().empty() && canvas.discs().front().centres.size() == kHalf;
            // Only a joined line with one point per channel counts as the curve, so separate
            // strokes such as error bars are not taken for it.
            const bool hasLine = std::any_of(canvas.lines().begin(), canvas.lines().end(),
                [](const auto& lines) { return lines.joined && lines.points.size() == std::size_t(kHalf); });
            EXPECT_EQ(hasMarkers, layout.points);
            EXPECT_EQ(hasLine, !layout.points);
        }
    }

    // With no counts the baseline is zero, so there is nothing to divide by for a transmission.
    // The caption says so, and no coordinate may become infinite or NaN on the way.
    TEST(Report, EmptySpectrumHasNoTransmissionAndNoBrokenCoordinates)
    {
        auto store = test::makeStore();
        store->FilesOpened = 1;
        RecordingReportCanvas canvas(kReportPageWidth, kReportPageHeight);
        const ReportLayout layout = drawReport(*store, typicalInfo(), canvas);
        EXPECT_FALSE(layout.transmission);
        EXPECT_NE(allText(canvas).find("hold no counts"), std::string::npos);
        test::expectLabelsClear(canvas);
        // Every recorded line and disc is checked, not only the spectrum, because one bad range
        // would spoil whatever is drawn with it.
        for (const auto& lines : canvas.lines())
            for (const PointF& p : lines.points)
                EXPECT_TRUE(std::isfinite(p.x) && std::isfinite(p.y));
        for (const auto& discs : canvas.discs())
            for (const PointF& p : discs.centres)
                EXPECT_TRUE(std::isfinite(p.x) && std::isfinite(p.y));
    }

} // namespace
} // namespace velofold
