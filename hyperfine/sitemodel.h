#pragma once

// A hyperfine model: its sites, each of a registered kind (sitekind.h), the baseline's shape, and the parameters
// they make; and the sites of a simulated absorber with the lines they make.

#include "sitekind.h"

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velofold {

// A model: sites numbered site1, site2... in the order given, and the shape of the baseline.
struct SiteModel {
    std::vector<const SiteKind*> sites;
    bool parabolicBaseline = false;
    // The parameters kinds fit only on request (sitekind.h's Request) are fitted instead of held.
    bool freeLineRatio = false;
    bool freeOuterRatio = false;
    bool texture = false;
    // A single crystal's or an oriented foil's beam (--beam theta,phi, degrees) in each combined site's gradient
    // axes: their beam-theta, beam-phi and texture become parameters, which a fit's settings hold.
    std::optional<std::array<double, 2>> beam;
    // Per site: its isomer shift fitted as linear in its distributed parameter (a coupling parameter, sitekind.h).
    std::vector<bool> coupledShift;
    // A thick absorber: counts through the transmission integral over a source line of this full width at half
    // maximum (mm/s), with the absorber's thickness and resonant fraction fitted (thickabsorber.h); else thin.
    bool thickAbsorber = false;
    double sourceWidth = kNaturalLineWidth;
    // Per site: the name it is printed and drawn by (--name site1=Fe3+); empty, or an empty one: its number alone.
    std::vector<std::string> labels;
};

// Kind names joined by '+'. The error names the part not understood.
std::optional<SiteModel> parseSiteModel(std::string_view text, std::string& error);
// Every site whose kind has a Gaussian twin takes it (--lineshape voigt): its lines become Voigt profiles with a
// fitted siteN.gaussian-width; a distribution keeps its own spread.
void convolveWithGaussians(SiteModel& model);
// Couples site's (0-based) isomer shift to its distributed parameter; false when the model has no such site or its
// kind no such coupling.
bool coupleShift(SiteModel& model, int site);
std::string siteModelName(const SiteModel& model);

// The baseline's parameters: its level in counts per channel and, parabolic, its slope and curvature over the
// folded channels' place in -1..1.
extern const ParameterInfo kBaselineParameter;
extern const ParameterInfo kBaselineSlopeParameter;
extern const ParameterInfo kBaselineCurvatureParameter;
// A thick absorber's: its effective thickness t_a and the resonant fraction of the counts in the window.
extern const ParameterInfo kThicknessParameter;
extern const ParameterInfo kResonantFractionParameter;

// A parameter of a model: the fit's vector holds the baseline's, a thick absorber's, then each site's in its kind's
// order.
struct ParameterSlot {
    std::string name; // "baseline", "absorber.thickness", "site2.isomer-shift"
    const ParameterInfo* info = nullptr;
    int site = -1; // 0-based; -1 for the baseline's and the absorber's
};

std::vector<ParameterSlot> parameterSlots(const SiteModel& model);

// The name a short key ("is", "qs") stands for at a site of this kind (none: a site the model does not have): its
// own parameter with that key, else the first registered kind's that has one, else the key itself.
std::string parameterNameOfKey(std::string_view key, const SiteKind* kind);

// A site with known parameters, as the simulator draws it. Areas are shares of the total absorption area.
struct SiteSpec {
    const SiteKind* kind = nullptr;
    std::vector<double> values; // in the kind's order; the area's place unused
    double area = -1.0; // share; negative: not given
};

// "doublet:is=0.35,qs=0.7,width=0.28,area=0.4": the kind's name, then its parameters' short keys, each at most once;
// a parameter not given takes the kind's simulated value.
// A width is at least narrowest: the narrowest transmission line, or a thick absorber's own natural width.
std::optional<SiteSpec> parseSiteSpec(
    std::string_view text, std::string& error, double narrowest = kNarrowestTransmissionLine);

// Gives every site an area: the sites without one share what the given areas leave equally; when all are given
// they are scaled to sum to one. False with the reason when the given areas leave nothing (or are negative).
bool settleAreas(std::vector<SiteSpec>& sites, std::string& error);

struct AbsorptionLine {
    double position = 0.0; // mm/s relative to the alpha-iron centroid
    double width = 0.0;
    double area = 0.0; // share of the site's area times the site's area
};

// The lines of the sites; areas add up to the sites' areas.
std::vector<AbsorptionLine> absorptionLines(const std::vector<SiteSpec>& sites);

} // namespace velofold
