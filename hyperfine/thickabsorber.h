#pragma once

// A thick absorber's counts: N(v) = B(u) [(1 - f) + f T(v)], T the transmission integral of calibration/transmission.h
// over the sites' cross-section: each site's lines with the site's own width W and peak t_a w_s s_l Gamma_0 / W for
// the site's share w_s of the absorption and the line's share s_l of the site's. The sites' areas only give their
// shares.

#include "hyperfinemodel.h"

#include "calibration/transmission.h"

namespace velofold {

// modelCounts for a model with a thick absorber (layout.model.thickAbsorber).
void thickCounts(const ModelLayout& layout, const double* parameters, const double* velocity, const double* u, int n,
    double* counts, double* jacobian);

} // namespace velofold
