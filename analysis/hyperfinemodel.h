#pragma once

// The thin-absorber spectrum of a site model: counts(v) = B(u) * (1 - sum over lines of d_l * L(v; c_l, W)), L a
// Lorentzian of full width at half maximum W and peak 1, B flat or B0 * (1 + b1 u + b2 u^2) with u the folded
// channel's place in -1..1. A line's depth d_l = A * w_l / (pi W / 2) follows from its site's absorption area A
// (mm/s) and its share w_l of the site's lines.

#include "sitemodel.h"

#include <vector>

namespace velofold {

// Where each site's parameters sit in the fit's parameter vector (see parameterSlots for the order).
struct ModelLayout {
    SiteModel model;
    std::vector<ParameterSlot> slots;
    struct SiteIndices {
        int isomerShift = -1;
        int splitting = -1; // quadrupole splitting (doublet) or quadrupole shift 2 eps (sextet)
        int field = -1;
        int lineRatio = -1; // -1: the powder ratio
        int width = -1;
        int area = -1;
    };
    std::vector<SiteIndices> sites;
    int count = 0;
};

ModelLayout modelLayout(const SiteModel& model);

// The baseline's coordinate for folded channel k.
inline double baselineCoordinate(double channel) { return (channel - 255.5) / 256.0; }

// Counts at n points (velocity, baseline coordinate). With jacobian (n x layout.count, row-major) also the
// derivatives of every count by every parameter.
void modelCounts(const ModelLayout& layout, const double* parameters, const double* velocity, const double* u, int n,
    double* counts, double* jacobian = nullptr);

// One site's fractional absorption at a velocity (the subspectrum a report draws under the fit).
double siteAbsorption(const ModelLayout& layout, const double* parameters, int site, double velocity);

// The lines of one site at the given parameters, for checks against the velocity range.
std::vector<AbsorptionLine> siteLines(const ModelLayout& layout, const double* parameters, int site);

} // namespace velofold
