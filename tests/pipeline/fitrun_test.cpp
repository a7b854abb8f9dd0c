// runFit's steps around the fitter it is handed: which shift and calibration reach it, the ranking and the summary,
// worked out by hand from fits the test makes up, and the refusals that must come before any fit.
#include "madeupcalibration.h"
#include "pipeline/fitrun.h"
#include "testutil.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <memory>

namespace velofold {
namespace {

    // The suites' calibration, with the sigmas of its derived figures known.
    void writeCalibration(const std::filesystem::path& path)
    {
        // Starts from the shared record and sets only the two sigmas; the shift stays 5, which the
        // tests below count on.
        CalibrationRecord record = test::calibrationAtShift5();
        record.calibration.sourceShiftSigma = 1e-3;
        record.calibration.driveAmplitudeSigma = 1e-3;
        std::ofstream(path, std::ios::binary) << formatCalibrationFile(record);
    }

    // The figures are chosen to be followed into the summary: AIC is BIC less 20, and five
    // excluded channels from 507 on are printed as "507 511", first and last included.
    HyperfineFit madeUpFit(const std::string& model, double bic, double isomerShift)
    {
        HyperfineFit fit;
        fit.ok = true;
        fit.model = model;
        fit.bic = bic;
        fit.aic = bic - 20.0;
        fit.chi2PerDegree = 1.0;
        fit.dof = 500;
        fit.channels = 507;
        fit.excludedFirst = 507;
        fit.excludedCount = 5;
        // The isomer shift's three sigmas are 0.003, 0.004 and 0.005, the last being the other two
        // in quadrature, and it is the last that the summary prints. The width's true flag makes
        // its sigma read "fixed".
        fit.parameters = { { "baseline", 3072.0, 1.5, 0.0, 1.5, false },
            { "site1.isomer-shift", isomerShift, 0.003, 0.004, 0.005, false }, { "site1.width", 0.3, 0, 0, 0, true },
            { "site1.area", 1.0, 0, 0, 0, false } };
        std::string error;
        // Slots are matched to parameters by position, so the list above must keep the order
        // parameterSlots gives for the model. A model with fewer than four slots would be indexed
        // past its end, and one that does not parse would be dereferenced empty.
        const std::vector<ParameterSlot> slots = parameterSlots(*parseSiteModel(model, error));
        for (std::size_t i = 0; i < fit.parameters.size(); ++i)
            describe(fit.parameters[i], slots[i]);
        return fit;
    }

    // Each test starts from a request that can be folded and fitted: one flat run, a calibration
    // made at shift 5 and two models. Tests that need something else change a copy, so what they
    // alter is visible in their own body.
    class FitRunSteps : public testing::Test {
    protected:
        void SetUp() override
        {
            test::writeFlatRun(m_dir / "run.big", 3);
            writeCalibration(m_dir / "iron.cal");
            m_request.fold.files = { (m_dir / "run.big").string() };
            // The window is 10 to 20 and the shift is left at 0. As shiftGiven is not set, the
            // calibration's shift is used in its place, which the first test checks.
            m_request.fold.choice = { 10, 20, false, 0, false };
            m_request.calibrationPath = (m_dir / "iron.cal").string();
            std::string error;
            // The same model twice: the ranking can then tell the two fits apart only by their
            // figures, and the fitter must be called once for each.
            m_request.models = { *parseSiteModel("singlet", error), *parseSiteModel("singlet", error) };
        }

        // The request's paths lead into this directory, so it has to last as long as the request
        // is used.
        test::TempDir m_dir;
        FitRequest m_request;
    };

    TEST_F(FitRunSteps, FitsAtTheCalibrationsShiftAndRanksByBic)
    {
        std::vector<std::int32_t> shifts;
        const FitRun run = runFit(m_request,
            [&](const std::uint64_t(&)[kHalf], const Calibration& calibration, std::int32_t shift,
                const HyperfineFitOptions&, std::string&) -> std::optional<HyperfineFit> {
                // The value comes from the file written in SetUp, so this shows that the
                // calibration read from disk is the one handed to the fitter.
                EXPECT_EQ(calibration.velocityPerChannel, -0.04);
                shifts.push_back(shift);
                // The counter is raised before it is read, so the first model gets BIC 130 and the
                // second 120.5. The better fit comes last on purpose: a ranking that kept the
                // order of the request would fail. The delta is 130 - 120.5 = 9.5.
                return shifts.size() == 1 ? madeUpFit("singlet", 130.0, 0.1) : madeUpFit("singlet", 120.5, 0.25);
            });
        // The text on failure looks at the last message only after checking there is one, since
        // back() on an empty vector is undefined.
        ASSERT_TRUE(run.ok) << (run.messages.empty() ? "" : run.messages.back().text);
        EXPECT_EQ(shifts, (std::vector<std::int32_t> { 5, 5 }));
        // The second fit has the lower BIC: it ranks first and its parameters are printed; AIC is BIC - 20 here.
        EXPECT_EQ(formatFitSummary(m_request, run),
            "files: 1\nwindow: 10 20\nshift: 5\ncalibration: " + m_request.calibrationPath
                + "\n"
                  "rank: 1 singlet bic=120.50 aic=100.50 delta-bic=0.00 delta-aic=0.00\n"
                  "rank: 2 singlet bic=130.00 aic=110.00 delta-bic=9.50 delta-aic=9.50\n"
                  "model: singlet\nweights: poisson\nchannels: 507\nexcluded-channels: 507 511\nchi2: 1.000\n"
                  "dof: 500\naic: 100.50\nbic: 120.50\nbaseline: flat\n"
                  "baseline-counts: 3072.0\nbaseline-counts-sigma: 1.5\n"
                  "site1.type: singlet\n"
                  "site1.isomer-shift: 0.2500\nsite1.isomer-shift-sigma: 0.005\n"
                  "site1.width: 0.3000\nsite1.width-sigma: fixed\n"
                  "site1.area: 1.0000\nsite1.area-sigma: 0\n");
    }

    // A caller whose calibration and runs are in memory: the refusal it raises leaves out the fold's warnings, names
    // every refused model, and a calibration without a file is not named by one.
    TEST_F(FitRunSteps, FitsACalibrationInHandAndSaysWhyItRefused)
    {
        const CalibrationRecord record = *readCalibrationFile(m_request.calibrationPath);
        FitRequest request = m_request;
        // Without a path the refusal further down has to speak of "the calibration" and cannot
        // name a file.
        request.calibrationPath.clear();
        // Stands in for a caller that folds its own runs. The choice it receives already carries
        // the calibration's shift, 5, although the request's own is 0; the added warning is there
        // to be traced through the messages.
        const FitFolder folder = [&](const FoldChoice& choice) {
            EXPECT_EQ(choice.shift, 5);
            FoldRequest fold = request.fold;
            fold.choice = choice;
            FoldResult result = foldFiles(fold);
            result.messages.push_back("a warning of the fold");
            return result;
        };
        int calls = 0;
        // Returns a fit that is not ok, with its reason, rather than no fit: the fitter worked and
        // the model was refused. Such a refusal does not stop the run, so the second model is
        // tried too and gets a different reason.
        const auto refusing = [&](const std::uint64_t(&)[kHalf], const Calibration&, std::int32_t,
                                  const HyperfineFitOptions&, std::string&) -> std::optional<HyperfineFit> {
            HyperfineFit fit;
            fit.model = "singlet";
            fit.reason = ++calls == 1 ? "it did not converge" : "a line falls outside";
            return fit;
        };
        FitRun run = fitCalibrated(request, record, folder, refusing);
        EXPECT_FALSE(run.ok);
        ASSERT_FALSE(run.messages.empty());
        // The fold's warning stays in the run's messages as a note and comes first, while the
        // refusal text below holds only the models' lines, joined by a newline with none at the
        // end.
        EXPECT_EQ(run.messages.front(), note("a warning of the fold"));
        EXPECT_EQ(fitRefusal(run),
            "model singlet: the fit is refused: it did not converge\n"
            "model singlet: the fit is refused: a line falls outside");

        // Marks the shift as the caller's own wish. It now has to agree with the calibration's
        // instead of being replaced by it.
        request.shiftGiven = true;
        request.fold.choice.shift = 6;
        run = fitCalibrated(request, record, folder, refusing);
        EXPECT_EQ(
            fitRefusal(run), "the calibration was made at shift 5, this fold uses 6: its velocities do not hold here");
        // Still the two calls of the first run: the mismatch of shifts was found before a fitter
        // was called.
        EXPECT_EQ(calls, 2);
    }

    TEST_F(FitRunSteps, RefusesBeforeFittingOrWithTheFittersReason)
    {
        int calls = 0;
        // The other way to fail: no fit at all, with the reason left in the error argument, as
        // when the fitter itself cannot work.
        const auto failing = [&](const std::uint64_t(&)[kHalf], const Calibration&, std::int32_t,
                                 const HyperfineFitOptions&, std::string& error) -> std::optional<HyperfineFit> {
            ++calls;
            error = "the fitting module cannot be opened";
            return std::nullopt;
        };
        // A copy, so that the shift typed here does not reach the unreadable case, which starts
        // from the fixture's request again.
        FitRequest typed = m_request;
        typed.shiftGiven = true;
        typed.fold.choice.shift = 6;
        FitRun run = runFit(typed, failing);
        EXPECT_FALSE(run.ok);
        EXPECT_EQ(calls, 0);
        ASSERT_FALSE(run.messages.empty());
        EXPECT_NE(run.messages.back().text.find("made at shift 5, this fold uses 6"), std::string::npos);

        typed.fold.choice.shift = 5 + 512; // the same rotation
        run = runFit(typed, failing);
        EXPECT_FALSE(run.ok);
        // 517 and 5 differ by a full turn of 512, so the shifts agree and the fitter is reached.
        // It is called once although there are two models: a fitter that cannot run ends the run
        // at the first.
        EXPECT_EQ(calls, 1);
        ASSERT_FALSE(run.messages.empty());
        EXPECT_EQ(run.messages.back(), (Message { Severity::Error, "the fitting module cannot be opened" }));

        FitRequest unreadable = m_request;
        // Nothing wrote this file. The counter stays at 1, so the failed read came before any fit.
        unreadable.calibrationPath = (m_dir / "none.cal").string();
        run = runFit(unreadable, failing);
        EXPECT_FALSE(run.ok);
        EXPECT_EQ(calls, 1);
    }

    // The chi-square distribution's upper tail, Q(n/2, x/2), from the lower regularised gamma's series: the truth the
    // chi2 warning's limit is held to.
    double chiSquareTail(int degrees, double x)
    {
        // Worked for 2 degrees at x = 2: a and half are both 1, the terms run 1, 1/2, 1/6 and so
        // on to e - 1 = 1.718, the factor is 1/e, and the tail comes out as 1 - 0.632 = 0.368.
        const double a = 0.5 * degrees;
        const double half = 0.5 * x;
        double term = 1.0 / a;
        double sum = term;
        // Terms may grow while half is larger than a + k, but shrink after that, so the loop ends.
        // The test is relative to the sum because the sum's size changes with the degrees.
        for (int k = 1; term > 1e-17 * sum; ++k) {
            term *= half / (a + k);
            sum += term;
        }
        // The factor is formed from logarithms: at 5000 degrees a is 2500, and the power and the
        // gamma function would each overflow a double if taken on their own.
        return 1.0 - sum * std::exp(-half + a * std::log(half) - std::lgamma(a));
    }

    // chi2 per degree of freedom that noise exceeds once in a thousand, by bisection on the tail.
    double chanceLimit(int degrees)
    {
        // The answer must lie between these bounds. That holds for the degrees tested here, but
        // not for very few: with 1 degree the point is near 10.8.
        double low = 0.5;
        double high = 3.0;
        for (int i = 0; i < 100; ++i) {
            // The tail falls as x grows, so a tail still above 0.001 means the limit lies higher
            // and low moves up; otherwise high moves down. A hundred halvings of a width of 2.5 go
            // beyond what a double can resolve.
            const double middle = 0.5 * (low + high);
            (chiSquareTail(degrees, middle * degrees) > 0.001 ? low : high) = middle;
        }
        return low;
    }

    TEST(Chi2Warning, WarnsAboveTheChiSquareUpperPointOfOneInAThousandForItsDegrees)
    {
        for (const int degrees : { 50, 480, 5000 }) {
            SCOPED_TRACE(degrees);
            const double limit = chanceLimit(degrees);
            HyperfineFit fit;
            fit.ok = true;
            fit.dof = degrees;
            // The limit is tried 0.2 percent to either side, so the warning's own limit must agree
            // with the series to within that much at 50, 480 and 5000 degrees alike.
            fit.chi2PerDegree = limit * 0.998;
            EXPECT_FALSE(chi2Warning(fit));
            fit.chi2PerDegree = limit * 1.002;
            const std::optional<Message> said = chi2Warning(fit);
            ASSERT_TRUE(said);
            EXPECT_NE(said->text.find(
                          "for " + std::to_string(degrees) + " degrees of freedom, exceeded by chance with p = 0.001"),
                std::string::npos)
                << said->text;
        }
        HyperfineFit none;
        none.chi2PerDegree = 5.0;
        EXPECT_FALSE(chi2Warning(none)) << "no degrees of freedom";
    }

    // The summary and the JSON say the deviance where it was fitted by, and nothing where chi2 was: such fits read as
    // they always have.
    TEST(FitStatisticLine, SaysTheDevianceOnlyWhereItWasUsed)
    {
        std::string error;
        const std::vector<SiteModel> models = { *parseSiteModel("singlet", error) };
        for (const bool deviance : { false, true }) {
            SCOPED_TRACE(deviance);
            // Both rounds use the same figures and differ only in the flag, so a difference in the
            // text can come from nothing else.
            std::vector<HyperfineFit> fits = { madeUpFit("singlet", 10.0, 0.3) };
            fits.front().deviance = deviance;
            const std::vector<ModelRank> ranks = rankModels(fits);
            const std::string summary = formatFitFigures(models, fits, ranks);
            const std::string json = formatFitJsonFigures(models, fits, ranks);
            EXPECT_NE(summary.find("weights: poisson\n"), std::string::npos) << summary;
            // Comparing the search's outcome with the flag checks both ways at once: the line is
            // present, directly after the weights, when the deviance was used, and absent when it
            // was not.
            EXPECT_EQ(summary.find("weights: poisson\nstatistic: poisson-deviance\n") != std::string::npos, deviance)
                << summary;
            EXPECT_EQ(summary.find("statistic:") != std::string::npos, deviance) << summary;
            EXPECT_EQ(json.find("\"statistic\": \"poisson-deviance\",") != std::string::npos, deviance) << json;
        }
    }

    TEST(StructureWarning, NamesTheCauseAndTheVelocityOfAFoundWindowAlone)
    {
        struct Case {
            const char* name;
            bool ok;
            bool found;
            double sigmas;
            double chance;
            std::vector<double> spectrumChi2;
            std::vector<std::string> said; // empty: no warning
        };
        // The sign of the sigmas picks the wording: negative for a dip the model lacks, positive
        // for a line the data lack. A chance of 2e-30 is told as "below 1e-15", while 4.9e-4 is
        // given as a number.
        const Case cases[] = {
            { "a dip the model lacks", true, true, -12.34, 2e-30, {},
                { "the residuals hold a dip the model lacks at -0.42 mm/s: ", "sum to -12.3 sigma over 7 channels",
                    "one of 73 such windows that far out with p below 1e-15 (the limit is 0.001)",
                    "a site seems missing there" } },
            { "a line the data lack", true, true, 4.5, 4.9e-4, { 1.0, 1.0 },
                { "the model has a line the data lack at -0.42 mm/s in spectrum 2: ", "with p = 0.00049",
                    "a site's line lies where the spectrum has none" } },
            { "nothing found", true, false, -3.0, 0.2, {}, {} },
            { "a refused fit", false, true, -12.0, 1e-30, {}, {} },
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            HyperfineFit fit;
            fit.ok = c.ok;
            fit.spectrumChi2 = c.spectrumChi2;
            // The 1 is a spectrum's index from zero, told as "spectrum 2", and only in the case
            // with two entries in spectrumChi2. The velocity -0.4213 is told as -0.42.
            fit.structure = { c.found, 1, -0.4213, c.sigmas, c.chance, 7, 73 };
            const std::optional<Message> said = structureWarning(fit);
            // Has to be an ASSERT: the loop below dereferences the message, which is there only if
            // this held. Where no warning is expected the loop has nothing to go through.
            ASSERT_EQ(bool(said), !c.said.empty());
            for (const std::string& part : c.said)
                EXPECT_NE(said->text.find(part), std::string::npos) << said->text;
        }
    }

} // namespace
} // namespace velofold
