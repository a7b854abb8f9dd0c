/*
 * Describes a field distribution as a sum of Gaussians. Before a fit, one distribution site is
 * copied into several, with links that tie everything but field, spread and area to the first.
 * After it, the components are read back from the fitted parameters by name, three values each in
 * a fixed order, and made into the mixture's mean, sd and mode or into binned probabilities. Both
 * results take their statistical sigmas from one numerical propagation through the fit's
 * correlations, so whatever is computed there must change smoothly with the parameters.
 */
#include "fieldmixture.h"

#include "parameterlinks.h"
#include "sitemodel.h"

#include <algorithm>
#include <cmath>
#include <string_view>

namespace velofold {

namespace {

    constexpr std::string_view kBdist = "bdist";

    std::vector<int> bdistSites(const SiteModel& model)
    {
        std::vector<int> sites;
        for (std::size_t s = 0; s < model.sites.size(); ++s)
            if (model.sites[s]->name() == kBdist)
                sites.push_back(int(s));
        return sites;
    }

    // The Gaussians' common factor 1 / sqrt(2 pi) is left out, as it moves no maximum; the value
    // is therefore no normalised density. Slope and curvature are its first and second derivatives
    // in b, and either pointer may be null. Each sd must differ from zero.
    double density(const std::vector<FieldComponent>& components, double b, double* slope, double* curvature)
    {
        double p = 0.0;
        double dp = 0.0;
        double ddp = 0.0;
        for (const FieldComponent& c : components) {
            const double z = (b - c.mean) / c.sd;
            const double g = c.weight * std::exp(-0.5 * z * z) / c.sd;
            p += g;
            dp -= g * z / c.sd;
            ddp += g * (z * z - 1.0) / (c.sd * c.sd);
        }
        if (slope)
            *slope = dp;
        if (curvature)
            *curvature = ddp;
        return p;
    }

    // The highest of a grid over every component's 5 sds, then Newton's steps on the slope, so that the mode moves
    // smoothly with the components (its sigma is a derivative).
    double modeOf(const std::vector<FieldComponent>& components)
    {
        // Needs at least one component. For means of 30 and 40 with sds of 2 the grid runs from 20
        // to 50 in steps of 0.0075, fine enough to tell which of several peaks is highest; at
        // equal heights the lower field stays.
        double low = components.front().mean;
        double high = low;
        for (const FieldComponent& c : components) {
            low = std::min(low, c.mean - 5.0 * c.sd);
            high = std::max(high, c.mean + 5.0 * c.sd);
        }
        constexpr int kSteps = 4000;
        double best = low;
        double highest = -1.0;
        for (int k = 0; k <= kSteps; ++k) {
            const double b = low + (high - low) * k / kSteps;
            const double p = density(components, b, nullptr, nullptr);
            if (p > highest) {
                highest = p;
                best = b;
            }
        }
        for (int step = 0; step < 50; ++step) {
            double slope = 0.0;
            double curvature = 0.0;
            density(components, best, &slope, &curvature);
            // Newton's step leads to a maximum only where the density curves downwards; elsewhere,
            // or on NaN, the grid's point is kept. The refinement matters to propagated, which
            // shifts a field of 30 by only 3e-5, far less than a grid step.
            if (!(curvature < 0.0))
                break;
            const double move = slope / curvature;
            best -= move;
            if (std::fabs(move) < 1e-13 * std::max(1.0, std::fabs(best)))
                break;
        }
        return best;
    }

    // Writes index only when the name is found. The pointer refers into fit and lasts no longer
    // than its parameters.
    const FittedParameter* named(const HyperfineFit& fit, const std::string& name, int& index)
    {
        for (std::size_t i = 0; i < fit.parameters.size(); ++i)
            if (fit.parameters[i].name == name) {
                index = int(i);
                return &fit.parameters[i];
            }
        return nullptr;
    }

} // namespace

// Returns the error, or nothing on success. The first checks come before any change, but a failed
// coupling returns with the copies and links made so far still in place. One component is valid
// and changes nothing.
std::optional<std::string> splitIntoComponents(SiteModel& model, std::vector<std::string>& links, int components)
{
    if (components < 1)
        return "--components: " + std::to_string(components) + " is not a number of components, at least 1";
    const std::vector<int> sites = bdistSites(model);
    if (sites.size() != 1)
        return sites.empty() ? "--components splits a bdist site, which the model has not"
                             : "--components splits one bdist site; the model has " + std::to_string(sites.size());
    const int first = sites.front();
    // The flags may be fewer than the sites, so the length is checked first; a site beyond them
    // counts as uncoupled.
    const bool coupled = std::size_t(first) < model.coupledShift.size() && model.coupledShift[std::size_t(first)];
    // The field, its sd and the area are not in this list and stay each copy's own; the line ratio
    // and the slope join it only where the model frees or couples them.
    std::vector<std::string> shared = { "isomer-shift", "quadrupole-shift", "width" };
    if (model.freeLineRatio)
        shared.push_back("line-ratio");
    if (coupled)
        shared.push_back("isomer-shift-slope");
    const std::string target = "site" + std::to_string(first + 1) + ".";
    for (int k = 1; k < components; ++k) {
        // Copies go to the end, so the numbers of the existing sites, and links that name them,
        // still hold. A model of one bdist site split in three gains site2 and site3, with links
        // such as site2.width=site1.width.
        model.sites.push_back(model.sites[std::size_t(first)]);
        const int site = int(model.sites.size()) - 1;
        // Labels are either absent or one for each site; the copies get blank ones.
        if (!model.labels.empty())
            model.labels.resize(model.sites.size());
        if (coupled && !coupleShift(model, site))
            return "--components: the copy of site" + std::to_string(first + 1) + " takes no coupled isomer shift";
        for (const std::string& name : shared)
            links.push_back("site" + std::to_string(site + 1) + "." + name + "=" + target + name);
    }
    return std::nullopt;
}

// The weights may have any positive sum, areas for instance, as they are normalised here. The
// variance is the mean of sd^2 + mean^2 less the square of the overall mean: equal weights at 30
// and 40 with sds of 2 give 1254 - 1225 = 29, an sd of 5.4.
MixtureMoments mixtureMoments(const std::vector<FieldComponent>& components)
{
    double total = 0.0;
    for (const FieldComponent& c : components)
        total += c.weight;
    std::vector<FieldComponent> normalised = components;
    double mean = 0.0;
    double second = 0.0;
    for (FieldComponent& c : normalised) {
        c.weight /= total;
        mean += c.weight * c.mean;
        second += c.weight * (c.sd * c.sd + c.mean * c.mean);
    }
    // Rounding can take the difference slightly below zero for a very narrow mixture, hence the
    // floor before the root.
    return { mean, std::sqrt(std::max(0.0, second - mean * mean)), modeOf(normalised) };
}

namespace {

    // The components' means, sds and areas as indices into the fit's parameters, three a component; none when one
    // is missing or the model has fewer than two bdist sites.
    std::vector<int> componentIndices(const HyperfineFit& fit, const std::vector<int>& sites)
    {
        std::vector<int> indices;
        if (sites.size() < 2)
            return indices;
        // The order field, sd, area is what componentsAt unpacks and what mixtureBins steps
        // through by threes.
        for (int site : sites)
            for (const char* key : { ".hyperfine-field", ".hyperfine-field-sd", ".area" }) {
                int index = -1;
                if (!named(fit, "site" + std::to_string(site + 1) + key, index))
                    return {};
                indices.push_back(index);
            }
        return indices;
    }

    std::vector<FieldComponent> componentsAt(const std::vector<double>& at)
    {
        std::vector<FieldComponent> components;
        // The area, last of the three, goes first as the component's weight.
        for (std::size_t k = 0; 3 * k + 2 < at.size(); ++k)
            components.push_back({ at[3 * k + 2], at[3 * k], at[3 * k + 1] });
        return components;
    }

    // Quantities of the components' parameters with their statistical sigmas by the delta method: central
    // differences of each quantity in each parameter, J, then J C J^T with C_ij = r_ij s_i s_j of the statistical
    // sigmas.
    template <class F>
    std::vector<std::pair<double, double>> propagated(const HyperfineFit& fit, const std::vector<int>& indices, F of)
    {
        std::vector<double> x;
        for (int index : indices)
            x.push_back(fit.parameters[std::size_t(index)].value);
        // The function given must return the same number of quantities at every call, since the
        // differences below are matched by position.
        const std::vector<double> centre = of(x);
        std::vector<std::vector<double>> jacobian(centre.size(), std::vector<double>(x.size(), 0.0));
        for (std::size_t i = 0; i < x.size(); ++i) {
            // A millionth of the value, 3.3e-5 for a field of 33, but never under 1e-9, so that a
            // parameter at zero still gets a step to divide by.
            const double h = 1e-6 * std::max(1e-3, std::fabs(x[i]));
            std::vector<double> up = x;
            std::vector<double> down = x;
            up[i] += h;
            down[i] -= h;
            const std::vector<double> a = of(up);
            const std::vector<double> b = of(down);
            for (std::size_t q = 0; q < centre.size(); ++q)
                jacobian[q][i] = (a[q] - b[q]) / (2.0 * h);
        }
        const std::size_t n = fit.parameters.size();
        const auto covariance = [&](std::size_t i, std::size_t j) {
            const std::size_t a = std::size_t(indices[i]);
            const std::size_t b = std::size_t(indices[j]);
            // The correlations are a flat n x n table over all the fit's parameters, not just
            // those in indices. Without a table of that size the parameters count as independent,
            // and only the diagonal contributes.
            const double r = a == b ? 1.0 : (fit.correlation.size() == n * n ? fit.correlation[a * n + b] : 0.0);
            return r * fit.parameters[a].statisticalSigma * fit.parameters[b].statisticalSigma;
        };
        std::vector<std::pair<double, double>> made;
        for (std::size_t q = 0; q < centre.size(); ++q) {
            double variance = 0.0;
            for (std::size_t i = 0; i < x.size(); ++i)
                for (std::size_t j = 0; j < x.size(); ++j)
                    variance += jacobian[q][i] * covariance(i, j) * jacobian[q][j];
            // Rounding in the correlations can leave a tiny negative sum, which would make the
            // root NaN.
            made.push_back({ centre[q], std::sqrt(std::max(0.0, variance)) });
        }
        return made;
    }

    // The probability of each bin of fields [b - step/2, b + step/2] under the mixture, weights normalised.
    std::vector<double> binProbabilities(
        const std::vector<FieldComponent>& components, const std::vector<double>& at, double step)
    {
        double total = 0.0;
        for (const FieldComponent& c : components)
            total += c.weight;
        std::vector<double> p;
        for (double b : at) {
            double sum = 0.0;
            for (const FieldComponent& c : components) {
                const double scale = std::sqrt(2.0) * c.sd;
                // The Gaussian's exact integral over the bin, so that wide bins are right too: a
                // bin reaching one sd to either side of the mean gets 0.5 * (erf(0.707) -
                // erf(-0.707)) = 0.683.
                sum += c.weight / total * 0.5
                    * (std::erf((b + 0.5 * step - c.mean) / scale) - std::erf((b - 0.5 * step - c.mean) / scale));
            }
            p.push_back(sum);
        }
        return p;
    }

} // namespace

std::vector<FittedParameter> fieldMixture(const HyperfineFit& fit, const SiteModel& model)
{
    const std::vector<int> sites = bdistSites(model);
    const std::vector<int> indices = componentIndices(fit, sites);
    // Also the way out for a model with a single distribution, which is no mixture.
    if (indices.empty())
        return {};
    // The order mean, sd, mode must agree with kMixtureNames, which the loop below reads by the
    // same index.
    const auto figures = propagated(fit, indices, [](const std::vector<double>& at) {
        const MixtureMoments m = mixtureMoments(componentsAt(at));
        return std::vector<double> { m.mean, m.sd, m.mode };
    });
    // Fields scale with the velocity: the calibration's part of each is the first mean's relative one.
    const FittedParameter& field = fit.parameters[std::size_t(indices.front())];
    // A first mean of 33 with a calibration sigma of 0.033 gives 0.001, so a mixture sd of 5 gets
    // 0.005. A mean of zero has no relative error and gives none.
    const double relative = field.value != 0.0 ? field.calibrationSigma / std::fabs(field.value) : 0.0;
    std::vector<FittedParameter> made;
    for (std::size_t q = 0; q < figures.size(); ++q) {
        // Starts as a copy of the first component's field, so that whatever is not overwritten
        // here is taken from it. The result is no fitted parameter itself, so it is neither fixed
        // nor linked, and it is placed at the last distribution site.
        FittedParameter p = field;
        p.name = kMixtureNames[q];
        p.value = figures[q].first;
        p.statisticalSigma = figures[q].second;
        p.calibrationSigma = std::fabs(p.value) * relative;
        p.sigma = std::hypot(p.statisticalSigma, p.calibrationSigma);
        p.fixed = false;
        p.follows.clear();
        p.site = sites.back();
        made.push_back(p);
    }
    return made;
}

std::vector<HistogramBin> mixtureBins(const HyperfineFit& fit, const SiteModel& model, double step)
{
    const std::vector<int> indices = componentIndices(fit, bdistSites(model));
    if (indices.empty() || !(step > 0.0))
        return {};
    // The range covers four sds to either side of each mean; the absolute value keeps it from
    // shrinking if an sd is negative.
    double low = fit.parameters[std::size_t(indices.front())].value;
    double high = low;
    for (std::size_t k = 0; k < indices.size(); k += 3) {
        const double mean = fit.parameters[std::size_t(indices[k])].value;
        const double sd = std::fabs(fit.parameters[std::size_t(indices[k + 1])].value);
        low = std::min(low, mean - 4.0 * sd);
        high = std::max(high, mean + 4.0 * sd);
    }
    // On the step's multiples, so that the bins fall where a histogram's of that step would.
    std::vector<double> at;
    // With low at 22.3 and a step of 0.5 the first bin is 44 * 0.5 = 22, and none starts below 0.
    // The half step at the end lets in the bin that reaches over high.
    for (double b = std::max(0.0, std::floor(low / step)) * step; b <= high + 0.5 * step; b += step)
        at.push_back(b);
    // The bins' fields are held while the parameters are varied; if they moved along, the sigmas
    // would not belong to fixed bins.
    const auto bins = propagated(
        fit, indices, [&](const std::vector<double>& x) { return binProbabilities(componentsAt(x), at, step); });
    std::vector<HistogramBin> made;
    for (std::size_t k = 0; k < at.size(); ++k)
        made.push_back({ at[k], bins[k].first, bins[k].second });
    return made;
}

} // namespace velofold
