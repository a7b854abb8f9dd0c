#include "hyperfine/globalsearch.h"
#include "hyperfine/hyperfinefit.h"
#include "simulatedfold.h"

#include <gtest/gtest.h>

namespace velofold {
namespace {

    HyperfineFitOptions optionsOf(const std::string& model, const std::vector<ParameterSetting>& settings = {})
    {
        std::string error;
        HyperfineFitOptions options;
        options.model = *parseSiteModel(model, error);
        options.settings = settings;
        return options;
    }

    // A start that leaves the fit where the spectrum does not depend on a parameter was blamed on the data ("the model
    // has more than the data shows"); a search none of whose starts passes said the same of its own start's fit.
    TEST(FailedStart, SaysTheStartOrTheSearchFailedAndWhatItTried)
    {
        const test::Folded singlet
            = test::foldedRun(test::sitesOf({ "singlet:is=0.3,width=0.3" }), 3, 6.0, 0, 30'000'000);
        // A splitting of exactly zero: the two lines move apart alike either way, so nothing moves it.
        const HyperfineFit stuck = fitSpectrumFrom(
            singlet.counts, test::trueCalibration(6.0), 0, optionsOf("doublet"), { 30e6 / 512.0, 0.3, 0.0, 0.3, 0.05 });
        EXPECT_FALSE(stuck.ok);
        EXPECT_EQ(stuck.reason,
            "the fit from its start ended where the spectrum does not depend on site1.quadrupole-splitting (a site's "
            "area or splitting at zero): the start failed, which another start (--start) may mend");

        // One doublet fitted as two: no start passes, and the refusal says the search failed before the best reached.
        const test::Folded doublet
            = test::foldedRun(test::sitesOf({ "doublet:is=0.35,qs=0.7,width=0.3" }), 1, 6.0, 0, 30'000'000);
        const HyperfineFit searched
            = searchSpectrum(doublet.counts, test::trueCalibration(6.0), 0, optionsOf("doublet+doublet"));
        EXPECT_FALSE(searched.ok);
        EXPECT_EQ(searched.reason.rfind(
                      "the search found no solution that passes the fit's checks from the fit's own start and ", 0),
            0u)
            << searched.reason;
        EXPECT_NE(searched.reason.find(" more at the spectrum's dips; the best it reached (chi2 "), std::string::npos)
            << searched.reason;
        EXPECT_EQ(searched.reason.find("more than the data shows"), std::string::npos) << searched.reason;
    }

} // namespace
} // namespace velofold
