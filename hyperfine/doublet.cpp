// A quadrupole doublet: two lines of equal area at isomer-shift -+ quadrupole-splitting / 2, as an electric field
// gradient splits the 3/2 level of a nucleus without a field.

#include "linekind.h"

namespace velofold {

namespace {

    struct Doublet {
        static constexpr std::string_view kName = "doublet";
        static constexpr ParameterInfo kParameters[]
            = { kIsomerShiftParameter, { "quadrupole-splitting", "qs", "mm/s", {}, 0.0, CalibrationScaling::Scales },
                  kWidthParameter, kAreaParameter };
        static constexpr int kLines = 2;

        template <class T> static void lines(const T* v, SiteLine<T>* lines)
        {
            lines[0] = { v[0] - 0.5 * v[1], v[2], T(1.0) };
            lines[1] = { v[0] + 0.5 * v[1], v[2], T(1.0) };
        }

        static void search(PatternSearch& search)
        {
            const double low = search.low();
            const double high = search.high();
            // Lines closer than most of a width do not show as two.
            for (double splitting = 0.75 * search.width(); splitting <= high - low; splitting += search.step())
                for (double v = low + 0.5 * splitting; v <= high - 0.5 * splitting; v += search.step())
                    search.consider([&](int l) { return l == 0 ? v - 0.5 * splitting : v + 0.5 * splitting; },
                        [&](double* values) {
                            values[0] = v;
                            values[1] = splitting;
                        });
        }

        static void fallback(const PatternSearch& search, double* values)
        {
            values[0] = search.middle();
            values[1] = search.width();
        }
    };

} // namespace

const SiteKind& doubletKind()
{
    static const LineKind<Doublet> kind;
    return kind;
}

} // namespace velofold
