/*
 * Paints the folded spectrum and the amplitude, area and effect curves into one frame, each curve
 * on its own vertical scale. DrawPlot first finds the extremes and widens flat ranges, then sets
 * the margins and the plot rectangle, and then paints from back to front: background, grid and
 * labels, curves, frame. Extremes and geometry travel through the store, not through arguments, so
 * DrawAmplitudeCurves gives sensible pixels only after those steps. Integer counts and float rows
 * have separate mappings to a pixel row, both of which turn the scale's minimum into the base row.
 */
#include "drawplot.h"

#include "mapping.h"

#include "text/numbers.h"

#include <cmath>
#include <limits>
#include <string>

namespace velofold {

namespace {

    // "%.0f", with no locale to consult.
    std::string label(double value) { return formatFixed(value, 0); }

    // M * (max - min) / n + min, from the exact 64-bit difference and minimum; the label is the sum as a double.
    double scaleValue(int m, std::uint64_t min, std::uint64_t max, int n)
    {
        // The division is done in floating point, so uneven steps are not cut: min 0, max 10 and n
        // 4 give 2.5 at m = 1.
        const long double value = m * static_cast<long double>(max - min) / n + static_cast<long double>(min);
        return static_cast<double>(value);
    }

    // Needs at least one value, since the first is read before the loop. A NaN in first place
    // stays as both extremes because each comparison with it is false; a later NaN is passed over.
    template <typename T> void extremes(const T* values, int count, T& min, T& max)
    {
        min = values[0];
        max = values[0];
        for (int i = 0; i < count; ++i) {
            if (values[i] < min)
                min = values[i];
            if (values[i] > max)
                max = values[i];
        }
    }

    // base - ((value - min) * height) div (max - min) in unsigned 64-bit arithmetic, of which the low 32 bits count.
    int integerCurveY(int base, std::uint64_t value, std::uint64_t min, std::uint64_t max, int height)
    {
        const std::uint64_t widened = static_cast<std::uint64_t>(static_cast<std::int64_t>(height));
        // Needs max above min and value not below min. Base 299, height 298 and a value halfway up
        // the scale give 299 - 149 = 150.
        const std::uint64_t y
            = static_cast<std::uint64_t>(static_cast<std::int64_t>(base)) - (value - min) * widened / (max - min);
        return static_cast<int>(static_cast<std::uint32_t>(y));
    }

    // trunc(z - (value - min) * height / (max - min)) in extended precision; a y beyond the pixel range is pinned to
    // its end so that the integer conversion cannot overflow.
    int floatCurveY(int z, float value, float min, float max, int height)
    {
        const long double y
            = z - (static_cast<long double>(value) - min) * height / (static_cast<long double>(max) - min);
        // Converting a NaN to int is undefined, so such a point is put on the base row.
        if (std::isnan(y))
            return z;
        constexpr long double low = std::numeric_limits<int>::min();
        constexpr long double high = std::numeric_limits<int>::max();
        if (y <= low)
            return std::numeric_limits<int>::min();
        if (y >= high)
            return std::numeric_limits<int>::max();
        return static_cast<int>(y); // truncates toward zero
    }

} // namespace

void DrawPlot(SpectrumStore& store, Canvas& canvas)
{
    if (store.FilesOpened <= 0)
        return;

    // Must come before the extremes are taken, so that the old entry 0 affects neither the scale
    // nor the curve.
    store.AmplitudeSpectrum[0] = store.AmplitudeSpectrum[1];

    extremes(store.FoldedSpectrum, kHalf, store.FoldMin, store.FoldMax);
    extremes(store.AmplitudeSpectrum, kRows, store.AmpMin, store.AmpMax);
    extremes(store.RowArea, kRows, store.AreaMin, store.AreaMax);
    extremes(store.RowEffect, kRows, store.EffectMin, store.EffectMax);

    // The scale is a divisor in the curve mappings, so a flat row gets a range of 1 and is drawn
    // along its base. The negated test also catches extremes that are NaN.
    if (!(store.FoldMax > store.FoldMin))
        store.FoldMax = store.FoldMin + 1;
    if (!(store.AmpMax > store.AmpMin))
        store.AmpMax = store.AmpMin + 1;
    if (!(store.AreaMax > store.AreaMin))
        store.AreaMax = static_cast<float>(store.AreaMin + 1.0);
    if (!(store.EffectMax > store.EffectMin))
        store.EffectMax = static_cast<float>(store.EffectMin + 1.0);

    // Done after the flat case is settled: counts that are all 7 give a maximum of 8 and then a
    // scale from 0 to 8.
    if (!store.FoldAutoMin)
        store.FoldMin = 0;

    canvas.SetBrushColor(clWhite);
    canvas.FillRect(canvas.ClipRect());
    canvas.SetColor(clWhite);

    // Needs the final maxima and must precede the geometry. Of the 10 extra pixels, 5 separate the
    // label from the frame and 5 remain at the outer edge.
    if (marginsFollowLabels(store)) {
        store.LeftMargin = canvas.TextExtent(label(static_cast<double>(store.FoldMax))).cx + 10;
        store.RightMargin = canvas.TextExtent(label(static_cast<double>(store.AmpMax))).cx + 10;
    }

    const Rect client = canvas.ClientRect();
    store.PlotLeft = client.left + store.LeftMargin;
    store.PlotRight = client.right - store.RightMargin;
    store.PlotTop = client.top + store.VerticalMargin / 2;
    store.PlotBottom = client.bottom - store.VerticalMargin / 2;
    const int left = store.PlotLeft;
    const int right = store.PlotRight;
    const int top = store.PlotTop;
    const int bottom = store.PlotBottom;
    const int w = right - left;
    const int h = bottom - top;

    // A paint box smaller than the margins leaves no plot area: the curves' unsigned arithmetic would scatter
    // them anywhere, and the labels would overlap in reverse order. Only the background is drawn then.
    if (w < 0 || h < 2) {
        // The same pen and brush that a complete drawing leaves behind.
        canvas.SetPenColor(clBlack);
        canvas.SetPenStyle(PenStyle::psSolid);
        canvas.SetBrushStyle(BrushStyle::bsClear);
        return;
    }

    // 4 and 8 divide both 512 and 128, so the labels of the horizontal axes are whole numbers:
    // steps of 128 and 32, or of 64 and 16.
    const int nx = w < 512 ? 4 : 8;
    const int ny = h < 400 ? 4 : 8;

    canvas.SetPenColor(clNavy);
    canvas.SetPenStyle(PenStyle::psDot);
    for (int m = 1; m < ny; ++m) {
        const int y = bottom - m * h / ny;
        canvas.MoveTo(left, y);
        canvas.LineTo(right, y);
    }

    for (int m = 0; m <= ny; ++m) {
        const int yM = bottom - 5 - m * (h - 10) / ny;
        const std::string leftText = label(scaleValue(m, store.FoldMin, store.FoldMax, ny));
        const TextSize leftSize = canvas.TextExtent(leftText);
        canvas.TextOut(left - leftSize.cx - 5, yM - leftSize.cy / 2, leftText);
        const std::string rightText = label(scaleValue(m, store.AmpMin, store.AmpMax, ny));
        const TextSize rightSize = canvas.TextExtent(rightText);
        canvas.TextOut(right + 5, yM - rightSize.cy / 2, rightText);
    }

    for (int m = 1; m < nx; ++m) {
        const int x = left + m * w / nx;
        canvas.MoveTo(x, top);
        canvas.LineTo(x, bottom);
    }

    for (int m = 0; m <= nx; ++m) {
        const int xM = left + m * w / nx;
        const std::string bottomText = label(m * (512 / nx));
        const TextSize bottomSize = canvas.TextExtent(bottomText);
        canvas.TextOut(xM - bottomSize.cx / 2, bottom + bottomSize.cy / 2 - 4, bottomText);
        const std::string topText = label(m * (128 / nx));
        const TextSize topSize = canvas.TextExtent(topText);
        canvas.TextOut(xM - topSize.cx / 2, top - 8 - topSize.cy / 2, topText);
    }

    canvas.SetPenStyle(PenStyle::psSolid);
    canvas.SetPenColor(clBlue);
    // The limit keeps the index inside the kHalf entries scanned for the extremes, while pointX
    // still spreads the points by the full FoldedChannels.
    for (std::uint32_t i = 0; i < store.FoldedChannels && i < std::uint32_t(kHalf); ++i) {
        const int x = pointX(left, w, i, store.FoldedChannels);
        // The minimum falls on row bottom - 1 and the maximum on top + 1.
        const int y = integerCurveY(bottom - 1, store.FoldedSpectrum[i], store.FoldMin, store.FoldMax, h - 2);
        if (i == 0)
            canvas.MoveTo(x, y);
        else
            canvas.LineTo(x, y);
    }

    DrawAmplitudeCurves(store, canvas);

    canvas.SetPenColor(clBlack);
    canvas.SetPenStyle(PenStyle::psSolid);
    canvas.SetBrushStyle(BrushStyle::bsClear);
    // Drawn last, over the ends of the curves and the grid. The brush has to be clear here, or the
    // rectangle would fill its inside and wipe out the plot.
    canvas.Rectangle(left, top, right, bottom);
}

void DrawAmplitudeCurves(SpectrumStore& store, Canvas& canvas)
{
    const int left = store.PlotLeft;
    const int w = store.PlotRight - store.PlotLeft;
    // The amplitude curves run from row bottom - 2 up to row top, one row higher at both ends than
    // the folded spectrum.
    const int z = store.PlotBottom - 2;
    const int d = store.PlotBottom - store.PlotTop - 2;
    const std::uint32_t points = store.AmplitudePoints < std::uint32_t(kRows) ? store.AmplitudePoints : kRows;

    auto draw = [&](std::uint32_t i, int y) {
        const int x = pointX(left, w, i, store.AmplitudePoints);
        if (i == 0)
            canvas.MoveTo(x, y);
        else
            canvas.LineTo(x, y);
    };

    for (std::uint32_t i = 0; i < points; ++i) {
        // The pen is set before the segment that ends at point i, so that point decides its
        // colour. With a window of 20 to 40, the segment from 19 to 20 is lime and the one from 40
        // to 41 red.
        canvas.SetPenColor(store.AmpLow <= i && i <= store.AmpHigh ? clLime : clRed);
        draw(i, integerCurveY(z, store.AmplitudeSpectrum[i], store.AmpMin, store.AmpMax, d));
    }

    canvas.SetPenColor(clBlack);
    for (std::uint32_t i = 0; i < points; ++i)
        draw(i, floatCurveY(z, store.RowArea[i], store.AreaMin, store.AreaMax, d));

    // With no positive effect the scale's top would be 0; the curve keeps the scale of an all-zero row instead
    // (1 at the top), so negative effects still show below the zero line.
    const float effectTop = store.EffectMax != 0.0f ? store.EffectMax : 1.0f;
    canvas.SetPenColor(clYellow);
    for (std::uint32_t i = 0; i < points; ++i)
        draw(i, floatCurveY(z, store.RowEffect[i], 0.0f, effectTop, d));
}

} // namespace velofold
