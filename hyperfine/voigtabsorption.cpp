/*
 * Sums a site's Voigt lines and their derivatives at one velocity. The constructor reduces the
 * Jets to plain numbers per line plus one packed list of nonzero derivatives, since none of that
 * depends on velocity. accumulate then needs one profile per line and the chain rule through that
 * list.
 */
#include "voigt.h"
#include "voigtkind.h"

#include <algorithm>

namespace velofold {

VoigtAbsorption::VoigtAbsorption(const SiteLine<SiteJet>* lines, const SiteJet* spreads, int count,
    const double* values, const int* places, std::span<const ParameterInfo> parameters)
{
    const auto areaAt = std::find_if(
        parameters.begin(), parameters.end(), [](const ParameterInfo& p) { return p.role == ParameterRole::Area; });
    const int area = int(areaAt - parameters.begin());
    SiteJet total(0.0);
    for (int l = 0; l < count; ++l)
        total += lines[l].intensity;
    // Appends the nonzero derivatives of the parameters that have a column (place not negative)
    // and returns the list's new end.
    const auto derivatives = [&](auto by) {
        for (int j = 0; j < int(parameters.size()); ++j)
            if (const double d = by(j); places[j] >= 0 && d != 0.0)
                m_derivatives.push_back({ places[j], d });
        return m_derivatives.size();
    };
    for (int l = 0; l < count; ++l) {
        const SiteLine<SiteJet>& from = lines[l];
        const SiteJet share = from.intensity / total;
        Line line { from.position.a, spreads[l].a, 0.5 * from.width.a, values[area] * share.a, 0, 0, 0, 0, 0 };
        line.byCentre = m_derivatives.size();
        // Each call's result ends one run and starts the next, so these calls must keep the order
        // of the bounds in accumulate.
        line.bySpread = derivatives([&](int j) { return from.position.v[j]; });
        line.byWidth = derivatives([&](int j) { return spreads[l].v[j]; });
        line.byArea = derivatives([&](int j) { return from.width.v[j]; });
        line.end = derivatives([&](int j) { return j == area ? share.a : values[area] * share.v[j]; });
        m_lines.push_back(line);
    }
}

void VoigtAbsorption::accumulate(double velocity, double& sum, double factor, double* row) const
{
    for (const Line& line : m_lines) {
        const VoigtValue profile = voigtProfile(velocity - line.centre, line.spread, line.halfWidth);
        sum += line.area * profile.value;
        if (!row)
            continue;
        const double scaled = factor * line.area;
        // The centre enters as velocity minus centre, hence the minus; the list holds derivatives
        // by full width, hence the 0.5. The area's term leaves line.area out.
        const double by[4] = { -scaled * profile.byOffset, scaled * profile.bySpread,
            0.5 * scaled * profile.byHalfWidth, factor * profile.value };
        const std::size_t bounds[5] = { line.byCentre, line.bySpread, line.byWidth, line.byArea, line.end };
        for (int part = 0; part < 4; ++part)
            for (std::size_t d = bounds[part]; d < bounds[part + 1]; ++d)
                row[m_derivatives[d].place] += by[part] * m_derivatives[d].by;
    }
}

} // namespace velofold
