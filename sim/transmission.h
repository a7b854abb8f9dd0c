#pragma once

// The transmission integral of a thick absorber, T(v) = integral of L_s(E - v) exp(-S(E)) dE, by adaptive
// Gauss-Kronrod quadrature: the simulator's own, slow and independent of the fit's nodes (calibration/transmission.h
// says what S is), so that a simulated run checks the fit rather than repeats it.

#include "hyperfine/sitemodel.h"

#include <vector>

namespace velofold {

// One line of the cross-section: S(E) = sum of thickness * kNaturalLineWidth / width / (1 + (2 (E - position) /
// width)^2), thickness being its part of the absorber's t_a.
struct ThickLine {
    double position = 0.0;
    double width = 0.0;
    double thickness = 0.0;
};

// The sites' lines, the absorber's thickness t_a shared among them by the sites' areas and the lines' intensities.
std::vector<ThickLine> thickLines(const std::vector<SiteSpec>& sites, double thickness);

// T(v) for a source line of full width sourceWidth, to an absolute error below about 1e-12.
double referenceTransmission(const std::vector<ThickLine>& lines, double sourceWidth, double velocity);

} // namespace velofold
