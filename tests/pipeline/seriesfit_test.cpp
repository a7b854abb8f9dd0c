// series --fit around the fitter it is handed: the columns and what stands in them, worked out by hand from fits the
// test makes up out of each run's own spectrum; the runs that fail with the fit's reason; the x of the trend and the
// figure's panels.
#include "madeupcalibration.h"
#include "pipeline/seriesfit.h"
#include "testutil.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <mutex>

namespace velofold {
namespace {

    using test::calibrationAtShift5;

    // A singlet fit whose baseline is the spectrum's first channel, so that each run's line shows whose spectrum was
    // fitted.
    std::vector<std::string> cellTexts(const std::vector<Cell>& cells)
    {
        // The order of the cells is kept, so a text's index is also its column's position among
        // the extension's columns.
        std::vector<std::string> texts;
        for (const Cell& cell : cells)
            texts.push_back(formatCell(cell));
        return texts;
    }

    // The value that changes from run to run is the baseline, taken from the spectrum, so a result
    // put under the wrong run would show. The rest is constant and carries more digits than the
    // summary writes, so that the rounding is tested too.
    HyperfineFit madeUpFit(const std::uint64_t (&spectrum)[kHalf])
    {
        HyperfineFit fit;
        fit.ok = true;
        fit.model = "singlet";
        fit.chi2PerDegree = 1.0234;
        fit.dof = 500;
        // Of the four numbers after a name, the first is written as the value, the second as its
        // statistical sigma and the fourth as its total sigma. The isomer shift's 0.12346, 0.004
        // and 0.004567 come out as 0.1235, 0.004 and 0.00457. A true flag at the end puts "fixed"
        // in both sigma columns, as for the width, while the area's zero sigmas without that flag
        // are written as 0.
        fit.parameters = { { "baseline", double(spectrum[0]), 1.25, 0.0, 1.25, false },
            { "site1.isomer-shift", 0.12346, 0.004, 0.0022, 0.004567, false }, { "site1.width", 0.3, 0, 0, 0, true },
            { "site1.area", 1.0, 0, 0, 0, false } };
        std::string error;
        const std::vector<ParameterSlot> slots = parameterSlots(*parseSiteModel("singlet", error));
        // Parameters and slots are paired by position alone, so the list above must stand in the
        // order of the model's slots and must not be longer than they are.
        for (std::size_t i = 0; i < fit.parameters.size(); ++i)
            describe(fit.parameters[i], slots[i]);
        fit.totalAreas = { { "total-area", 0.51234, 0.002, 0.001, 0.0022361, false, "mm/s" } };
        return fit;
    }

    // Four flat runs, a plan and a singlet fit that agree with each other. googletest builds a new
    // fixture for each test, so a test may change m_plan or m_fit before it folds without touching
    // the others.
    class SeriesFitColumns : public testing::Test {
    protected:
        void SetUp() override
        {
            // Different counts make each run recognisable by its folded channels. With the window
            // 10 to 20, which is 11 rows, and two columns folded into each channel, a count of 3
            // gives 2 * 11 * 3 = 66, and the others give 110, 154 and 198.
            const std::uint32_t counts[] = { 3, 5, 7, 9 };
            for (int k = 0; k < 4; ++k) {
                m_runs.push_back((m_dir / ("r" + std::to_string(k) + ".big")).string());
                test::writeFlatRun(m_runs.back(), counts[k]);
            }
            m_plan.low = 10;
            m_plan.high = 20;
            // This must agree with the shift the calibration was made at, or every run fails
            // before it reaches the fitter.
            m_plan.shift = 5;
            std::string error;
            m_fit.model = *parseSiteModel("singlet", error);
            // The true marks the width as held at 0.3. The setting goes in as one typed text, and
            // the fitter is expected to receive it with its name split off.
            m_fit.settings = { { "site1.width=0.3", true } };
            m_fit.calibrationPath = "iron.cal";
            m_fit.calibration = calibrationAtShift5();
        }

        // The extension is chained anew at each call, so it takes up what the test has just set in
        // m_fit. No stems and no drawer are handed over, since the plan asks for no output files.
        // With two jobs the fitter can be called from two threads at once, so whatever a test's
        // fitter shares must be locked or atomic.
        std::vector<RunResult> fold(const SpectrumFitter& fitter, unsigned jobs = 2)
        {
            m_extension = chainExtensions(calibrationExtension(m_fit.calibration), fitExtension(m_fit, fitter));
            return foldSeries(m_runs, {}, m_plan, &m_extension, jobs, {});
        }

        test::TempDir m_dir;
        std::vector<std::string> m_runs;
        SeriesPlan m_plan;
        SeriesFit m_fit;
        // Kept after the fold because the summary's header and lines are written from the same
        // extension that filled the values.
        RunExtension m_extension;
    };

    TEST_F(SeriesFitColumns, FollowTheCalibrationsInTheFitsOrderEachRunWithItsOwnFit)
    {
        // Guards the list of shifts, which fitters on two threads append to. The order in which
        // they arrive is not fixed, and the check on the list does not depend on it because all
        // four entries are equal.
        std::mutex mutex;
        std::vector<std::int32_t> shifts;
        const std::vector<RunResult> results
            = fold([&](const std::uint64_t(&spectrum)[kHalf], const Calibration& calibration, std::int32_t shift,
                       const HyperfineFitOptions& options, std::string&) {
                  const std::lock_guard lock(mutex);
                  EXPECT_EQ(calibration.velocityPerChannel, -0.04);
                  EXPECT_EQ(siteModelName(options.model), "singlet");
                  EXPECT_EQ(options.settings.size(), 1u);
                  if (!options.settings.empty()) {
                      EXPECT_EQ(options.settings[0].name, "site1.width") << "the short key as the model names it";
                      EXPECT_TRUE(options.settings[0].fixed);
                  }
                  shifts.push_back(shift);
                  return std::optional(madeUpFit(spectrum));
              });
        EXPECT_EQ(shifts, std::vector<std::int32_t>(4, 5));
        // The first argument is false, so the check's columns are left out. The extension's
        // columns stand between significance and message: four of the calibration, then fit_chi2
        // and fit_dof, then three for each of the singlet's four parameters and three for the
        // total area.
        EXPECT_EQ(seriesSummaryHeader(false, &m_extension),
            "file,status,total_counts,window_counts,shift,chi2,fold_offset,window_low,window_high,significance,"
            "velocity_per_channel,zero_channel,vmax,calibration_shift,fit_chi2,fit_dof,baseline-counts,"
            "baseline-counts-sigma,baseline-counts-statistical-sigma,site1.isomer-shift,site1.isomer-shift-sigma,"
            "site1.isomer-shift-statistical-sigma,site1.width,site1.width-sigma,site1.width-statistical-sigma,"
            "site1.area,site1.area-sigma,site1.area-statistical-sigma,total-area,total-area-sigma,"
            "total-area-statistical-sigma,message\n");
        // 2 * 11 rows * the cell's count in each folded channel.
        const char* baselines[] = { "66.0", "110.0", "154.0", "198.0" };
        // The results come in the order of the runs, whichever thread finished first, so index k
        // can be matched with the k-th baseline.
        ASSERT_EQ(results.size(), 4u);
        for (std::size_t k = 0; k < 4; ++k) {
            SCOPED_TRACE(m_runs[k]);
            ASSERT_TRUE(results[k].ok) << results[k].message;
            EXPECT_TRUE(results[k].notes.empty());
            const std::vector<std::string> values = cellTexts(results[k].extensionValues);
            // 4 calibration columns and 17 of the fit: 2 + 3 * 4 + 3.
            ASSERT_EQ(values.size(), 21u);
            EXPECT_EQ(values[3], "5") << "the calibration's columns come first";
            // Each value, its total sigma and its statistical one: 0.004 of the isomer shift's 0.004567.
            EXPECT_EQ(std::vector<std::string>(values.begin() + 4, values.end()),
                (std::vector<std::string> { "1.023", "500", baselines[k], "1.25", "1.25", "0.1235", "0.00457", "0.004",
                    "0.3000", "fixed", "fixed", "1.0000", "0", "0", "0.5123", "0.00224", "0.002" }));
        }
    }

    TEST_F(SeriesFitColumns, ARunFailsWithTheFitsReasonAndTheOthersKeepTheirs)
    {
        // One way for the first run to end, and what it means for the others. A null fitFirst
        // leaves the first run with the same made-up fit as the rest. The text in firstSays need
        // only be the beginning of what the run says, so an empty one matches anything.
        struct Case {
            const char* name;
            std::int32_t planShift;
            std::function<std::optional<HyperfineFit>(const std::uint64_t (&)[kHalf], std::string&)> fitFirst;
            bool firstOk;
            std::string firstSays;
            bool othersOk;
        };
        // A shift is compared as a rotation of 512 channels: 5 + 512 = 517 leaves 5 again, so the
        // calibration made at shift 5 holds and all runs are fitted. Shift 0 leaves another
        // remainder, and since the shift is the plan's, it fails all four runs and not just the
        // first.
        const Case cases[] = {
            { "a fold at another shift than the calibration's", 0, nullptr, false,
                "the calibration iron.cal was made at shift 5, this fold uses 0: its velocities do not hold here",
                false },
            { "the same rotation, one turn on", 5 + 512, nullptr, true, "", true },
            { "a refused fit", 5,
                [](const std::uint64_t(&spectrum)[kHalf], std::string&) {
                    HyperfineFit fit = madeUpFit(spectrum);
                    fit.ok = false;
                    fit.reason = "site1.isomer-shift and site1.width cannot be told apart";
                    return std::optional(fit);
                },
                false, "the fit is refused: site1.isomer-shift and site1.width cannot be told apart", true },
            { "a fitter that cannot run", 5,
                [](const std::uint64_t(&)[kHalf], std::string& error) {
                    error = "the fitting module cannot be opened";
                    return std::optional<HyperfineFit>();
                },
                false, "the fitting module cannot be opened", true },
            { "a chi2 above counting noise", 5,
                [](const std::uint64_t(&spectrum)[kHalf], std::string&) {
                    HyperfineFit fit = madeUpFit(spectrum);
                    fit.chi2PerDegree = 3.0;
                    return std::optional(fit);
                },
                true, "warning: chi2 per degree of freedom 3.000 is above what counting noise gives", true },
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            m_plan.shift = c.planShift;
            // Atomic because the fitter below counts its calls from two threads.
            std::atomic<int> calls = 0;
            const std::vector<RunResult> results
                = fold([&](const std::uint64_t(&spectrum)[kHalf], const Calibration&, std::int32_t,
                           const HyperfineFitOptions&, std::string& error) {
                      ++calls;
                      // The first run's channels hold 66 counts.
                      if (spectrum[0] == 66 && c.fitFirst)
                          return c.fitFirst(spectrum, error);
                      return std::optional(madeUpFit(spectrum));
                  });
            ASSERT_EQ(results.size(), 4u);
            EXPECT_EQ(results[0].ok, c.firstOk);
            // A run that was fitted says no more than a warning, in its severity; one that was not, why.
            const std::string says = results[0].ok
                ? (results[0].notes.empty() ? "" : messageLine(results[0].notes.front()))
                : results[0].message;
            // Searching backwards from position 0 can only match at the very start, so this tests
            // for a prefix.
            EXPECT_EQ(says.rfind(c.firstSays, 0), 0u) << says;
            if (results[0].ok && !results[0].notes.empty())
                EXPECT_EQ(results[0].notes.front().severity, Severity::Warning);
            if (!c.firstOk) {
                EXPECT_TRUE(results[0].extensionValues.empty()) << "no number for a run that failed";
                // Empty fold, calibration and fit fields, then the reason.
                const std::string line = seriesSummaryLine(m_runs[0], results[0], m_plan, nullptr, &m_extension);
                EXPECT_EQ(line.rfind(m_runs[0] + ",failed" + std::string(8 + 4 + 10 + 1, ','), 0), 0u) << line;
                EXPECT_NE(line.find(c.firstSays), std::string::npos) << line;
            }
            // A fault of the first run's fit must stay with that run: the others keep all 21
            // values. Where the shift itself is wrong they fail too and hold none.
            for (std::size_t k = 1; k < 4; ++k) {
                EXPECT_EQ(results[k].ok, c.othersOk) << results[k].message;
                EXPECT_EQ(results[k].extensionValues.size(), c.othersOk ? 21u : 0u);
            }
            // A refused fit and a fitter that cannot run still count as calls, so the number is 4
            // whenever the shift is right. At a wrong shift the runs are turned down before the
            // fitter is reached.
            EXPECT_EQ(calls, c.othersOk ? 4 : 0) << "no fit at a shift the calibration does not hold for";
        }
    }

    // Here the extension's apply is called directly with a result made by hand, without
    // foldSeries, because flat runs give no control over whether the shift is decided. Everything
    // runs on this thread, so a plain counter will do.
    TEST_F(SeriesFitColumns, AnAutomaticShiftThatCannotBeDecidedIsNotFitted)
    {
        m_fit.autoShift = true;
        int calls = 0;
        const RunExtension extension = fitExtension(m_fit,
            [&](const std::uint64_t(&spectrum)[kHalf], const Calibration&, std::int32_t, const HyperfineFitOptions&,
                std::string&) {
                ++calls;
                return std::optional(madeUpFit(spectrum));
            });
        const auto store = test::makeStore();
        RunResult folded;
        folded.shift = 5;
        folded.fit.shift = 5;
        folded.fit.rivalShift = 6;
        // The best shift, 5, agrees with the calibration, so the only thing left to stop the fit
        // is the rival at 6. Setting decided to true afterwards changes nothing else and lets the
        // same run through.
        folded.fit.decided = false;
        RunExtension::Output output = extension.apply(*store, "r.big", folded);
        EXPECT_NE(output.error.find("cannot decide between shift 5 and 6"), std::string::npos) << output.error;
        EXPECT_TRUE(output.values.empty());
        folded.fit.decided = true;
        output = extension.apply(*store, "r.big", folded);
        EXPECT_EQ(output.error, "");
        // Only the fit's own 17 values, since this extension is not chained behind the
        // calibration's four.
        EXPECT_EQ(output.values.size(), 17u);
        EXPECT_EQ(calls, 1);
    }

    TEST(ChainExtensions, JoinsColumnsValuesAndNotesAndStopsAtTheFirstsError)
    {
        int secondCalls = 0;
        // Makes an extension that gives the same output at each call. The output is captured by
        // value, because the function returned outlives this one; the counter is held by pointer
        // and must outlive the extension.
        const auto part = [](std::vector<std::string> columns, RunExtension::Output output, int* calls = nullptr) {
            RunExtension extension;
            extension.columns = std::move(columns);
            extension.apply = [output, calls](const SpectrumStore&, const std::string&, const RunResult&) {
                if (calls)
                    ++*calls;
                return output;
            };
            return extension;
        };
        const auto store = test::makeStore();
        // The first gives one value short of its columns: the second's still stand under their own.
        RunExtension chained = chainExtensions(part({ "a", "b" }, { { integerCell(1) }, "", { note("first note") } }),
            part({ "c" }, { { integerCell(3) }, "", { warning("second note") } }, &secondCalls));
        EXPECT_EQ(chained.columns, (std::vector<std::string> { "a", "b", "c" }));
        RunExtension::Output output = chained.apply(*store, "r.big", RunResult {});
        // The missing value of column b is filled with an empty cell. Without it the 3 would slide
        // from c into b.
        EXPECT_EQ(output.values, (std::vector<Cell> { integerCell(1), Cell {}, integerCell(3) }));
        EXPECT_EQ(output.notes, (std::vector<Message> { note("first note"), warning("second note") }));
        // The summary writes the notes in their order, a warning as a warning.
        RunResult folded;
        folded.ok = true;
        folded.notes = output.notes;
        folded.extensionValues = output.values;
        const std::string line = seriesSummaryLine("r.big", folded, SeriesPlan {}, nullptr, &chained);
        EXPECT_EQ(line, "r.big,ok,0,0,0,,,0,0,,1,,3,first note; warning: second note\n");
        EXPECT_EQ(secondCalls, 1);

        // The counter is shared with the chain above and already stands at 1, so it must not move
        // when the first part reports an error.
        chained = chainExtensions(
            part({ "a" }, { {}, "cannot", {} }), part({ "c" }, { { integerCell(3) }, "", {} }, &secondCalls));
        output = chained.apply(*store, "r.big", RunResult {});
        EXPECT_EQ(output.error, "cannot");
        EXPECT_EQ(secondCalls, 1) << "the second part is not run for a run that failed";

        // Without a first part the chain is the second part alone, with no extra columns or
        // padding.
        chained = chainExtensions(std::nullopt, part({ "c" }, { { integerCell(3) }, "", {} }));
        EXPECT_EQ(chained.columns, (std::vector<std::string> { "c" }));
        EXPECT_EQ(chained.apply(*store, "r.big", RunResult {}).values, (std::vector<Cell> { integerCell(3) }));
    }

    TEST(NumberInName, TheFirstGroupOrTheWholeMatchReadWholeFromTheNameAlone)
    {
        struct Case {
            const char* run;
            const char* regex;
            std::optional<double> number;
        };
        // The pattern may match anywhere in the file name. If it has a group, the first group is
        // read, otherwise the whole match: "t([0-9]+)K" reads 80 from t80K, and "[0-9.]+(?=K)"
        // reads 295.5 without the K. In the case giving 30, the greedy first group takes "30" and
        // leaves the last 0 to the second. A match that is not a number from end to end, or is
        // empty, gives none.
        const Case cases[] = {
            { "cold/t80K.big", "t([0-9]+)K", 80.0 },
            { "/data/run-295.5K-b.big", "[0-9.]+(?=K)", 295.5 },
            { "p-1.5e3.big", "p(.*)\\.big", -1500.0 },
            { "t300K.big", "([0-9]+)([0-9])K", 30.0 }, // the first group only
            { "/data/2024/tK.big", "[0-9]+", std::nullopt }, // the folder is not searched
            { "t300K.big", "x([0-9]+)", std::nullopt },
            { "tabcK.big", "t(.*)K", std::nullopt },
            { "t30,5K.big", "t([0-9,]+)K", std::nullopt }, // a comma is no decimal point here
            { "t12Kb.big", "t([0-9]+K)", std::nullopt }, // the number must fill what was found
            { "tK.big", "t([0-9]*)K", std::nullopt },
            { "a-b.big", "(a)|(b)", std::nullopt },
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.run) + " " + c.regex);
            EXPECT_EQ(numberInName(c.run, std::regex(c.regex)), c.number);
        }
    }

    TEST(TrendFigure, APanelPerFreeParameterWithThePointsOfTheRunsFitted)
    {
        SeriesFit fit;
        std::string error;
        fit.model = *parseSiteModel("doublet", error);
        fit.settings = { { "site1.width=0.3", true } };
        fit.calibrationPath = "cal/iron.cal";
        fit.calibration = calibrationAtShift5();
        // No run is fitted in this test, as the results are typed in below, so the fitter is left
        // null. The extension is needed for its columns, which tell what each value is.
        RunExtension extension = chainExtensions(calibrationExtension(fit.calibration), fitExtension(fit, nullptr));
        std::vector<RunResult> results(3);
        results[0].ok = true;
        // The figures as the fit gives them, in more digits than the summary writes: the figure takes what it writes.
        // Each parameter's value, total sigma and statistical sigma; the statistical ones must not be drawn.
        results[0].extensionValues = { significantCell(-0.04, 9), decimalsCell(258.25, 4), decimalsCell(10.33, 4),
            integerCell(5), decimalsCell(1.01, 3), integerCell(499), decimalsCell(2000.5, 1), significantCell(1.5, 3),
            significantCell(1.4, 3), decimalsCell(0.351249, 4), significantCell(0.00210432, 3),
            significantCell(0.0011, 3), decimalsCell(0.72036, 4), significantCell(0.00412, 3),
            significantCell(0.0012, 3), decimalsCell(0.3, 4), fixedCell(), fixedCell(), decimalsCell(1.0, 4),
            significantCell(0, 3), significantCell(0, 3), decimalsCell(0.51234, 4), significantCell(0.0022361, 3),
            significantCell(0.002, 3) };
        // A failed run has no values. Its x of 90 must vanish from the panels together with its
        // point, so that x, value and sigma stay of equal length.
        results[1].message = "the fit is refused: line 2 outside the measured range";
        results[2] = results[0];
        // Index 9 is the isomer shift and 10 its total sigma: four calibration values, chi2 and
        // degrees of freedom, and the baseline's three come before them.
        results[2].extensionValues[9] = decimalsCell(0.36204, 4);
        results[2].extensionValues[10] = significantCell(0.0031, 3);
        const std::vector<std::string> runs = { "t80K.big", "t90K.big", "t300K.big" };

        const TrendFigure figure
            = trendFigure(fit, runs, results, extension, TrendX { { 80.0, 90.0, 300.0 }, "t([0-9]+)K", "" });
        ASSERT_EQ(figure.panels.size(), 3u)
            << "the held width and the lone site's area are not drawn, nor the baseline's counts unasked";
        EXPECT_EQ(figure.panels[0].title, "site1.isomer-shift (mm/s)");
        EXPECT_EQ(figure.panels[1].title, "site1.quadrupole-splitting (mm/s)");
        EXPECT_EQ(figure.panels[2].title, "total-area (mm/s)");
        EXPECT_EQ(figure.panels[2].sigma, (std::vector<double> { 0.00224, 0.00224 })) << "the total sigma";
        const TrendFigure::Panel& shift = figure.panels[0];
        EXPECT_EQ(shift.x, (std::vector<double> { 80.0, 300.0 }));
        // The points are the rounded figures of the summary: 0.351249 is drawn as 0.3512 and
        // 0.36204 as 0.3620, so figure and table agree.
        EXPECT_EQ(shift.value, (std::vector<double> { 0.3512, 0.3620 }));
        EXPECT_EQ(shift.sigma, (std::vector<double> { 0.0021, 0.0031 }));
        EXPECT_EQ(figure.panels[1].value, (std::vector<double> { 0.7204, 0.7204 }));
        EXPECT_EQ(figure.xTitle, "Number in the run's name");
        EXPECT_FALSE(figure.wholeX);
        std::string caption;
        for (const std::string& paragraph : figure.caption)
            caption += paragraph + "\n";
        for (const char* said :
            { "Model doublet", "calibration cal/iron.cal (made at shift 5)", "isomer shifts relative to alpha-iron",
                "full widths at half maximum", "t([0-9]+)K", "2 of 3 runs fitted. 1 run failed and is left out",
                "site1.width, site1.area", "Not drawn unless asked (--panels): baseline-counts." })
            EXPECT_NE(caption.find(said), std::string::npos) << said << " in\n" << caption;

        // With no pattern the x are places in the list, and the axis is marked as whole numbers.
        // The failed second run leaves a gap at 2; the third is not moved up.
        const TrendFigure places = trendFigure(fit, runs, results, extension, TrendX { { 1.0, 2.0, 3.0 }, "", "" });
        EXPECT_TRUE(places.wholeX);
        EXPECT_EQ(places.panels[0].x, (std::vector<double> { 1.0, 3.0 }));
        EXPECT_NE(places.caption[1].find("place in the list"), std::string::npos) << places.caption[1];

        // Panels asked for, in their order, the baseline's among them; a held one asked for is still held; a site
        // named is titled by its name; the x axis titled as asked.
        SeriesFit named = fit;
        // nameSites works on a list of models, so the single model is put into one and taken out
        // again once named.
        std::vector<SiteModel> models = { named.model };
        ASSERT_EQ(nameSites(models, { "site1=Fe3+" }), std::nullopt);
        named.model = models.front();
        // The site's name changes only the title. The panel is still asked for by its key, site1,
        // and the columns of the extension made before the naming still serve.
        const TrendFigure asked
            = trendFigure(named, runs, results, extension, TrendX { { 80.0, 90.0, 300.0 }, "t([0-9]+)K", "T (K)" },
                { "site1.quadrupole-splitting", "baseline-counts", "site1.width" });
        ASSERT_EQ(asked.panels.size(), 2u);
        EXPECT_EQ(asked.panels[0].title, "Fe3+ quadrupole-splitting (mm/s)");
        EXPECT_EQ(asked.panels[1].title, "baseline-counts (counts)");
        EXPECT_EQ(asked.panels[1].sigma, (std::vector<double> { 1.5, 1.5 })) << "the total sigma, not 1.4";
        EXPECT_EQ(asked.xTitle, "T (K)");
        std::string askedCaption;
        for (const std::string& paragraph : asked.caption)
            askedCaption += paragraph + "\n";
        EXPECT_EQ(askedCaption.find("unless asked"), std::string::npos) << askedCaption;
        EXPECT_NE(askedCaption.find("held or fixed by the model: site1.width."), std::string::npos) << askedCaption;

        const struct {
            std::vector<std::string> panels;
            // The text is looked for anywhere in the message. "site1.is" shows that the beginning
            // of a parameter's name is not enough, and a parameter that exists is still refused
            // when it is named twice.
            const char* fault; // empty: none
        } checks[] = {
            { { "site1.isomer-shift", "baseline-counts" }, "" },
            { { "site1.hyperfine-field" }, "'site1.hyperfine-field' is no parameter of doublet (baseline-counts, " },
            { { "site1.is" }, "'site1.is' is no parameter" },
            { { "site1.width", "site1.width" }, "site1.width is named twice" },
        };
        for (const auto& check : checks) {
            const std::optional<std::string> fault = trendPanelsFault(fit.model, check.panels);
            if (*check.fault == '\0')
                EXPECT_EQ(fault, std::nullopt);
            else
                EXPECT_NE(fault.value_or("").find(check.fault), std::string::npos) << fault.value_or("none");
        }
    }

    // Two sextets whose fields cross over the series (the 49 T site's falls to 46.0 T, the 45 T site's rises to
    // 46.5 T): the fit's rule numbers the runs after the crossing the other way round; followed from run to run, each
    // site keeps its column, told apart by its isomer shift (sigmas as 10^8 counts give). A failed run between them
    // is passed over.
    TEST(FollowSites, SitesOfOneKindKeepTheirColumnsFromTheLastFittedRun)
    {
        struct Site {
            double is;
            double field;
        };
        std::string error;
        SeriesFit fit;
        fit.model = *parseSiteModel("sextet+sextet", error);
        // Needed only for its columns; the results are made by hand, so the fitter is empty.
        const RunExtension extension = fitExtension(fit, {});
        const std::vector<ParameterSlot> slots = parameterSlots(fit.model);
        // A run as the fit numbers it by falling field.
        const auto run = [&](Site first, Site second) {
            RunResult result;
            result.ok = true;
            result.extensionValues = { decimalsCell(1.01, 3), integerCell(500) };
            // Three cells for each slot, in the order of the fit's columns. Parameters other than
            // the isomer shift and the field get 0.5 in both sites, so nothing but those two can
            // tell the sites apart.
            for (const ParameterSlot& slot : slots) {
                const Site& site = slot.site == 0 ? first : second;
                const double value = slot.name.ends_with("isomer-shift") ? site.is
                    : slot.name.ends_with("hyperfine-field")             ? site.field
                                                                         : 0.5;
                const double sigma = slot.name.ends_with("isomer-shift") ? 0.002
                    : slot.name.ends_with("hyperfine-field")             ? 0.02
                                                                         : 0.01;
                result.extensionValues.push_back(decimalsCell(value, 4));
                result.extensionValues.push_back(significantCell(sigma, 3));
                result.extensionValues.push_back(significantCell(sigma, 3));
            }
            return result;
        };
        const auto fieldsOf = [&](const RunResult& result) {
            std::vector<double> fields;
            // Two cells, chi2 and degrees of freedom, come before the first slot, and each slot
            // takes three, so the value of slot i stands at 2 + 3 * i.
            for (std::size_t i = 0; i < slots.size(); ++i)
                if (slots[i].name.ends_with("hyperfine-field"))
                    fields.push_back(result.extensionValues[2 + 3 * i].value);
            return fields;
        };
        RunResult failed;
        failed.message = "the fit is refused";
        // At the fourth run the fields alone would mislead. Measured from 47.5 and 45.8 T, the
        // fit's order moves them by 1.0 and 0.2 T, the exchanged one by 1.5 and 0.7 T. But the
        // fit's order also moves both isomer shifts by 0.35, which is 175 sigmas of 0.002, against
        // 75 and 35 field sigmas of 0.02 T for the exchange.
        std::vector<RunResult> results = { run({ 0.30, 49.0 }, { 0.65, 45.0 }), run({ 0.30, 47.5 }, { 0.65, 45.8 }),
            failed, run({ 0.65, 46.5 }, { 0.30, 46.0 }), run({ 0.65, 47.0 }, { 0.30, 45.0 }) };
        // Works in place. The last run is right only if it is compared with the fourth as already
        // put in order, and the failed run must neither end the chain nor receive values.
        followSites(fit, extension, results);
        const std::vector<std::vector<double>> expected
            = { { 49.0, 45.0 }, { 47.5, 45.8 }, {}, { 46.0, 46.5 }, { 45.0, 47.0 } };
        for (std::size_t k = 0; k < results.size(); ++k)
            if (results[k].ok)
                EXPECT_EQ(fieldsOf(results[k]), expected[k]) << "run " << k;
        EXPECT_TRUE(results[2].extensionValues.empty());

        // A site --start names keeps the fit's numbering.
        fit.settings = { { "site2.bhf=45", false } };
        // The same crossing as above, but the typed start for site2 ties that number to a site of
        // the user's choosing. The second run therefore stays as the fit gave it, 46.5 before
        // 46.0, although its isomer shifts have changed places.
        std::vector<RunResult> pinned = { run({ 0.30, 49.0 }, { 0.65, 45.0 }), run({ 0.65, 46.5 }, { 0.30, 46.0 }) };
        followSites(fit, fitExtension(fit, {}), pinned);
        EXPECT_EQ(fieldsOf(pinned[1]), (std::vector<double> { 46.5, 46.0 }));
    }

} // namespace
} // namespace velofold
