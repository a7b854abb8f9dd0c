/*
 * Evaluates a fitted model at the spectrum's own points and splits it up: the whole curve, the
 * curve with no absorption, each site by itself and the lines behind it. All the parts come from
 * the same value vector, so they agree with each other.
 */
#include "fitcurve.h"

#include "hyperfinemodel.h"

#include <numbers>

namespace velofold {

FitCurve fitCurve(const SiteModel& model, const HyperfineFit& fit, const SpectrumData& data)
{
    const ModelLayout layout = modelLayout(model);
    const int n = int(data.velocity.size());
    const std::vector<double> values(fit.modelValues.begin(), fit.modelValues.begin() + layout.count);
    FitCurve curve;
    curve.velocity = data.velocity;
    curve.counts = data.counts;
    curve.model.resize(std::size_t(n));
    modelCounts(layout, values.data(), data.velocity.data(), data.u.data(), n, curve.model.data());
    // The baseline is the model with every area at zero.
    std::vector<double> none = values;
    for (const ModelLayout::Site& site : layout.sites)
        none[std::size_t(site.area)] = 0.0;
    curve.baseline.resize(std::size_t(n));
    modelCounts(layout, none.data(), data.velocity.data(), data.u.data(), n, curve.baseline.data());
    for (int s = 0; s < int(layout.sites.size()); ++s) {
        std::vector<double> part(std::size_t(n), 0.0);
        // A site's absorption is a fraction of the baseline: 0.1 where the baseline is 1000 gives
        // 900. The other sites are left out, so the parts do not add up to the model.
        for (int i = 0; i < n; ++i)
            part[std::size_t(i)] = curve.baseline[std::size_t(i)]
                * (1.0 - siteAbsorption(layout, values.data(), s, data.velocity[std::size_t(i)]));
        curve.sites.push_back(std::move(part));
        for (const AbsorptionLine& line : siteLines(layout, values.data(), s))
            curve.lines.push_back({ s, line.position, line.width, line.area * 2.0 / (std::numbers::pi * line.width) });
    }
    return curve;
}

} // namespace velofold
