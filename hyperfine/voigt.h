#pragma once

// The Voigt profile: a Lorentzian line (a nucleus's natural and the absorber's broadening) convolved with a
// Gaussian spread of its position (a distribution of fields or splittings, a disordered site), through the
// Faddeeva function, exact to rounding where the pseudo-Voigt sums are good to a percent.

#include <complex>

namespace velofold {

// w(z) = exp(-z^2) erfc(-i z) for Im z >= 0, and its derivative; relative error below 1e-12 there.
struct Faddeeva {
    std::complex<double> value;
    std::complex<double> derivative;
};
Faddeeva faddeeva(std::complex<double> z);

// The area-normalised Voigt profile at offset x from its centre, of Gaussian standard deviation |spread| (even in
// it) and Lorentzian half width at half maximum `halfWidth` (> 0), with its derivatives by the three; a Lorentzian at
// spread 0.
struct VoigtValue {
    double value = 0.0;
    double byOffset = 0.0;
    double bySpread = 0.0;
    double byHalfWidth = 0.0;
};
VoigtValue voigtProfile(double x, double spread, double halfWidth);

} // namespace velofold
