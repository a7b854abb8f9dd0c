#include "hyperfine/globalsearch.h"
#include "hyperfine/hyperfinefit.h"
#include "simulatedfold.h"
#include "zoo.h"

#include <gtest/gtest.h>

namespace velofold {
namespace {

    HyperfineFitOptions splittingOptions(const std::string& model)
    {
        std::string error;
        HyperfineFitOptions options;
        options.model = *parseSiteModel(model, error);
        return options;
    }

    // A pure doublet fitted doublet+singlet from the search's starts passed with exit 0 as a doublet of splitting 0.08
    // on its upper line and a singlet on its lower one: a single line in disguise, as no answer of that model is right.
    TEST(UnresolvedSplitting, ADoubletStandingInForASingletIsRefused)
    {
        const test::Folded folded
            = test::foldedRun(test::sitesOf({ "doublet:is=0.35,qs=0.7,width=0.3" }), 1, 6.0, 0, 10'000'000);
        const HyperfineFit fit
            = searchSpectrum(folded.counts, test::trueCalibration(6.0), 0, splittingOptions("doublet+singlet"));
        EXPECT_FALSE(fit.ok);
        EXPECT_NE(fit.reason.find("site1 (doublet)'s quadrupole-splitting 0.077 is not resolved: its lines lie within "
                                  "its width 0.276 over sqrt(3), where two lines show as one"),
            std::string::npos)
            << fit.reason;
        const std::string rise = "holding it at zero raises chi2 by ";
        const std::size_t at = fit.reason.find(rise);
        ASSERT_NE(at, std::string::npos) << fit.reason;
        // The rise against the same run fitted by two singlets from the refused answer's places, widths and areas
        // (its values in the model's order: baseline, then is, qs, width, area and is, width, area).
        const std::vector<double>& v = fit.modelValues;
        ASSERT_EQ(v.size(), 8u);
        const HyperfineFit singlets = fitSpectrumFrom(folded.counts, test::trueCalibration(6.0), 0,
            splittingOptions("singlet+singlet"), { v[0], v[1], v[3], v[4], v[5], v[6], v[7] });
        ASSERT_GT(singlets.chi2, 0.0) << singlets.reason;
        EXPECT_NEAR(std::stod(fit.reason.substr(at + rise.size())), singlets.chi2 - fit.chi2, 0.05);
        EXPECT_LT(singlets.chi2 - fit.chi2, 9.0);
    }

    // Splittings the counts do resolve, or whose lines show as two, pass: under its width over sqrt(3) at 10^9 counts,
    // and just above it at few counts, where a likelihood ratio would not tell it from none.
    TEST(UnresolvedSplitting, ResolvedSplittingsPass)
    {
        struct Case {
            const char* name;
            double splitting;
            std::uint64_t counts;
        };
        const Case cases[] = {
            { "0.14 of width 0.3 at 10^9 counts", 0.14, 1'000'000'000 },
            { "0.19 of width 0.3 at 10^6 counts", 0.19, 1'000'000 },
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            const test::Folded folded
                = test::foldedRun(test::sitesOf({ "doublet:is=0.35,qs=" + std::to_string(c.splitting) + ",width=0.3" }),
                    2, 4.0, 0, c.counts);
            const HyperfineFit fit = fitSpectrumFrom(folded.counts, test::trueCalibration(4.0), 0,
                splittingOptions("doublet"), { double(c.counts) / 512.0, 0.35, c.splitting, 0.3, 0.1 });
            ASSERT_TRUE(fit.ok) << fit.reason;
            const FittedParameter& splitting = test::fittedNamed(fit, "site1.quadrupole-splitting");
            EXPECT_NEAR(splitting.value, c.splitting, 4.0 * splitting.statisticalSigma);
        }
    }

    // Zoo case 588, ferric and ferrous doublets over +-4 mm/s at 3 10^6 counts, passed a wrong pairing with exit 0:
    // the two low lines, 0.19 mm/s apart, taken as one doublet split by 0.17 at width 0.41, and the two high lines as
    // the other. Over 15 other seeds of the case that pairing fits within 1 to 6 of the truth's chi2; this run's noise
    // put it 19.8 below.
    TEST(UnresolvedSplitting, AWrongPairingOnTwoLinesCloserThanTheirWidthIsRefused)
    {
        const zoo::Case c = zoo::zooCase(588);
        const HyperfineFit fit = zoo::fitCase(c);
        EXPECT_FALSE(fit.ok);
        EXPECT_NE(fit.reason.find("is refused: site1 (doublet)'s quadrupole-splitting 0.170 is not resolved"),
            std::string::npos)
            << fit.reason;
        EXPECT_NE(zoo::scoreFit(c, fit).verdict, zoo::Verdict::Wrong);
    }

} // namespace
} // namespace velofold
