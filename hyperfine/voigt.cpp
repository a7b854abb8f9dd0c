#include "voigt.h"

#include <array>
#include <cmath>
#include <numbers>

namespace velofold {

namespace {

    // Weideman's rational series (SIAM J. Numer. Anal. 31, 1994): w(z) = 2 p(Z) / (L - iz)^2 + 1 / (sqrt(pi) (L - iz))
    // with Z = (L + iz) / (L - iz) and p a polynomial whose coefficients are a cosine transform of
    // exp(-t^2) (L^2 + t^2). 32 terms keep the error near 1e-13 over the upper half plane.
    constexpr int kTerms = 32;

    struct Series {
        double scale; // L
        std::array<double, kTerms> coefficients; // of Z^0 .. Z^(kTerms - 1)
    };

    Series makeSeries()
    {
        Series series {};
        const int m = 2 * kTerms;
        const double scale = std::sqrt(kTerms / std::numbers::sqrt2);
        series.scale = scale;
        for (int n = 1; n <= kTerms; ++n) {
            double sum = 0.0;
            for (int k = -m + 1; k <= m - 1; ++k) {
                const double t = scale * std::tan(0.5 * k * std::numbers::pi / m);
                sum += std::exp(-t * t) * (scale * scale + t * t) * std::cos(std::numbers::pi * k * n / m);
            }
            series.coefficients[std::size_t(n - 1)] = sum / (2.0 * m);
        }
        return series;
    }

} // namespace

Faddeeva faddeeva(std::complex<double> z)
{
    static const Series series = makeSeries();
    const std::complex<double> i(0.0, 1.0);
    const double scale = series.scale;
    const std::complex<double> below = scale - i * z;
    const std::complex<double> inverse = 1.0 / below;
    const std::complex<double> big = (scale + i * z) * inverse;
    std::complex<double> p = 0.0;
    std::complex<double> dp = 0.0;
    for (int n = kTerms - 1; n >= 0; --n) {
        dp = dp * big + p;
        p = p * big + series.coefficients[std::size_t(n)];
    }
    const double rootPi = std::sqrt(std::numbers::pi);
    const std::complex<double> inverse2 = inverse * inverse;
    const std::complex<double> value = 2.0 * p * inverse2 + inverse / rootPi;
    // dZ/dz = 2 i L / (L - iz)^2, d(L - iz)^-n / dz = i n (L - iz)^-(n+1): differentiated term by term, which stays
    // accurate far out where -2 z w + 2i / sqrt(pi) loses its digits to cancellation.
    const std::complex<double> derivative
        = (4.0 * i * scale * dp * inverse2 + 4.0 * i * p * inverse) * inverse2 + i * inverse2 / rootPi;
    return { value, derivative };
}

VoigtValue voigtProfile(double x, double spread, double halfWidth)
{
    if (spread < 0.0) {
        VoigtValue even = voigtProfile(x, -spread, halfWidth);
        even.bySpread = -even.bySpread;
        return even;
    }
    if (spread == 0.0) {
        const double d = x * x + halfWidth * halfWidth;
        const double value = halfWidth / (std::numbers::pi * d);
        return { value, -2.0 * x * value / d, 0.0, value / halfWidth - 2.0 * halfWidth * value / d };
    }
    const double root2 = std::numbers::sqrt2 * spread;
    const std::complex<double> z(x / root2, halfWidth / root2);
    const Faddeeva w = faddeeva(z);
    const double norm = 1.0 / (root2 * std::sqrt(std::numbers::pi));
    const double value = w.value.real() * norm;
    // z moves by 1 / root2 with x, by i / root2 with the half width and by -z / spread with the spread.
    const std::complex<double> byZ = w.derivative * norm;
    return { value, byZ.real() / root2, -(byZ * z).real() / spread - value / spread, -byZ.imag() / root2 };
}

} // namespace velofold
