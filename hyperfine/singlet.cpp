// A singlet: one line at the isomer shift, as an absorber with neither an electric field gradient nor a field at
// the nucleus shows.

#include "linekind.h"

namespace velofold {

namespace {

    struct Singlet {
        static constexpr std::string_view kName = "singlet";
        static constexpr ParameterInfo kParameters[] = { kIsomerShiftParameter, kWidthParameter, kAreaParameter };
        static constexpr int kLines = 1;

        template <class T> static void lines(const T* v, SiteLine<T>* lines) { lines[0] = { v[0], v[1], T(1.0) }; }

        static void search(PatternSearch& search)
        {
            for (double v = search.low(); v <= search.high(); v += search.step())
                search.consider([&](int) { return v; }, [&](double* values) { values[0] = v; });
        }

        static void fallback(const PatternSearch& search, double* values) { values[0] = search.middle(); }
    };

} // namespace

const SiteKind& singletKind()
{
    static const LineKind<Singlet> kind;
    return kind;
}

} // namespace velofold
