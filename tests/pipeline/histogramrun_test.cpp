/*
 * Checks how requests for a histogram of a site's distributed parameter are read from text, how a
 * finished histogram is told, and when it draws a warning. A request is parsed against the models,
 * because whether a site can have a histogram depends on its type and on how its model is set up.
 * No histogram is computed here: the tests fill them in by hand, so the expected sigmas and text
 * follow from the numbers set. A request and its histogram give the figures, and the JSON and the
 * summary are then written from lists of requests and results that match by position.
 */
#include "pipeline/histogramrun.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace velofold {
namespace {

    // For texts known to parse: the result is dereferenced unchecked and the error text is
    // dropped, so a misspelt model here is undefined behaviour and not a failed test.
    std::vector<SiteModel> modelsOf(std::vector<std::string> texts)
    {
        std::string error;
        std::vector<SiteModel> models;
        for (const std::string& text : texts)
            models.push_back(*parseSiteModel(text, error));
        return models;
    }

    TEST(HistogramRun, RequestsAreReadOrRefused)
    {
        std::vector<HistogramRequest> read;
        // What comes back is an optional error, so false means the requests were accepted.
        EXPECT_FALSE(parseHistogramRequests(
            { "site2.field=30:60:0.5", "site1.field=40:50:1" }, modelsOf({ "bdist+bdist" }), read));
        ASSERT_EQ(read.size(), 2U);
        // Sites count from 1 in the text and from 0 in the request. The requests keep the order
        // they were typed in, so site2 comes first.
        EXPECT_EQ(read[0].site, 1);
        // Both ends of the grid count: (60 - 30) / 0.5 = 60 steps make 61 bins.
        EXPECT_EQ(read[0].grid.count(), 61);
        EXPECT_EQ(read[1].site, 0);
        // The short name typed, "field", leads to the parameter's full name.
        EXPECT_EQ(read[1].of->parameter, "hyperfine-field");
        // A splitting's histogram starts from a qsdist or a plain doublet.
        std::vector<HistogramRequest> splittings;
        EXPECT_FALSE(
            parseHistogramRequests({ "site2.quadrupole-splitting=0:3:0.05", "site3.quadrupole-splitting=0:2:0.1" },
                modelsOf({ "bdist+qsdist+doublet" }), splittings));
        ASSERT_EQ(splittings.size(), 2U);
        EXPECT_EQ(splittings[0].of->parameter, "quadrupole-splitting");
        // Again 60 steps and 61 bins, here with a step of 0.05 that has no exact binary form.
        EXPECT_EQ(splittings[0].grid.count(), 61);
        EXPECT_EQ(splittings[1].site, 2);
        // Requests, the models they are held against, and a part of the refusal. With several
        // models the site must suit each of them: "bdist" alone would take the second case's
        // request, but "sextet" does not. A site number of 0 or with a leading zero is refused as
        // badly written, not as a site that is absent.
        const struct {
            std::vector<std::string> texts;
            std::vector<std::string> models;
            const char* says;
        } refused[] = {
            { { "site2.field=30:60:0.5" }, { "bdist+doublet" }, "site2 of model bdist+doublet is no bdist," },
            { { "site1.field=30:60:0.5" }, { "bdist", "sextet" }, "site1 of model sextet is no bdist," },
            { { "site3.field=30:60:0.5" }, { "bdist" }, "site3 is not in model bdist" },
            { { "site1.quadrupole-splitting=0:2:0.1" }, { "bdist" }, "site1 of model bdist is no qsdist or doublet" },
            { { "site1.field=30:60:1", "site2.quadrupole-splitting=0:2:0.1" }, { "bdist+doublet" }, "one at a time" },
            { { "site1.quadrupole-splitting=0:2" }, { "doublet" }, "low:high:step in mm/s, as 0:3:0.05" },
            { { "site1.qs=0:2:0.1" }, { "bdist" }, "is not siteN.field=" },
            { { "site1.field" }, { "bdist" }, "is not siteN.field=" },
            { { "site0.field=30:60:1" }, { "bdist" }, "is not siteN.field=" },
            { { "site01.field=30:60:1" }, { "bdist" }, "is not siteN.field=" },
            { { "sitex.field=30:60:1" }, { "bdist" }, "is not siteN.field=" },
            { { "site1.field=60:30:1" }, { "bdist" }, "must run up" },
            { { "site1.field=30:60:1", "site1.field=40:50:1" }, { "bdist" }, "site1 is given twice" },
        };
        for (const auto& c : refused) {
            std::vector<HistogramRequest> out;
            const std::optional<std::string> error = parseHistogramRequests(c.texts, modelsOf(c.models), out);
            ASSERT_TRUE(error) << c.texts[0];
            // Each refusal starts with the option's name, whatever its cause.
            EXPECT_TRUE(error->starts_with("--dist: ")) << *error;
            EXPECT_NE(error->find(c.says), std::string::npos) << *error;
        }
        // These three models have sites of a type that can take a histogram; each is then given
        // one property that rules it out, so the refusal must come from that property and not from
        // the type.
        std::vector<SiteModel> thick = modelsOf({ "bdist" });
        thick[0].thickAbsorber = true;
        std::vector<SiteModel> coupled = modelsOf({ "bdist+bdist" });
        // The 1 is an index from zero, so it is site2's shift that is coupled. The call is
        // asserted because a coupling that did not take would leave a model with nothing to
        // refuse.
        ASSERT_TRUE(coupleShift(coupled[0], 1));
        std::vector<SiteModel> voigt = modelsOf({ "bdist+doublet" });
        convolveWithGaussians(voigt[0]);
        const struct {
            std::vector<SiteModel> models;
            const char* text;
            const char* says;
        } unsuited[] = {
            { thick, "site1.field=30:60:1", "thin absorber" },
            { coupled, "site2.field=30:60:1", "site2's isomer shift is coupled" },
            { voigt, "site2.quadrupole-splitting=0:2:0.1", "site2's lines are Voigt profiles" },
        };
        for (const auto& c : unsuited) {
            std::vector<HistogramRequest> out;
            const std::optional<std::string> error = parseHistogramRequests({ c.text }, c.models, out);
            ASSERT_TRUE(error) << c.text;
            EXPECT_TRUE(error->starts_with("--dist: ")) << *error;
            EXPECT_NE(error->find(c.says), std::string::npos) << *error;
        }
    }

    // The rows and figures go at the object's end, after its last member, as exact bytes.
    TEST(HistogramRun, JsonTakesTheHistogramsAtItsEnd)
    {
        // The mean is what the two bins give, 44 x 0.25 + 45 x 0.75 = 44.75. The sd is simply set:
        // the bins would give 0.433, so the 0.375 in the output shows that the stored figure is
        // written and not worked out again.
        Histogram h;
        h.ok = true;
        h.bins = { { 44.0, 0.25, 0.01 }, { 45.0, 0.75, 0.01 } };
        h.mean = 44.75;
        h.meanSigma = 0.5;
        h.sd = 0.375;
        h.sdSigma = 0.125;
        h.mostProbable = 45.0;
        h.mostProbableSigma = 0.25;
        h.chi2 = 12.5;
        h.chi2Unsmoothed = 10.0;
        h.sdUnsmoothed = 0.25;
        h.dof = 8;
        h.strength = 2.0;
        const HistogramRequest request { 1, distributedParameter("field"), { 44.0, 45.0, 1.0 } };
        // A fit without the site's field: no calibration's part.
        const HistogramResult result { h, histogramFigures(request, h, HyperfineFit {}) };
        // The object already has a member, so a comma has to be added after it and the closing
        // brace moved behind the new array.
        const std::string json = withHistogramsJson("{\n  \"a\": 1\n}\n", { request }, { result });
        EXPECT_EQ(json,
            "{\n  \"a\": 1,\n  \"histograms\": [\n    {\"site\": \"site2\", \"distributed\": \"hyperfine-field\", "
            "\"grid\": {\"low\": 44, \"high\": 45, "
            "\"step\": 1}, \"hyperfine-field\": {\"value\": 44.75, \"sigma\": 0.5, \"statistical-sigma\": 0.5, "
            "\"calibration-sigma\": 0}, \"hyperfine-field-sd\": {\"value\": 0.375, \"sigma\": 0.125, "
            "\"statistical-sigma\": 0.125, \"calibration-sigma\": 0}, \"most-probable-field\": {\"value\": 45, "
            "\"sigma\": 0.25, \"statistical-sigma\": 0.25, \"calibration-sigma\": 0}, "
            "\"hyperfine-field-sd-unsmoothed\": "
            "0.25, \"chi2\": 12.5, "
            "\"chi2-unsmoothed\": 10, \"dof\": 8, \"smoothing\": 2, \"smoothing-rule\": \"strongest with chi2 <= "
            "chi2-unsmoothed + sqrt(2/dof), per degree\", \"columns\": [\"field\", \"probability\", "
            "\"sigma\"], \"rows\": [\n      [44, 0.25, 0.01],\n      [45, 0.75, 0.01]]}\n  ]\n}\n");
        // With no histograms the text comes back as it was, with no empty array added.
        EXPECT_EQ(withHistogramsJson("{\n}\n", {}, {}), "{\n}\n");
        const std::string summary = formatHistogramSummary({ request }, { result });
        EXPECT_NE(summary.find("site2.histogram.hyperfine-field: 44.750\nsite2.histogram.hyperfine-field-sigma: 0.5\n"),
            std::string::npos)
            << summary;
        // The summary gives chi2 per degree of freedom, 10 / 8 = 1.250 and 12.5 / 8 = 1.5625,
        // printed as 1.562, while the JSON above gives the totals 10 and 12.5 with the 8 beside
        // them.
        EXPECT_NE(summary.find("site2.histogram.chi2-unsmoothed: 1.250\nsite2.histogram.chi2: 1.562\n"
                               "site2.histogram.smoothing: 2\nsite2.histogram.smoothing-rule: strongest with chi2 <= "
                               "chi2-unsmoothed + sqrt(2/dof), per degree\n"),
            std::string::npos)
            << summary;
        EXPECT_NE(summary.find("site2.histogram.p(45.00): 0.75000 0.01\n"), std::string::npos) << summary;
        EXPECT_NE(summary.find("site2.histogram.hyperfine-field-sd-unsmoothed: 0.250\nsite2.histogram.bins: 2\n"),
            std::string::npos)
            << summary;
        // With the fit's field 40 T, its calibration's sigma 10 T (a quarter): each figure's calibration part a
        // quarter of its value, in quadrature with the histogram's own.
        HyperfineFit fit;
        FittedParameter field;
        // The fitted field is found by this name, which has to match the request's site: index 1
        // is site2. The empty fit used earlier has no such parameter, which is why its calibration
        // sigmas are 0.
        field.name = "site2.hyperfine-field";
        field.value = 40.0;
        field.calibrationSigma = 10.0;
        fit.parameters = { field };
        const std::vector<FittedParameter> figures = histogramFigures(request, h, fit);
        ASSERT_EQ(figures.size(), 3U);
        EXPECT_EQ(figures[1].name, "site2.histogram.hyperfine-field-sd");
        const double values[] = { 44.75, 0.375, 45.0 };
        const double own[] = { 0.5, 0.125, 0.25 };
        // Taking the mean: its calibration part is 44.75 / 4 = 11.1875, and with its own 0.5 in
        // quadrature the whole sigma is about 11.199.
        for (std::size_t q = 0; q < 3; ++q) {
            EXPECT_DOUBLE_EQ(figures[q].statisticalSigma, own[q]);
            EXPECT_DOUBLE_EQ(figures[q].calibrationSigma, values[q] / 4.0);
            EXPECT_DOUBLE_EQ(figures[q].sigma, std::hypot(own[q], values[q] / 4.0));
        }
    }

    // Each warning on its rule's either side: the smoothing's, the sd above the unsmoothed one by more than twice its
    // sigma; the zero bins', the sd's sigma below half the one over every bin.
    TEST(HistogramRun, WarningsSayWhyTheSdMayBeOff)
    {
        // Half of 0.015 is 0.0075, so a sigma of 0.005 draws the zero bins' warning and 0.0076
        // does not. In the last case 0.004 is just above half of 0.0075, so only the smoothing's
        // warning is due.
        const struct {
            const char* name;
            double sdSigma, everyBin;
            bool smoothing, zeros;
        } cases[] = {
            { "neither", 0.01, 0.015, false, false },
            { "a third of every bin's", 0.005, 0.015, false, true },
            { "just above half", 0.0076, 0.015, false, false },
            { "widened by 2.5 sigmas", 0.004, 0.0075, true, false },
        };
        const HistogramRequest request { 0, distributedParameter("quadrupole-splitting"), { 0.0, 2.5, 0.05 } };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            Histogram h;
            h.sd = 0.31;
            // For the smoothing case the gap between the two sds is set to 2.5 sigmas, past the
            // limit of two. Otherwise it is 0.005, which is at most one sigma in the other three
            // cases.
            h.sdUnsmoothed = c.smoothing ? 0.31 - 2.5 * c.sdSigma : 0.305;
            h.sdSigma = c.sdSigma;
            h.sdSigmaEveryBin = c.everyBin;
            h.heldAtZero = 14;
            FittedParameter sd;
            sd.value = h.sd;
            sd.sigma = c.sdSigma;
            // All messages are joined into one text, so the checks depend neither on how many
            // there are nor on their order.
            std::string said;
            for (const Message& m : histogramMessages(request, h, sd))
                said += messageLine(m) + "\n";
            EXPECT_EQ(said.find("the smoothing widens its quadrupole-splitting-sd") != std::string::npos, c.smoothing)
                << said;
            const std::string zeros = "warning: site1's histogram: the statistical sigma of its "
                                      "quadrupole-splitting-sd, 0.005 mm/s, leaves out the 14 bins held at zero, which "
                                      "the noise could raise; over every bin it is 0.015 mm/s";
            // The full sentence holds the second case's numbers and is looked for only there. In
            // the other cases the short phrase is searched instead, so that a warning with
            // different numbers would be caught as well.
            EXPECT_EQ(said.find(c.zeros ? zeros : "leaves out the") != std::string::npos, c.zeros) << said;
        }
    }

} // namespace
} // namespace velofold
