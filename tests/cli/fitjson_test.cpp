#include "clirunner.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace velofold {
namespace {

    using test::CliRun;
    using test::runCli;

    // What a python3 command prints, or nothing with the test skipped when there is no python3.
    std::string printedByPython(const std::string& command, int& status)
    {
        FILE* pipe = popen((command + " 2>&1").c_str(), "r");
        if (!pipe)
            return {};
        std::string out;
        char buffer[512];
        while (const std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe))
            out.append(buffer, n);
        status = pclose(pipe);
        return out;
    }

    // A reader other than ours: Python's json module. The runs were measured at shift -3, calibrated there, and the
    // fold's shift typed as 509, the same rotation; the run's and the calibration's names hold bytes that are no
    // UTF-8 (0xff 0xfe), which made the file no JSON.
    TEST(FitJson, ParsesWithNamesThatAreNoUtf8AndGivesTheShiftAsTheCalibrationDoes)
    {
        const test::TempDir dir;
        const std::string run = (dir / "run\xff\xfe.big").string();
        const std::string calibration = (dir / "iron\xff.cal").string();
        const std::string json = (dir / "fit.json").string();
        ASSERT_EQ(
            runCli(dir, { "simulate", "--seed", "11", "--shift", "-3", "-o", (dir / "iron.big").string() }).code, 0);
        ASSERT_EQ(runCli(dir, { "calibrate", "-o", calibration, (dir / "iron.big").string() }).code, 0);
        ASSERT_EQ(runCli(dir,
                      { "simulate", "--seed", "12", "--shift", "-3", "--counts", "300000000", "--site",
                          "doublet:is=0.3,qs=0.8", "-o", run })
                      .code,
            0);
        const CliRun fitted = runCli(
            dir, { "fit", "--calibration", calibration, "-m", "doublet", "--shift", "509", "--json", json, run });
        ASSERT_EQ(fitted.code, 0) << fitted.err;

        // Python's argv holds the names as os.fsdecode reads them, so os.fsencode gives back their bytes.
        const std::string script = "import json, os, sys; d = json.load(open(sys.argv[1], encoding='utf-8')); "
                                   "print(os.fsencode(d['runs'][0]) == os.fsencode(sys.argv[2]), "
                                   "os.fsencode(d['calibration']['file']) == os.fsencode(sys.argv[3]), "
                                   "d['shift'], d['calibration']['shift'], d['shift-choice'])";
        int status = -1;
        const std::string out = printedByPython(
            "python3 -c \"" + script + "\" '" + json + "' '" + run + "' '" + calibration + "'", status);
        if (out.find("python3: not found") != std::string::npos
            || out.find("python3: command not found") != std::string::npos)
            GTEST_SKIP() << "no python3";
        EXPECT_EQ(status, 0) << out;
        EXPECT_EQ(out, "True True -3 -3 typed\n");
    }

} // namespace
} // namespace velofold
