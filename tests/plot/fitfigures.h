/*
 * Builds one complete, repeatable figure for the report tests: a velocity grid, model counts,
 * random counts about them, a curve per site and a caption. The grid has to come first, because
 * the model is evaluated on its velocities and baseline coordinates and the counts are then drawn
 * from the model. The caption is fixed text, so another seed or channel count does not change its
 * numbers.
 */
#pragma once

#include "hyperfine/hyperfinemodel.h"
#include "plot/fitreport.h"
#include "sim/poisson.h"

#include <string>
#include <vector>

namespace velofold::test {

// A sextet and a doublet as the fit would report them: the thin-absorber model at the simulator's folded velocities
// (+10 to -10 mm/s, the three channels where shift 3 wraps left out), Poisson counts about it from the seed, and each
// site's subspectrum.
inline FitFigure sextetAndDoubletFigure(int channels = 512, std::uint64_t seed = 7)
{
    std::string error;
    const ModelLayout layout = modelLayout(*parseSiteModel("sextet+doublet", error));
    std::vector<double> parameters(std::size_t(layout.count), 0.0);
    parameters[0] = 200'000.0;
    const auto set
        = [&](const char* name, double value) { parameters[std::size_t(parameterIndex(layout, name))] = value; };
    set("site1.isomer-shift", 0.0);
    set("site1.hyperfine-field", 33.0);
    set("site1.quadrupole-shift", 0.0);
    set("site1.width", 0.28);
    set("site1.area", 0.18);
    set("site2.isomer-shift", 0.35);
    set("site2.quadrupole-splitting", 0.7);
    set("site2.width", 0.3);
    set("site2.area", 0.08);

    FitFigure figure;
    std::vector<double> u;
    for (int k = 0; k < channels - 3; ++k) {
        // Any channel count is spread over the same 512-channel scale. With 512, k = 0 gives
        // channel 0 and velocity 255.5 * 10 / 256 = 9.98; with 4096 the steps are an eighth of a
        // channel, from -0.4375.
        const double channel = (k + 0.5) * 512.0 / channels - 0.5;
        figure.velocity.push_back((255.5 - channel) * 10.0 / 256.0);
        u.push_back(baselineCoordinate(channel));
    }
    const int n = int(figure.velocity.size());
    // modelCounts gets bare pointers and n, so the output must already hold n elements.
    figure.model.resize(std::size_t(n));
    modelCounts(layout, parameters.data(), figure.velocity.data(), u.data(), n, figure.model.data());
    RandomStream random(seed);
    for (const double expected : figure.model)
        figure.counts.push_back(double(poissonSample(random, expected)));
    const char* labels[] = { "site1 sextet", "site2 doublet" };
    for (int s = 0; s < 2; ++s) {
        FitFigure::Site site { labels[s], {} };
        // Each curve is the full baseline lowered by this one site's absorption, not a share of
        // the summed model.
        for (const double v : figure.velocity)
            site.curve.push_back(parameters[0] * (1.0 - siteAbsorption(layout, parameters.data(), s, v)));
        figure.sites.push_back(site);
    }
    figure.caption = { "Spectrum: 2 files: run1.big, run2.big; shift 3 (automatic); amplitude channels 46\u201365; "
                       "calibration iron.cal. Model sextet+doublet, \u03c7\u00b2/dof 1.02 (dof 497), flat baseline "
                       "200012 \u00b1 21 counts.",
        "site1 sextet: isomer shift \u22120.0012 \u00b1 0.0021 mm/s, hyperfine field 33.004 \u00b1 0.018 T, "
        "quadrupole shift 0.0031 \u00b1 0.0042 mm/s, width 0.2795 \u00b1 0.0040 mm/s, area 0.692 \u00b1 0.009.",
        "site2 doublet: isomer shift 0.3511 \u00b1 0.0034 mm/s, quadrupole splitting 0.6987 \u00b1 0.0061 mm/s, "
        "width 0.302 \u00b1 0.010 mm/s, area 0.308 \u00b1 0.009.",
        "Uncertainties are 1\u03c3, the statistical and the calibration's parts added in quadrature." };
    figure.version = "9.8.7";
    figure.date = "2024-05-06 07:08 UTC";
    return figure;
}

} // namespace velofold::test
