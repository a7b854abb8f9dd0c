// A doublet's and a sextet's textured intensities against the dipole pattern by hand: a Delta m = +-1 line goes as
// 1 + cos^2 of the beam's angle to the axis, a Delta m = 0 line as 2 sin^2, the doublet's +-1/2 line as the sum of
// both of its transitions, 5/3 - cos^2. Fits of textured and asymmetric spectra find the texture and the ratios.

#include "hyperfine/globalsearch.h"
#include "hyperfine/hyperfinefit.h"
#include "hyperfine/sitemodel.h"
#include "simulatedfold.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <sstream>
#include <string>
#include <vector>

namespace velofold {
namespace {

    constexpr double kRadiansPerDegree = std::numbers::pi / 180.0;

    std::vector<double> siteIntensities(const char* site)
    {
        std::string error;
        const std::optional<SiteSpec> spec = parseSiteSpec(site, error);
        EXPECT_TRUE(spec) << error;
        std::vector<double> made;
        for (const SiteLine<double>& line : spec->kind->lines(spec->values.data()))
            made.push_back(line.intensity);
        return made;
    }

    std::vector<double> overFirst(std::vector<double> values)
    {
        const double first = values.front();
        for (double& v : values)
            v /= first;
        return values;
    }

    TEST(Texture, IntensitiesFollowTheDipolePattern)
    {
        for (double angle : { 0.0, 20.0, 45.0, 70.0, 90.0 }) {
            SCOPED_TRACE(angle);
            const double c2 = std::pow(std::cos(angle * kRadiansPerDegree), 2);
            std::ostringstream text;
            text.precision(17);
            text << c2;
            const std::string at = text.str();
            const auto sextet = overFirst(siteIntensities(("sextet:bhf=33,texture=" + at).c_str()));
            const double byHand[6]
                = { 3.0 * (1.0 + c2), 4.0 * (1.0 - c2), 1.0 + c2, 1.0 + c2, 4.0 * (1.0 - c2), 3.0 * (1.0 + c2) };
            for (int l = 0; l < 6; ++l)
                EXPECT_NEAR(sextet[std::size_t(l)], byHand[l] / byHand[0], 1e-12) << l;
            // Lower line the +-1/2 one; a line ratio given as well multiplies the upper.
            const auto doublet = siteIntensities(("doublet:qs=1,ratio=1.5,texture=" + at).c_str());
            EXPECT_NEAR(doublet[1] / doublet[0], 1.5 * (1.0 + c2) / (5.0 / 3.0 - c2), 1e-12);
        }
        // The limits the field's direction makes: across the beam 3:4:1, along it 3:0:1.
        const auto across = overFirst(siteIntensities("sextet:texture=0"));
        const auto along = overFirst(siteIntensities("sextet:texture=1"));
        const double acrossShares[6] = { 3.0, 4.0, 1.0, 1.0, 4.0, 3.0 };
        const double alongShares[6] = { 3.0, 0.0, 1.0, 1.0, 0.0, 3.0 };
        for (int l = 0; l < 6; ++l) {
            EXPECT_NEAR(across[std::size_t(l)], acrossShares[l] / 3.0, 1e-12) << l;
            EXPECT_NEAR(along[std::size_t(l)], alongShares[l] / 3.0, 1e-12) << l;
        }
        // The outer ratio is the first line over the third at any angle.
        const auto outer = siteIntensities("sextet:outer=2.4,texture=0.7");
        EXPECT_NEAR(outer[0] / outer[2], 2.4, 1e-12);
        EXPECT_NEAR(outer[5] / outer[3], 2.4, 1e-12);
    }

    // Held at a powder's texture a site's intensities are the powder's to the last bit, so that fits without
    // --texture keep their numbers; averaged over the angle's cosine, a texture is a powder.
    TEST(Texture, APowdersTextureAndItsAverageAreThePowder)
    {
        const std::vector<double> sextet = siteIntensities("sextet");
        const std::vector<double> powder = { 3.0, 2.0, 1.0, 1.0, 2.0, 3.0 };
        EXPECT_EQ(sextet, powder);
        EXPECT_EQ(siteIntensities("doublet"), std::vector<double>({ 1.0, 1.0 }));
        const double nodes[3] = { 0.1127016653792583, 0.5, 0.8872983346207417 };
        const double weights[3] = { 5.0 / 18.0, 8.0 / 18.0, 5.0 / 18.0 };
        for (const char* kind : { "sextet:ratio=2.6", "doublet:ratio=1.3" }) {
            SCOPED_TRACE(kind);
            const std::vector<double> plain = siteIntensities(kind);
            std::vector<double> averaged(plain.size(), 0.0);
            for (int k = 0; k < 3; ++k) {
                std::ostringstream at;
                at.precision(17);
                at << kind << ",texture=" << nodes[k] * nodes[k];
                const std::vector<double> made = siteIntensities(at.str().c_str());
                for (std::size_t l = 0; l < made.size(); ++l)
                    averaged[l] += weights[k] * made[l];
            }
            for (std::size_t l = 0; l < plain.size(); ++l)
                EXPECT_NEAR(averaged[l], plain[l], 1e-12) << l;
        }
    }

    const FittedParameter& parameterOf(const HyperfineFit& fit, const std::string& name)
    {
        for (const FittedParameter& p : fit.parameters)
            if (p.name == name)
                return p;
        throw std::runtime_error("no parameter " + name);
    }

    // Simulated textured and asymmetric spectra fitted from the searched starts, as the command fits, with the option
    // that frees what made them: every parameter within 3 sigma of the truth.
    TEST(Texture, FitsFindTheTextureAndTheRatios)
    {
        struct Case {
            const char* site;
            const char* model;
            bool texture, freeRatio, freeOuterRatio;
            std::uint64_t seed;
        };
        const Case cases[] = {
            { "sextet:is=0.3,bhf=33,qs=0.05,texture=0.08,width=0.3", "sextet", true, false, false, 61 },
            { "sextet:is=0.3,bhf=33,qs=0.05,texture=0.75,outer=2.6,width=0.3", "sextet", true, false, true, 62 },
            { "doublet:is=0.9,qs=1.8,texture=0.88,width=0.3", "doublet", true, false, false, 63 },
            { "doublet:is=0.9,qs=1.8,ratio=0.8,width=0.3", "doublet", false, true, false, 64 },
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.site);
            std::string error;
            const SiteSpec site = *parseSiteSpec(c.site, error);
            SiteSpec drawn = site;
            drawn.area = 1.0;
            const test::Folded folded = test::foldedRun({ drawn }, c.seed, 10.0, 0, 300'000'000, 0.15);
            HyperfineFitOptions options;
            options.model = *parseSiteModel(c.model, error);
            options.model.texture = c.texture;
            options.model.freeLineRatio = c.freeRatio;
            options.model.freeOuterRatio = c.freeOuterRatio;
            const HyperfineFit fit = searchSpectrum(folded.counts, test::trueCalibration(10.0), 0, options);
            ASSERT_TRUE(fit.ok) << fit.reason;
            EXPECT_LT(fit.chi2PerDegree, 1.15);
            const std::span<const ParameterInfo> parameters = site.kind->parameters();
            for (std::size_t j = 0; j + 1 < parameters.size(); ++j) {
                const ParameterInfo& p = parameters[j];
                const bool freed = !p.onRequest || (p.request == Request::Texture && c.texture)
                    || (p.request == Request::FreeRatio && c.freeRatio)
                    || (p.request == Request::FreeOuterRatio && c.freeOuterRatio);
                if (!freed)
                    continue;
                const FittedParameter& fitted = parameterOf(fit, "site1." + std::string(p.name));
                EXPECT_GT(fitted.sigma, 0.0) << fitted.name;
                EXPECT_LT(std::fabs(fitted.value - site.values[j]), 3.0 * fitted.sigma)
                    << fitted.name << " " << fitted.value << " +- " << fitted.sigma << ", true " << site.values[j];
            }
        }
    }

    // A plain fit from its own start, not the command's search: with a powder's equal shares the start took a
    // textured doublet's strong line for a narrow pair (its weaker line deeper than the true weak line), and the fit
    // closed the pair onto one line, refused, from a texture of 0.7 up. Each texture comes back within 3 sigma.
    TEST(Texture, APlainFitKeepsATexturedDoubletsTwoLines)
    {
        const std::pair<double, std::uint64_t> cases[]
            = { { 0.0, 63 }, { 0.2, 64 }, { 0.7, 65 }, { 0.8, 66 }, { 0.88, 64 }, { 0.95, 68 } };
        for (const auto& [texture, seed] : cases) {
            SCOPED_TRACE(testing::Message() << "texture " << texture);
            std::string error;
            SiteSpec site = *parseSiteSpec("doublet:is=0.9,qs=1.8,width=0.3,texture=" + std::to_string(texture), error);
            site.area = 1.0;
            const test::Folded folded = test::foldedRun({ site }, seed, 10.0, 0, 300'000'000, 0.15);
            HyperfineFitOptions options;
            options.model = *parseSiteModel("doublet", error);
            options.model.texture = true;
            const HyperfineFit fit = fitSpectrum(folded.counts, test::trueCalibration(10.0), 0, options);
            ASSERT_TRUE(fit.ok) << fit.reason;
            EXPECT_LT(fit.chi2PerDegree, 1.15);
            for (const auto& [name, truth] : { std::pair { "site1.isomer-shift", 0.9 },
                     std::pair { "site1.quadrupole-splitting", 1.8 }, std::pair { "site1.texture", texture } }) {
                const FittedParameter& fitted = parameterOf(fit, name);
                EXPECT_LT(std::fabs(fitted.value - truth), 3.0 * fitted.sigma)
                    << name << " " << fitted.value << " +- " << fitted.sigma;
            }
        }
    }

} // namespace
} // namespace velofold
