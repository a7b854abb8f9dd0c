#pragma once

// The sites of a hyperfine model and the absorption lines each one makes: the one description of the line
// geometry that the fit, its start values and the simulator all use.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velofold {

enum class SiteType { Singlet, Doublet, Sextet };

// The field of alpha-iron at room temperature, T: the pattern of kAlphaIronLines scales with B_hf / this.
inline constexpr double kAlphaIronField = 33.0;
// Area of line 2 over line 3 of a sextet whose moments point every way (3:2:1:1:2:3).
inline constexpr double kPowderLineRatio = 2.0;

// Where line l of a site lies: isomer shift + perSplitting * splitting + perField * field, mm/s, the splitting
// being the quadrupole splitting of a doublet or the quadrupole shift 2 eps of a sextet, and its area relative to
// the site's other lines: base + perRatio * (line-2-3 ratio).
struct LineGeometry {
    double perSplitting = 0.0;
    double perField = 0.0;
    double base = 1.0;
    double perRatio = 0.0;
};

int lineCount(SiteType type);
LineGeometry lineGeometry(SiteType type, int line);
const char* siteTypeName(SiteType type);

// A model: sites numbered site1, site2... in the order given, and the shape of the baseline.
struct SiteModel {
    std::vector<SiteType> sites;
    bool parabolicBaseline = false;
    // The sextets' line-2-3 ratio is fitted instead of held at the powder value.
    bool freeLineRatio = false;
};

// "singlet", "doublet", "sextet" joined by '+'. The error names the part not understood.
std::optional<SiteModel> parseSiteModel(std::string_view text, std::string& error);
std::string siteModelName(const SiteModel& model);

// What a parameter of the model is. The fit's parameter vector holds, in order: the baseline (and, parabolic, its
// slope and curvature), then per site: isomer shift, splitting (doublet: quadrupole splitting; sextet: hyperfine
// field, quadrupole shift and, when free, the line ratio), width and absorption area (mm/s: the integral of the
// site's fractional absorption over velocity; reported as the site's share of all sites').
enum class ParameterKind {
    Baseline,
    BaselineSlope,
    BaselineCurvature,
    IsomerShift,
    QuadrupoleSplitting,
    HyperfineField,
    QuadrupoleShift,
    LineRatio,
    Width,
    Area
};

struct ParameterSlot {
    std::string name; // "baseline", "site2.isomer-shift"
    ParameterKind kind = ParameterKind::Baseline;
    int site = -1; // 0-based; -1 for the baseline
};

std::vector<ParameterSlot> parameterSlots(const SiteModel& model);

// A site with known parameters, as the simulator draws it. Areas are shares of the total absorption area.
struct SiteSpec {
    SiteType type = SiteType::Singlet;
    double isomerShift = 0.0; // mm/s relative to the alpha-iron centroid
    double splitting = 0.0; // doublet: quadrupole splitting; sextet: quadrupole shift 2 eps; mm/s
    double field = 0.0; // sextet: T
    double lineRatio = kPowderLineRatio;
    double width = 0.28; // full width at half maximum, mm/s
    double area = -1.0; // share; negative: not given
};

// "doublet:is=0.35,qs=0.7,width=0.28,area=0.4". Keys: is, qs (doublet quadrupole splitting, sextet quadrupole
// shift), bhf (T), ratio (sextet line 2 over line 3), width, area.
std::optional<SiteSpec> parseSiteSpec(std::string_view text, std::string& error);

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
