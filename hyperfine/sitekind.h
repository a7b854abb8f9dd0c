#pragma once

// A kind of site (singlet, doublet, sextet...): its parameters, described once in a table that the fit, its checks,
// its reports and the simulator all read, and its absorption. A kind is one file in hyperfine/ registered in
// kinds.cpp; nothing else knows which kinds exist.

#include "patternsearch.h"

#include "calibration/lineshape.h"

#include <limits>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velofold {

// How an uncertainty of the velocity calibration reaches a parameter. A linear drive maps every velocity v to
// v (1 + e) - h dv under a relative change e of the velocity per channel and a change h of the zero channel.
enum class CalibrationScaling {
    None, // areas, ratios: shapes the velocity scale does not touch
    Scales, // splittings, fields, widths: differences of velocities
    ScalesAndMoves, // the isomer shift: a velocity, which the zero also moves
};

// What frees a parameter that is held unless the model asks (ParameterInfo::onRequest).
enum class Request {
    FreeRatio, // --free-ratio: a sextet's 2:3 ratio, a doublet's line ratio
    FreeOuterRatio, // --free-outer-ratio: a sextet's 1:3 ratio
    Texture, // --texture: how the beam lies to the site's preferred axis
    Beam, // --beam: the beam's direction in a combined site's gradient axes, with the site's texture
};

// What the fit does with a parameter beyond solving for it.
enum class ParameterRole {
    Plain,
    Width, // a line width: at least the narrowest a transmission line can be and half a channel; refused there
    Area, // the site's absorption area (mm/s), reported as a share of all sites'; only a start can be given
};

// How a value is printed: `decimals` places, or `significant` digits when that is above 0.
struct Precision {
    int decimals = 4;
    int significant = 0;
};

struct ParameterInfo {
    std::string_view name; // "isomer-shift"
    std::string_view key; // the short form in --start, --fix and a simulated site: "is"
    std::string_view unit; // of the reported value: "mm/s", "T", "share", ""
    Precision precision;
    double lowest = -std::numeric_limits<double>::infinity(); // the solver's lower bound
    CalibrationScaling scaling = CalibrationScaling::None;
    ParameterRole role = ParameterRole::Plain;
    double simulated = 0.0; // a simulated site's value when not given
    // Fitted only when the model asks (`request`); held at `simulated` otherwise, and then no parameter at all.
    bool onRequest = false;
    std::string_view alias = {}; // a second short key
    // The absorption is even in it (a spread): the solver lets it cross zero, where its slope vanishes and a bound
    // would hold it, and the fit reports its size. `lowest` still rules what may be given.
    bool even = false;
    // The isomer shift's slope in a distribution's parameter: fitted only at the sites the model couples (--couple),
    // held at `simulated` otherwise, as onRequest.
    bool coupling = false;
    double highest = std::numeric_limits<double>::infinity(); // the solver's upper bound
    Request request = Request::FreeRatio;
};

// A texture coefficient: the mean cos^2 of the angle between the gamma beam and the site's preferred axis (a
// sextet's field, a doublet's or combined site's principal gradient axis) over the absorber, the texture taken
// symmetric about that axis. The dipole intensities are linear in it, so it stands for every such texture: 1/3 is
// a powder, 1 every axis along the beam, 0 every axis across it. Linear, its slope stays at the full alignments.
inline constexpr double kPowderTexture = 1.0 / 3.0;
inline constexpr ParameterInfo kTextureParameter { "texture", "texture", "", {}, 0.0, CalibrationScaling::None,
    ParameterRole::Plain, kPowderTexture, true, {}, false, false, 1.0, Request::Texture };

// The parameters every kind of site has, in the order kinds list them: the isomer shift first, the width and the
// area last, the kind's own between.
inline constexpr ParameterInfo kIsomerShiftParameter { "isomer-shift", "is", "mm/s", {},
    -std::numeric_limits<double>::infinity(), CalibrationScaling::ScalesAndMoves };
// A transmission line is the source's line and the absorber's folded, so it is never narrower than twice the natural
// width.
inline constexpr double kNarrowestTransmissionLine = 2.0 * kNaturalLineWidth;
inline constexpr ParameterInfo kWidthParameter { "width", "width", "mm/s", {}, kNarrowestTransmissionLine,
    CalibrationScaling::Scales, ParameterRole::Width, 0.28 };
inline constexpr ParameterInfo kAreaParameter { "area", "area", "share", {}, 0.0, CalibrationScaling::None,
    ParameterRole::Area, -1.0 };

// One absorption line of a site: where it lies (mm/s relative to the alpha-iron centroid), its full width at half
// maximum and its intensity relative to the site's other lines (a line's share of the site's area is its intensity
// over the sum of the site's).
template <class T> struct SiteLine {
    T position {};
    T width {};
    T intensity {};
};

// A quantity a site's parameters determine together, reported beside them.
struct SiteCombination {
    std::string_view name; // "quadrupole-energy"
    std::string_view unit;
    Precision precision;
    int velocityPower = 1; // how a velocity scale's relative error reaches it: e times this
    double value = 0.0;
    std::vector<double> gradient; // by the site's parameters
};

struct ParameterFamily {
    std::span<const int> members;
    std::string_view holds;
};

// A site's absorption made ready at one set of its parameters, to be evaluated at many velocities.
class SiteAbsorption {
public:
    virtual ~SiteAbsorption() = default;
    // Adds the site's fractional absorption at `velocity` to sum and, with row, factor times its derivatives by the
    // site's parameters to row at their places in the fit's parameter vector.
    virtual void accumulate(double velocity, double& sum, double factor, double* row) const = 0;
    // accumulate at n velocities: to sums[k] and, with rows, factors[k] times the derivatives to the row at rows + k
    // stride. Every sum and row element takes the same additions in the same order as from n calls of accumulate,
    // so that the numbers are the same to the last bit whichever a kind evaluates.
    virtual void accumulateAll(
        const double* velocity, int n, double* sums, const double* factors, double* rows, int stride) const
    {
        for (int k = 0; k < n; ++k)
            accumulate(velocity[k], sums[k], rows ? factors[k] : 0.0,
                rows ? rows + std::size_t(k) * std::size_t(stride) : nullptr);
    }
};

class SiteKind {
public:
    virtual ~SiteKind() = default;
    virtual std::string_view name() const = 0;
    // The site's parameters in the order they sit in the fit's vector, the optional ones included.
    virtual std::span<const ParameterInfo> parameters() const = 0;
    // The lines at the given values (in parameters()' order), which start values and the check against the
    // measured range use: the absorption's own for a kind of a few lines; for one whose absorption is no few lines
    // (a distribution of fields), lines that stand for it (its mean field's).
    virtual std::vector<SiteLine<double>> lines(const double* values) const = 0;
    // The absorption at the given values, with its derivatives (the kind's own or through Jets, see linekind.h);
    // `places` says where each parameter sits in the fit's vector (-1: held).
    virtual std::unique_ptr<SiteAbsorption> absorption(const double* values, const int* places) const = 0;
    // False when lines() only stands for the absorption (a distribution's), which the simulator then evaluates.
    virtual bool linesAreAbsorption() const { return true; }
    // The kind a distribution narrows to (a sextet for a distribution of fields), which a fit that does not resolve
    // the distribution suggests; none for a kind that is no distribution.
    virtual const SiteKind* discrete() const { return nullptr; }
    // The kind with every line convolved with a Gaussian of a fitted full width (--lineshape voigt), the same kind
    // without it for its discrete(); none for a kind with a spread of its own.
    virtual const SiteKind* withGaussianWidth() const { return nullptr; }

    // Start values: offers search the patterns the site could make over the measured range (see
    // patternsearch.h), each with the values of its parameters in parameters()' order (width, area and those it
    // does not search over keep their simulated values).
    virtual void search(PatternSearch& search) const = 0;
    // The values to start from when nothing in the spectrum is left for the site to claim.
    virtual void fallback(const PatternSearch& search, double* values) const = 0;
    // Start values made to agree with what the user holds: searched as the search left them, start the same with
    // the user's settings in.
    virtual void heldStart(const double* /*searched*/, double* /*start*/) const { }

    // Brings solved values to the one stated range of those that make the same spectrum (angles).
    virtual void settle(double* /*values*/) const { }
    // What the site's spectrum determines where its parameters need not be (a powder spectrum of a combined site
    // fixes three combinations of four quadrupole parameters), each with its gradient by the site's parameters.
    virtual std::vector<SiteCombination> combinations(const double* /*values*/) const { return {}; }
    // Parameters (indices into parameters()) the spectrum does not tell apart at these values when all are free;
    // holds says which settings make them so ("siteN" stands for the site's name).
    virtual ParameterFamily family(const double* /*values*/) const { return {}; }
};

// The registered kinds, in the order help texts list them (kinds.cpp).
const std::vector<const SiteKind*>& siteKinds();
// The kind of that name; nothing when none is.
const SiteKind* findSiteKind(std::string_view name);
// "singlet, doublet or sextet".
std::string siteKindNames(std::string_view lastJoin = "or");

} // namespace velofold
