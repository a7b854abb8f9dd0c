// The fits of several runs at once and of a folded table start from the search over starts, as fit of one run does:
// two doublets whose lines cross (0.35/0.70 and 1.10/1.60 mm/s, shares 0.6 and 0.4, at a +-4 mm/s drive, 3 10^7
// counts; of equal shares they pair two ways that fit equally well), which the fit's own start alone put with a line
// thousands of mm/s away, a splitting the spectrum did not depend on or no convergence, come out right through each.
#include "clirunner.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace velofold {
namespace {

    using test::CliRun;
    using test::runCli;

    // A parameter's value and total sigma as a command printed them.
    struct Printed {
        double value = NAN;
        double sigma = NAN;
    };
    using RunParameters = std::map<std::string, Printed>;

    // fit's "name: value" and "name-sigma: sigma" lines, each run's under the prefix it has (none, or "runN.").
    std::vector<RunParameters> fromSummary(const std::string& out, int runs)
    {
        std::map<std::string, std::string> keyed;
        for (const std::string& line : test::split(out, '\n'))
            if (const std::size_t colon = line.find(": "); colon != std::string::npos)
                keyed[line.substr(0, colon)] = line.substr(colon + 2);
        std::vector<RunParameters> found(static_cast<std::size_t>(runs));
        for (int k = 0; k < runs; ++k)
            for (const char* name : { "site1.isomer-shift", "site1.quadrupole-splitting", "site2.isomer-shift",
                     "site2.quadrupole-splitting" }) {
                const std::string key = (runs > 1 ? "run" + std::to_string(k + 1) + "." : std::string()) + name;
                if (keyed.count(key) && keyed.count(key + "-sigma"))
                    found[std::size_t(k)][name] = { test::number(keyed[key]), test::number(keyed[key + "-sigma"]) };
            }
        return found;
    }

    // series' summary after its "# " head: each run's columns of those names.
    std::vector<RunParameters> fromSeries(const std::string& out)
    {
        std::vector<std::string> lines;
        for (const std::string& line : test::split(out, '\n'))
            if (!line.empty() && line.rfind("# ", 0) != 0)
                lines.push_back(line);
        std::vector<RunParameters> found;
        if (lines.empty())
            return found;
        const std::vector<std::string> header = test::split(lines.front(), ',');
        for (std::size_t k = 1; k < lines.size(); ++k) {
            const std::vector<std::string> fields = test::split(lines[k], ',');
            RunParameters run;
            for (std::size_t i = 0; i + 1 < header.size() && i + 1 < fields.size(); ++i)
                if (header[i + 1] == header[i] + "-sigma" && !fields[i].empty())
                    run[header[i]] = { test::number(fields[i]), test::number(fields[i + 1]) };
            found.push_back(run);
        }
        return found;
    }

    class SearchedStarts : public testing::Test {
    protected:
        static void SetUpTestSuite()
        {
            s_dir = std::make_unique<test::TempDir>();
            run({ "simulate", "--seed", "5", "--vmax", "4", "-o", path("iron.big") });
            run({ "calibrate", "-o", path("iron.cal"), path("iron.big") });
            for (const char* seed : { "1", "2" })
                run({ "simulate", "--seed", seed, "--vmax", "4", "--counts", "30000000", "--site",
                    "doublet:is=0.35,qs=0.70,width=0.28,area=0.6", "--site",
                    "doublet:is=1.10,qs=1.60,width=0.28,area=0.4", "-o",
                    path(std::string("crossed") + seed + ".big") });
            for (const char* seed : { "1", "2" })
                run({ "simulate", "--seed", seed, "--vmax", "4", "--counts", "30000000", "--site",
                    "doublet:is=0.35,qs=0.70,width=0.28,area=0.5", "--site",
                    "doublet:is=1.10,qs=1.60,width=0.28,area=0.5", "-o", path(std::string("equal") + seed + ".big") });
            run({ "fold", "--calibration", path("iron.cal"), "--best-window", "--table", path("crossed1.txt"),
                path("crossed1.big") });
        }
        static void TearDownTestSuite() { s_dir.reset(); }

        static void run(const std::vector<std::string>& args)
        {
            const CliRun done = runCli(*s_dir, args);
            ASSERT_EQ(done.code, 0) << done.err;
        }
        static std::string path(const std::string& name) { return (*s_dir / name).string(); }

        static std::unique_ptr<test::TempDir> s_dir;
    };

    std::unique_ptr<test::TempDir> SearchedStarts::s_dir;

    TEST_F(SearchedStarts, TwoCrossedDoubletsComeOutRightThroughEveryFit)
    {
        const std::string cal = path("iron.cal");
        const std::string a = path("crossed1.big");
        const std::string b = path("crossed2.big");
        const struct {
            const char* name;
            std::vector<std::string> args;
            bool series;
            int runs;
        } cases[] = {
            { "a folded table", { "fit", "--model", "doublet+doublet", path("crossed1.txt") }, false, 1 },
            { "fit --each --share",
                { "fit", "--calibration", cal, "--model", "doublet+doublet", "--each", "--share", "site1.width", a, b },
                false, 2 },
            { "series --fit --share",
                { "series", "--calibration", cal, "--fit", "doublet+doublet", "--share", "site1.width", a, b }, true,
                2 },
        };
        const std::map<std::string, double> truth
            = { { "site1.isomer-shift", 0.35 }, { "site1.quadrupole-splitting", 0.70 }, { "site2.isomer-shift", 1.10 },
                  { "site2.quadrupole-splitting", 1.60 } };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            const CliRun done = runCli(*s_dir, c.args);
            EXPECT_EQ(done.code, 0) << done.err;
            if (done.code != 0)
                continue;
            const std::vector<RunParameters> runs = c.series ? fromSeries(done.out) : fromSummary(done.out, c.runs);
            EXPECT_EQ(runs.size(), std::size_t(c.runs)) << done.out;
            for (std::size_t k = 0; k < runs.size(); ++k)
                for (const auto& [name, value] : truth) {
                    SCOPED_TRACE("run " + std::to_string(k + 1) + " " + name);
                    const auto found = runs[k].find(name);
                    ASSERT_NE(found, runs[k].end()) << done.out;
                    const Printed& p = found->second;
                    EXPECT_GT(p.sigma, 0.0);
                    EXPECT_LT(std::fabs(p.value - value), 4.0 * p.sigma) << p.value << " +- " << p.sigma;
                }
        }
    }

    // Of equal shares the four lines pair two ways in each run, and a width shared does not tell them apart: the joint
    // fit is refused as each run alone is, where it took one pairing and printed it.
    TEST_F(SearchedStarts, RunsThatPairTheirLinesTwoWaysMakeTheJointFitRefuse)
    {
        const std::string cal = path("iron.cal");
        const std::vector<std::vector<std::string>> commands = {
            { "fit", "--calibration", cal, "--model", "doublet+doublet", "--each", "--share", "site1.width",
                path("equal1.big"), path("equal2.big") },
            { "series", "--calibration", cal, "--fit", "doublet+doublet", "--share", "site1.width", path("equal1.big"),
                path("equal2.big") },
        };
        for (const std::vector<std::string>& args : commands) {
            SCOPED_TRACE(args.front());
            const CliRun done = runCli(*s_dir, args);
            EXPECT_EQ(done.code, 1) << done.out;
            for (const char* said : { "the joint fit is refused: two solutions fit equally well (chi2 ",
                     "what the spectra share does not settle it: spectrum ", "alone: two solutions fit equally well" })
                EXPECT_NE(done.err.find(said), std::string::npos) << done.err;
        }
    }

} // namespace
} // namespace velofold
