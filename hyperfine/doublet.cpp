// A quadrupole doublet: two lines at isomer-shift -+ quadrupole-splitting / 2, as an electric field gradient splits
// the 3/2 level of a nucleus without a field; of equal area in a powder, the upper one line-ratio times the lower
// (--free-ratio: Goldanskii-Karyagin or texture), or as a texture makes them (--texture).

#include "linekind.h"

#include <algorithm>
#include <vector>

namespace velofold {

namespace {

    struct Doublet {
        static constexpr std::string_view kName = "doublet";
        static constexpr ParameterInfo kParameters[]
            = { kIsomerShiftParameter, { "quadrupole-splitting", "qs", "mm/s", {}, 0.0, CalibrationScaling::Scales },
                  { "line-ratio", "ratio", "", {}, 0.0, CalibrationScaling::None, ParameterRole::Plain, 1.0, true },
                  kTextureParameter, kWidthParameter, kAreaParameter };
        static constexpr int kLines = 2;

        template <class T> static void lines(const T* v, SiteLine<T>* lines)
        {
            // The upper line taken as the +-3/2 one (a positive gradient): 1 + cos^2 against 5/3 - cos^2 of the beam's
            // angle to the gradient's axis.
            const T order = textureOrder(v[3]);
            lines[0] = { v[0] - 0.5 * v[1], v[4], T(1.0) * (1.0 - 0.5 * order) };
            lines[1] = { v[0] + 0.5 * v[1], v[4], v[2] * (1.0 + 0.5 * order) };
        }

        static void search(PatternSearch& search)
        {
            const double low = search.low();
            const double high = search.high();
            // Lines closer than most of a width do not show as two. Sought with a texture's unequal shares (the
            // start's texture not a powder's), the widest first: of the patterns they rate alike, a strong line and
            // any weak one deep enough, the widest, not a pair on the strong line.
            std::vector<double> splittings;
            for (double splitting = 0.75 * search.width(); splitting <= high - low; splitting += search.step())
                splittings.push_back(splitting);
            if (textureOrder(search.values()[3]) != 0.0)
                std::reverse(splittings.begin(), splittings.end());
            for (auto splitting = splittings.begin(); splitting != splittings.end(); ++splitting)
                for (double v = low + 0.5 * *splitting; v <= high - 0.5 * *splitting; v += search.step())
                    search.consider([&](int l) { return l == 0 ? v - 0.5 * *splitting : v + 0.5 * *splitting; },
                        [&](double* values) {
                            values[0] = v;
                            values[1] = *splitting;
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
