// Which site is site1: the rule's order over sites of one kind, its exceptions (sites the settings or links name),
// what follows a renumbered site (its parameters, correlations, combinations, the model's vector), and the search's
// answer on two sextets whose stronger site has the weaker field.
#include "simulatedfold.h"

#include "hyperfine/globalsearch.h"
#include "hyperfine/sitelabels.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>

namespace velofold {
namespace {

    // A fit made up in the model's order, with the values given by name (the rest 0.5); each parameter's sigma, each
    // correlation and each model value tells which parameter it was made for.
    HyperfineFit madeUp(const std::string& model, const std::map<std::string, double>& values)
    {
        std::string error;
        // The slots come in the model's own order, so index i below means the same parameter in
        // the list, the model values and the correlation matrix. The model text has to parse, as
        // the result is dereferenced at once.
        const std::vector<ParameterSlot> slots = parameterSlots(*parseSiteModel(model, error));
        HyperfineFit fit;
        fit.ok = true;
        fit.model = model;
        const std::size_t n = slots.size();
        for (std::size_t i = 0; i < n; ++i) {
            FittedParameter p;
            describe(p, slots[i]);
            p.name = slots[i].name;
            // A name in the map that the model lacks is never looked up, so a misspelt one leaves
            // its parameter at 0.5.
            p.value = values.count(p.name) ? values.at(p.name) : 0.5;
            // Many values share the 0.5, so the sigma is what tells such parameters apart: 0.001
            // for the first, 0.002 for the second and so on.
            p.sigma = 0.001 * double(i + 1);
            fit.parameters.push_back(p);
            fit.modelValues.push_back(100.0 + double(i));
            // The matrix is stored row by row, and entry (i, j) holds i * 100 + j: row 2, column 7
            // reads 207. It is deliberately not symmetric, as a real one would be, so that an
            // exchange of rows without columns, or of the two indices, shows up. The entries stay
            // distinct up to 100 parameters.
            for (std::size_t j = 0; j < n; ++j)
                fit.correlation.push_back(double(i * 100 + j));
        }
        return fit;
    }

    std::size_t indexOf(const HyperfineFit& fit, const std::string& name)
    {
        for (std::size_t i = 0; i < fit.parameters.size(); ++i)
            if (fit.parameters[i].name == name)
                return i;
        // A function that returns a value cannot use the fatal ASSERT macros, so the failure is
        // recorded and index 0 is returned to let the test run on.
        ADD_FAILURE() << "no " << name;
        return 0;
    }

    // Each row numbers the sites of a made up fit, then works back from the expected origin of
    // each site to the parameter every number must have come from.
    TEST(SiteLabels, SitesOfOneKindAreNumberedByFallingFieldOrRisingShiftUnlessNamed)
    {
        struct Row {
            const char* name;
            const char* model;
            std::map<std::string, double> values;
            std::vector<ParameterSetting> settings;
            std::vector<ParameterLink> links;
            // For each site of the result, the site of the fit it was.
            std::vector<int> was;
        };
        // Sites in the last column count from 0, in the names from 1. For the three doublets the
        // shifts 1.05, 0.35 and 0.7 rise in the order site2, site3, site1, hence { 1, 2, 0 }.
        // Where kinds are mixed, sites trade places only with their own kind: in
        // sextet+doublet+sextet the doublet stays in the middle whatever its shift. In the last
        // row the doublets' shifts of 1.0 and 0.3 would call for an exchange, but the setting on
        // site4 prevents it.
        const Row rows[] = {
            { "sextets by falling field", "sextet+sextet",
                { { "site1.hyperfine-field", 45.0 }, { "site2.hyperfine-field", 49.0 } }, {}, {}, { 1, 0 } },
            { "sextets in order stay", "sextet+sextet",
                { { "site1.hyperfine-field", 49.0 }, { "site2.hyperfine-field", 45.0 } }, {}, {}, { 0, 1 } },
            { "doublets by rising isomer shift", "doublet+doublet",
                { { "site1.isomer-shift", 1.05 }, { "site2.isomer-shift", 0.35 } }, {}, {}, { 1, 0 } },
            { "three doublets", "doublet+doublet+doublet",
                { { "site1.isomer-shift", 1.05 }, { "site2.isomer-shift", 0.35 }, { "site3.isomer-shift", 0.7 } }, {},
                {}, { 1, 2, 0 } },
            { "a doublet between two sextets keeps its place", "sextet+doublet+sextet",
                { { "site1.hyperfine-field", 33.0 }, { "site3.hyperfine-field", 51.0 }, { "site2.isomer-shift", 9.0 } },
                {}, {}, { 2, 1, 0 } },
            { "a field distribution by its mean field", "bdist+bdist",
                { { "site1.hyperfine-field", 30.0 }, { "site2.hyperfine-field", 45.0 } }, {}, {}, { 1, 0 } },
            { "sextets --start names keep the model's numbers", "sextet+sextet",
                { { "site1.hyperfine-field", 45.0 }, { "site2.hyperfine-field", 49.0 } },
                { { "site2.hyperfine-field", 49.0, false } }, {}, { 0, 1 } },
            { "a linked site keeps its number", "doublet+doublet",
                { { "site1.isomer-shift", 1.05 }, { "site2.isomer-shift", 0.35 } }, {},
                { { "site2.width", "site1.width", 1.0, "" } }, { 0, 1 } },
            { "a named doublet leaves the sextets to the rule", "sextet+doublet+sextet+doublet",
                { { "site1.hyperfine-field", 33.0 }, { "site3.hyperfine-field", 51.0 }, { "site2.isomer-shift", 1.0 },
                    { "site4.isomer-shift", 0.3 } },
                { { "site4.width", 0.3, true } }, {}, { 2, 1, 0, 3 } },
        };
        for (const Row& row : rows) {
            SCOPED_TRACE(row.name);
            std::string error;
            HyperfineFitOptions options;
            options.model = *parseSiteModel(row.model, error);
            options.settings = row.settings;
            options.links = row.links;
            const HyperfineFit before = madeUp(row.model, row.values);
            // The untouched fit is kept as the reference, since the numbering changes its argument
            // in place.
            HyperfineFit after = before;
            numberSites(after, options);
            const std::size_t n = before.parameters.size();
            // The loops below index both fits with the same n, so a differing length has to stop
            // the test here.
            ASSERT_EQ(after.parameters.size(), n);
            // Where each parameter of the result was, by the names the row's truth gives.
            std::vector<std::size_t> from(n);
            for (std::size_t i = 0; i < n; ++i) {
                const std::string& name = after.parameters[i].name;
                // A negative site marks a parameter that belongs to no site; its name is looked up
                // unchanged.
                const int site = after.parameters[i].site;
                // With was = { 1, 0 }, site1.hyperfine-field of the result has site 0, so the old
                // name is "site" + "2" + ".hyperfine-field". The substring starts at the dot and
                // keeps it.
                const std::string old = site < 0
                    ? name
                    : "site" + std::to_string(row.was[std::size_t(site)] + 1) + name.substr(name.find('.'));
                from[i] = indexOf(before, old);
                EXPECT_EQ(name, before.parameters[i].name) << "the names stay in the model's order";
                // The comparisons are exact because a renumbering moves numbers and computes none.
                EXPECT_EQ(after.parameters[i].value, before.parameters[from[i]].value) << name;
                EXPECT_EQ(after.parameters[i].sigma, before.parameters[from[i]].sigma) << name;
                EXPECT_EQ(after.modelValues[i], before.modelValues[from[i]]) << name;
            }
            // Rows and columns must follow the same exchange. For two doublets that trade places,
            // the isomer shifts sit at 1 and 5, so entry (1, 5) must now read 501 where it read
            // 105.
            for (std::size_t i = 0; i < n; ++i)
                for (std::size_t j = 0; j < n; ++j)
                    ASSERT_EQ(after.correlation[i * n + j], double(from[i] * 100 + from[j])) << i << "," << j;
        }
    }

    // The fields of 45 and 49 T would call for an exchange, so an unchanged fit shows that the
    // refusal alone held it back.
    TEST(SiteLabels, ARefusedFitAndCombinationsFollowTheRule)
    {
        std::string error;
        HyperfineFitOptions options;
        options.model = *parseSiteModel("sextet+sextet", error);
        HyperfineFit refused
            = madeUp("sextet+sextet", { { "site1.hyperfine-field", 45.0 }, { "site2.hyperfine-field", 49.0 } });
        // This comes after the fit is made up, as madeUp marks its fit as ok.
        refused.ok = false;
        const HyperfineFit before = refused;
        numberSites(refused, options);
        EXPECT_EQ(refused.parameters[indexOf(refused, "site1.hyperfine-field")].value, 45.0) << "left as it is";

        HyperfineFit fit = before;
        // The copy was taken from the refused fit, so it must be marked as ok again before the
        // rule applies to it.
        fit.ok = true;
        // Only the name and the value are set by the braces; the site index has to be given apart,
        // and must agree with the number in the name.
        FittedParameter first { "site1.quadrupole-energy", 1.0 };
        first.site = 0;
        FittedParameter second { "site2.quadrupole-energy", 2.0 };
        second.site = 1;
        fit.combinations = { first, second };
        numberSites(fit, options);
        // The combination made for site2 must come first and carry the name and index of site1, so
        // the list is reordered as well as renamed.
        ASSERT_EQ(fit.combinations.size(), 2u);
        EXPECT_EQ(fit.combinations[0].name, "site1.quadrupole-energy");
        EXPECT_EQ(fit.combinations[0].value, 2.0) << "the 49 T site's";
        EXPECT_EQ(fit.combinations[0].site, 0);
        EXPECT_EQ(fit.combinations[1].value, 1.0);
    }

    // Two sextets, the 45 T site the stronger (its dips the deepest, which the search places first): over seeds the
    // search's site1 is the 49 T site, each parameter within 4 sigmas of the simulated one.
    TEST(SiteLabels, TwoSextetsAreNumberedByFallingFieldOverSeeds)
    {
        const std::vector<SiteSpec> sites = test::sitesOf(
            { "sextet:is=0.3,bhf=49,width=0.3,area=0.35", "sextet:is=0.65,bhf=45,width=0.3,area=0.65" });
        std::string error;
        HyperfineFitOptions options;
        options.model = *parseSiteModel("sextet+sextet", error);
        for (std::uint64_t seed = 1; seed <= 4; ++seed) {
            SCOPED_TRACE(seed);
            // The velocity range of 10 mm/s must be the same here and in the calibration handed to
            // the search, or the fitted fields and shifts would not be the simulated ones.
            const test::Folded folded = test::foldedRun(sites, seed, 10.0, 0, 100'000'000);
            const HyperfineFit fit = searchSpectrum(folded.counts, test::trueCalibration(10.0), 0, options);
            ASSERT_TRUE(fit.ok) << fit.reason;
            const std::map<std::string, double> truth = { { "site1.hyperfine-field", 49.0 },
                { "site1.isomer-shift", 0.3 }, { "site2.hyperfine-field", 45.0 }, { "site2.isomer-shift", 0.65 } };
            for (const auto& [name, value] : truth) {
                // The parameter is found by its name, so sites numbered the wrong way round would
                // put the field 4 T off, which 4 sigmas would cover only if sigma reached 1 T.
                const FittedParameter& p = fit.parameters[indexOf(fit, name)];
                EXPECT_LE(std::fabs(p.value - value), 4.0 * p.sigma) << name << " " << p.value << " +- " << p.sigma;
            }
        }
    }

} // namespace
} // namespace velofold
