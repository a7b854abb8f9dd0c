#include "hyperfine/fieldmixture.h"
#include "hyperfine/fitcurve.h"
#include "hyperfine/hyperfinefit.h"
#include "hyperfine/parameterlinks.h"
#include "simulatedfold.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace velofold {
namespace {

    SiteModel mixtureModelOf(const std::string& text)
    {
        std::string error;
        const std::optional<SiteModel> model = parseSiteModel(text, error);
        EXPECT_TRUE(model) << error;
        return *model;
    }

    // A fit made by hand of the parameters named, their sigmas zero.
    HyperfineFit fitOf(const std::vector<std::pair<std::string, double>>& values)
    {
        HyperfineFit fit;
        fit.ok = true;
        for (const auto& [name, value] : values) {
            FittedParameter p;
            p.name = name;
            p.value = value;
            fit.parameters.push_back(p);
        }
        return fit;
    }

    // The two-peaked distribution: 0.6 at 48 T sd 1.0, 0.4 at 42 T sd 1.5. By hand, mean 0.6 48 + 0.4 42 = 45.6;
    // second moment 0.6 (1 + 2304) + 0.4 (2.25 + 1764) = 2089.5, sd sqrt(2089.5 - 2079.36) = sqrt(10.14); the mode at
    // 48 less the second peak's slope over the first's curvature there, 0.4/1.5 e^-8 (4/1.5) / 0.6 = 3.955e-4 (a
    // numpy grid of 1e-8 T: 47.999602).
    const double kTwoPeakSd = std::sqrt(10.14);

    TEST(FieldMixture, MomentsMatchAHandComputation)
    {
        struct Case {
            const char* name;
            std::vector<FieldComponent> components;
            double mean, sd, mode;
        };
        const Case cases[] = {
            { "two peaks", { { 0.6, 48.0, 1.0 }, { 0.4, 42.0, 1.5 } }, 45.6, kTwoPeakSd, 47.999602 },
            // Weights are normalised: areas of 0.3 and 0.2 are the same mixture.
            { "unnormalised", { { 0.3, 48.0, 1.0 }, { 0.2, 42.0, 1.5 } }, 45.6, kTwoPeakSd, 47.999602 },
            { "one component", { { 0.7, 45.0, 2.3 } }, 45.0, 2.3, 45.0 },
            // The lighter peak the higher: the mode follows the highest density, not the heaviest weight's mean; at 40
            // plus 0.7/3 e^(-50/9) (10/9) / 2.4 (numpy's grid: 40.0004178).
            { "narrow minority", { { 0.3, 40.0, 0.5 }, { 0.7, 50.0, 3.0 } }, 47.0,
                std::sqrt(0.3 * 0.25 + 0.7 * 9.0 + 0.3 * 49.0 + 0.7 * 9.0), 40.0004178 },
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            const MixtureMoments m = mixtureMoments(c.components);
            EXPECT_NEAR(m.mean, c.mean, 1e-12);
            EXPECT_NEAR(m.sd, c.sd, 1e-12);
            EXPECT_NEAR(m.mode, c.mode, 2e-6);
        }
    }

    // A fit of bdist+bdist made by hand: its parameters and correlation, and the sigmas the delta method gives by hand.
    TEST(FieldMixture, SigmasPropagateThroughTheCovariance)
    {
        const SiteModel model = mixtureModelOf("bdist+bdist");
        const auto fitWith = [&](double sigma1, double sigma2, double correlation, double relative) {
            HyperfineFit fit
                = fitOf({ { "site1.hyperfine-field", 48.0 }, { "site1.hyperfine-field-sd", 1.0 }, { "site1.area", 0.6 },
                    { "site2.hyperfine-field", 42.0 }, { "site2.hyperfine-field-sd", 1.5 }, { "site2.area", 0.4 } });
            fit.parameters[0].statisticalSigma = sigma1;
            fit.parameters[3].statisticalSigma = sigma2;
            // The calibration's part is a field's relative one, which the statistical covariance does not hold.
            fit.parameters[0].calibrationSigma = 48.0 * relative;
            fit.parameters[3].calibrationSigma = 42.0 * relative;
            for (FittedParameter& p : fit.parameters)
                p.sigma = std::hypot(p.statisticalSigma, p.calibrationSigma);
            fit.correlation.assign(36, 0.0);
            for (int i = 0; i < 6; ++i)
                fit.correlation[std::size_t(i * 6 + i)] = 1.0;
            fit.correlation[0 * 6 + 3] = fit.correlation[3 * 6 + 0] = correlation;
            return fieldMixture(fit, model);
        };
        struct Case {
            const char* name;
            double sigma1, sigma2, correlation, relative;
            double meanSigma, sdSigma;
        };
        // d mean / d mu_k = w_k; d sd / d mu_k = w_k (mu_k - mean) / sd: 0.6 2.4 / sd and 0.4 (-3.6) / sd.
        const double d1 = 0.6 * 2.4 / kTwoPeakSd;
        const double d2 = -0.4 * 3.6 / kTwoPeakSd;
        const Case cases[] = {
            { "first mean alone", 0.1, 0.0, 0.0, 0.0, 0.06, 0.1 * std::fabs(d1) },
            { "both, independent", 0.1, 0.2, 0.0, 0.0, std::hypot(0.06, 0.08), std::hypot(0.1 * d1, 0.2 * d2) },
            { "both, anticorrelated", 0.1, 0.1, -1.0, 0.0, 0.02, 0.1 * std::fabs(d1 - d2) },
            { "with a calibration", 0.1, 0.0, 0.0, 1e-3, 0.06, 0.1 * std::fabs(d1) },
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            const std::vector<FittedParameter> mixture = fitWith(c.sigma1, c.sigma2, c.correlation, c.relative);
            ASSERT_EQ(mixture.size(), 3U);
            EXPECT_EQ(mixture[0].name, "mixture.hyperfine-field");
            EXPECT_NEAR(mixture[0].value, 45.6, 1e-12);
            EXPECT_NEAR(mixture[0].statisticalSigma, c.meanSigma, 1e-7);
            EXPECT_EQ(mixture[1].name, "mixture.hyperfine-field-sd");
            EXPECT_NEAR(mixture[1].statisticalSigma, c.sdSigma, 1e-7);
            // The mode is the first peak's, which moves with it and barely (2e-3 of its move) with the second's.
            EXPECT_EQ(mixture[2].name, "mixture.most-probable-field");
            EXPECT_NEAR(mixture[2].statisticalSigma, c.sigma1, 3e-3 * c.sigma1 + 1e-7);
            EXPECT_EQ(mixture[2].site, 1);
            // The calibration's part: 45.6, sqrt(10.14) and 47.9996 T, each times the relative error.
            const double expected[] = { 45.6, kTwoPeakSd, 47.999602 };
            for (std::size_t q = 0; q < 3; ++q) {
                EXPECT_NEAR(mixture[q].calibrationSigma, expected[q] * c.relative, 1e-6 * c.relative) << q;
                EXPECT_NEAR(
                    mixture[q].sigma, std::hypot(mixture[q].statisticalSigma, mixture[q].calibrationSigma), 1e-12)
                    << q;
            }
        }
    }

    // The mixture's P(B) per 0.5 T bin against scipy's normal CDF: 0.6 at 45 T sd 2.3 and 0.4 at 38 T sd 1.0 put
    // 0.0356369 in the bin at 47 T, whose sigma from the first mean's 0.1 T is 0.0013420 (scipy's central difference);
    // the bins run over 34 to 54 T (the means +- 4 sd on 0.5 T's multiples) and hold all but 2.2e-5.
    TEST(FieldMixture, BinsHoldTheMixturesProbability)
    {
        const SiteModel model = mixtureModelOf("bdist+bdist");
        HyperfineFit fit
            = fitOf({ { "site1.hyperfine-field", 45.0 }, { "site1.hyperfine-field-sd", 2.3 }, { "site1.area", 0.6 },
                { "site2.hyperfine-field", 38.0 }, { "site2.hyperfine-field-sd", 1.0 }, { "site2.area", 0.4 } });
        fit.parameters[0].statisticalSigma = 0.1;
        const std::vector<HistogramBin> bins = mixtureBins(fit, model, 0.5);
        ASSERT_EQ(bins.size(), 41U);
        EXPECT_DOUBLE_EQ(bins.front().value, 34.0);
        EXPECT_DOUBLE_EQ(bins.back().value, 54.0);
        double total = 0.0;
        for (const HistogramBin& bin : bins)
            total += bin.probability;
        EXPECT_NEAR(total, 0.9999780930743327, 1e-12);
        EXPECT_DOUBLE_EQ(bins[26].value, 47.0);
        EXPECT_NEAR(bins[26].probability, 0.03563689816907876, 1e-12);
        EXPECT_NEAR(bins[26].sigma, 0.0013420361121008195, 1e-9);
        EXPECT_TRUE(mixtureBins(fit, mixtureModelOf("bdist"), 0.5).empty());
    }

    TEST(FieldMixture, SplittingTiesTheSharedParametersOrSaysWhyNot)
    {
        struct Case {
            const char* model;
            int components;
            std::string said; // empty: split
        };
        const Case cases[] = {
            { "bdist", 0, "at least 1" },
            { "bdist", -1, "at least 1" },
            { "sextet+doublet", 2, "which the model has not" },
            { "bdist+bdist", 2, "the model has 2" },
        };
        for (const Case& c : cases) {
            SiteModel model = mixtureModelOf(c.model);
            std::vector<std::string> links;
            const std::optional<std::string> why = splitIntoComponents(model, links, c.components);
            ASSERT_TRUE(why) << c.model;
            EXPECT_NE(why->find(c.said), std::string::npos) << *why;
        }
        SiteModel model = mixtureModelOf("doublet+bdist");
        model.freeLineRatio = true;
        std::vector<std::string> links;
        ASSERT_FALSE(splitIntoComponents(model, links, 3));
        EXPECT_EQ(siteModelName(model), "doublet+bdist+bdist+bdist");
        const std::vector<std::string> expected
            = { "site3.isomer-shift=site2.isomer-shift", "site3.quadrupole-shift=site2.quadrupole-shift",
                  "site3.width=site2.width", "site3.line-ratio=site2.line-ratio",
                  "site4.isomer-shift=site2.isomer-shift", "site4.quadrupole-shift=site2.quadrupole-shift",
                  "site4.width=site2.width", "site4.line-ratio=site2.line-ratio" };
        EXPECT_EQ(links, expected);
        SiteModel one = mixtureModelOf("bdist");
        links.clear();
        ASSERT_FALSE(splitIntoComponents(one, links, 1));
        EXPECT_EQ(siteModelName(one), "bdist");
        EXPECT_TRUE(links.empty());
    }

    // The two-peaked distribution simulated and fitted as two components from automatic starts: the mixture's mean and
    // sd within 3 sigma of the truth's, and the components' shared isomer shift one value.
    TEST(FieldMixture, TwoComponentsFindTheTwoPeakedMixture)
    {
        for (std::uint64_t seed : { 31, 32, 33 }) {
            SCOPED_TRACE(seed);
            HyperfineFitOptions options;
            options.model = mixtureModelOf("bdist");
            std::vector<std::string> texts;
            ASSERT_FALSE(splitIntoComponents(options.model, texts, 2));
            for (const std::string& text : texts) {
                std::string error;
                const std::optional<ParameterLink> link = parseParameterLink(text, options.model, error);
                ASSERT_TRUE(link) << error;
                options.links.push_back(*link);
            }
            const test::Folded folded = test::foldedRun(
                test::sitesOf({ "bdist:is=0.3,mean=48,sd=1.0,area=0.6", "bdist:is=0.3,mean=42,sd=1.5" }), seed, 10.0, 0,
                300'000'000);
            const HyperfineFit fit = fitSpectrum(folded.counts, test::trueCalibration(10.0), 0, options);
            ASSERT_TRUE(fit.ok) << fit.reason;
            const std::vector<FittedParameter> mixture = fieldMixture(fit, options.model);
            ASSERT_EQ(mixture.size(), 3U);
            EXPECT_NEAR(mixture[0].value, 45.6, 3.0 * mixture[0].sigma) << mixture[0].sigma;
            EXPECT_NEAR(mixture[1].value, kTwoPeakSd, 3.0 * mixture[1].sigma) << mixture[1].sigma;
            // P(B) per bin has its two maxima where the truth's are, at 48 and 42 T.
            const std::vector<HistogramBin> bins = mixtureBins(fit, options.model, 0.5);
            std::vector<double> maxima;
            for (std::size_t k = 1; k + 1 < bins.size(); ++k)
                if (bins[k].probability > bins[k - 1].probability && bins[k].probability >= bins[k + 1].probability)
                    maxima.push_back(bins[k].value);
            ASSERT_EQ(maxima.size(), 2U);
            EXPECT_NEAR(maxima[0], 42.0, 0.5);
            EXPECT_NEAR(maxima[1], 48.0, 0.5);
            // The curve the report draws is the fitted model's, its chi2 the fit's: the model's values hold every
            // slot of the layout, the linked components' too, not the solver's shorter vector (which drew NaN).
            const FitCurve curve
                = fitCurve(options.model, fit, spectrumData(folded.counts, test::trueCalibration(10.0), 0));
            double chi2 = 0.0;
            for (std::size_t i = 0; i < curve.model.size(); ++i)
                chi2 += std::pow(curve.counts[i] - curve.model[i], 2.0) / curve.model[i];
            EXPECT_NEAR(chi2, fit.chi2, 1e-3 * fit.chi2);
            double shifts[2] = {};
            for (const FittedParameter& p : fit.parameters)
                if (p.name == "site1.isomer-shift" || p.name == "site2.isomer-shift")
                    shifts[p.site] = p.value;
            EXPECT_EQ(shifts[0], shifts[1]);
            EXPECT_NEAR(shifts[0], 0.3, 0.01);
        }
    }

} // namespace
} // namespace velofold
