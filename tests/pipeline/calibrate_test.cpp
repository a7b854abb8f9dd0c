// calibrateRuns' steps around the fitter it is handed, on simulated alpha-iron runs held in memory: the refusals that
// come before any fit, and how the fitter's answers are told. The windows and shifts are those velofold-cli calibrate
// prints for the same runs.
#include "madeupcalibration.h"
#include "pipeline/calibrate.h"
#include "sim/simulate.h"
#include "testutil.h"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>

namespace velofold {
namespace {

    // At shift 5 with 2e7 counts: seed 5 folds at window 51:66, shift 5; seed 2 cannot decide between 5 and 6.
    struct LowCountRun {
        // The request keeps a bare pointer into the matrix that box owns, so it can be used only
        // while this object lives. The matrix sits on the heap, so moving the object leaves that
        // pointer good.
        explicit LowCountRun(std::uint64_t seed)
        {
            SimulationSettings settings;
            settings.seed = seed;
            settings.shift = 5;
            settings.counts = 20'000'000;
            simulateRun(settings, box->m);
            request.runs = { { " runs[0]", &box->m[0][0] } };
            // The record lists the runs by these names, which the first test checks in
            // record.runs.
            request.names = { "runs[0]" };
            // Both the shift and the window are left to be found from the counts, so 51:66 and 5
            // in the tests are results and not inputs.
            request.choice.autoShift = true;
            request.choice.bestWindow = true;
        }
        std::unique_ptr<test::MatrixBox> box = std::make_unique<test::MatrixBox>();
        CalibrateRequest request;
    };

    Calibration madeUpCalibration() { return test::calibrationAtShift5().calibration; }

    TEST(CalibrateSteps, TheFittersAnswerIsToldAsItIs)
    {
        const LowCountRun run(5);
        CalibrationFit good;
        good.calibration = madeUpCalibration();
        // A fitter can fail at two levels. A failed outer Result means it could not run at all;
        // here it ran, and the calibration inside its answer holds the reason the data were
        // refused.
        CalibrationFit refused;
        refused.calibration = fail("found 2 clear absorption lines where alpha-iron has six");
        CalibrationFit unreadable = good;
        // A fit that counts as a success but whose figures make no usable file: it gets past the
        // check on the fitter's answer and is stopped only when the file's text is formed.
        Calibration zeroVmax = madeUpCalibration();
        zeroVmax.vmax = 0.0;
        unreadable.calibration = zeroVmax;
        struct Case {
            const char* name;
            Result<CalibrationFit> answer;
            std::string error; // empty: calibrated
            // The default serves the two cases where the fitter did run; only the fitter that
            // cannot run expects System.
            Failure::Kind kind = Failure::Kind::Refused;
        };
        const Case cases[] = {
            { "the fitter cannot run", fail("cannot open the fitting module", Failure::Kind::System),
                "cannot open the fitting module", Failure::Kind::System },
            { "not alpha-iron", refused,
                "window 51:66, shift 5: not taken for alpha-iron: found 2 clear absorption lines where alpha-iron "
                "has six" },
            { "figures fold would not read", unreadable, "cannot form a calibration file that fold would read (line " },
            { "calibrated", good, "" },
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            int calls = 0;
            const Result<Calibrated> calibrated
                = calibrateRuns(run.request, [&](const std::uint64_t(&)[kHalf], const CalibrationOptions&) {
                      ++calls;
                      return c.answer;
                  });
            // Holds for the failing cases too: each of them must come from the fitter's answer,
            // not from an earlier refusal, and no failure is tried again.
            EXPECT_EQ(calls, 1);
            if (!c.error.empty()) {
                ASSERT_FALSE(calibrated);
                // rfind with position 0 matches only at the start, so the error must begin with
                // the text given. That lets the unreadable case stop at "(line " and leave the
                // line number open.
                EXPECT_EQ(calibrated.error().rfind(c.error, 0), 0u) << calibrated.error();
                EXPECT_EQ(calibrated.failure().kind, c.kind);
                continue;
            }
            ASSERT_TRUE(calibrated) << calibrated.error();
            const CalibrationRecord& record = calibrated->record;
            EXPECT_EQ(record.runs, std::vector<std::string> { "runs[0]" });
            EXPECT_EQ(std::make_pair(record.windowLow, record.windowHigh), std::make_pair(51u, 66u));
            EXPECT_EQ(record.shift, 5);
            EXPECT_EQ(calibrated->runsListed, 1u);
            // The file's text goes back through the parser, so the record is shown to survive
            // being written. 258.25 is exact in binary, which allows a plain equality.
            const CalibrationFileParse reread = parseCalibrationFile(calibrated->file);
            ASSERT_TRUE(reread.record) << reread.record.error();
            EXPECT_EQ(reread.record->calibration.zeroChannel, 258.25);
        }
    }

    // The command refused these runs and the module calibrated them at shift 6: no fit may run on an undecided shift.
    TEST(CalibrateSteps, AnUndecidedShiftIsRefusedBeforeTheFit)
    {
        // Not const, unlike the run above, because the same counts are tried again below with
        // another choice.
        LowCountRun run(2);
        int calls = 0;
        const CalibrationFitter fitter = [&](const std::uint64_t(&)[kHalf], const CalibrationOptions&) {
            ++calls;
            CalibrationFit fit;
            fit.calibration = madeUpCalibration();
            return Result<CalibrationFit>(fit);
        };
        const Result<Calibrated> automatic = calibrateRuns(run.request, fitter);
        ASSERT_FALSE(automatic);
        EXPECT_EQ(automatic.error().rfind("the data cannot decide between shift 5 and 6", 0), 0u) << automatic.error();
        EXPECT_EQ(calls, 0);

        // Same data, but the shift is now typed: there is nothing left to decide, so the fit runs
        // and the counter goes from 0 to 1.
        run.request.choice.autoShift = false;
        run.request.choice.shift = 5;
        const Result<Calibrated> typed = calibrateRuns(run.request, fitter);
        ASSERT_TRUE(typed) << typed.error();
        EXPECT_EQ(typed->record.shift, 5);
        EXPECT_EQ(calls, 1);
    }

    TEST(CalibrateSteps, ARunThatCannotBeLoadedSaysWhyAndHow)
    {
        const test::TempDir dir;
        // The temporary stream is closed at the end of this statement, so the nine bytes are on
        // disk before the run is loaded.
        std::ofstream(dir.path() / "short.big", std::ios::binary) << "not a run";
        struct Case {
            const char* name;
            std::string file;
            Failure::Kind kind;
        };
        const Case cases[] = {
            { "missing", (dir.path() / "missing.big").string(), Failure::Kind::System },
            { "too short", (dir.path() / "short.big").string(), Failure::Kind::Malformed },
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            CalibrateRequest request;
            // With a null matrix the run has to be loaded from the named file; LowCountRun passes
            // a pointer instead and needs no file.
            request.runs = { { c.file, nullptr } };
            request.names = { c.file };
            const Result<Calibrated> calibrated
                = calibrateRuns(request, [](const std::uint64_t(&)[kHalf], const CalibrationOptions&) {
                      // Being called at all is the failure. The value returned after it only
                      // satisfies the fitter's signature.
                      ADD_FAILURE() << "fitted a run that was not loaded";
                      return Result<CalibrationFit>(fail("not reached"));
                  });
            ASSERT_FALSE(calibrated);
            EXPECT_EQ(calibrated.failure().kind, c.kind);
            EXPECT_NE(calibrated.error().find(c.file), std::string::npos) << calibrated.error();
        }
    }

} // namespace
} // namespace velofold
