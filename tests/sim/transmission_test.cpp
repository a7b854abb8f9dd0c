#include "sim/transmission.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

namespace velofold {
namespace {

    // A single line's absorbed area, the integral of 1 - T(v) over all v, does not depend on the source and is
    // (pi / 2) t Gamma_0 exp(-P / 2) (I0(P / 2) + I1(P / 2)) with P = t Gamma_0 / W the line's peak (the classic
    // saturation of the area with thickness). Taken over v = c + (W + W_s) / 2 tan(theta) by the midpoint rule, which
    // the mapped integrand, smooth up to theta = +-pi / 2, makes converge fast.
    TEST(Transmission, SingleLineAreaSaturatesAsTheBesselFunctionsSay)
    {
        for (const double t : { 0.01, 1.0, 10.0, 30.0 })
            for (const double width : { kNaturalLineWidth, 0.3 })
                for (const double source : { kNaturalLineWidth, 0.3 }) {
                    const std::vector<ThickLine> lines = { { 0.4, width, t } };
                    const double half = 0.5 * (width + source);
                    constexpr int kSteps = 2000;
                    double area = 0.0;
                    for (int i = 0; i < kSteps; ++i) {
                        const double theta = std::numbers::pi * ((i + 0.5) / kSteps - 0.5);
                        const double v = 0.4 + half * std::tan(theta);
                        const double secant = 1.0 / std::cos(theta);
                        area += (1.0 - referenceTransmission(lines, source, v)) * half * secant * secant;
                    }
                    area *= std::numbers::pi / kSteps;
                    const double p = t * kNaturalLineWidth / width;
                    const double expected = 0.5 * std::numbers::pi * t * kNaturalLineWidth * std::exp(-0.5 * p)
                        * (std::cyl_bessel_i(0.0, 0.5 * p) + std::cyl_bessel_i(1.0, 0.5 * p));
                    EXPECT_NEAR(area, expected, 1e-7 * expected)
                        << "t " << t << ", width " << width << ", source " << source;
                }
    }

    // Thin, the integral is the source's line over the absorber's, a Lorentzian of the two widths summed with the
    // absorber line's area; at resonance with a source far wider than the line, the line's area alone shows.
    TEST(Transmission, ThinLimitIsTheConvolutionOfTheTwoLines)
    {
        constexpr double t = 1e-6;
        const std::vector<ThickLine> lines = { { -0.2, 0.25, t }, { 1.3, 0.15, 2.0 * t } };
        for (const double v : { -3.0, -0.2, 0.0, 0.9, 1.3, 6.0 }) {
            double expected = 0.0;
            for (const ThickLine& line : lines) {
                const double sum = line.width + 0.13;
                const double x = 2.0 * (v - line.position) / sum;
                expected += line.thickness * kNaturalLineWidth / sum / (1.0 + x * x);
            }
            EXPECT_NEAR(1.0 - referenceTransmission(lines, 0.13, v), expected, 1e-5 * expected) << "at " << v;
        }
    }

} // namespace
} // namespace velofold
