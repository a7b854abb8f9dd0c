/*
 * Checks parameter links, by which one fit parameter follows another as itself or times a factor,
 * on simulated spectra of two known doublets and on the refusals given before any fit. The fitting
 * tests take one folded run, fit it freely, then fit the same counts again under a link or a held
 * area. Chi2, values and sigmas of the second fit are predicted from the covariance of the first,
 * so the two must share their data and starts. The refusal test needs no counts: it passes parsed
 * links through the checks and looks for a telling part of the message.
 */
#include "hyperfine/hyperfinefit.h"
#include "hyperfine/parameterlinks.h"
#include "simulatedfold.h"

#include <gtest/gtest.h>

#include <cmath>

namespace velofold {
namespace {

    using test::foldedRun;
    using test::sitesOf;
    using test::trueCalibration;

    // Ferric and ferrous doublets of one width, at +-5 mm/s.
    const std::vector<std::string> kDoublets
        = { "doublet:is=0.35,qs=0.6,width=0.3,area=0.6", "doublet:is=1.05,qs=2.6,width=0.3,area=0.4" };

    // The text has to be a model that parses: the result is dereferenced unchecked and the message
    // dropped.
    SiteModel modelOf(const std::string& text)
    {
        std::string error;
        return *parseSiteModel(text, error);
    }

    // Uses EXPECT because an ASSERT cannot stand in a function that returns a value. A link that
    // does not parse is recorded as a failure and an empty one returned, so the test runs on.
    ParameterLink linkOf(const std::string& text, const SiteModel& model)
    {
        std::string error;
        const std::optional<ParameterLink> link = parseParameterLink(text, model, error);
        EXPECT_TRUE(link) << error;
        return link.value_or(ParameterLink {});
    }

    // Reads the correlation matrix, stored flat row by row in the order of fit.parameters. Both
    // names have to be in the fit: one that is not found leaves its index at 0 and reads the first
    // parameter's entry.
    double correlationOf(const HyperfineFit& fit, const std::string& a, const std::string& b)
    {
        std::size_t i = 0;
        std::size_t j = 0;
        for (std::size_t k = 0; k < fit.parameters.size(); ++k) {
            i = fit.parameters[k].name == a ? k : i;
            j = fit.parameters[k].name == b ? k : j;
        }
        return fit.correlation[i * fit.parameters.size() + j];
    }

    // Starts at the truth, so that the links' effect is what is tested, not the start search.
    const std::vector<ParameterSetting> kStarts
        = { { "site1.isomer-shift", 0.35, false }, { "site1.quadrupole-splitting", 0.6, false },
              { "site2.isomer-shift", 1.05, false }, { "site2.quadrupole-splitting", 2.6, false } };

    // The model is set before the links because their names are resolved against it. The
    // calibration's 5.0 has to match the velocity the run was folded with.
    HyperfineFit fitDoublets(const test::Folded& folded, const std::vector<std::string>& links,
        std::vector<ParameterSetting> settings = kStarts)
    {
        HyperfineFitOptions options;
        options.model = modelOf("doublet+doublet");
        options.settings = std::move(settings);
        for (const std::string& text : links)
            options.links.push_back(linkOf(text, options.model));
        return fitSpectrum(folded.counts, trueCalibration(5.0), 0, options);
    }

    // One width for two doublets: the truth recovered with one parameter fewer, the linked width printed as its
    // target with the same sigma. A constraint costs chi2 its pull in the free fit, (w1 - w2)^2 over the variance
    // of w1 - w2 from the free fit's covariance, to first order.
    TEST(ParameterLinks, AnEqualWidthIsOneParameterAndCostsItsPull)
    {
        const test::Folded folded = foldedRun(sitesOf(kDoublets), 7, 5.0, 0, 100'000'000);
        const HyperfineFit free = fitDoublets(folded, {});
        const HyperfineFit linked = fitDoublets(folded, { "site2.width=site1.width" });
        ASSERT_TRUE(free.ok) << free.reason;
        ASSERT_TRUE(linked.ok) << linked.reason;
        // The link removes one free parameter, which the degrees of freedom gain, yet the
        // following width stays in the printed list, so that list keeps its length.
        EXPECT_EQ(linked.freeParameters, free.freeParameters - 1);
        EXPECT_EQ(linked.dof, free.dof + 1);
        EXPECT_EQ(linked.parameters.size(), free.parameters.size());
        const FittedParameter& w1 = test::fittedNamed(linked, "site1.width");
        const FittedParameter& w2 = test::fittedNamed(linked, "site2.width");
        EXPECT_EQ(w2.value, w1.value);
        EXPECT_EQ(w2.sigma, w1.sigma);
        EXPECT_EQ(w2.follows, "site1.width");
        EXPECT_NEAR(correlationOf(linked, "site1.width", "site2.width"), 1.0, 1e-12);
        const struct {
            const char* name;
            double truth;
        } truths[]
            = { { "site1.isomer-shift", 0.35 }, { "site1.quadrupole-splitting", 0.6 }, { "site2.isomer-shift", 1.05 },
                  { "site2.quadrupole-splitting", 2.6 }, { "site1.width", 0.3 }, { "site1.area", 0.6 } };
        for (const auto& t : truths)
            EXPECT_NEAR(test::fittedNamed(linked, t.name).value, t.truth, 3.0 * test::fittedNamed(linked, t.name).sigma)
                << t.name;

        // The free fit's covariance of the two widths is rebuilt from their sigmas and
        // correlation, as rho * s1 * s2.
        const double s1 = test::bareSigma(free, "site1.width");
        const double s2 = test::bareSigma(free, "site2.width");
        const double rho = correlationOf(free, "site1.width", "site2.width");
        const double difference
            = test::fittedNamed(free, "site1.width").value - test::fittedNamed(free, "site2.width").value;
        // For example, widths 0.002 apart with sigmas of 0.002 each and no correlation give 4e-6 /
        // 8e-6, a pull of 0.5.
        const double pull = difference * difference / (s1 * s1 + s2 * s2 - 2.0 * rho * s1 * s2);
        ASSERT_GT(pull, 0.05); // a seed whose widths differ, so that the link has something to cost
        EXPECT_NEAR(linked.chi2 - free.chi2, pull, 0.05 * pull + 0.01);
        // The one width is the two weighed by the free fit's covariance (the least-variance combination).
        const double toFirst = (s2 * s2 - rho * s1 * s2) / (s1 * s1 + s2 * s2 - 2.0 * rho * s1 * s2);
        // The weights add up to 1 and favour the better known width: uncorrelated sigmas of 0.001
        // and 0.002 give the first 4 / 5 = 0.8.
        const double combined = test::fittedNamed(free, "site1.width").value * toFirst
            + test::fittedNamed(free, "site2.width").value * (1.0 - toFirst);
        EXPECT_NEAR(w1.value, combined, 0.2 * s1);
    }

    // A ratio the fit finds is the free fit reparametrised: the same chi2, k the ratio of the free shares and its
    // sigma theirs propagated by hand. A constant ratio holds exactly in the output; a held share too, and costs chi2
    // its pull in the free fit.
    TEST(ParameterLinks, RatiosAndHeldAreasHoldInTheOutput)
    {
        const test::Folded folded = foldedRun(sitesOf(kDoublets), 11, 5.0, 0, 100'000'000);
        const HyperfineFit free = fitDoublets(folded, {});
        ASSERT_TRUE(free.ok) << free.reason;
        const double a1 = test::fittedNamed(free, "site1.area").value;
        const double a2 = test::fittedNamed(free, "site2.area").value;

        // Here k is no parameter of the model but a name for a factor to be fitted. It takes the
        // place of the second area's freedom, so the count of free parameters is unchanged.
        const HyperfineFit fitted = fitDoublets(folded, { "site2.area=k*site1.area" });
        ASSERT_TRUE(fitted.ok) << fitted.reason;
        EXPECT_EQ(fitted.freeParameters, free.freeParameters);
        EXPECT_NEAR(fitted.chi2, free.chi2, 1e-6);
        const FittedParameter& k = test::fittedNamed(fitted, "k");
        EXPECT_EQ(k.site, 1); // printed with the site it links
        EXPECT_NEAR(k.value, a2 / a1, 1e-6);
        // These are relative sigmas, since a ratio's relative variance is the sum of the two
        // relative variances less twice their covariance. Shares that add up to 1 move against
        // each other, so rho is negative and the last term widens k's sigma.
        const double s1 = test::bareSigma(free, "site1.area") / a1;
        const double s2 = test::bareSigma(free, "site2.area") / a2;
        const double rho = correlationOf(free, "site1.area", "site2.area");
        EXPECT_NEAR(
            test::bareSigma(fitted, "k"), a2 / a1 * std::sqrt(s1 * s1 + s2 * s2 - 2.0 * rho * s1 * s2), 1e-3 * k.sigma);
        EXPECT_EQ(test::fittedNamed(fitted, "site2.area").follows, "k*site1.area");

        const HyperfineFit half = fitDoublets(folded, { "site2.area=0.5*site1.area" });
        ASSERT_TRUE(half.ok) << half.reason;
        EXPECT_NEAR(
            test::fittedNamed(half, "site2.area").value / test::fittedNamed(half, "site1.area").value, 0.5, 1e-12);
        // The shares add up to 1 and the second is half the first, so 1.5 times the first is 1 and
        // the first is 2/3.
        EXPECT_NEAR(test::fittedNamed(half, "site1.area").value, 2.0 / 3.0, 1e-12);
        EXPECT_EQ(test::fittedNamed(half, "site2.area").follows, "0.5*site1.area");
        EXPECT_EQ(half.freeParameters, free.freeParameters - 1);

        std::vector<ParameterSetting> held = kStarts;
        // Two sigma below the free value, so that holding it there should cost about 2 * 2 = 4 in
        // chi2, which the last check of this test expects.
        const double share = a1 - 2.0 * test::bareSigma(free, "site1.area");
        held.push_back({ "site1.area", share, true });
        const HyperfineFit holding = fitDoublets(folded, {}, held);
        ASSERT_TRUE(holding.ok) << holding.reason;
        EXPECT_TRUE(test::fittedNamed(holding, "site1.area").fixed);
        EXPECT_NEAR(test::fittedNamed(holding, "site1.area").value, share, 1e-12);
        // With two sites, holding one share settles the other as the rest, hence one free
        // parameter fewer.
        EXPECT_NEAR(test::fittedNamed(holding, "site2.area").value, 1.0 - share, 1e-12);
        EXPECT_EQ(holding.freeParameters, free.freeParameters - 1);
        // The tolerance leaves room for chi2 not being an exact parabola two sigma from its
        // minimum.
        EXPECT_NEAR(holding.chi2 - free.chi2, 4.0, 0.4);
    }

    // The cases here parse as links and are judged afterwards by checkLinks, so even a site the
    // model lacks gets through linkOf. An empty refusal marks a set of links that must be
    // accepted.
    TEST(ParameterLinks, RefusedBeforeAnyFitNamingWhy)
    {
        // The sextet gives site3 a hyperfine field, which the doublets lack, so one name can be
        // valid on one site and unknown on another.
        const SiteModel model = modelOf("doublet+doublet+sextet");
        // The two cases with a factor of -2 differ by their parameter: an isomer shift may take
        // the opposite sign, a width may not.
        const struct {
            std::vector<std::string> links;
            std::vector<ParameterSetting> settings;
            const char* refusal;
        } cases[] = {
            { { "site4.width=site1.width" }, {}, "'site4.width' is not a parameter" },
            { { "site2.width=site1.hyperfine-field" }, {}, "'site1.hyperfine-field' is not a parameter" },
            { { "site2.width=site2.width" }, {}, "cannot follow itself" },
            { { "site2.width=site1.width", "site2.width=site3.width" }, {}, "linked twice" },
            { { "site2.width=site1.width", "site1.width=site3.width", "site3.width=site2.width" }, {}, "loop" },
            { { "site2.area=site1.width" }, {}, "(share) cannot follow 'site1.width' (mm/s)" },
            { { "site2.width=site1.is" }, {}, "" }, // both mm/s
            { { "site2.width=-2*site1.width" }, {}, "cannot be negative" }, { { "site2.is=-2*site1.is" }, {}, "" },
            { { "site2.width=0*site1.width" }, {}, "other than 0" },
            { { "site2.width=baseline*site1.width" }, {}, "named as a parameter" },
            { { "site2.width=k*site1.width", "site2.area=k*site1.area" }, {}, "different units" },
            { { "site2.width=site1.width" }, { { "site2.width", 0.3, false } }, "takes no --start or --fix" },
            { { "site2.area=site1.area" }, { { "site1.area", 0.3, true } }, "held area" },
            { { "site3.width=site2.width", "site2.width=site1.width" }, {}, "" }, // a chain
        };
        for (const auto& c : cases) {
            std::vector<ParameterLink> links;
            for (const std::string& text : c.links)
                links.push_back(linkOf(text, model));
            const std::string why = checkLinks(model, links, c.settings);
            SCOPED_TRACE(c.links.front());
            // The empty refusal needs its own branch, because find("") succeeds in any string and
            // would let every message pass.
            if (*c.refusal == '\0')
                EXPECT_EQ(why, "");
            else
                EXPECT_NE(why.find(c.refusal), std::string::npos) << why;
        }
        // These fail earlier, in the parser itself: no equals sign, a factor with trailing
        // letters, an empty factor, and nothing before the equals sign.
        std::string error;
        for (const char* bad : { "site2.width", "site2.width=2x*site1.width", "site2.width=*site1.width", "=site1.w" })
            EXPECT_FALSE(parseParameterLink(bad, model, error)) << bad;
        // Short keys are turned into full names while parsing, by the kind of site: on this sextet
        // qs means the quadrupole shift, not a doublet's splitting.
        const ParameterLink keyed = linkOf("site3.bhf=1.5*site3.qs", model);
        EXPECT_EQ(keyed.name, "site3.hyperfine-field");
        EXPECT_EQ(keyed.target, "site3.quadrupole-shift");
        EXPECT_EQ(keyed.factor, 1.5);

        // Sharing is judged together with the links: the fitted factor k and the target
        // site1.width may be shared, while site2.width is refused because it follows another
        // parameter.
        const std::vector<ParameterLink> ratio
            = { linkOf("site2.area=k*site1.area", model), linkOf("site2.width=site1.width", model) };
        const struct {
            std::vector<std::string> shared;
            const char* refusal;
        } shares[] = { { { "k", "site1.width" }, "" }, { { "site2.width" }, "share that instead" },
            { { "site1.area" }, "cannot be shared" }, { { "kk" }, "not a parameter" },
            { { "k", "k" }, "shared twice" } };
        for (const auto& c : shares) {
            const std::string why = checkShared(model, c.shared, ratio);
            if (*c.refusal == '\0')
                EXPECT_EQ(why, "") << c.shared.front();
            else
                EXPECT_NE(why.find(c.refusal), std::string::npos) << why;
        }
    }

} // namespace
} // namespace velofold
