// A distribution of quadrupole splittings, Gaussian about its mean, as paramagnetic glasses and disordered ferric
// sites show: the doublets share the isomer shift and the width. Each line lies half the splitting from the centre,
// so a Gaussian of splittings of standard deviation s spreads each line by s / 2, a Voigt profile.

#include "voigtkind.h"

namespace velofold {

const SiteKind& doubletKind();

namespace {

    struct SplittingDistribution {
        static constexpr std::string_view kName = "qsdist";
        // The isomer shift and the splitting first, in the doublet's order: its search sets them. No isomer shift
        // linear in the splitting: it would spread the two lines by (slope -+ 1/2) sd, and one spectrum shows each
        // line's spread but not its sign, so two couplings give every pair of widths.
        static constexpr ParameterInfo kParameters[] = { kIsomerShiftParameter,
            { "quadrupole-splitting", "qs", "mm/s", {}, 0.0, CalibrationScaling::Scales, ParameterRole::Plain, 0.0,
                false, "mean" },
            { "quadrupole-splitting-sd", "sd", "mm/s", {}, 0.0, CalibrationScaling::Scales, ParameterRole::Plain, 0.1,
                false, {}, true },
            kWidthParameter, kAreaParameter };
        static constexpr int kSpread = 2;
        static constexpr int kLines = 2;

        template <class T> static void lines(const T* v, SiteLine<T>* lines, T* spreads)
        {
            lines[0] = { v[0] - 0.5 * v[1], v[3], T(1.0) };
            lines[1] = { v[0] + 0.5 * v[1], v[3], T(1.0) };
            spreads[0] = 0.5 * v[2];
            spreads[1] = 0.5 * v[2];
        }

        static const SiteKind& discrete() { return doubletKind(); }
        static void search(PatternSearch& search) { doubletKind().search(search); }
        static void fallback(const PatternSearch& search, double* values) { doubletKind().fallback(search, values); }
    };

} // namespace

const SiteKind& splittingDistributionKind()
{
    static const VoigtKind<SplittingDistribution> kind;
    return kind;
}

} // namespace velofold
