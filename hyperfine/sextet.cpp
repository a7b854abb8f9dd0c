// A magnetic sextet: the six allowed lines between the split 1/2 and 3/2 levels in a hyperfine field, placed as
// alpha-iron's at 33 T scaled by the field, moved by a small quadrupole shift, with areas O:R:1:1:R:O (3:2:1:1:2:3 in a
// powder), or as a texture of the field's directions makes them.

#include "linekind.h"

#include "calibration/alphairon.h"

namespace velofold {

namespace {

    // The field of alpha-iron at room temperature, T: the pattern of kAlphaIronLines scales with B_hf / this.
    constexpr double kAlphaIronField = 33.0;

    struct Sextet {
        static constexpr std::string_view kName = "sextet";
        // R is 2 for moments that point every way (a powder), 0 along the beam, 4 across it; O is 3 for a thin
        // absorber however its moments point.
        static constexpr ParameterInfo kParameters[]
            = { kIsomerShiftParameter, { "hyperfine-field", "bhf", "T", { 3, 0 }, 0.0, CalibrationScaling::Scales },
                  { "quadrupole-shift", "qs", "mm/s", {}, -std::numeric_limits<double>::infinity(),
                      CalibrationScaling::Scales, ParameterRole::Plain, 0.0, false, "qshift" },
                  { "line-ratio", "ratio", "", {}, 0.0, CalibrationScaling::None, ParameterRole::Plain, 2.0, true },
                  { "outer-ratio", "outer", "", {}, 0.0, CalibrationScaling::None, ParameterRole::Plain, 3.0, true, {},
                      false, false, std::numeric_limits<double>::infinity(), Request::FreeOuterRatio },
                  kTextureParameter, kWidthParameter, kAreaParameter };
        static constexpr int kLines = 6;

        // A quadrupole shift eps moves the outer lines up and the four inner ones down; 2 eps is its parameter.
        static constexpr double kPerShift[kLines] = { 0.5, -0.5, -0.5, -0.5, -0.5, 0.5 };
        static constexpr double kPerField[kLines]
            = { kAlphaIronLines[0] / kAlphaIronField, kAlphaIronLines[1] / kAlphaIronField,
                  kAlphaIronLines[2] / kAlphaIronField, kAlphaIronLines[3] / kAlphaIronField,
                  kAlphaIronLines[4] / kAlphaIronField, kAlphaIronLines[5] / kAlphaIronField };

        template <class T> static void lines(const T* v, SiteLine<T>* lines)
        {
            // Delta m = 0 lines go as 2 sin^2 of the beam's angle to the field, the others as 1 + cos^2.
            const T order = textureOrder(v[5]);
            const T across = 1.0 + 0.5 * order;
            for (int l = 0; l < kLines; ++l) {
                const bool middle = l == 1 || l == 4;
                const bool outermost = l == 0 || l == 5;
                lines[l] = { v[0] + kPerShift[l] * v[2] + kPerField[l] * v[1], v[6],
                    middle ? v[3] * (1.0 - order) : (outermost ? v[4] : T(kAlphaIronIntensities[l])) * across };
            }
        }

        static void search(PatternSearch& search)
        {
            const double low = search.low();
            const double high = search.high();
            const double step = search.step();
            const double outer = -kPerField[0]; // mm/s per T, half the 1-6 distance
            const double fieldStep = step / outer;
            for (double field = 2.0 * search.width() / outer; field * outer <= 0.5 * (high - low); field += fieldStep)
                for (double shift : { 0.0, -0.2, 0.2, -0.4, 0.4 })
                    for (double v = low + field * outer; v <= high - field * outer; v += step)
                        search.consider([&](int l) { return v + kPerShift[l] * shift + kPerField[l] * field; },
                            [&](double* values) {
                                values[0] = v;
                                values[1] = field;
                                values[2] = shift;
                            });
        }

        static void fallback(const PatternSearch& search, double* values)
        {
            values[0] = search.middle();
            values[1] = 20.0;
        }
    };

} // namespace

const SiteKind& sextetKind()
{
    static const LineKind<Sextet> kind;
    return kind;
}

} // namespace velofold
