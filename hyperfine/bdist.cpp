// A distribution of hyperfine fields, Gaussian about its mean, as nanoparticles, amorphous alloys and substituted
// oxides show: every field's sextet shares the isomer shift, the quadrupole shift, the Lorentzian width and the line
// ratio. A line's place is linear in the field, so a Gaussian of fields of standard deviation s spreads line l by a
// Gaussian of s times its mm/s per tesla, and the sum over the fields is a Voigt profile per line, exact.

#include "voigtkind.h"

#include "calibration/alphairon.h"

#include <cmath>

namespace velofold {

const SiteKind& sextetKind();

namespace {

    // The sextet's pattern, read off its lines once: each line's mm/s per tesla and per mm/s of quadrupole shift
    // (its parameters are the isomer shift, field, shift, ratio, width and area).
    struct SextetPattern {
        double perField[6];
        double perShift[6];
    };

    const SextetPattern& sextetPattern()
    {
        static const SextetPattern pattern = [] {
            SextetPattern made {};
            // Every value the sextet reads, at a simulated site's; only the field or the shift moves the lines.
            std::vector<double> byField;
            for (const ParameterInfo& parameter : sextetKind().parameters())
                byField.push_back(parameter.simulated);
            byField[0] = 0.0;
            std::vector<double> byShift = byField;
            byField[1] = 1.0;
            byField[2] = 0.0;
            byShift[1] = 0.0;
            byShift[2] = 1.0;
            const std::vector<SiteLine<double>> field = sextetKind().lines(byField.data());
            const std::vector<SiteLine<double>> shift = sextetKind().lines(byShift.data());
            for (std::size_t l = 0; l < 6; ++l) {
                made.perField[l] = field[l].position;
                made.perShift[l] = shift[l].position;
            }
            return made;
        }();
        return pattern;
    }

    struct FieldDistribution {
        static constexpr std::string_view kName = "bdist";
        // The isomer shift, field and quadrupole shift first and in the sextet's order: its search sets them.
        static constexpr ParameterInfo kParameters[] = { kIsomerShiftParameter,
            { "hyperfine-field", "bhf", "T", { 3, 0 }, 0.0, CalibrationScaling::Scales, ParameterRole::Plain, 0.0,
                false, "mean" },
            { "quadrupole-shift", "qs", "mm/s", {}, -std::numeric_limits<double>::infinity(),
                CalibrationScaling::Scales, ParameterRole::Plain, 0.0, false, "qshift" },
            { "hyperfine-field-sd", "sd", "T", { 3, 0 }, 0.0, CalibrationScaling::Scales, ParameterRole::Plain, 1.0,
                false, {}, true },
            // d isomer shift / d field, mm/s per T: a field's sextet lies at is + slope (field - mean).
            { "isomer-shift-slope", "slope", "mm/s/T", { 0, 3 }, -std::numeric_limits<double>::infinity(),
                CalibrationScaling::Scales, ParameterRole::Plain, 0.0, false, {}, false, true },
            { "line-ratio", "ratio", "", {}, 0.0, CalibrationScaling::None, ParameterRole::Plain, 2.0, true },
            kWidthParameter, kAreaParameter };
        static constexpr int kSpread = 3;
        static constexpr int kLines = 6;

        template <class T> static void lines(const T* v, SiteLine<T>* lines, T* spreads)
        {
            const SextetPattern& pattern = sextetPattern();
            for (int l = 0; l < kLines; ++l) {
                const bool middle = l == 1 || l == 4;
                lines[l] = { v[0] + pattern.perShift[l] * v[2] + pattern.perField[l] * v[1], v[6],
                    middle ? v[5] : T(kAlphaIronIntensities[l]) };
                // Signed: the profile is even in its spread.
                spreads[l] = (pattern.perField[l] + v[4]) * v[3];
            }
        }

        static const SiteKind& discrete() { return sextetKind(); }
        static void search(PatternSearch& search) { sextetKind().search(search); }
        static void fallback(const PatternSearch& search, double* values) { sextetKind().fallback(search, values); }
    };

} // namespace

const SiteKind& fieldDistributionKind()
{
    static const VoigtKind<FieldDistribution> kind;
    return kind;
}

} // namespace velofold
