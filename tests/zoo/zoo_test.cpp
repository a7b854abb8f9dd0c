#include "zoo.h"

#include "hyperfine/globalsearch.h"
#include "hyperfine/sitemodel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ostream>

namespace velofold::zoo {
namespace {

    constexpr int kWholeZoo = 600;

    // The simulator draws each case from the site model the fit shares; the written table is the check that both
    // put the lines where the physics does, and that the case's lines lie inside what its fold measures.
    TEST(Zoo, SimulatedLinesAreThoseOfTheWrittenTableInsideTheMeasuredRange)
    {
        for (int i = 0; i < kWholeZoo; ++i) {
            const Case c = zooCase(i);
            SCOPED_TRACE("case " + std::to_string(i));
            std::vector<SiteSpec> specs;
            std::string error;
            for (const Site& site : c.sites) {
                const auto spec = parseSiteSpec(siteText(site), error);
                ASSERT_TRUE(spec) << error;
                specs.push_back(*spec);
            }
            ASSERT_TRUE(settleAreas(specs, error)) << error;
            const std::vector<AbsorptionLine> simulated = absorptionLines(specs);
            std::size_t next = 0;
            const Range range = measuredRange(c);
            double areas = 0.0;
            for (const Site& site : c.sites) {
                areas += site.area;
                for (const Line& line : tableLines(site)) {
                    ASSERT_LT(next, simulated.size());
                    EXPECT_NEAR(simulated[next].position, line.position, 1e-5);
                    EXPECT_NEAR(simulated[next].area, line.share * site.area, 1e-12);
                    EXPECT_DOUBLE_EQ(simulated[next].width, site.width);
                    EXPECT_GT(line.position - site.width, range.low);
                    EXPECT_LT(line.position + site.width, range.high);
                    ++next;
                }
            }
            EXPECT_EQ(next, simulated.size());
            EXPECT_NEAR(areas, 1.0, 1e-12);
            EXPECT_GE(c.counts, 1'000'000u);
            EXPECT_LE(c.counts, 1'000'000'000u);
        }
    }

    TEST(Zoo, ACaseIsTheSameWhateverWasDrawnBefore)
    {
        const Case late = zooCase(537);
        for (int i = 0; i < 3; ++i)
            zooCase(i);
        const Case again = zooCase(537);
        EXPECT_EQ(siteText(late.sites[0]), siteText(again.sites[0]));
        EXPECT_EQ(late.seed, again.seed);
        EXPECT_EQ(late.counts, again.counts);
        EXPECT_NE(zooCase(536).seed, late.seed);
    }

    // A magnetite case and fits written out around its truth, each parameter with a sigma of 0.01.
    HyperfineFit fitAround(const Case& c, const std::vector<int>& order, const std::string& moved = "", double by = 0.0)
    {
        HyperfineFit fit;
        fit.ok = true;
        for (std::size_t s = 0; s < order.size(); ++s) {
            const Site& site = c.sites[std::size_t(order[s])];
            const std::string prefix = "site" + std::to_string(s + 1) + ".";
            for (const auto& [key, value] : { std::pair<std::string, double> { "isomer-shift", site.isomerShift },
                     { "hyperfine-field", site.field }, { "quadrupole-shift", site.splitting }, { "width", site.width },
                     { "area", site.area } }) {
                FittedParameter p;
                p.name = prefix + key;
                p.value = value + (p.name == moved ? by : 0.0);
                p.sigma = 0.01;
                fit.parameters.push_back(p);
            }
        }
        return fit;
    }

    TEST(Zoo, AFitIsRightOnlyWhenEveryParameterIsWithinFourSigmasInTheBestMatchOfSites)
    {
        const Case magnetite = zooCase(1);
        ASSERT_EQ(magnetite.family, Family::Magnetite);
        struct Row {
            const char* name;
            HyperfineFit fit;
            Verdict verdict;
            const char* detail; // the start of it
        };
        HyperfineFit refused;
        refused.reason = "the fit of sextet+sextet did not converge";
        const Row rows[] = {
            { "the truth", fitAround(magnetite, { 0, 1 }), Verdict::Right, "" },
            { "sites the other way round", fitAround(magnetite, { 1, 0 }), Verdict::Right, "" },
            { "3.9 sigmas off", fitAround(magnetite, { 0, 1 }, "site2.width", 0.039), Verdict::Right, "site2.width" },
            { "4.1 sigmas off", fitAround(magnetite, { 0, 1 }, "site2.hyperfine-field", -0.041), Verdict::Wrong,
                "site2.hyperfine-field" },
            { "off after the swap", fitAround(magnetite, { 1, 0 }, "site1.isomer-shift", 0.05), Verdict::Wrong,
                "site1.isomer-shift" },
            { "refused", refused, Verdict::Refused, "the fit of sextet+sextet did not converge" },
        };
        for (const Row& row : rows) {
            SCOPED_TRACE(row.name);
            const Score score = scoreFit(magnetite, row.fit);
            EXPECT_EQ(score.verdict, row.verdict) << score.detail;
            EXPECT_EQ(score.detail.rfind(row.detail, 0), 0u) << score.detail;
        }

        const Case single = zooCase(3);
        ASSERT_EQ(single.sites.size(), 1u);
        HyperfineFit whole = fitAround(single, { 0 }, "site1.area", 0.2);
        EXPECT_EQ(scoreFit(single, whole).verdict, Verdict::Right) << "a single site's area is always the whole";
        whole.parameters.pop_back();
        whole.parameters.pop_back();
        EXPECT_THROW(scoreFit(single, whole), std::runtime_error) << "a fit without the site's width";
    }

    struct Expected {
        Starts starts;
        const char* name;
        std::vector<int> wrong; // wrong with exit 0: printed, held once the fit finds them
        std::vector<int> refused; // must not turn wrong
    };

    void PrintTo(const Expected& expected, std::ostream* out) { *out << expected.name; }

    // The first 120 cases, fitted from automatic starts: from the fit's own start alone, and from the search over
    // starts (one test each, which ctest runs side by side). The misses are listed by case, still printed with what
    // went wrong, and held only once they are mended. Every other case must stay right, and those refused must at
    // least not turn wrong. Magnetite at 1.8 10^6 counts (case 115), once 4.05 sigmas off where the sextets' sigmas
    // were too small, is right with the sigmas widened where chi2 is flatter than its parabola.
    class ZooSubset : public testing::TestWithParam<Expected> { };

    TEST_P(ZooSubset, FromAutomaticStartsIsRightBesidesTheKnownMisses)
    {
        const Expected& e = GetParam();
        const auto listed
            = [](const std::vector<int>& list, int i) { return std::find(list.begin(), list.end(), i) != list.end(); };
        for (int i = 0; i < 120; ++i) {
            const Case c = zooCase(i);
            const Score score = runCase(c, e.starts);
            SCOPED_TRACE(std::string(e.name) + ", case " + std::to_string(i) + " (" + familyName(c.family) + ")");
            if (listed(e.wrong, i)) {
                std::printf("%s, case %d (%s), known miss: %s %s\n", e.name, i, familyName(c.family),
                    verdictName(score.verdict), score.detail.c_str());
                continue;
            }
            if (listed(e.refused, i))
                EXPECT_NE(score.verdict, Verdict::Wrong) << score.detail;
            else
                EXPECT_EQ(score.verdict, Verdict::Right) << score.detail;
        }
    }

    std::string subsetName(const testing::TestParamInfo<Expected>& row)
    {
        return row.param.starts == Starts::Own ? "OwnStart" : "SearchedStarts";
    }

    INSTANTIATE_TEST_SUITE_P(Zoo, ZooSubset,
        testing::Values(Expected { Starts::Own, "own start", { 6, 22, 48, 52, 66, 90, 97, 100, 118 },
                            { 4, 5, 12, 18, 24, 26, 40, 62, 68, 72, 74, 76, 78, 86, 92, 98, 102, 110, 114, 115, 119 } },
            Expected { Starts::Searched, "searched starts", {}, { 6, 102, 110, 119 } }),
        subsetName);

    // Where the search once missed, it now reaches the least chi2 that the local fit started at the case's truth
    // reaches (to the solver's tolerance), whether or not that solution passes its checks.
    TEST(Zoo, TheSearchReachesTheMinimumTheLocalFitFromTheTruthReaches)
    {
        struct Row {
            int index;
            const char* what;
        };
        const Row rows[] = {
            { 114, "crossed doublets, two lines under one dip" },
            { 516, "nested doublets at 7 10^8 counts" },
            { 119, "a weak singlet beside a doublet the counts cannot show" },
            { 115, "magnetite's two sextets at 1.8 10^6 counts" },
        };
        for (const Row& row : rows) {
            SCOPED_TRACE("case " + std::to_string(row.index) + ": " + row.what);
            const Case c = zooCase(row.index);
            const Score searched = runCase(c);
            const Score fromTruth = truthScore(c);
            ASSERT_GT(fromTruth.chi2, 0.0) << fromTruth.detail;
            EXPECT_LE(searched.chi2, fromTruth.chi2 + 0.01) << diagnosisText(searched, fromTruth);
        }
    }

    // Two solutions that fit within the stated delta chi2 are reported, not chosen: the ferric and ferrous doublets of
    // case 6 at 2.5 10^6 counts pair their lines two ways; in case 180 at 2.3 10^6 counts the better puts the ferrous
    // doublet's two lines on one dip, split by less than their width, the other pairs them as the truth does.
    TEST(Zoo, TwoSolutionsThatFitEquallyWellAreRefusedNamingBoth)
    {
        struct Row {
            int index;
            std::vector<std::string> said;
        };
        const Row rows[] = {
            { 6, { "two solutions fit equally well (chi2 ", "site1.quadrupole-splitting " } },
            { 180,
                { "two solutions fit equally well (chi2 477.8 and 479.9, within 4), the better refused (site2 "
                  "(doublet)'s quadrupole-splitting 0.082 is not resolved",
                    "site1.quadrupole-splitting 1.116 or 1.459" } },
        };
        for (const Row& row : rows) {
            SCOPED_TRACE("case " + std::to_string(row.index));
            const HyperfineFit fit = fitCase(zooCase(row.index));
            ASSERT_FALSE(fit.ok);
            EXPECT_EQ(fit.reason.rfind(row.said.front(), 0), 0u) << fit.reason;
            for (const std::string& part : row.said)
                EXPECT_NE(fit.reason.find(part), std::string::npos) << fit.reason;
            EXPECT_NE(fit.reason.find(" or "), std::string::npos) << fit.reason;
            EXPECT_NE(fit.reason.find("a constraint (--fix), a start (--start) or more counts would settle it"),
                std::string::npos)
                << fit.reason;
        }
        // With the truth's starts the fit lands on one of the two: the search's refusal is not a failure to fit.
        const HyperfineFit started = fitCase(zooCase(6), Starts::Own, truthStarts(zooCase(6)));
        ASSERT_TRUE(started.ok) << started.reason;
        EXPECT_LT(started.chi2, fitCase(zooCase(6)).chi2 + kAmbiguousDeltaChi2 + 1e-9);
    }

} // namespace
} // namespace velofold::zoo
