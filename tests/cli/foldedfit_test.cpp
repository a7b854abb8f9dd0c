// fit on folded spectra given as files: a run fitted from its .big and from its own fold --table and .spc exports
// gives the same parameters, and what is refused is refused before a fit.
#include "clirunner.h"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <filesystem>
#include <map>
#include <memory>
#include <sstream>

namespace velofold {
namespace {

    using test::CliRun;
    using test::runCli;

    // The numbers start as NaN, so a parameter that was never filled in fails each comparison
    // instead of passing as zero. The calibration's sigma stays text because the tests must tell a
    // null from a number, and because equal text shows that two fits wrote the very same figure.
    struct JsonParameter {
        double value = NAN;
        double statisticalSigma = NAN;
        std::string calibrationSigma; // as written: a number, or null
    };

    // The "parameters" of fit's JSON, one object a line.
    std::map<std::string, JsonParameter> jsonParameters(const std::string& json)
    {
        std::map<std::string, JsonParameter> found;
        std::istringstream lines(json);
        // Returns the raw text after "key": up to the next comma or closing brace, or an empty
        // string when the line lacks the key. It is no JSON parser: a string value keeps its
        // quotes and would be cut at a comma inside it, so it suits only flat objects that stand
        // whole on one line.
        const auto field = [](const std::string& line, const std::string& key) {
            const std::size_t at = line.find("\"" + key + "\": ");
            if (at == std::string::npos)
                return std::string();
            // The 4 counts the two quotes, the colon and the space around the key: for name the
            // match is 8 characters long, 4 + 4, and the value starts right after it.
            const std::size_t start = at + key.size() + 4;
            return line.substr(start, line.find_first_of(",}", start) - start);
        };
        for (std::string line; std::getline(lines, line);) {
            // Only lines that open an object with its name are parameters; the rest of the JSON is
            // passed over.
            if (line.find("{\"name\": ") == std::string::npos)
                continue;
            std::string name = field(line, "name");
            // Strips the quotes that field leaves on a string value, so that the map's keys are
            // bare names.
            name = name.substr(1, name.size() - 2);
            found[name] = { test::number(field(line, "value")), test::number(field(line, "statistical-sigma")),
                field(line, "calibration-sigma") };
        }
        return found;
    }

    // A sextet and a doublet simulated at shift 3, calibrated by a simulated alpha-iron run at the same shift.
    class FoldedFit : public testing::Test {
    protected:
        // Runs once for the whole suite, since simulating and calibrating for each test would
        // repeat the same work. The order matters: calibrate reads iron.big, and fold reads both
        // sample.big and iron.cal. A command that fails ends the setup there, before a later one
        // can miss its input.
        static void SetUpTestSuite()
        {
            // Must come before the list below, whose path() calls dereference s_dir.
            s_dir = std::make_unique<test::TempDir>();
            // The first element spells out its type because the loop deduces the list's element
            // type from it; the others can then be bare braces.
            for (const std::vector<std::string>& args :
                { std::vector<std::string> { "simulate", "-o", path("iron.big"), "--shift", "3", "--seed", "9" },
                    { "simulate", "-o", path("sample.big"), "--shift", "3", "--seed", "19", "--counts", "300000000",
                        "--site", "sextet:is=0.37,bhf=51.5,qs=-0.2,area=0.7", "--site", "doublet:is=0.3,qs=0.6" },
                    { "calibrate", "-o", path("iron.cal"), path("iron.big") },
                    // The fold fit makes: the calibration's shift, the best window.
                    { "fold", "--shift", "3", "--best-window", "--calibration", path("iron.cal"), "--table",
                        path("sample.txt"), "--spc", path("sample.spc"), path("sample.big") } }) {
                const CliRun run = runCli(*s_dir, args);
                ASSERT_EQ(run.code, 0) << run.err;
            }
        }
        // Lets go of the directory when the suite's last test is done, rather than at program exit
        // with the other statics.
        static void TearDownTestSuite() { s_dir.reset(); }

        static std::string path(const std::string& name) { return (*s_dir / name).string(); }

        // Shared by all the tests of the suite, so what one writes the others see. They stay
        // independent because each writes its own results under other names than the setup's
        // files; the one test that folds again does so with the setup's arguments.
        static inline std::unique_ptr<test::TempDir> s_dir;
    };

    TEST_F(FoldedFit, ARunFromItsBigItsTableAndItsSpcGivesTheSameParameters)
    {
        const std::vector<std::string> model = { "--model", "sextet+doublet" };
        // Builds the command as fit, the caller's arguments, the model, then the JSON's name, so
        // the three fits differ only in their input. The exit code is checked with EXPECT, as
        // ASSERT returns no value and cannot stand in a lambda that returns the run.
        const auto fit = [&](std::vector<std::string> args, const std::string& json) {
            args.insert(args.begin(), "fit");
            args.insert(args.end(), model.begin(), model.end());
            args.insert(args.end(), { "--json", path(json) });
            const CliRun run = runCli(*s_dir, args);
            EXPECT_EQ(run.code, 0) << run.err;
            return run;
        };
        const CliRun big = fit({ "--calibration", path("iron.cal"), path("sample.big") }, "big.json");
        // The fold fit makes: the calibration's shift, the best window.
        const std::string window = test::summary(big.out)["window"];
        const CliRun folded = runCli(*s_dir,
            { "fold", "--shift", "3", "--best-window", "--calibration", path("iron.cal"), "--table", path("sample.txt"),
                "--spc", path("sample.spc"), path("sample.big") });
        ASSERT_EQ(folded.code, 0) << folded.err;
        // The comparison below means something only if fit's own fold and this one took the same
        // window; with different windows the fits would see different data, so the test stops
        // here.
        ASSERT_EQ(test::summary(folded.out)["window"], window);
        // The table needs no calibration because it carries its velocities, while the .spc has to
        // be given the one the run was fitted with.
        const CliRun table = fit({ path("sample.txt") }, "table.json");
        const CliRun spc = fit({ "--calibration", path("iron.cal"), path("sample.spc") }, "spc.json");
        EXPECT_EQ(spc.err,
            "velofold-cli: " + path("sample.spc")
                + " is taken as folded at the calibration's shift 3, since a .spc does not record its own: give "
                  "--shift if it was folded at another\n");

        const auto fromBig = jsonParameters(test::readBytes(*s_dir / "big.json"));
        const auto fromTable = jsonParameters(test::readBytes(*s_dir / "table.json"));
        const auto fromSpc = jsonParameters(test::readBytes(*s_dir / "spc.json"));
        ASSERT_EQ(fromBig.size(), 10u); // the baseline, five of the sextet and four of the doublet
        // Equal sizes do not prove equal names: a name missing from either map makes at() throw
        // below, which gtest reports as a failure.
        ASSERT_EQ(fromTable.size(), fromBig.size());
        ASSERT_EQ(fromSpc.size(), fromBig.size());
        int compared = 0;
        for (const auto& [name, truth] : fromBig) {
            SCOPED_TRACE(name);
            // Written as a negation so that a NaN sigma is skipped along with a zero one; a plain
            // <= 0 would let NaN through.
            if (!(truth.statisticalSigma > 0))
                continue;
            ++compared;
            // The tolerance follows each parameter's own precision: a sigma of 0.002 allows a
            // difference of 0.0002.
            EXPECT_LE(std::fabs(fromTable.at(name).value - truth.value), 0.1 * truth.statisticalSigma);
            EXPECT_LE(std::fabs(fromSpc.at(name).value - truth.value), 0.1 * truth.statisticalSigma);
            // The table's four decimals of velocity move the sigmas no more than the values.
            EXPECT_NEAR(fromTable.at(name).statisticalSigma, truth.statisticalSigma, 0.01 * truth.statisticalSigma);
            EXPECT_EQ(fromTable.at(name).calibrationSigma, "null") << "no calibration: not known";
            EXPECT_EQ(fromSpc.at(name).calibrationSigma, truth.calibrationSigma) << "the same calibration";
        }
        // Guards against a loop that skips its way to success: of the ten parameters at most one
        // may lack a positive sigma.
        EXPECT_GE(compared, 9) << "every free parameter";
        auto printed = test::summary(table.out);
        EXPECT_EQ(printed["table"], path("sample.txt"));
        EXPECT_EQ(
            printed["velocity-uncertainty"], "unknown (no calibration: the sigmas are the statistical part alone)");
        EXPECT_EQ(printed.count("calibration"), 0u);
        EXPECT_EQ(test::summary(spc.out)["window"], "none (read folded)");
    }

    TEST_F(FoldedFit, VelocitiesRelativeToTheSourceTakeItsShift)
    {
        // The table's velocities moved to the source's frame by S: the fit moves them back and finds the same.
        std::istringstream in(test::readBytes(*s_dir / "sample.txt"));
        std::string moved;
        for (std::string line; std::getline(in, line);) {
            // Header lines pass through untouched; only the data lines have a velocity to move.
            if (line.starts_with("#")) {
                moved += line + "\n";
                continue;
            }
            const std::size_t space = line.find(' ');
            // Only the first column changes; counts and sigma are copied as they stand, with their
            // leading space. A velocity of -0.5 becomes -0.75, and fit adds the 0.25 of
            // --source-shift to get -0.5 again. to_string writes six decimals, enough for the
            // table's four.
            moved += std::to_string(test::number(line.substr(0, space)) - 0.25) + line.substr(space) + "\n";
        }
        test::writeBytes(*s_dir / "source.txt", moved.data(), moved.size());
        const CliRun alpha = runCli(*s_dir, { "fit", "--model", "sextet+doublet", path("sample.txt") });
        const CliRun source = runCli(*s_dir,
            { "fit", "--model", "sextet+doublet", "--velocity-reference", "source", "--source-shift", "0.25",
                path("source.txt") });
        ASSERT_EQ(source.code, 0) << source.err;
        auto a = test::summary(alpha.out);
        auto s = test::summary(source.out);
        // If the shift were not applied, the isomer shifts would be off by 0.25, over a thousand
        // times the tolerance. The hyperfine field comes from the distances between lines, which a
        // common offset leaves alone, so it checks that nothing but the offset changed.
        for (const char* name : { "site1.isomer-shift", "site1.hyperfine-field", "site2.isomer-shift" })
            EXPECT_NEAR(test::number(s[name]), test::number(a[name]), 2e-4) << name;
    }

    TEST_F(FoldedFit, AMalformedTableIsRefusedWithItsLineAndNothingIsWritten)
    {
        // The run's own table with one line spoilt; its data start on line 11 (ten header lines).
        std::vector<std::string> lines;
        std::istringstream in(test::readBytes(*s_dir / "sample.txt"));
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        ASSERT_EQ(lines[10].rfind("# ", 0), std::string::npos) << lines[10];
        ASSERT_EQ(lines[9].rfind("# ", 0), 0u) << lines[9];
        struct Case {
            std::size_t line; // from 1
            std::string text;
            std::string message;
        };
        // Each text has a single fault meant to be the one reported. In the fourth, 452.77 agrees
        // with sqrt(205000) = 452.769 to its digits, so only the velocity is wrong; in the last
        // the sigma is a tenth of that.
        const Case cases[] = {
            { 20, "-9.1 205000", "line 20: 2 columns where line 11 has 3 columns" },
            { 30, "-8.0 205000 x", "line 30: column 3: 'x' is not a number" },
            { 40, "-7.0 -5 2.2", "line 40: negative count -5" },
            { 50, "-9.5 205000 452.77", "line 50: velocity -9.5 turns back after" },
            { 60, "-5.0 205000 45.277", "line 60: sigma 45.277 is not sqrt(counts) = 452.769" },
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.message);
            // A fresh copy for each case, so that faults do not pile up and an earlier line's
            // fault cannot hide the one under test.
            std::vector<std::string> spoilt = lines;
            spoilt[c.line - 1] = c.text;
            std::string text;
            for (const std::string& line : spoilt)
                text += line + "\n";
            test::writeBytes(*s_dir / "spoilt.txt", text.data(), text.size());
            const CliRun run
                = runCli(*s_dir, { "fit", "--model", "doublet", "--json", path("spoilt.json"), path("spoilt.txt") });
            EXPECT_EQ(run.code, 1);
            // Compares only the start of the error, since a message may go on, as the fourth does
            // after "turns back after".
            EXPECT_EQ(run.err.rfind("velofold-cli: " + path("spoilt.txt") + ": " + c.message, 0), 0u) << run.err;
            EXPECT_EQ(run.out, "");
            // The name is shared by the cases and never removed, so a file written by one case
            // would fail the later ones too.
            EXPECT_FALSE(std::filesystem::exists(path("spoilt.json")));
        }
    }

    TEST_F(FoldedFit, ATablesReportSaysItsUncertaintiesHoldNoCalibration)
    {
        const CliRun run
            = runCli(*s_dir, { "fit", "--model", "sextet+doublet", "--report", path("table.svg"), path("sample.txt") });
        // Both the exit code and the text must match to skip; any other usage error goes on to
        // fail the check below.
        if (run.code == 2 && run.err.find("built without its drawing") != std::string::npos)
            GTEST_SKIP() << run.err;
        ASSERT_EQ(run.code, 0) << run.err;
        const std::string svg = test::readBytes(*s_dir / "table.svg");
        // The search runs over the raw bytes of the SVG, so it also requires that the sentence is
        // stored there as unbroken text and not as drawn outlines. The number of points is that of
        // the table made in the setup and depends on how it was folded.
        EXPECT_NE(svg.find("Table: " + path("sample.txt")
                      + ", 509 points, velocities as given relative to alpha-iron; "
                        "no calibration."),
            std::string::npos);
        EXPECT_NE(svg.find("statistical alone: the velocities' uncertainty is not known."), std::string::npos);
    }

    TEST_F(FoldedFit, WhatAFoldedSpectrumCannotTakeIsAUsageError)
    {
        test::writeBytes(*s_dir / "wide.txt", "v n\n", 4);
        // The arguments follow "fit --model doublet", and the message is the whole error after the
        // program's name.
        struct Case {
            std::vector<std::string> args;
            std::string message;
        };
        // The two out-of-range shifts cover both signs, and -0.61 lies just past the limit of 0.6,
        // so a check that forgot the absolute value or loosened the limit would show.
        const Case cases[] = {
            { { "--calibration", path("iron.cal"), path("sample.txt") },
                "--calibration: " + path("sample.txt") + " is a folded table, whose velocities are given" },
            { { "--shift", "3", path("sample.txt") },
                "--shift, --window and --best-window are moot for a folded table: " + path("sample.txt")
                    + " is folded already" },
            { { "--velocity-reference", "source", path("sample.txt") },
                "--velocity-reference source needs --source-shift S, the source's shift against the alpha-iron "
                "centroid in mm/s" },
            { { "--velocity-reference", "source", "--source-shift", "nan", path("sample.txt") },
                "--source-shift: 'nan' is not a number of mm/s" },
            // Far beyond any source the fit's velocities lose their digits, and at 1e15 mm/s it never ended.
            { { "--velocity-reference", "source", "--source-shift", "1e15", path("sample.txt") },
                "--source-shift: 1e15 mm/s lies beyond every cobalt-57 source, each within 0.6 mm/s of the alpha-iron "
                "centroid" },
            { { "--velocity-reference", "source", "--source-shift", "-0.61", path("sample.txt") },
                "--source-shift: -0.61 mm/s lies beyond every cobalt-57 source, each within 0.6 mm/s of the alpha-iron "
                "centroid" },
            { { "--columns", "1,1", path("sample.txt") }, "--columns '1,1': velocity and counts in the same column" },
            { { path("sample.txt"), path("sample.big") },
                path("sample.txt") + " is a folded spectrum, which is fitted alone, not beside other files" },
            { { path("sample.spc") }, "--calibration is required: the velocities of the fit come from it" },
            { { "--calibration", path("iron.cal"), "--window", "3:9", path("sample.spc") },
                "--window and --best-window are moot for a .spc, which is folded already" },
            { { "--calibration", path("iron.cal"), "--columns", "1,2", path("sample.big") },
                "--columns, --velocity-reference and --source-shift are a folded table's: the velocities of runs and "
                "of a .spc come from the calibration" },
        };
        for (const Case& c : cases) {
            std::vector<std::string> args = { "fit", "--model", "doublet" };
            args.insert(args.end(), c.args.begin(), c.args.end());
            const CliRun run = runCli(*s_dir, args);
            EXPECT_EQ(run.code, 2) << c.message;
            // Compared whole, not by its start, so a second line or an extra warning fails the
            // case as well.
            EXPECT_EQ(run.err, "velofold-cli: " + c.message + "\n");
            EXPECT_EQ(run.out, "");
        }
        // Here the options are well formed but the file cannot satisfy them, which gives exit code
        // 1 where the usage errors above give 2.
        const CliRun automatic = runCli(*s_dir,
            { "fit", "--model", "doublet", "--calibration", path("iron.cal"), "--shift", "auto", path("sample.spc") });
        EXPECT_EQ(automatic.code, 1);
        EXPECT_NE(automatic.err.find("is folded already and holds no rows to find its shift from"), std::string::npos)
            << automatic.err;
        // A shift given for a .spc is checked against the calibration's; without --shift the
        // calibration's own is assumed, as the first test's message shows.
        const CliRun other = runCli(*s_dir,
            { "fit", "--model", "doublet", "--calibration", path("iron.cal"), "--shift", "5", path("sample.spc") });
        EXPECT_EQ(other.code, 1) << "a calibration made at shift 3 does not hold for a fold at 5";
    }

} // namespace
} // namespace velofold
