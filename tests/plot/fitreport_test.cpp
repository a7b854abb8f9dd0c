/*
 * Draws figures with drawFitReport onto a recording canvas and checks what was recorded. Helpers
 * use the returned layout to turn recorded positions back into axis values, so the expectations
 * are written in velocities, counts and residuals. A canvas can only be read with the layout of
 * the same draw call, since that layout holds the frames and axes behind its positions. Small
 * hand-made figures pin exact values, while the simulated sextet and doublet exercises label
 * placement and large point counts.
 */
#include "fitfigures.h"
#include "reportchecks.h"

#include "plot/fitreport.h"
#include "plot/recordingreportcanvas.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace velofold {
namespace {

    // The space after each piece lets a search match a phrase whose words were recorded as
    // separate texts. It also means that a line break in the result can only come from a recorded
    // text itself.
    std::string textsOnOneLine(const RecordingReportCanvas& canvas)
    {
        std::string joined;
        for (const auto& text : canvas.texts())
            joined += text.text + " ";
        return joined;
    }

    // A position on a frame back to the values of its axes.
    std::pair<double, double> valuesAt(PointF p, const RectF& frame, const ReportAxis& x, const ReportAxis& y)
    {
        // Page y grows downwards, so the value is measured up from the frame's bottom. In a frame
        // from y = 100 to 300 with an axis from 0 to 50, p.y = 260 gives 40 / 200 * 50 = 10.
        return { x.min + (p.x - frame.left) / frame.width() * (x.max - x.min),
            y.min + (frame.bottom - p.y) / frame.height() * (y.max - y.min) };
    }

    // The canvas keeps the discs of both panels together, so the frame given here decides which
    // panel is read. The result is sorted by velocity and then value, which lets callers compare
    // by index whatever the drawing order.
    std::vector<std::pair<double, double>> discValues(
        const RecordingReportCanvas& canvas, const RectF& frame, const ReportAxis& x, const ReportAxis& y)
    {
        std::vector<std::pair<double, double>> values;
        for (const auto& discs : canvas.discs())
            for (const PointF& centre : discs.centres)
                if (test::inside(centre, frame))
                    values.push_back(valuesAt(centre, frame, x, y));
        std::sort(values.begin(), values.end());
        return values;
    }

    // Whether some polyline inside the frame runs through exactly these (velocity, value) pairs, in this order.
    bool hasCurve(const RecordingReportCanvas& canvas, const FitReportLayout& layout,
        const std::vector<std::pair<double, double>>& wanted)
    {
        for (const auto& lines : canvas.lines()) {
            // Only a joined line with as many points as wanted is a candidate, so a curve with an
            // extra or a missing point does not match. This also keeps the indexing below in
            // range.
            if (!lines.joined || lines.points.size() != wanted.size())
                continue;
            bool same = true;
            for (std::size_t i = 0; i < wanted.size() && same; ++i) {
                const auto [v, value]
                    = valuesAt(lines.points[i], layout.spectrumFrame, layout.velocityAxis, layout.counts);
                // Positions have been through the scaling to the page and back, so exact equality
                // cannot be expected. The value gets the wider tolerance because it may be a count
                // in the hundreds.
                same = std::fabs(v - wanted[i].first) < 1e-9 && std::fabs(value - wanted[i].second) < 1e-6;
            }
            if (same)
                return true;
        }
        return false;
    }

    // The value tolerance is tighter than in hasCurve, which suits the relative transmissions near
    // 1 that it is used for.
    bool hasDisc(const RecordingReportCanvas& canvas, const FitReportLayout& layout, double velocity, double value)
    {
        for (const auto& [x, y] : discValues(canvas, layout.spectrumFrame, layout.velocityAxis, layout.counts))
            if (std::fabs(x - velocity) < 1e-9 && std::fabs(y - value) < 1e-9)
                return true;
        return false;
    }

    // Three points out of order of velocity, residuals worked by hand: (110 - 100)/10 = 1, (60 - 64)/8 = -0.5,
    // (150 - 144)/12 = 0.5.
    FitFigure threePoints()
    {
        FitFigure figure;
        figure.velocity = { 1.0, -1.0, 0.0 };
        figure.counts = { 110.0, 60.0, 150.0 };
        figure.model = { 100.0, 64.0, 144.0 };
        // The curves are arbitrary numbers, not parts of the model, and differ at every point and
        // between the sites, so a mixed-up site or order shows. Sorted by velocity the points are
        // taken as 1, 2, 0, which turns 105, 104, 103 into 104, 103, 105.
        figure.sites = { { "site1 singlet", { 105.0, 104.0, 103.0 } }, { "site2 doublet", { 99.0, 98.0, 97.0 } } };
        figure.caption = { "Model singlet+doublet." };
        figure.version = "9.8.7";
        figure.date = "2024-05-06 07:08 UTC";
        return figure;
    }

    TEST(FitReport, ResidualsAndCurvesOfAHandMadeFigure)
    {
        const FitFigure figure = threePoints();
        RecordingReportCanvas canvas(kReportPageWidth, kReportPageHeight);
        const FitReportLayout layout = drawFitReport(figure, canvas);

        // The residual panel beneath the spectrum, the same width: one velocity axis for both.
        EXPECT_GT(layout.residualFrame.top, layout.spectrumFrame.bottom);
        // The edges are compared exactly, because one velocityAxis serves both panels and any
        // offset would put a residual beside the wrong count.
        EXPECT_EQ(layout.residualFrame.left, layout.spectrumFrame.left);
        EXPECT_EQ(layout.residualFrame.right, layout.spectrumFrame.right);
        EXPECT_LT(layout.residualFrame.height(), layout.spectrumFrame.height());
        EXPECT_LT(layout.velocityAxis.min, -1.0);
        EXPECT_GT(layout.velocityAxis.max, 1.0);
        // The extreme residuals, -0.5 and 1, may lie on the ends of their axis, while the
        // outermost velocities above must lie strictly inside theirs.
        EXPECT_LE(layout.residuals.min, -0.5);
        EXPECT_GE(layout.residuals.max, 1.0);
        EXPECT_TRUE(layout.points);

        const auto residuals = discValues(canvas, layout.residualFrame, layout.velocityAxis, layout.residuals);
        const std::vector<std::pair<double, double>> wantedResiduals = { { -1.0, -0.5 }, { 0.0, 0.5 }, { 1.0, 1.0 } };
        // This has to be an ASSERT: the loop indexes three elements and must not run on a shorter
        // list.
        ASSERT_EQ(residuals.size(), 3u);
        for (std::size_t i = 0; i < 3; ++i) {
            EXPECT_NEAR(residuals[i].first, wantedResiduals[i].first, 1e-9);
            EXPECT_NEAR(residuals[i].second, wantedResiduals[i].second, 1e-9);
        }
        const auto counts = discValues(canvas, layout.spectrumFrame, layout.velocityAxis, layout.counts);
        ASSERT_EQ(counts.size(), 3u);
        // In order of velocity -1, 0, 1 the counts are 60, 150, 110, not the order in which the
        // figure stores them.
        EXPECT_NEAR(counts[0].second, 60.0, 1e-6);
        EXPECT_NEAR(counts[1].second, 150.0, 1e-6);
        EXPECT_NEAR(counts[2].second, 110.0, 1e-6);

        // The fit and each site as curves from low velocity to high.
        EXPECT_TRUE(hasCurve(canvas, layout, { { -1.0, 64.0 }, { 0.0, 144.0 }, { 1.0, 100.0 } }));
        EXPECT_TRUE(hasCurve(canvas, layout, { { -1.0, 104.0 }, { 0.0, 103.0 }, { 1.0, 105.0 } }));
        EXPECT_TRUE(hasCurve(canvas, layout, { { -1.0, 98.0 }, { 0.0, 97.0 }, { 1.0, 99.0 } }));
        // The counts axis holds every error bar and curve.
        EXPECT_LE(layout.counts.min, 60.0 - std::sqrt(60.0));
        // An error bar is the square root of its count, so the highest reaches 150 + 12.25 =
        // 162.25 and the lowest 60 - 7.75 = 52.25.
        EXPECT_GE(layout.counts.max, 150.0 + std::sqrt(150.0));
    }

    // As relative transmission each value is drawn over its point's baseline, worked by hand: 60 / 80 = 0.75,
    // 150 / 160 = 0.9375, 110 / 100 = 1.1; the fit 64 / 80 = 0.8, 144 / 160 = 0.9, 100 / 100 = 1; the residuals stay
    // those of the counts.
    TEST(FitReport, TransmissionDrawsEachValueOverItsBaseline)
    {
        FitFigure figure = threePoints();
        figure.transmission = true;
        // The baseline follows the figure's own point order, so 100 belongs to velocity 1, 80 to
        // -1 and 160 to 0. A baseline applied after sorting the points alone would give other
        // ratios.
        figure.baseline = { 100.0, 80.0, 160.0 };
        RecordingReportCanvas canvas(kReportPageWidth, kReportPageHeight);
        const FitReportLayout layout = drawFitReport(figure, canvas);
        const std::vector<std::pair<double, double>> wanted = { { -1.0, 0.75 }, { 0.0, 0.9375 }, { 1.0, 1.1 } };
        // The number of discs together with a match for each wanted pair leaves no room for an
        // additional disc.
        EXPECT_EQ(discValues(canvas, layout.spectrumFrame, layout.velocityAxis, layout.counts).size(), wanted.size());
        for (const auto& [velocity, value] : wanted)
            EXPECT_TRUE(hasDisc(canvas, layout, velocity, value)) << velocity;
        EXPECT_TRUE(hasCurve(canvas, layout, { { -1.0, 0.8 }, { 0.0, 0.9 }, { 1.0, 1.0 } }));
        // Site curves are divided in the same way: 104 / 80 = 1.3, 103 / 160 = 0.64 and 105 / 100
        // = 1.05.
        EXPECT_TRUE(hasCurve(canvas, layout, { { -1.0, 104.0 / 80 }, { 0.0, 103.0 / 160 }, { 1.0, 1.05 } }));
        // The error bars too: sqrt(60) / 80 below the lowest.
        EXPECT_LE(layout.counts.min, 0.75 - std::sqrt(60.0) / 80);
        // The highest things drawn are site1's curve at 1.3 and the error bar at 1.1 + sqrt(110) /
        // 100 = 1.2, so an axis reaching 2 would still be scaled for something other than the
        // ratios.
        EXPECT_LT(layout.counts.max, 2.0);
        RecordingReportCanvas plain(kReportPageWidth, kReportPageHeight);
        const FitReportLayout counted = drawFitReport(threePoints(), plain);
        // Each canvas is read with its own layout. The lists are compared without tolerance, so
        // the residual panel must come out identical in both modes, frame and axes included.
        EXPECT_EQ(discValues(canvas, layout.residualFrame, layout.velocityAxis, layout.residuals),
            discValues(plain, counted.residualFrame, counted.velocityAxis, counted.residuals));
        bool titled = false;
        for (const auto& text : canvas.texts())
            titled = titled || text.text == "Relative transmission";
        EXPECT_TRUE(titled);

        // Transmission is still switched on, so two baseline values now face three points.
        figure.baseline.pop_back();
        RecordingReportCanvas again(kReportPageWidth, kReportPageHeight);
        EXPECT_THROW(drawFitReport(figure, again), std::invalid_argument) << "a baseline per point";
    }

    // The phrases are sought in the joined text, so this pins the wording but not the place or the
    // order of the pieces.
    TEST(FitReport, CaptionNamesTheReferenceTheSitesAndTheMaker)
    {
        FitFigure figure = threePoints();
        RecordingReportCanvas canvas(kReportPageWidth, kReportPageHeight);
        drawFitReport(figure, canvas);
        const std::string text = textsOnOneLine(canvas);
        for (const char* wanted : { "relative to alpha-iron", "Velocity relative to alpha-iron (mm/s)",
                 "Model singlet+doublet.", "site1 singlet", "site2 doublet", "Velofold 9.8.7, 2024-05-06 07:08 UTC.",
                 "Counts per channel", "(a)", "(b)" })
            EXPECT_NE(text.find(wanted), std::string::npos) << wanted;
        // Every point drawn: nothing said of points left out.
        for (const char* unwanted : { "left out", "no residual", "No points" })
            EXPECT_EQ(text.find(unwanted), std::string::npos) << unwanted;
    }

    TEST(FitReport, SiteLabelsAreEscaped)
    {
        FitFigure figure = threePoints();
        // The hex escape ends at the bracket, which is no hex digit, so the label holds one escape
        // byte and a real line break. The expected text below has both spelled out with visible
        // backslashes.
        figure.sites[0].label = "site1 \x1b[31mred\n";
        RecordingReportCanvas canvas(kReportPageWidth, kReportPageHeight);
        drawFitReport(figure, canvas);
        const std::string text = textsOnOneLine(canvas);
        EXPECT_NE(text.find("site1 \\x1b[31mred\\n"), std::string::npos) << text;
        EXPECT_EQ(text.find('\x1b'), std::string::npos);
        EXPECT_EQ(text.find('\n'), std::string::npos);
    }

    TEST(FitReport, PointsThatCannotBeDrawnAreLeftOutAndCounted)
    {
        // Two faulty points are added to the three good ones. The one with a NaN velocity can
        // appear in neither panel; the one at velocity 2 has a finite count but a fitted value of
        // 0, so it appears in the spectrum only. That gives 3 residual discs and 4 count discs.
        FitFigure figure = threePoints();
        figure.velocity.push_back(NAN);
        figure.counts.push_back(5.0);
        figure.model.push_back(5.0);
        figure.velocity.push_back(2.0);
        figure.counts.push_back(3.0);
        figure.model.push_back(0.0); // no residual
        // The site curves must grow with the points, or the figure would be refused for its
        // lengths before any point is judged.
        for (auto& site : figure.sites) {
            site.curve.push_back(1.0);
            site.curve.push_back(1.0);
        }
        RecordingReportCanvas canvas(kReportPageWidth, kReportPageHeight);
        const FitReportLayout layout = drawFitReport(figure, canvas);
        EXPECT_EQ(discValues(canvas, layout.residualFrame, layout.velocityAxis, layout.residuals).size(), 3u);
        EXPECT_EQ(discValues(canvas, layout.spectrumFrame, layout.velocityAxis, layout.counts).size(), 4u);
        // The point without a residual is still drawn in the spectrum, so the shared velocity axis
        // has to reach past it.
        EXPECT_GT(layout.velocityAxis.max, 2.0);
        const std::string text = textsOnOneLine(canvas);
        EXPECT_NE(text.find("1 points without a finite velocity or count are left out"), std::string::npos) << text;
        EXPECT_NE(text.find("1 points without a positive fitted value have no residual"), std::string::npos) << text;
    }

    TEST(FitReport, FigureWithoutPointsIsDrawnEmptyAndSaysSo)
    {
        // The second pass adds a site with an empty curve, which agrees with zero points in length
        // and so must be drawn, not refused.
        for (const bool withSite : { false, true }) {
            SCOPED_TRACE(withSite);
            FitFigure figure;
            if (withSite)
                figure.sites = { { "site1 singlet", {} } };
            RecordingReportCanvas canvas(kReportPageWidth, kReportPageHeight);
            const FitReportLayout layout = drawFitReport(figure, canvas);
            EXPECT_TRUE(discValues(canvas, layout.spectrumFrame, layout.velocityAxis, layout.counts).empty());
            EXPECT_TRUE(discValues(canvas, layout.residualFrame, layout.velocityAxis, layout.residuals).empty());
            const std::string text = textsOnOneLine(canvas);
            EXPECT_NE(text.find("No points"), std::string::npos);
            EXPECT_NE(text.find("holds no points"), std::string::npos);
            for (const ReportAxis* axis : { &layout.velocityAxis, &layout.counts, &layout.residuals }) {
                // With no data there is no range to derive an axis from, yet it needs a finite,
                // non-zero width, since positions are scaled by max - min.
                EXPECT_TRUE(std::isfinite(axis->min) && std::isfinite(axis->max) && axis->max > axis->min);
                EXPECT_GE(axis->ticks.size(), 2u);
            }
            test::expectLabelsClear(canvas);
        }
    }

    TEST(FitReport, SinglePointAndOneVelocityKeepAWideEnoughAxis)
    {
        FitFigure figure;
        // Equal velocities give a data range of zero width, so the axis has to be widened on both
        // sides of 0.25.
        figure.velocity = { 0.25, 0.25 };
        figure.counts = { 100.0, 100.0 };
        figure.model = { 100.0, 100.0 };
        RecordingReportCanvas canvas(kReportPageWidth, kReportPageHeight);
        const FitReportLayout layout = drawFitReport(figure, canvas);
        EXPECT_LT(layout.velocityAxis.min, 0.25);
        EXPECT_GT(layout.velocityAxis.max, 0.25);
        // The error bars of 100 counts reach from 100 - 10 = 90 to 100 + 10 = 110, and the axis
        // must go strictly beyond both.
        EXPECT_LT(layout.counts.min, 90.0);
        EXPECT_GT(layout.counts.max, 110.0);
        test::expectLabelsClear(canvas);
    }

    TEST(FitReport, VectorsOfOtherLengthsAreRefused)
    {
        // Each case starts from a fresh valid figure and alters one vector, so the exception can
        // only be due to that vector. The cases cover one too short, one too long and a single
        // site's curve.
        const auto shortened = [](auto change) {
            FitFigure figure = threePoints();
            change(figure);
            return figure;
        };
        const FitFigure cases[] = { shortened([](FitFigure& f) { f.counts.pop_back(); }),
            shortened([](FitFigure& f) { f.model.push_back(1.0); }),
            shortened([](FitFigure& f) { f.sites[1].curve.pop_back(); }) };
        for (const FitFigure& figure : cases) {
            RecordingReportCanvas canvas(kReportPageWidth, kReportPageHeight);
            EXPECT_THROW(drawFitReport(figure, canvas), std::invalid_argument);
        }
    }

    // Every page the figure may meet: the sextet and doublet on as many points as a folded run has, and so many
    // that they are drawn as lines.
    TEST(FitReport, NothingCoversALabelAndTheAxisCoversEveryPoint)
    {
        // The 0 is a marker, not a channel count: it selects the 512-channel figure with four more
        // sites added.
        for (const int channels : { 512, 4096, 0 }) {
            SCOPED_TRACE(channels);
            FitFigure figure = test::sextetAndDoubletFigure(channels == 0 ? 512 : channels);
            if (channels == 0) {
                // Six sites: their legend takes a second row, and their caption many lines.
                for (int s = 3; s <= 6; ++s) {
                    // The index alternates 1, 0, 1, 0, so the copies take the doublet's and the
                    // sextet's curves in turn, though every label says doublet. The copied caption
                    // line is always the one for site2.
                    figure.sites.push_back(figure.sites[s % 2]);
                    figure.sites.back().label = "site" + std::to_string(s) + " doublet";
                    figure.caption.push_back(figure.caption[2]);
                }
            }
            RecordingReportCanvas canvas(kReportPageWidth, kReportPageHeight);
            const FitReportLayout layout = drawFitReport(figure, canvas);
            // The figure has three points fewer than channels: 509 are drawn as points, 4093 as
            // lines.
            EXPECT_EQ(layout.points, channels != 4096);
            test::expectLabelsClear(canvas);
            const auto [low, high] = std::minmax_element(figure.velocity.begin(), figure.velocity.end());
            EXPECT_LT(layout.velocityAxis.min, *low);
            EXPECT_GT(layout.velocityAxis.max, *high);
        }
    }

    // A histogram of five bins beside the run's spectrum: its panel right of both frames and as tall as they are
    // together, its steps through the bins' edges at their probabilities, and lengths that differ refused.
    TEST(FitReport, ADistributionIsDrawnInAPanelBesideTheSpectrum)
    {
        FitFigure figure = test::sextetAndDoubletFigure(512);
        figure.distributions.push_back({ "site1 P(B)", 0, { 40.0, 41.0, 42.0, 43.0, 44.0 }, { 0.1, 0.2, 0.4, 0.2, 0.1 },
            { 0.01, 0.01, 0.02, 0.01, 0.01 } });
        RecordingReportCanvas canvas(kReportPageWidth, kReportPageHeight);
        const FitReportLayout layout = drawFitReport(figure, canvas);
        const RectF& panel = layout.distributionFrame;
        EXPECT_GT(panel.left, layout.spectrumFrame.right + 10.0);
        EXPECT_GT(panel.left, layout.residualFrame.right + 10.0);
        EXPECT_DOUBLE_EQ(panel.top, layout.spectrumFrame.top);
        EXPECT_DOUBLE_EQ(panel.bottom, layout.residualFrame.bottom);
        EXPECT_LE(panel.right, kReportPageWidth);
        EXPECT_LE(layout.distributionValues.min, 40.0);
        EXPECT_GE(layout.distributionValues.max, 44.0);
        EXPECT_EQ(layout.probability.min, 0.0);
        // The axis must hold the tallest bin with its uncertainty: 0.4 + 0.02 = 0.42.
        EXPECT_GE(layout.probability.max, 0.42);
        test::expectLabelsClear(canvas);
        // Inner edges lie halfway between bin centres, as 40.5 between 40 and 41, while the
        // outline starts at the first centre and ends at the last. Two corners for each of the
        // five bins make ten points, and each repeated value marks a vertical step.
        const std::vector<std::pair<double, double>> steps = { { 40.0, 0.1 }, { 40.5, 0.1 }, { 40.5, 0.2 },
            { 41.5, 0.2 }, { 41.5, 0.4 }, { 42.5, 0.4 }, { 42.5, 0.2 }, { 43.5, 0.2 }, { 43.5, 0.1 }, { 44.0, 0.1 } };
        bool found = false;
        // The same search as in hasCurve, which cannot serve here because it reads positions with
        // the spectrum's frame and axes.
        for (const auto& lines : canvas.lines()) {
            if (!lines.joined || lines.points.size() != steps.size())
                continue;
            bool same = true;
            for (std::size_t i = 0; i < steps.size() && same; ++i) {
                const auto [field, p] = valuesAt(lines.points[i], panel, layout.distributionValues, layout.probability);
                same = std::fabs(field - steps[i].first) < 1e-9 && std::fabs(p - steps[i].second) < 1e-9;
            }
            found = found || same;
        }
        EXPECT_TRUE(found);
        EXPECT_NE(textsOnOneLine(canvas).find("(c)"), std::string::npos);
        // One uncertainty fewer than bins, with everything else still valid, must be enough for a
        // refusal.
        figure.distributions[0].sigma.pop_back();
        RecordingReportCanvas again(kReportPageWidth, kReportPageHeight);
        EXPECT_THROW(drawFitReport(figure, again), std::invalid_argument);
    }

} // namespace
} // namespace velofold
