#pragma once

#include "plot/recordingreportcanvas.h"
#include "plot/report.h"
#include "sim/simulate.h"
#include "store/reduction.h"
#include "testutil.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

namespace velofold::test {

// A simulated sextet run (seed 1, second half rotated by 3), reduced with shift 3 over the resonant rows.
inline std::unique_ptr<SpectrumStore> reducedSextet(std::uint32_t low = 46, std::uint32_t high = 65)
{
    SimulationSettings settings;
    settings.seed = 1;
    settings.shift = 3;
    settings.counts = 200'000'000;
    auto store = loadedStore([&](Matrix& matrix) { simulateRun(settings, matrix); });
    store->AmpLow = low;
    store->AmpHigh = high;
    Reduce(*store, "3");
    return store;
}

// The simulator's drive: -10 mm/s at column 0 to +10 at column 511, so folded channel k (column 511 - k) runs
// from +10 down to -10 mm/s.
inline ReportCalibration simulatorCalibration()
{
    ReportCalibration calibration;
    calibration.source = "iron.cal";
    calibration.velocityPerChannel = Measured { -20.0 / 512, 0.000021 };
    calibration.zeroChannel = Measured { 255.5, 0.034 };
    calibration.maxVelocity = Measured { 10.0, 0.0042 };
    calibration.lineWidth = Measured { 0.281, 0.0067 };
    return calibration;
}

inline bool inside(PointF p, const RectF& frame)
{
    return p.x >= frame.left && p.x <= frame.right && p.y >= frame.top && p.y <= frame.bottom;
}

inline bool overlaps(const RectF& a, const RectF& b)
{
    return a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;
}

// Whether the segment from p to q passes through the inside of the box (touching its edge is not crossing).
inline bool crosses(PointF p, PointF q, const RectF& box)
{
    const RectF inside { box.left + 0.01, box.top + 0.01, box.right - 0.01, box.bottom - 0.01 };
    // Liang-Barsky clipping of the segment against the box.
    double t0 = 0.0;
    double t1 = 1.0;
    const double dx = q.x - p.x;
    const double dy = q.y - p.y;
    const double edges[4][2] = { { -dx, p.x - inside.left }, { dx, inside.right - p.x }, { -dy, p.y - inside.top },
        { dy, inside.bottom - p.y } };
    for (const auto& [d, room] : edges) {
        if (d == 0.0) {
            if (room < 0.0)
                return false;
        } else {
            const double t = room / d;
            if (d < 0.0)
                t0 = std::max(t0, t);
            else
                t1 = std::min(t1, t);
        }
    }
    return t0 <= t1;
}

// Nothing drawn over a label: no two texts overlap, every text is on the page, and no line, marker or shade
// reaches into a text's box.
inline void expectLabelsClear(const RecordingReportCanvas& canvas)
{
    const auto& texts = canvas.texts();
    ASSERT_FALSE(texts.empty());
    for (std::size_t i = 0; i < texts.size(); ++i) {
        const RectF& box = texts[i].box;
        EXPECT_TRUE(box.left >= 0 && box.top >= 0 && box.right <= canvas.Width() && box.bottom <= canvas.Height())
            << "off the page: " << texts[i].text;
        for (std::size_t j = i + 1; j < texts.size(); ++j)
            EXPECT_FALSE(overlaps(box, texts[j].box)) << "'" << texts[i].text << "' and '" << texts[j].text << "'";
        for (const auto& lines : canvas.lines()) {
            const std::size_t step = lines.joined ? 1 : 2;
            for (std::size_t p = 0; p + 1 < lines.points.size(); p += step)
                EXPECT_FALSE(crosses(lines.points[p], lines.points[p + 1], box))
                    << "a line over '" << texts[i].text << "'";
        }
        for (const auto& outline : canvas.outlines()) {
            const RectF& r = outline.rect;
            const PointF corners[]
                = { { r.left, r.top }, { r.right, r.top }, { r.right, r.bottom }, { r.left, r.bottom } };
            for (int c = 0; c < 4; ++c)
                EXPECT_FALSE(crosses(corners[c], corners[(c + 1) % 4], box))
                    << "a frame over '" << texts[i].text << "'";
        }
        for (const auto& discs : canvas.discs())
            for (const PointF& centre : discs.centres) {
                const RectF disc { centre.x - discs.radius, centre.y - discs.radius, centre.x + discs.radius,
                    centre.y + discs.radius };
                EXPECT_FALSE(overlaps(disc, box)) << "a marker over '" << texts[i].text << "'";
            }
        for (const auto& fill : canvas.fills())
            if (fill.rect.width() < canvas.Width()) { // the page's background lies under everything
                EXPECT_FALSE(overlaps(fill.rect, box)) << "a shade over '" << texts[i].text << "'";
            }
    }
}

} // namespace velofold::test
