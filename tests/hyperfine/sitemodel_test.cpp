/*
 * Checks how texts become site models and simulated sites, and what is derived from them before
 * and after a fit, without fitting a spectrum. A model text is parsed into a list of registered
 * kinds, from which the parameter names and the verdict on the user's settings follow. A site text
 * is parsed into values, which are turned into absorption lines, while the areas of several sites
 * are settled into shares of one. A failed parse gives an empty result and a message in the error
 * string; the check of settings returns its reason, empty when they are accepted. The last tests
 * cover the ranking of finished fits and sets of several settings.
 */
#include "calibration/alphairon.h"
#include "hyperfine/fitresult.h"
#include "hyperfine/sitemodel.h"

#include <gtest/gtest.h>

#include <span>
#include <string>
#include <vector>

namespace velofold {
namespace {

    TEST(SiteModel, ParsesSitesJoinedByPlusAndNamesTheirParameters)
    {
        std::string error;
        const auto model = parseSiteModel("sextet+doublet+singlet", error);
        ASSERT_TRUE(model) << error;
        EXPECT_EQ(siteModelName(*model), "sextet+doublet+singlet");
        std::vector<std::string> names;
        for (const ParameterSlot& slot : parameterSlots(*model))
            names.push_back(slot.name);
        // The baseline comes first, then each site's parameters in the order of its kind's table,
        // with sites numbered from 1: 1 + 5 + 4 + 3 = 13 names. The sextet has no line ratio here
        // because the model was not told to free it.
        const std::vector<std::string> expected = { "baseline", "site1.isomer-shift", "site1.hyperfine-field",
            "site1.quadrupole-shift", "site1.width", "site1.area", "site2.isomer-shift", "site2.quadrupole-splitting",
            "site2.width", "site2.area", "site3.isomer-shift", "site3.width", "site3.area" };
        EXPECT_EQ(names, expected);
        for (const char* bad : { "", "doublet+", "quartet", "doublet++singlet", "Doublet" }) {
            // Cleared each time, so that a message left by the previous text cannot pass for this
            // one's.
            error.clear();
            EXPECT_FALSE(parseSiteModel(bad, error)) << bad;
            EXPECT_FALSE(error.empty());
        }
    }

    TEST(SiteModel, LinesFollowTheAlphaIronTableAndTheSplittings)
    {
        std::string error;
        // A 33 T sextet without shifts is alpha-iron itself: the calibration's table and its 3:2:1 areas.
        auto sites = std::vector { *parseSiteSpec("sextet:bhf=33,area=1", error) };
        std::vector<AbsorptionLine> lines = absorptionLines(sites);
        ASSERT_EQ(lines.size(), 6u);
        for (int l = 0; l < 6; ++l) {
            EXPECT_NEAR(lines[std::size_t(l)].position, kAlphaIronLines[l], 1e-12);
            // The intensities 3:2:1:1:2:3 add up to 12, so the division makes the six areas add up
            // to the site's area of 1.
            EXPECT_NEAR(lines[std::size_t(l)].area, kAlphaIronIntensities[l] / 12.0, 1e-12);
        }
        // 2 eps = 0.2: lines 1 and 6 up by 0.1, lines 2-5 down by 0.1; a ratio of 4 makes 3:4:1:1:4:3.
        sites = { *parseSiteSpec("sextet:is=0.5,bhf=16.5,qs=0.2,ratio=4,area=1", error) };
        lines = absorptionLines(sites);
        const double shifts[6] = { 0.1, -0.1, -0.1, -0.1, -0.1, 0.1 };
        const double areas[6] = { 3, 4, 1, 1, 4, 3 };
        for (int l = 0; l < 6; ++l) {
            EXPECT_NEAR(lines[std::size_t(l)].position, 0.5 + kAlphaIronLines[l] / 2.0 + shifts[l], 1e-12);
            EXPECT_NEAR(lines[std::size_t(l)].area, areas[l] / 16.0, 1e-12);
        }
        sites = { *parseSiteSpec("doublet:is=0.35,qs=0.7,width=0.3,area=0.4", error) };
        lines = absorptionLines(sites);
        ASSERT_EQ(lines.size(), 2u);
        // The lines lie at 0.35 - 0.7 / 2 = 0 and 0.35 + 0.7 / 2 = 0.7, the lower one first, and
        // share the area of 0.4 equally.
        EXPECT_NEAR(lines[0].position, 0.0, 1e-12);
        EXPECT_NEAR(lines[1].position, 0.7, 1e-12);
        EXPECT_NEAR(lines[0].area, 0.2, 1e-12);
        EXPECT_EQ(lines[0].width, 0.3);
    }

    TEST(SiteModel, SiteSpecsAndTheirAreas)
    {
        std::string error;
        // Refused are keys the kind lacks, a key without a value, a value that is no number or
        // overflows a double, a zero width, a negative area, an unknown kind and an empty item
        // between commas.
        for (const char* bad : { "singlet:qs=1", "doublet:bhf=3", "doublet:is", "doublet:is=x", "sextet:width=0",
                 "sextet:area=-1", "triplet:is=0", "doublet:is=1,,qs=2", "doublet:is=1e999" }) {
            error.clear();
            EXPECT_FALSE(parseSiteSpec(bad, error)) << bad;
            EXPECT_FALSE(error.empty()) << bad;
        }
        struct Case {
            std::vector<double> given; // negative: none
            std::vector<double> settled; // empty: refused
        };
        // Sites without an area share what the given ones leave of 1: 0.4 leaves 0.6, or 0.3 each
        // for two. When all are given they are scaled by their sum, so 2 and 6 become 2/8 and 6/8.
        // A given 1.0 leaves nothing for an open site, and a sum of zero cannot be scaled, so both
        // are refused.
        const Case cases[] = { { { 0.4, -1 }, { 0.4, 0.6 } }, { { 0.4, -1, -1 }, { 0.4, 0.3, 0.3 } },
            { { 2, 6 }, { 0.25, 0.75 } }, { { -1 }, { 1.0 } }, { { 1.0, -1 }, {} }, { { 0, 0 }, {} } };
        for (const Case& c : cases) {
            std::vector<SiteSpec> sites;
            for (double area : c.given) {
                sites.emplace_back();
                sites.back().area = area;
            }
            const bool settled = settleAreas(sites, error);
            EXPECT_EQ(settled, !c.settled.empty());
            // After a refusal there are no expected areas to compare with, so the loop does not
            // start.
            for (std::size_t s = 0; settled && s < sites.size(); ++s)
                EXPECT_NEAR(sites[s].area, c.settled[s], 1e-12);
        }
    }

    // What every kind's table must hold for the fit to use it: a name the model can be parsed from, distinct names
    // and keys, one width and one area.
    TEST(SiteKinds, EveryRegisteredKindDescribesItsParametersOnce)
    {
        for (const SiteKind* kind : siteKinds()) {
            SCOPED_TRACE(std::string(kind->name()));
            std::string error;
            const auto model = parseSiteModel(std::string(kind->name()), error);
            ASSERT_TRUE(model) << error;
            // The pointers are compared, not the names: a model refers to the registered kind
            // itself.
            EXPECT_EQ(model->sites.front(), kind);
            int widths = 0;
            int areas = 0;
            const std::span<const ParameterInfo> parameters = kind->parameters();
            for (std::size_t j = 0; j < parameters.size(); ++j) {
                widths += parameters[j].role == ParameterRole::Width ? 1 : 0;
                areas += parameters[j].role == ParameterRole::Area ? 1 : 0;
                // Only the earlier entries are compared, so each pair is looked at once.
                for (std::size_t i = 0; i < j; ++i) {
                    EXPECT_NE(parameters[i].name, parameters[j].name);
                    EXPECT_NE(parameters[i].key, parameters[j].key);
                }
            }
            EXPECT_EQ(widths, 1);
            EXPECT_EQ(areas, 1);
            // A kind's name alone, without a colon, is a full site text, and it still gets one
            // value for each entry of the table.
            const auto spec = parseSiteSpec(std::string(kind->name()), error);
            ASSERT_TRUE(spec) << error;
            EXPECT_EQ(spec->values.size(), parameters.size());
        }
    }

    // The kinds' tables decide what a setting or a simulated site may be, and what a short key stands for.
    TEST(SiteKinds, TheTablesRuleTheSettingsAndTheKeys)
    {
        struct Case {
            const char* model;
            bool freeRatio;
            // The last member of a setting tells a held value (true) from a starting value
            // (false).
            ParameterSetting setting;
            const char* refusal; // empty: taken
            bool thick = false;
        };
        // The limits on width and resonant fraction include their ends: 0.194 and 1.0 are taken,
        // 0.1939 and 1.5 are not. The line ratio is a parameter only when the model frees it.
        // Holding the area is refused for a lone site but taken once a second site keeps its own
        // free.
        const Case cases[] = {
            { "doublet", false, { "site1.quadrupole-splitting", -0.1, false }, "cannot be negative" },
            { "sextet", false, { "site1.quadrupole-shift", -0.1, true }, "" },
            { "sextet", false, { "site1.hyperfine-field", -1.0, false }, "cannot be negative" },
            { "sextet", false, { "site1.line-ratio", 3.0, false }, "not a parameter" },
            { "sextet", true, { "site1.line-ratio", -1.0, false }, "cannot be negative" },
            { "sextet", true, { "site1.line-ratio", 0.0, true }, "" },
            { "singlet", false, { "site1.width", 0.0, false }, "must be positive" },
            { "singlet", false, { "site1.width", 0.15, false }, "narrower than 0.194 mm/s" },
            { "doublet", false, { "site1.width", 0.1939, true }, "the narrowest a transmission line can be" },
            { "doublet", false, { "site1.width", 0.194, true }, "" },
            { "singlet", false, { "baseline", 0.0, false }, "must be positive" },
            { "singlet", false, { "site1.isomer-shift", -3.0, true }, "" },
            { "singlet", false, { "site1.area", 0.5, true }, "every site's area is held" },
            { "sextet+singlet", false, { "site1.area", 0.5, true }, "" },
            { "doublet", false, { "absorber.resonant-fraction", 1.0, true }, "", true },
            { "doublet", false, { "absorber.resonant-fraction", 2.0, true }, "at most 1", true },
            { "doublet", false, { "absorber.resonant-fraction", 1.5, false }, "at most 1", true },
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.setting.name + " in " + c.model);
            std::string error;
            SiteModel model = *parseSiteModel(c.model, error);
            // Both flags are set after parsing, and before the check, as they decide which
            // parameters the model has.
            model.freeLineRatio = c.freeRatio;
            model.thickAbsorber = c.thick;
            const std::string why = checkSettings(model, { c.setting });
            // The empty refusal needs its own branch: a search for an empty string succeeds in any
            // text, so the other one would pass whatever the reason.
            if (*c.refusal == '\0')
                EXPECT_EQ(why, "");
            else
                EXPECT_NE(why.find(c.refusal), std::string::npos) << why;
        }
        // The same short key depends on the kind: qs is a splitting for a doublet, a shift for a
        // sextet, and a splitting again when there is no such site. An unknown key such as colour
        // comes back as it is, for the caller to refuse by that name.
        const struct {
            const char* key;
            const char* kind; // nullptr: a site the model lacks
            const char* name;
        } keys[] = { { "qs", "doublet", "quadrupole-splitting" }, { "qs", "sextet", "quadrupole-shift" },
            { "qshift", "doublet", "quadrupole-shift" }, { "bhf", nullptr, "hyperfine-field" },
            { "qs", nullptr, "quadrupole-splitting" }, { "is", "singlet", "isomer-shift" },
            { "colour", "sextet", "colour" } };
        for (const auto& k : keys)
            EXPECT_EQ(parameterNameOfKey(k.key, k.kind ? findSiteKind(k.kind) : nullptr), k.name) << k.key;
        std::string error;
        // The limits on sign apply to a simulated site as they do to a setting.
        for (const char* bad : { "doublet:qs=-0.5", "sextet:bhf=-1", "sextet:ratio=-1", "singlet:width=-0.2" })
            EXPECT_FALSE(parseSiteSpec(bad, error)) << bad;
        EXPECT_TRUE(parseSiteSpec("sextet:qs=-0.2,ratio=0", error)) << error;
    }

    TEST(FitResult, RanksByBicAndPutsRefusalsLast)
    {
        std::vector<HyperfineFit> fits(3);
        // The values are given by position, so they depend on the order of the members of
        // HyperfineFit. The last two are the AIC and the BIC.
        fits[0] = { true, "", "doublet", {}, {}, {}, 900.0, 0, 0, 0, 0, 0, 0, 910.0, 930.0 };
        // This fit is never marked as ok, and that alone makes it a refusal; it has only a model
        // and a reason.
        fits[1].model = "sextet";
        fits[1].reason = "singular";
        fits[2] = { true, "", "doublet+doublet", {}, {}, {}, 500.0, 0, 0, 0, 0, 0, 0, 518.0, 540.0 };
        const std::vector<ModelRank> ranks = rankModels(fits);
        ASSERT_EQ(ranks.size(), 3u);
        // The index is the fit's place in the input, which lets a caller get from a rank back to
        // its fit.
        EXPECT_EQ(ranks[0].index, 2);
        EXPECT_EQ(ranks[1].index, 0);
        // Differences are taken from the best fit: 930 - 540 = 390 for the BIC and 910 - 518 = 392
        // for the AIC.
        EXPECT_DOUBLE_EQ(ranks[1].deltaBic, 390.0);
        EXPECT_DOUBLE_EQ(ranks[1].deltaAic, 392.0);
        EXPECT_EQ(ranks[2].index, 1);
        EXPECT_FALSE(ranks[2].ok);
        EXPECT_EQ(ranks[2].reason, "singular");
    }

    TEST(FitResult, SettingsNameParametersOfTheModel)
    {
        std::string error;
        const SiteModel model = *parseSiteModel("doublet+sextet", error);
        EXPECT_EQ(checkSettings(
                      model, { { "site1.quadrupole-splitting", 0.7, true }, { "site2.hyperfine-field", 33, false } }),
            "");
        // In order: a site beyond the model's two, a field on a doublet, a negative width, both
        // areas held with none left free, a share above 1, and one parameter named twice.
        const std::vector<ParameterSetting> bad[]
            = { { { "site3.width", 0.3, false } }, { { "site1.hyperfine-field", 33, false } },
                  { { "site1.width", -0.3, false } }, { { "site2.area", 0.5, true }, { "site1.area", 0.2, true } },
                  { { "site2.area", 1.5, false } }, { { "site1.width", 0.3, false }, { "site1.width", 0.3, true } } };
        for (const auto& settings : bad)
            EXPECT_NE(checkSettings(model, settings), "") << settings[0].name;
        // Held shares leave something to the free areas, which carry the total.
        const SiteModel three = *parseSiteModel("doublet+doublet+singlet", error);
        // The held 0.5 and 0.3 leave 0.2 to site2. In the next check 0.5 and 0.5 leave it nothing,
        // and the message must give the sum and the areas that make it up.
        EXPECT_EQ(checkSettings(three, { { "site1.area", 0.5, true }, { "site3.area", 0.3, true } }), "");
        EXPECT_NE(checkSettings(three, { { "site1.area", 0.5, true }, { "site3.area", 0.5, true } })
                      .find("add up to 1.000 (site1.area, site3.area)"),
            std::string::npos);
    }

} // namespace
} // namespace velofold
