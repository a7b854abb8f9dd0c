#include "hyperfine/hyperfinefit.h"
#include "hyperfine/hyperfinemodel.h"
#include "hyperfine/voigt.h"
#include "simulatedfold.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <string>
#include <vector>

namespace velofold {
namespace {

    // w(z) at points over the upper half plane, from scipy.special.wofz (SciPy 1.10.1).
    TEST(Voigt, FaddeevaMatchesAnIndependentEvaluation)
    {
        const struct {
            double x, y, re, im;
        } cases[] = {
            { 0, 0.001, 0.99887262008115085, 0 },
            { 0.3, 0.05, 0.86889198198912343, 0.29293565136562388 },
            { 1, 0.2, 0.37315291385841065, 0.47899144857076031 },
            { 2.5, 0.7, 0.075087652937332008, 0.21954582524890132 },
            { 4, 0.01, 0.00039260442161786867, 0.14595247645468312 },
            { 0.01, 3, 0.17899956275650425, 0.00054371812067313251 },
            { 7, 2, 0.021853396687438291, 0.075009635935424812 },
            { 25, 0.5, 0.00045225734443087923, 0.02257661394076392 },
            { 1e-08, 40, 0.014100335983377817, 3.5228842528748525e-12 },
        };
        for (const auto& c : cases) {
            const Faddeeva w = faddeeva({ c.x, c.y });
            const double size = std::hypot(c.re, c.im);
            EXPECT_NEAR(w.value.real(), c.re, 1e-12 * size) << c.x << " + " << c.y << "i";
            EXPECT_NEAR(w.value.imag(), c.im, 1e-12 * size) << c.x << " + " << c.y << "i";
            // w' = -2 z w + 2i / sqrt(pi), from the reference value.
            const std::complex<double> z(c.x, c.y);
            const std::complex<double> slope = -2.0 * z * std::complex<double>(c.re, c.im)
                + std::complex<double>(0.0, 2.0 / std::sqrt(std::numbers::pi));
            EXPECT_NEAR(std::abs(w.derivative - slope), 0.0, 1e-10 * std::max(1.0, std::abs(slope)));
        }
    }

    double gaussianDensity(double x, double sd)
    {
        return std::exp(-0.5 * x * x / (sd * sd)) / (sd * std::sqrt(2.0 * std::numbers::pi));
    }

    // f convolved with a Gaussian of standard deviation sd at x, by Simpson's rule over n steps of +-reach sds.
    template <typename F> double gaussianConvolution(const F& f, double x, double sd, double reach, int n)
    {
        const double h = 2.0 * reach * sd / n;
        double sum = 0.0;
        for (int k = 0; k <= n; ++k) {
            const double t = -reach * sd + k * h;
            const double weight = k == 0 || k == n ? 1.0 : (k % 2 == 1 ? 4.0 : 2.0);
            sum += weight * gaussianDensity(t, sd) * f(x - t);
        }
        return sum * h / 3.0;
    }

    // The convolution of a Gaussian and a Lorentzian over +-12 standard deviations.
    double convolution(double x, double sd, double halfWidth)
    {
        const auto lorentzian
            = [halfWidth](double d) { return halfWidth / (std::numbers::pi * (d * d + halfWidth * halfWidth)); };
        return gaussianConvolution(lorentzian, x, sd, 12.0, 24000);
    }

    // The profile against a numerical convolution and against scipy.special.voigt_profile (SciPy 1.10.1), to 1e-6 of
    // its peak; a Lorentzian at no spread and the same at the other sign of it; its derivatives against differences.
    TEST(Voigt, ProfileIsTheConvolutionOfAGaussianAndALorentzian)
    {
        const struct {
            double x, sd, halfWidth, scipy;
        } cases[] = {
            { 0, 0.3, 0.1, 1.0387039161202563 },
            { 0.4, 0.3, 0.1, 0.5357081523405155 },
            { 1.5, 0.05, 0.14, 0.0196993916705074 },
            { -2, 1.0, 0.2, 0.068863386659538936 },
            { 0.2, 0.001, 0.14, 0.74772892001560376 },
            { 10, 0.4, 0.14, 0.00044770144192825262 },
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(std::to_string(c.x) + " sd " + std::to_string(c.sd) + " hwhm " + std::to_string(c.halfWidth));
            const double peak = voigtProfile(0.0, c.sd, c.halfWidth).value;
            const VoigtValue at = voigtProfile(c.x, c.sd, c.halfWidth);
            EXPECT_NEAR(at.value, c.scipy, 1e-6 * peak);
            EXPECT_NEAR(at.value, convolution(c.x, c.sd, c.halfWidth), 1e-6 * peak);
            EXPECT_EQ(voigtProfile(c.x, -c.sd, c.halfWidth).value, at.value);
            const double h = 1e-6;
            const auto difference = [&](double dx, double ds, double dw) {
                return (voigtProfile(c.x + dx, c.sd + ds, c.halfWidth + dw).value
                           - voigtProfile(c.x - dx, c.sd - ds, c.halfWidth - dw).value)
                    / (2.0 * h);
            };
            const double scale = peak / std::min(c.sd, c.halfWidth);
            EXPECT_NEAR(at.byOffset, difference(h, 0, 0), 1e-6 * scale);
            EXPECT_NEAR(at.bySpread, difference(0, h, 0), 1e-6 * scale);
            EXPECT_NEAR(at.byHalfWidth, difference(0, 0, h), 1e-6 * scale);
            EXPECT_NEAR(voigtProfile(c.x, -c.sd, c.halfWidth).bySpread, -at.bySpread, 1e-12 * scale);
        }
        for (double x : { 0.0, 0.07, 0.5, 3.0 }) {
            const double lorentzian = 0.14 / (std::numbers::pi * (x * x + 0.14 * 0.14));
            EXPECT_NEAR(voigtProfile(x, 0.0, 0.14).value, lorentzian, 1e-15);
            EXPECT_NEAR(voigtProfile(x, 1e-7, 0.14).value, lorentzian, 1e-9);
            EXPECT_NEAR(voigtProfile(x, 0.0, 0.14).byOffset, voigtProfile(x, 1e-7, 0.14).byOffset, 1e-6);
            EXPECT_NEAR(voigtProfile(x, 0.0, 0.14).byHalfWidth, voigtProfile(x, 1e-7, 0.14).byHalfWidth, 1e-6);
        }
    }

    double siteAbsorptionAt(const SiteKind& kind, std::vector<double> values, double velocity)
    {
        const std::vector<int> held(values.size(), -1);
        double sum = 0.0;
        kind.absorption(values.data(), held.data())->accumulate(velocity, sum, 0.0, nullptr);
        return sum;
    }

    // A distribution's absorption is the sum of its discrete sites, weighed by the distribution: here a direct sum over
    // a fine grid of fields (splittings) by the trapezoid rule, of sextets (doublets) through the plain kinds, the
    // fields' with the isomer shift linear in the field and without. At no spread it is the plain kind's.
    TEST(Distribution, AbsorptionIsTheWeightedSumOfDiscreteSites)
    {
        const SiteKind& sextet = *findSiteKind("sextet");
        const SiteKind& doublet = *findSiteKind("doublet");
        const SiteKind& bdist = *findSiteKind("bdist");
        const SiteKind& qsdist = *findSiteKind("qsdist");
        struct Case {
            const SiteKind& distribution;
            std::vector<double> values; // the distribution's
            int mean, spread; // their places
            const SiteKind& discrete;
            // The discrete site's values at a value of the distributed parameter.
            std::vector<double> (*at)(const std::vector<double>& values, double distributed);
        };
        const Case cases[] = {
            // The isomer shift falling by 0.008 mm/s a tesla, which spreads line 1 more than line 6.
            { bdist, { 0.3, 45.0, -0.1, 2.3, -0.008, 2.5, 0.3, 0.8 }, 1, 3, sextet,
                [](const std::vector<double>& v, double field) {
                    return std::vector<double> { v[0] + v[4] * (field - v[1]), field, v[2], v[5], 3.0, kPowderTexture,
                        v[6], v[7] };
                } },
            { bdist, { 0.3, 45.0, -0.1, 2.3, 0.0, 2.5, 0.3, 0.8 }, 1, 3, sextet,
                [](const std::vector<double>& v, double field) {
                    return std::vector<double> { v[0], field, v[2], v[5], 3.0, kPowderTexture, v[6], v[7] };
                } },
            { qsdist, { 0.35, 0.9, 0.3, 0.28, 0.6 }, 1, 2, doublet,
                [](const std::vector<double>& v, double splitting) {
                    return std::vector<double> { v[0], splitting, 1.0, kPowderTexture, v[3], v[4] };
                } },
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.distribution.name()));
            const double mean = c.values[std::size_t(c.mean)];
            const double sd = c.values[std::size_t(c.spread)];
            const int steps = 1000;
            const double h = 16.0 * sd / steps;
            double peak = 0.0;
            for (double v = -10.0; v <= 10.0; v += 0.026) {
                double sum = 0.0;
                for (int k = 0; k <= steps; ++k) {
                    const double value = mean - 8.0 * sd + k * h;
                    const double weight = (k == 0 || k == steps ? 0.5 : 1.0) * h * gaussianDensity(value - mean, sd);
                    sum += weight * siteAbsorptionAt(c.discrete, c.at(c.values, value), v);
                }
                const double own = siteAbsorptionAt(c.distribution, c.values, v);
                peak = std::max(peak, own);
                ASSERT_NEAR(own, sum, 1e-6 * std::max(peak, 0.01)) << v;
            }
            std::vector<double> narrow = c.values;
            narrow[std::size_t(c.spread)] = 0.0;
            for (double v = -10.0; v <= 10.0; v += 0.05)
                ASSERT_NEAR(siteAbsorptionAt(c.distribution, narrow, v),
                    siteAbsorptionAt(c.discrete, c.at(narrow, mean), v), 1e-12)
                    << v;
        }
    }

    // A doublet's lines convolved with a Gaussian of full width 0.25 against the plain doublet's absorption convolved
    // by Simpson's rule.
    TEST(Distribution, AGaussianWidthConvolvesTheLines)
    {
        const SiteKind& doublet = *findSiteKind("doublet");
        const SiteKind& twin = *doublet.withGaussianWidth();
        EXPECT_EQ(twin.name(), "doublet");
        EXPECT_EQ(twin.parameters().back().name, "gaussian-width");
        EXPECT_EQ(findSiteKind("bdist")->withGaussianWidth(), nullptr);
        const double sd = 0.25 / (2.0 * std::sqrt(2.0 * std::numbers::ln2));
        const std::vector<double> plain = { 0.3, 0.9, 1.0, kPowderTexture, 0.28, 0.7 };
        const auto lines = [&](double u) { return siteAbsorptionAt(doublet, plain, u); };
        for (double v = -3.0; v <= 3.0; v += 0.037)
            ASSERT_NEAR(siteAbsorptionAt(twin, { 0.3, 0.9, 1.0, kPowderTexture, 0.28, 0.7, 0.25 }, v),
                gaussianConvolution(lines, v, sd, 8.0, 4000), 1e-7)
                << v;
    }

    // With voigt, every site's lines convolved with a Gaussian (--lineshape voigt); with couple, site1's isomer shift
    // linear in its distributed parameter (--couple site1).
    HyperfineFit fitDistribution(
        const test::Folded& folded, const std::string& model, bool voigt = false, bool couple = false)
    {
        std::string error;
        HyperfineFitOptions options;
        options.model = *parseSiteModel(model, error);
        if (voigt)
            convolveWithGaussians(options.model);
        if (couple)
            EXPECT_TRUE(coupleShift(options.model, 0));
        return fitSpectrum(folded.counts, test::trueCalibration(10.0), 0, options);
    }

    double fittedValue(const HyperfineFit& fit, const std::string& name, double FittedParameter::*field)
    {
        for (const FittedParameter& p : fit.parameters)
            if (p.name == name)
                return p.*field;
        ADD_FAILURE() << "no " << name;
        return 0.0;
    }

    // Distributions simulated and fitted from automatic starts, every distributed and shared parameter within 3
    // sigma of the truth: a Gaussian of fields, a two-peaked one (as two, each site matched to the peak nearer its
    // field), the Gaussian beside a doublet, a Gaussian of splittings, and that as a doublet of Voigt lines.
    TEST(Distribution, FitsFindTheDistributionsThatMadeTheSpectra)
    {
        struct Check {
            const char* name;
            double truth;
        };
        struct Case {
            std::vector<std::string> sites;
            const char* model;
            std::vector<Check> checks;
            bool voigt = false;
            bool couple = false;
        };
        const Case cases[] = {
            { { "bdist:is=0.3,mean=45,sd=2.3,qs=-0.05" }, "bdist",
                { { "site1.hyperfine-field", 45.0 }, { "site1.hyperfine-field-sd", 2.3 }, { "site1.isomer-shift", 0.3 },
                    { "site1.quadrupole-shift", -0.05 }, { "site1.width", 0.28 } } },
            { { "bdist:is=0.3,mean=48,sd=1.0,area=0.6", "bdist:is=0.3,mean=42,sd=1.5" }, "bdist+bdist",
                { { "site1.hyperfine-field", 48.0 }, { "site1.hyperfine-field-sd", 1.0 }, { "site1.area", 0.6 },
                    { "site2.hyperfine-field", 42.0 }, { "site2.hyperfine-field-sd", 1.5 },
                    { "site2.isomer-shift", 0.3 } } },
            { { "bdist:is=0.3,mean=45,sd=2.3", "doublet:is=0.35,qs=0.7,area=0.2" }, "bdist+doublet",
                { { "site1.hyperfine-field", 45.0 }, { "site1.hyperfine-field-sd", 2.3 },
                    { "site2.isomer-shift", 0.35 }, { "site2.quadrupole-splitting", 0.7 }, { "site2.area", 0.2 } } },
            { { "qsdist:is=0.35,qs=0.7,sd=0.3" }, "qsdist",
                { { "site1.quadrupole-splitting", 0.7 }, { "site1.quadrupole-splitting-sd", 0.3 },
                    { "site1.isomer-shift", 0.35 }, { "site1.width", 0.28 } } },
            // Half that spread, near what the rule for a spread not resolved reaches at a third of these counts.
            { { "qsdist:is=0.35,qs=0.7,sd=0.15" }, "qsdist",
                { { "site1.quadrupole-splitting", 0.7 }, { "site1.quadrupole-splitting-sd", 0.15 } } },
            // Each line of a splitting distribution of sd 0.3 spread by 0.15: a Gaussian of full width 0.353.
            { { "qsdist:is=0.35,qs=1.2,sd=0.3" }, "doublet",
                { { "site1.gaussian-width", 0.3 * std::sqrt(2.0 * std::numbers::ln2) },
                    { "site1.quadrupole-splitting", 1.2 }, { "site1.isomer-shift", 0.35 }, { "site1.width", 0.28 } },
                true },
            // An isomer shift linear in the field, as in amorphous alloys.
            { { "bdist:is=0.3,mean=45,sd=2.3,slope=-0.01" }, "bdist",
                { { "site1.isomer-shift-slope", -0.01 }, { "site1.hyperfine-field", 45.0 },
                    { "site1.hyperfine-field-sd", 2.3 }, { "site1.isomer-shift", 0.3 } },
                false, true },
        };
        for (const Case& c : cases)
            for (std::uint64_t seed : { 21, 22, 23 }) {
                SCOPED_TRACE(std::string(c.model) + " seed " + std::to_string(seed));
                const HyperfineFit fit = fitDistribution(
                    test::foldedRun(test::sitesOf(c.sites), seed, 10.0, 0, 300'000'000), c.model, c.voigt, c.couple);
                ASSERT_TRUE(fit.ok) << fit.reason;
                const bool swapped = c.sites.size() == 2 && c.sites[1].starts_with("bdist")
                    && fittedValue(fit, "site1.hyperfine-field", &FittedParameter::value)
                        < fittedValue(fit, "site2.hyperfine-field", &FittedParameter::value);
                for (const Check& check : c.checks) {
                    std::string name = check.name;
                    if (swapped)
                        name[4] = name[4] == '1' ? '2' : '1';
                    const double value = fittedValue(fit, name, &FittedParameter::value);
                    const double sigma = fittedValue(fit, name, &FittedParameter::sigma);
                    EXPECT_NEAR(value, check.truth, 3.0 * sigma) << check.name << " sigma " << sigma;
                }
            }
    }

    // Plain sites fitted as distributions or with Voigt lines are refused, naming the spread not resolved: its square,
    // which the counts follow near zero, within 3 of its sigmas (2 s sigma_s) of zero. Seeds 5 and 8 of the sextet
    // kept a field's sd of 3.7 and 3.1 sigmas where the rule asked for the square's one sigma (2 sigma_s).
    TEST(Distribution, APlainSiteIsNotTakenForADistribution)
    {
        const struct {
            const char* site;
            const char* model;
            const char* spread;
            bool voigt;
        } cases[] = {
            { "doublet:is=0.35,qs=0.7", "qsdist", "quadrupole-splitting-sd", false },
            { "sextet:is=0.3,bhf=45", "bdist", "hyperfine-field-sd", false },
            { "doublet:is=0.35,qs=0.7", "doublet", "gaussian-width", true },
        };
        for (const auto& c : cases)
            for (std::uint64_t seed = 1; seed <= 8; ++seed) {
                SCOPED_TRACE(std::string(c.model) + " seed " + std::to_string(seed));
                const HyperfineFit fit = fitDistribution(
                    test::foldedRun(test::sitesOf({ c.site }), seed, 10.0, 0, 300'000'000), c.model, c.voigt);
                ASSERT_FALSE(fit.ok);
                EXPECT_NE(fit.reason.find(std::string("does not resolve its ") + c.spread), std::string::npos)
                    << fit.reason;
            }
    }

} // namespace
} // namespace velofold
