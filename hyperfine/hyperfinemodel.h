#pragma once

// The spectrum of a site model: counts(v) = B(u) * T(sum over sites of their absorption at v), T the absorber's
// transmission (thin: 1 - sum), B flat or B0 * (1 + b1 u + b2 u^2) with u the folded channel's place in -1..1. A
// site's lines are Lorentzians of full width at half maximum W, line l of depth A * s_l / (pi W / 2) for the site's
// absorption area A (mm/s) and the line's share s_l of the site's lines.

#include "absorber.h"
#include "sitemodel.h"

#include <memory>
#include <vector>

namespace velofold {

class TransmissionCache;

// Where each site's parameters sit in the fit's parameter vector (see parameterSlots for the order).
struct ModelLayout {
    SiteModel model;
    std::vector<ParameterSlot> slots;
    struct Site {
        const SiteKind* kind = nullptr;
        std::vector<int> places; // per parameter of the kind: its index in the vector; -1 when held
        int area = -1;
        int width = -1;
    };
    std::vector<Site> sites;
    int count = 0;
    // A thick absorber's parameters and the integral's nodes (thickabsorber.h); -1 and none when thin.
    int thickness = -1;
    int fraction = -1;
    // The thickness's place holds f t_a instead of t_a: the solver's choice, as a thin absorption fixes only their
    // product and t_a and f alone make a curved valley.
    bool thicknessTimesFraction = false;
    std::shared_ptr<TransmissionCache> transmission;
};

ModelLayout modelLayout(const SiteModel& model);

// Where the parameter of that name ("site1.width") sits; -1 when the model has none.
int parameterIndex(const ModelLayout& layout, std::string_view name);

// The baseline's coordinate for folded channel k.
inline double baselineCoordinate(double channel) { return (channel - 255.5) / 256.0; }

// One site's values in its kind's order, the held ones at the kind's value.
std::vector<double> siteValues(const ModelLayout& layout, const double* parameters, int site);

// The sites' summed absorption at the parameters.
CrossSection crossSection(const ModelLayout& layout, const double* parameters);

// Counts at n points (velocity, baseline coordinate), through the model's thick absorber when it has one. With jacobian
// (n x layout.count, row-major) also the derivatives of every count by every parameter.
void modelCounts(const ModelLayout& layout, const double* parameters, const double* velocity, const double* u, int n,
    double* counts, double* jacobian = nullptr, const Absorber& absorber = thinAbsorber());

// One site's fractional absorption at a velocity (the subspectrum a report draws under the fit).
double siteAbsorption(const ModelLayout& layout, const double* parameters, int site, double velocity);

// The fractional absorption of thin-absorber lines at a velocity.
double linesAbsorption(const std::vector<AbsorptionLine>& lines, double velocity);

// The lines of one site at the given parameters (see SiteKind::lines), for start values and the checks against the
// velocity range.
std::vector<AbsorptionLine> siteLines(const ModelLayout& layout, const double* parameters, int site);

} // namespace velofold
