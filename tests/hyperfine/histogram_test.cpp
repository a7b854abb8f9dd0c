#include "hyperfine/histogram.h"
#include "hyperfine/hyperfinefit.h"
#include "simulatedfold.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace velofold {
namespace {

    TEST(Histogram, GridsAreReadOrRefused)
    {
        std::string error;
        const DistributedParameter& field = *distributedParameter("field");
        const auto grid = parseHistogramGrid("20:55:0.5", field, error);
        ASSERT_TRUE(grid) << error;
        EXPECT_EQ(grid->count(), 71);
        EXPECT_DOUBLE_EQ(grid->value(70), 55.0);
        // A step that does not reach the top stops below it.
        EXPECT_EQ(parseHistogramGrid("30:40:3", field, error)->count(), 4);
        for (const char* bad : { "20:55", "20:55:0.5:1", "20:55:x", "55:20:0.5", "20:55:0", "20:55:-1", "-1:20:1",
                 "20:21:1", "0:100:0.1", "20: 55:0.5", ":55:0.5" }) {
            EXPECT_FALSE(parseHistogramGrid(bad, field, error)) << bad;
            EXPECT_FALSE(error.empty());
        }
    }

    // The histogram's absorption is the sum of plain sextets at its fields with its bins' areas, and its derivatives
    // by a bin's area that bin's sextet of unit area.
    TEST(Histogram, AbsorptionIsTheSumOfItsBinsSextets)
    {
        const HistogramGrid grid { 40.0, 42.0, 0.5 };
        const std::unique_ptr<SiteKind> kind
            = histogramKind(*distributedParameter("field"), *findSiteKind("bdist"), grid);
        const SiteKind& sextet = *findSiteKind("sextet");
        const std::vector<double> areas = { 0.1, 0.0, 0.4, 0.25, 0.05 };
        std::vector<double> values = { 0.3, -0.08, 2.5, 0.3 };
        values.insert(values.end(), areas.begin(), areas.end());
        std::vector<int> places(values.size());
        for (std::size_t j = 0; j < places.size(); ++j)
            places[j] = int(j);
        const std::unique_ptr<SiteAbsorption> absorption = kind->absorption(values.data(), places.data());
        const std::vector<int> held(8, -1);
        for (double v = -9.0; v <= 9.0; v += 0.011) {
            double direct = 0.0;
            std::vector<double> units;
            for (int k = 0; k < grid.count(); ++k) {
                const double own[]
                    = { 0.3, grid.value(k), -0.08, 2.5, 3.0, kPowderTexture, 0.3, areas[std::size_t(k)] };
                sextet.absorption(own, held.data())->accumulate(v, direct, 0.0, nullptr);
                const double unit[] = { 0.3, grid.value(k), -0.08, 2.5, 3.0, kPowderTexture, 0.3, 1.0 };
                double one = 0.0;
                sextet.absorption(unit, held.data())->accumulate(v, one, 0.0, nullptr);
                units.push_back(one);
            }
            double sum = 0.0;
            std::vector<double> row(values.size(), 0.0);
            absorption->accumulate(v, sum, 1.0, row.data());
            ASSERT_NEAR(sum, direct, 1e-14) << v;
            for (int k = 0; k < grid.count(); ++k)
                ASSERT_NEAR(row[std::size_t(4 + k)], units[std::size_t(k)], 1e-14) << v;
            // The shared parameters' derivatives against central differences.
            for (int j = 0; j < 4; ++j) {
                std::vector<double> up = values, down = values;
                const double h = 1e-6;
                up[std::size_t(j)] += h;
                down[std::size_t(j)] -= h;
                double above = 0.0, below = 0.0;
                kind->absorption(up.data(), places.data())->accumulate(v, above, 0.0, nullptr);
                kind->absorption(down.data(), places.data())->accumulate(v, below, 0.0, nullptr);
                ASSERT_NEAR(row[std::size_t(j)], (above - below) / (2.0 * h),
                    1e-6 * std::max(1.0, std::fabs(row[std::size_t(j)])))
                    << v << " parameter " << j;
            }
        }
        const std::vector<SiteLine<double>> lines = kind->lines(values.data());
        ASSERT_EQ(lines.size(), 6U);
        // The mean field, (40 * 0.1 + 41 * 0.4 + 41.5 * 0.25 + 42 * 0.05) / 0.8, spans lines 1 to 6.
        const double mean = (40.0 * 0.1 + 41.0 * 0.4 + 41.5 * 0.25 + 42.0 * 0.05) / 0.8;
        const double span = kAlphaIronLines[5] - kAlphaIronLines[0];
        EXPECT_NEAR(lines[5].position - lines[0].position, span * mean / 33.0, 1e-12);
    }

    struct Truth {
        double weight, mean, sd;
    };

    // The density of the truth's Gaussians at a field.
    double truthDensity(const std::vector<Truth>& truth, double field)
    {
        double sum = 0.0;
        for (const Truth& t : truth)
            sum += t.weight * std::exp(-0.5 * std::pow((field - t.mean) / t.sd, 2.0)) / t.sd;
        return sum;
    }

    // The model's fit of the folded run from automatic starts, then the histogram of site1's parameter on the grid.
    Histogram fittedHistogram(
        const test::Folded& folded, const SiteModel& model, const char* key, const HistogramGrid& grid)
    {
        const Calibration calibration = test::trueCalibration(10.0);
        HyperfineFitOptions options;
        options.model = model;
        const HyperfineFit fit = fitSpectrum(folded.counts, calibration, 0, options);
        EXPECT_TRUE(fit.ok) << fit.reason;
        const ModelLayout layout = modelLayout(model);
        return fitHistogram(spectrumData(folded.counts, calibration, 0), layout, fit.modelValues,
            heldParameters(fit, layout), 0, *distributedParameter(key), grid);
    }

    // Spectra simulated from known distributions of fields (the truth's Gaussians, written here), fitted first as one
    // Gaussian distribution (beside a doublet where there is one) and then as a histogram on 30.2..60.2 T: the mean
    // and sd within 3 sigma of the truth's, the histogram's local maxima (above a tenth of its top) where the truth's
    // are, and its most probable field within 3 sigma of the truth's, which lies between two bins' fields, so that the
    // parabola's vertex is what finds it.
    TEST(Histogram, FindsTheDistributionsThatMadeTheSpectra)
    {
        struct Case {
            std::vector<std::string> sites;
            const char* model;
            std::vector<Truth> truth;
        };
        const Case cases[] = {
            { { "bdist:is=0.3,mean=45,sd=2.3" }, "bdist", { { 1.0, 45.0, 2.3 } } },
            { { "bdist:is=0.3,mean=48,sd=1.0,area=0.6", "bdist:is=0.3,mean=42,sd=1.5" }, "bdist",
                { { 0.6, 48.0, 1.0 }, { 0.4, 42.0, 1.5 } } },
            { { "bdist:is=0.3,mean=45,sd=2.3", "doublet:is=0.35,qs=0.7,area=0.2" }, "bdist+doublet",
                { { 1.0, 45.0, 2.3 } } },
        };
        const HistogramGrid grid { 30.2, 60.2, 0.5 };
        for (const Case& c : cases)
            for (std::uint64_t seed : { 41, 42 }) {
                SCOPED_TRACE(std::string(c.sites[0]) + " " + c.model + " seed " + std::to_string(seed));
                const test::Folded folded = test::foldedRun(test::sitesOf(c.sites), seed, 10.0, 0, 300'000'000);
                std::string error;
                HyperfineFitOptions options;
                options.model = *parseSiteModel(c.model, error);
                const Calibration calibration = test::trueCalibration(10.0);
                const HyperfineFit gaussian = fitSpectrum(folded.counts, calibration, 0, options);
                ASSERT_TRUE(gaussian.ok) << gaussian.reason;
                const Histogram histogram = fitHistogram(spectrumData(folded.counts, calibration, 0),
                    modelLayout(options.model), gaussian.modelValues, {}, 0, *distributedParameter("field"), grid);
                ASSERT_TRUE(histogram.ok) << histogram.reason;
                double mean = 0.0, square = 0.0, total = 0.0;
                for (const Truth& t : c.truth) {
                    total += t.weight;
                    mean += t.weight * t.mean;
                    square += t.weight * (t.sd * t.sd + t.mean * t.mean);
                }
                mean /= total;
                const double sd = std::sqrt(square / total - mean * mean);
                EXPECT_NEAR(histogram.mean, mean, 3.0 * histogram.meanSigma) << "sigma " << histogram.meanSigma;
                EXPECT_NEAR(histogram.sd, sd, 3.0 * histogram.sdSigma) << "sigma " << histogram.sdSigma;
                double top = 0.0;
                for (const HistogramBin& bin : histogram.bins)
                    top = std::max(top, bin.probability);
                std::vector<double> maxima, truthMaxima;
                for (std::size_t k = 1; k + 1 < histogram.bins.size(); ++k) {
                    const double p = histogram.bins[k].probability;
                    if (p > 0.1 * top && p > histogram.bins[k - 1].probability
                        && p >= histogram.bins[k + 1].probability)
                        maxima.push_back(histogram.bins[k].value);
                    const double f = grid.value(int(k));
                    const double d = truthDensity(c.truth, f);
                    if (d > truthDensity(c.truth, f - grid.step) && d >= truthDensity(c.truth, f + grid.step))
                        truthMaxima.push_back(f);
                }
                ASSERT_EQ(maxima.size(), truthMaxima.size());
                for (std::size_t i = 0; i < maxima.size(); ++i)
                    EXPECT_NEAR(maxima[i], truthMaxima[i], 1.0);
                double mode = grid.low;
                for (double f = grid.low; f <= grid.high; f += 0.01)
                    if (truthDensity(c.truth, f) > truthDensity(c.truth, mode))
                        mode = f;
                EXPECT_NEAR(histogram.mostProbable, mode, 3.0 * histogram.mostProbableSigma)
                    << "sigma " << histogram.mostProbableSigma;
                // The rule: chi2 rises by at most one sd of chi2's distribution, and by more than half of it (the
                // bisection's end).
                EXPECT_LE(histogram.chi2 - histogram.chi2Unsmoothed, std::sqrt(2.0 * histogram.dof) + 1e-6);
                EXPECT_GT(histogram.chi2 - histogram.chi2Unsmoothed, 0.5 * std::sqrt(2.0 * histogram.dof));
            }
    }

    // Splittings: a Gaussian distribution (sd 0.3 mm/s, after a qsdist's fit) found as such, its mean and sd within
    // 3 sigma; a plain doublet's histogram (after a doublet's fit) one narrow peak, its sd a fraction of the
    // distribution's and of the 0.1 mm/s grid's two bins.
    TEST(Histogram, SplittingsAreFoundOrNarrow)
    {
        struct Case {
            std::vector<std::string> sites;
            const char* model;
            double mean, sd;
        };
        const Case cases[] = {
            { { "qsdist:is=0.35,mean=0.9,sd=0.3" }, "qsdist", 0.9, 0.3 },
            { { "qsdist:is=0.35,mean=0.9,sd=0.3", "sextet:is=0.3,bhf=50,area=0.5" }, "qsdist+sextet", 0.9, 0.3 },
            { { "doublet:is=0.35,qs=0.7" }, "doublet", 0.7, 0.0 },
        };
        const HistogramGrid grid { 0.0, 2.5, 0.05 };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.model);
            const test::Folded folded = test::foldedRun(test::sitesOf(c.sites), 7, 10.0, 0, 300'000'000);
            std::string error;
            const Histogram h = fittedHistogram(folded, *parseSiteModel(c.model, error), "quadrupole-splitting", grid);
            ASSERT_TRUE(h.ok) << h.reason;
            EXPECT_NEAR(h.mean, c.mean, 3.0 * h.meanSigma) << "sigma " << h.meanSigma;
            if (c.sd > 0.0)
                EXPECT_NEAR(h.sd, c.sd, 3.0 * h.sdSigma) << "sigma " << h.sdSigma;
            else
                EXPECT_LT(h.sd, std::min(0.1, 3.0 * h.sdSigma));
        }
    }

    // Over 24 seeds of the Gaussian beside a doublet, the printed sigmas of the mean and the sd are their spread: the
    // sigmas' root mean square within a factor 1.5 of the values' standard deviation (24 seeds know it to some
    // 15 %), as the bins solved with the shape make them; the held shape's covariance over every bin printed twice
    // the spread. The smoothing the rule asks for widens P(B) a little: the sd reads high by some 1.4 of its sigmas,
    // within 2.
    TEST(Histogram, SigmasAreTheSpreadOverSeeds)
    {
        const HistogramGrid grid { 30.2, 60.2, 0.5 };
        std::string error;
        const SiteModel model = *parseSiteModel("bdist+doublet", error);
        const std::vector<SiteSpec> sites
            = test::sitesOf({ "bdist:is=0.3,mean=45,sd=2.3", "doublet:is=0.35,qs=0.7,area=0.2" });
        struct Figure {
            const char* name;
            double truth;
            std::vector<double> values, sigmas;
        };
        Figure figures[] = { { "mean", 45.0, {}, {} }, { "sd", 2.3, {}, {} } };
        for (std::uint64_t seed = 1; seed <= 24; ++seed) {
            const Histogram h
                = fittedHistogram(test::foldedRun(sites, seed, 10.0, 0, 300'000'000), model, "field", grid);
            ASSERT_TRUE(h.ok) << h.reason;
            figures[0].values.push_back(h.mean);
            figures[0].sigmas.push_back(h.meanSigma);
            figures[1].values.push_back(h.sd);
            figures[1].sigmas.push_back(h.sdSigma);
        }
        for (const Figure& f : figures) {
            const double count = double(f.values.size());
            double centre = 0.0, square = 0.0, sigmaSquare = 0.0;
            for (std::size_t i = 0; i < f.values.size(); ++i) {
                centre += f.values[i] / count;
                sigmaSquare += f.sigmas[i] * f.sigmas[i] / count;
            }
            for (double value : f.values)
                square += (value - centre) * (value - centre) / (count - 1.0);
            const double spread = std::sqrt(square);
            const double sigma = std::sqrt(sigmaSquare);
            EXPECT_GT(sigma, spread / 1.5) << f.name << " spread " << spread;
            EXPECT_LT(sigma, spread * 1.5) << f.name << " spread " << spread;
            EXPECT_NEAR(centre, f.truth, 2.0 * sigma) << f.name;
        }
    }

    // The sd's sigma leaves out the bins held at zero, and how many the noise leaves there moves it by a factor up to
    // four between spectra alike. Over 12 seeds of a splitting's sd 0.3, every sd further than 2.5 of its sigmas from
    // the truth (seed 1's 3.5) has a sigma below half the one over every bin, which the fit then warns of; the one
    // over every bin is never the smaller.
    TEST(Histogram, AnSdSigmaTheZeroBinsShrinkIsShortOfTheOneOverEveryBin)
    {
        const HistogramGrid grid { 0.0, 2.5, 0.05 };
        std::string error;
        const SiteModel model = *parseSiteModel("qsdist", error);
        const std::vector<SiteSpec> sites = test::sitesOf({ "qsdist:is=0.35,mean=0.9,sd=0.3" });
        for (std::uint64_t seed = 1; seed <= 12; ++seed) {
            SCOPED_TRACE("seed " + std::to_string(seed));
            const Histogram h = fittedHistogram(
                test::foldedRun(sites, seed, 10.0, 0, 300'000'000), model, "quadrupole-splitting", grid);
            ASSERT_TRUE(h.ok) << h.reason;
            EXPECT_GE(h.sdSigmaEveryBin, h.sdSigma);
            int zero = 0;
            for (const HistogramBin& bin : h.bins)
                zero += bin.probability > 0.0 ? 0 : 1;
            EXPECT_EQ(h.heldAtZero, zero);
            if (std::fabs(h.sd - 0.3) > 2.5 * h.sdSigma)
                EXPECT_LT(h.sdSigma, 0.5 * h.sdSigmaEveryBin) << h.sd << " +- " << h.sdSigma;
        }
    }

} // namespace
} // namespace velofold
