/*
 * Turns the two option strings into an absorber choice and writes it into every model. A returned
 * string is the refusal, nullopt is success. Parsing finishes before a model is touched, so a
 * refusal leaves them all unchanged.
 */
#include "absorberoption.h"

#include "text/numbers.h"

#include <charconv>
#include <cmath>

namespace velofold {

std::optional<std::string> parseAbsorber(
    const std::string& absorber, const std::string& sourceWidth, AbsorberChoice& choice)
{
    if (!absorber.empty() && absorber != "thin" && absorber != "thick")
        return "--absorber: '" + absorber + "' is not thin or thick";
    const bool thick = absorber == "thick";
    double width = kNaturalLineWidth;
    if (!sourceWidth.empty()) {
        if (!thick)
            return std::string("--source-width: only a thick absorber (--absorber thick) sees the source's line");
        const char* end = sourceWidth.data() + sourceWidth.size();
        // from_chars stops at the first character it cannot use, so "0.2mm" leaves ptr short of
        // end and is refused. It also reads "inf" and "nan", which the finiteness test turns away.
        const auto parsed = std::from_chars(sourceWidth.data(), end, width);
        // Written to three places, the natural width itself passes.
        if (parsed.ec != std::errc() || parsed.ptr != end || !std::isfinite(width) || !(width >= kNaturalLineWidth)
            || !(width <= 10.0))
            return "--source-width: '" + sourceWidth + "' is not a width in mm/s from the natural "
                + formatDecimal(kNaturalLineWidth, 3) + " to 10";
    }
    // Assigned only here, so a refused option leaves the caller's choice alone.
    choice = { thick, width };
    return std::nullopt;
}

std::optional<std::string> applyAbsorber(
    std::vector<SiteModel>& models, const std::string& absorber, const std::string& sourceWidth)
{
    AbsorberChoice choice;
    if (std::optional<std::string> why = parseAbsorber(absorber, sourceWidth, choice))
        return why;
    for (SiteModel& model : models) {
        model.thickAbsorber = choice.thick;
        model.sourceWidth = choice.sourceWidth;
    }
    return std::nullopt;
}

} // namespace velofold
