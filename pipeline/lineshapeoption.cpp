/*
 * Checks the line shape's name before a model changes, applies it, then couples the shift of each
 * named site in model after model. The first couple refused ends the work, and models changed
 * until then stay changed.
 */
#include "lineshapeoption.h"

#include <string_view>

namespace velofold {

namespace {

    // The 0-based site of "siteN" or "siteN.is=a+b*X" (the isomer shift linear in the distributed X); -1 for
    // anything else.
    int coupledSite(std::string_view text)
    {
        if (!text.starts_with("site"))
            return -1;
        text.remove_prefix(4);
        const std::size_t digits = text.find_first_not_of("0123456789");
        // Without a non-digit, digits is npos: number takes the whole text and rest stays empty.
        const std::string_view number = text.substr(0, digits);
        const std::string_view rest = digits == std::string_view::npos ? std::string_view() : text.substr(digits);
        // Three digits at most keep stoi in range. site12 gives 11; site0 and site01 are refused,
        // as is a formula with nothing after the star.
        if (number.empty() || number.size() > 3 || number.front() == '0'
            || !(rest.empty() || (rest.starts_with(".is=a+b*") && rest.size() > 8)))
            return -1;
        return std::stoi(std::string(number)) - 1;
    }

} // namespace

std::optional<std::string> applyLineShape(
    std::vector<SiteModel>& models, const std::string& lineshape, const std::vector<std::string>& couples)
{
    if (!lineshape.empty() && lineshape != "lorentzian" && lineshape != "voigt")
        return "--lineshape: '" + lineshape + "' is not lorentzian or voigt";
    if (lineshape == "voigt")
        for (SiteModel& model : models)
            convolveWithGaussians(model);
    for (const std::string& couple : couples)
        for (SiteModel& model : models)
            if (!coupleShift(model, coupledSite(couple)))
                return "--couple: '" + couple
                    + "' names no field distribution of every model (siteN or siteN.is=a+b*B, a bdist)";
    return std::nullopt;
}

} // namespace velofold
