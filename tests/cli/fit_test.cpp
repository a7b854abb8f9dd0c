/*
 * Drives the simulate, calibrate, fold and fit commands from their arguments to what they print,
 * and checks fit against spectra whose true parameters are known. A test has simulate write a run
 * into the suite's shared directory, fits that run against one shared iron calibration, then reads
 * the exit code, the summary on standard output, the messages on standard error and sometimes the
 * JSON. Exit code 0 means a fit was printed, 1 that it was refused for a stated reason, 2 that the
 * options were wrong. The calibration has to exist before a test calls fit, and a run has to be
 * simulated before it is fitted. Fitted values are judged by their own printed sigmas, so the
 * checks follow the counting statistics of the seeds typed here.
 */
#include "clirunner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <map>
#include <sstream>

namespace velofold {
namespace {

    using test::CliRun;
    using test::number;
    using test::runCli;
    using test::summary;

    // Returns the matching lines in the order they were printed, without their newlines. The order
    // matters to the ranking test, which takes element 0 for the best model.
    std::vector<std::string> linesStartingWith(const std::string& out, const std::string& start)
    {
        std::vector<std::string> found;
        std::istringstream lines(out);
        // Searching backwards from position 0 can match only at the start of the line, so this is
        // a prefix test: a line with the text further in is left out. An empty start would match
        // every line.
        for (std::string line; std::getline(lines, line);)
            if (line.rfind(start, 0) == 0)
                found.push_back(line);
        return found;
    }

    // One alpha-iron calibration at shift 0 for every test: simulated at vmax 10, folded channel k at
    // (255.5 - k) * 10/256 mm/s of the source.
    class FitCommand : public testing::Test {
    protected:
        // Runs once before the suite's first test. The run has to be written before calibrate can
        // read it, and a failed assertion returns from here at once, so calibrate is not tried on
        // a run that was not made.
        static void SetUpTestSuite()
        {
            s_dir = new test::TempDir;
            // With no --site the simulated run shows alpha-iron's lines, the reference that
            // calibrate needs. With no --shift either, the calibration comes out at shift 0, which
            // the tests below rely on when they expect "0" or "made at shift 0".
            const CliRun iron = runCli(*s_dir, { "simulate", "-o", path("iron.big"), "--seed", "31" });
            ASSERT_EQ(iron.code, 0) << iron.err;
            const CliRun calibrated = runCli(*s_dir, { "calibrate", "-o", path("iron.cal"), path("iron.big") });
            ASSERT_EQ(calibrated.code, 0) << calibrated.err;
        }
        static void TearDownTestSuite()
        {
            delete s_dir;
            // Cleared so that no stale pointer is left behind; a repeated run of the suite in one
            // process goes through the set-up again and stores a new directory.
            s_dir = nullptr;
        }

        // Dereferences s_dir, so it may be called only between the suite's set-up and tear-down,
        // and not from a static initialiser.
        static std::string path(const std::string& name) { return (*s_dir / name).string(); }

        // Writes a run under the given name and expects the command to succeed. The assertion
        // returns from this helper alone: after a failure the calling test carries on to its fit,
        // so the first message reported is the one to read. Tests that expect simulate to fail
        // have to call runCli themselves.
        static void simulate(const std::string& name, const std::vector<std::string>& options)
        {
            std::vector<std::string> args = { "simulate", "-o", path(name) };
            args.insert(args.end(), options.begin(), options.end());
            const CliRun run = runCli(*s_dir, args);
            ASSERT_EQ(run.code, 0) << run.err;
        }

        // Puts the shared calibration first and the caller's options after it, and hands back the
        // result unjudged, since many callers expect a refusal. A test of fit without a
        // calibration cannot use this helper.
        static CliRun fit(const std::vector<std::string>& options)
        {
            std::vector<std::string> args = { "fit", "--calibration", path("iron.cal") };
            args.insert(args.end(), options.begin(), options.end());
            return runCli(*s_dir, args);
        }

        // Static because the set-up for the whole suite is static and googletest makes a new
        // fixture object for each test; a plain member would not outlive one test.
        static test::TempDir* s_dir;
    };

    test::TempDir* FitCommand::s_dir = nullptr;

    // The truth is what the runs were simulated with; every printed parameter must lie within 3 of its printed
    // sigmas of it.
    TEST_F(FitCommand, RecoversEverySimulatedParameterWithinThreeSigma)
    {
        struct Case {
            const char* name;
            std::vector<std::string> sites;
            const char* model;
            // Keyed by the names the summary prints, not by the short keys of --site: qs of a
            // doublet is looked up as quadrupole-splitting, qs of a sextet as quadrupole-shift.
            std::map<std::string, double> truth;
        };
        // In the second case the doublet is given no area and gets what the sextet leaves, 1 - 0.6
        // = 0.4, which is the truth listed for site2.area.
        const Case cases[] = {
            { "doublet", { "--site", "doublet:is=0.35,qs=0.7,width=0.3" }, "doublet",
                { { "site1.isomer-shift", 0.35 }, { "site1.quadrupole-splitting", 0.7 }, { "site1.width", 0.3 },
                    { "site1.area", 1.0 } } },
            { "sextet+doublet",
                { "--site", "sextet:is=-0.1,bhf=30.5,qs=0.12,width=0.28,area=0.6", "--site",
                    "doublet:is=0.4,qs=0.9,width=0.32" },
                "sextet+doublet",
                { { "site1.isomer-shift", -0.1 }, { "site1.hyperfine-field", 30.5 }, { "site1.quadrupole-shift", 0.12 },
                    { "site1.width", 0.28 }, { "site1.area", 0.6 }, { "site2.isomer-shift", 0.4 },
                    { "site2.quadrupole-splitting", 0.9 }, { "site2.width", 0.32 }, { "site2.area", 0.4 } } },
        };
        int seed = 40;
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            // The seed is raised before use, so the cases run with 41 and 42. Adding a case in the
            // middle shifts the seeds of those after it, and with them the noise they are judged
            // on.
            std::vector<std::string> options = { "--seed", std::to_string(++seed), "--counts", "300000000" };
            options.insert(options.end(), c.sites.begin(), c.sites.end());
            // Each case writes over the same sample.big, so the fit has to follow directly, before
            // the next round replaces the run.
            simulate("sample.big", options);
            const CliRun run = fit({ "--model", c.model, path("sample.big") });
            ASSERT_EQ(run.code, 0) << run.err;
            auto values = summary(run.out);
            EXPECT_EQ(values["model"], c.model);
            EXPECT_EQ(values["shift"], "0") << "the calibration's shift";
            EXPECT_EQ(values["baseline"], "flat");
            // With a correct model chi2 per degree of freedom lies near 1, so 1.3 leaves room for
            // noise but not for a misplaced line.
            EXPECT_LT(number(values["chi2"]), 1.3);
            // The folded spectrum runs from k = 0 at 9.98 mm/s to k = 511 at -9.98, 512 channels
            // in all, and the fit takes only a handful of parameters. A count below 400 would mean
            // that much of the spectrum had been left out.
            EXPECT_GT(number(values["dof"]), 400);
            int parameters = 0;
            for (const auto& [name, truth] : c.truth) {
                SCOPED_TRACE(name);
                // Asked before the name is looked up with [], which would add a missing name as an
                // empty text and hide that it was not printed.
                ASSERT_EQ(values.count(name), 1u) << run.out;
                const double value = number(values[name]);
                const double sigma = number(values[name + "-sigma"]);
                // Areas are shares of the whole, so the area of a lone site is 1 by definition and
                // not a fitted number. It is compared exactly and skipped before the check that
                // sigma is above 0. In the second case the areas 0.6 and 0.4 do go through the
                // sigma check.
                if (name.ends_with(".area") && truth == 1.0) {
                    EXPECT_EQ(value, 1.0) << "a lone site holds all the area";
                    continue;
                }
                // Needed beside the next check to tell a bad sigma from a bad value: a sigma of 0
                // would otherwise show up only as a value out of range.
                EXPECT_GT(sigma, 0.0);
                EXPECT_LE(std::fabs(value - truth), 3.0 * sigma) << value << " +- " << sigma;
                ++parameters;
            }
            // Takes the model's text up to the first plus sign: "sextet+doublet" gives "sextet".
            // For "doublet" find returns npos, and substr then keeps the whole word.
            EXPECT_EQ(values["site1.type"], std::string(c.model).substr(0, std::string(c.model).find('+')));
            // Guards against a case that checks nothing, such as one whose only listed truth is
            // the lone site's area.
            EXPECT_GT(parameters, 0);
        }
    }

    // The summary prints a linked parameter as its link makes it and a fitted ratio by its name, beside the sites'
    // parameters; the JSON says what each linked one follows.
    TEST_F(FitCommand, PrintsLinkedParametersAndTheirFittedRatio)
    {
        simulate("pair.big",
            { "--seed", "52", "--counts", "300000000", "--site", "doublet:is=0.35,qs=0.7,area=0.6", "--site",
                "doublet:is=1.0,qs=2.5" });
        const std::string json = path("pair.json");
        // The starting values settle which doublet is site1. Both sites are of the same kind, so a
        // fit could equally well end with them exchanged, and the ratio would then be 0.6 / 0.4 =
        // 1.5 instead of 0.4 / 0.6 = 0.667.
        const CliRun run = fit({ "--model", "doublet+doublet", "--start", "site1.qs=0.7", "--start", "site2.qs=2.5",
            "--start", "site2.is=1", "--link", "site2.width=site1.width", "--link", "site2.area=ratio*site1.area",
            "--json", json, path("pair.big") });
        ASSERT_EQ(run.code, 0) << run.err;
        auto values = summary(run.out);
        // Compared as text: a parameter linked one to one has to print the very digits of the one
        // it follows, and the same sigma, not just a value close to it.
        EXPECT_EQ(values["site2.width"], values["site1.width"]);
        EXPECT_EQ(values["site2.width-sigma"], values["site1.width-sigma"]);
        ASSERT_EQ(values.count("ratio"), 1u) << run.out;
        // 0.4 / 0.6 of the simulated sites.
        EXPECT_LE(std::fabs(number(values["ratio"]) - 2.0 / 3.0), 3.0 * number(values["ratio-sigma"]));
        // The areas and the ratio are read back from printed, rounded numbers, so their quotient
        // can match only within a tolerance.
        EXPECT_NEAR(number(values["site2.area"]) / number(values["site1.area"]), number(values["ratio"]), 2e-3);
        // The searched text spans the line break, so it pins the order of the output: the ratio's
        // line comes directly after the sigma of the area linked through it.
        EXPECT_NE(run.out.find("site2.area-sigma: " + values["site2.area-sigma"] + "\nratio: "), std::string::npos)
            << "the ratio follows the area it links: " << run.out;
        const std::string written = test::readBytes(json);
        EXPECT_NE(written.find("\"name\": \"site2.width\", \"value\": "), std::string::npos);
        EXPECT_NE(written.find("\"follows\": \"site1.width\""), std::string::npos) << written;
        EXPECT_NE(written.find("\"follows\": \"ratio*site1.area\""), std::string::npos) << written;
    }

    // A combined site's powder spectrum fixes E_Q, 2 eps and d, by hand 1.5, 1.5 (3 cos^2 45 - 1) / 2 and
    // (9/4) 1.5^2 sin^2 45 cos^2 45: printed after the site, and in the JSON; its four quadrupole parameters all free
    // are refused with the family named, exit 1.
    TEST_F(FitCommand, ACombinedSitePrintsWhatItsSpectrumFixesAndRefusesItsFamilyUnlessHeld)
    {
        simulate("combined.big",
            { "--seed", "81", "--counts", "300000000", "--depth", "0.15", "--site",
                "combined:is=1.2,bhf=33,qs=1.5,theta=45,width=0.3" });
        // Nothing is held, so four quadrupole parameters would have to come out of three
        // combinations. Many sets of the four give the same spectrum, and so the fit is refused
        // although the run itself is good.
        const CliRun free = fit({ "--model", "combined", path("combined.big") });
        EXPECT_EQ(free.code, 1) << free.out;
        EXPECT_NE(free.err.find("site1 (combined): its spectrum fixes site1.quadrupole-energy "), std::string::npos)
            << free.err;
        EXPECT_NE(free.err.find("but not quadrupole-splitting, asymmetry, theta and phi apart"), std::string::npos);
        EXPECT_NE(free.err.find("(--fix site1.asymmetry=0 --fix site1.phi=0) or theta (--fix site1.theta=90)"),
            std::string::npos);

        const std::string json = path("combined.json");
        // Uses one of the two ways out that the refusal offers. With asymmetry and phi held at 0,
        // only the splitting and theta are left to account for the three combinations, and both
        // can be recovered.
        const CliRun held = fit({ "--model", "combined", "--fix", "site1.asymmetry=0", "--fix", "site1.phi=0", "--json",
            json, path("combined.big") });
        ASSERT_EQ(held.code, 0) << held.err;
        auto values = summary(held.out);
        // The last three are worked out from the simulated qs 1.5 and theta 45 degrees, where
        // sin^2 and cos^2 are both 0.5: the energy is 1.5 with no asymmetry, the shift 1.5 * (1.5
        // - 1) / 2 = 0.375, the mixing 2.25 * 2.25 * 0.25 = 1.265625.
        const std::pair<const char*, double> truths[]
            = { { "site1.isomer-shift", 1.2 }, { "site1.hyperfine-field", 33.0 }, { "site1.quadrupole-splitting", 1.5 },
                  { "site1.theta", 45.0 }, { "site1.quadrupole-energy", 1.5 }, { "site1.quadrupole-shift", 0.375 },
                  { "site1.quadrupole-mixing", 1.265625 } };
        for (const auto& [name, truth] : truths) {
            ASSERT_EQ(values.count(name), 1u) << name << " in " << held.out;
            EXPECT_LE(std::fabs(number(values[name]) - truth), 3.0 * number(values[std::string(name) + "-sigma"]))
                << name;
        }
        EXPECT_EQ(values["site1.asymmetry-sigma"], "fixed");
        // The combinations have to start right after the site's area, the last of its parameters.
        // The text is matched across the line break to pin that order.
        EXPECT_NE(held.out.find("site1.area-sigma: " + values["site1.area-sigma"] + "\nsite1.quadrupole-energy: "),
            std::string::npos)
            << held.out;
        const std::string written = test::readBytes(json);
        EXPECT_NE(
            written.find("\"combinations\": [{\"name\": \"site1.quadrupole-energy\", \"value\": "), std::string::npos)
            << written;
    }

    // A single crystal's beam, given, holds the beam's angles and the texture at 1 and leaves the four quadrupole
    // parameters to the spectrum, which tells them apart; the same run fitted as a powder's does not describe it.
    TEST_F(FitCommand, ACombinedSiteInASingleCrystalsBeamFitsEveryParameter)
    {
        simulate("crystal.big",
            { "--seed", "82", "--counts", "300000000", "--depth", "0.15", "--site",
                "combined:is=0.4,bhf=25,qs=-1.8,eta=0.6,theta=55,phi=35,texture=1,beam-theta=70,beam-phi=-40,"
                "width=0.3" });
        // The beam is typed as theta,phi in degrees and repeats the beam-theta and beam-phi of the
        // simulated site. No --fix is needed here, unlike in the powder fit of the test above.
        const CliRun run = fit({ "--model", "combined", "--beam", "70,-40", path("crystal.big") });
        ASSERT_EQ(run.code, 0) << run.err;
        auto values = summary(run.out);
        // The first element spells out std::pair so that the compiler can deduce the type of the
        // list; the bare pair in the middle is then converted to it.
        for (const auto& [name, held] : { std::pair { "site1.beam-theta", 70.0 }, { "site1.beam-phi", -40.0 },
                 std::pair { "site1.texture", 1.0 } }) {
            ASSERT_EQ(values.count(name), 1u) << name << " in " << run.out;
            // These are held, not fitted, so they have to come back exactly as given and print
            // "fixed" where a sigma would stand.
            EXPECT_EQ(number(values[name]), held) << name;
            EXPECT_EQ(values[std::string(name) + "-sigma"], "fixed") << name;
        }
        const std::pair<const char*, double> truths[] = { { "site1.isomer-shift", 0.4 },
            { "site1.hyperfine-field", 25.0 }, { "site1.quadrupole-splitting", -1.8 }, { "site1.asymmetry", 0.6 },
            { "site1.theta", 55.0 }, { "site1.phi", 35.0 } };
        for (const auto& [name, truth] : truths) {
            ASSERT_EQ(values.count(name), 1u) << name << " in " << run.out;
            EXPECT_LE(std::fabs(number(values[name]) - truth), 3.0 * number(values[std::string(name) + "-sigma"]))
                << name << " " << values[name];
        }
        // Theta is held because a powder fit with all four quadrupole parameters free would be
        // refused for that reason alone, which would say nothing about the missing beam.
        const CliRun powder = fit({ "--model", "combined", "--fix", "site1.theta=90", path("crystal.big") });
        // Either outcome will do: a refusal, or a fit printed with the chi2 message on standard
        // error. What fails the test is exit 0 without that message, a powder fit passed off as a
        // good description of a crystal.
        EXPECT_FALSE(powder.code == 0 && powder.err.find("chi2 per degree of freedom") == std::string::npos)
            << powder.out;
    }

    // Covers the choice between several --model options: the order of the ranks, settings that
    // apply to only some of the models, and the case where the better model is refused and the
    // poorer one must not be printed in its place.
    TEST_F(FitCommand, RanksTwoDoubletsAboveOneOnATwoDoubletRun)
    {
        simulate("two.big",
            { "--seed", "51", "--counts", "300000000", "--site", "doublet:is=0.35,qs=0.7,area=0.6", "--site",
                "doublet:is=1.0,qs=2.5" });
        // The poorer model is named first, so rank 1 for the pair shows that the ranking goes by
        // BIC and not by the order of the options.
        const CliRun run = fit({ "--model", "doublet", "--model", "doublet+doublet", path("two.big") });
        ASSERT_EQ(run.code, 0) << run.err;
        const std::vector<std::string> ranks = linesStartingWith(run.out, "rank: ");
        ASSERT_EQ(ranks.size(), 2u) << run.out;
        // The text includes " bic=" because "doublet" is also the beginning of "doublet+doublet";
        // without it the check of rank 2 would accept either model.
        EXPECT_EQ(ranks[0].rfind("rank: 1 doublet+doublet bic=", 0), 0u) << ranks[0];
        EXPECT_NE(ranks[0].find(" delta-bic=0.00 "), std::string::npos) << ranks[0];
        ASSERT_EQ(ranks[1].rfind("rank: 2 doublet bic=", 0), 0u) << ranks[1];
        const std::size_t delta = ranks[1].find("delta-bic=");
        // The label "delta-bic=" is 10 characters long, so the number starts at delta + 10 and
        // runs to the next space. The length is that space's position less delta less 10.
        const std::string deltaText = ranks[1].substr(delta + 10, ranks[1].find(' ', delta) - delta - 10);
        EXPECT_GT(number(deltaText), 100.0) << "one doublet cannot hold four lines";
        auto values = summary(run.out);
        // After the rank lines the summary describes the winning model, so site2 can be looked up
        // in it.
        EXPECT_EQ(values["model"], "doublet+doublet");
        EXPECT_LE(std::fabs(number(values["site2.quadrupole-splitting"]) - 2.5),
            3.0 * number(values["site2.quadrupole-splitting-sigma"]));

        // A setting of a site that one ranked model lacks holds in the models that have it; one of a site no model
        // has is a usage error.
        const CliRun held
            = fit({ "--model", "doublet", "--model", "doublet+doublet", "--fix", "site2.is=1.0", path("two.big") });
        ASSERT_EQ(held.code, 0) << held.err;
        EXPECT_EQ(linesStartingWith(held.out, "rank: ").size(), 2u) << held.out;
        values = summary(held.out);
        EXPECT_EQ(values["model"], "doublet+doublet");
        // A held value is printed with the summary's four decimals, so the typed 1.0 comes back as
        // 1.0000.
        EXPECT_EQ(values["site2.isomer-shift"], "1.0000");
        EXPECT_EQ(values["site2.isomer-shift-sigma"], "fixed");
        const CliRun beyond
            = fit({ "--model", "doublet", "--model", "doublet+doublet", "--start", "site3.is=1.0", path("two.big") });
        EXPECT_EQ(beyond.code, 2);
        // The option was typed with the short key is; the message names the parameter in full, as
        // the summary does.
        EXPECT_NE(beyond.err.find("'site3.isomer-shift' is not a parameter"), std::string::npos) << beyond.err;

        // Equal ferric and ferrous doublets, whose four lines pair three ways: the two-doublet model is refused as
        // ambiguous, and the one doublet that passes (chi2 about 9 a degree) is no answer beside it.
        simulate("ambiguous.big",
            { "--seed", "52", "--counts", "30000000", "--site", "doublet:is=0.35,qs=0.60", "--site",
                "doublet:is=1.05,qs=2.60" });
        // A doublet has its lines at is - qs/2 and is + qs/2, here 0.05 and 0.65, and -0.25 and
        // 2.35. Paired as -0.25 with 0.65 and 0.05 with 2.35 they read as shifts 0.2 and 1.2 with
        // splittings 0.9 and 2.3. As both doublets have the same area and width, the spectrum does
        // not say which pairing is true.
        const CliRun ambiguous = fit({ "--model", "doublet", "--model", "doublet+doublet", path("ambiguous.big") });
        EXPECT_EQ(ambiguous.code, 1);
        // Nothing may be printed as a result, not even the single doublet that passed on its own.
        EXPECT_EQ(ambiguous.out, "");
        // Two pieces and not one text, because the message has BIC numbers between them that
        // depend on the noise.
        for (const char* said :
            { "model doublet+doublet fits far better than doublet, the best model that passes (BIC ",
                "but is refused: two solutions fit equally well" })
            EXPECT_NE(ambiguous.err.find(said), std::string::npos) << ambiguous.err;
    }

    // Runs a table of bad command lines and unsuitable fits. The exit code tells the two kinds
    // apart, and each piece of text listed has to be in the message, so that a user learns which
    // option or which property of the run was at fault.
    TEST_F(FitCommand, RefusesWithTheReasonAndRejectsUsageErrorsBeforeReadingRuns)
    {
        simulate("singlet.big", { "--seed", "61", "--counts", "300000000", "--site", "singlet:is=0.2" });
        simulate(
            "shifted.big", { "--seed", "62", "--counts", "300000000", "--shift", "7", "--site", "singlet:is=0.2" });
        struct Case {
            std::vector<std::string> args; // after fit --calibration iron.cal, before the run
            std::string run;
            int code;
            // Each piece has to occur somewhere on standard error; their order and the words
            // between them are left open.
            std::vector<std::string> said;
        };
        // A missing run: a usage error must stop the command before it looks for one.
        const std::string missing = path("missing.big");
        const Case cases[] = {
            { { "--model", "quartet" }, missing, 2, { "--model", "quartet" } },
            { { "--model", "doublet", "--start", "site3.is=1" }, missing, 2, { "site3.isomer-shift" } },
            { { "--model", "doublet", "--start", "site1.colour=1" }, missing, 2, { "site1.colour" } },
            { { "--model", "doublet", "--fix", "site1.area=0.5" }, missing, 2, { "site1.area" } },
            { { "--model", "doublet", "--start", "site1.is=abc" }, missing, 2, { "'abc' is not a number" } },
            { { "--model", "doublet+doublet", "--link", "site3.width=site1.width" }, missing, 2,
                { "--link", "'site3.width' is not a parameter" } },
            { { "--model", "doublet+doublet", "--link", "site2.width" }, missing, 2, { "--link", "NAME=TARGET" } },
            { { "--model", "doublet+doublet", "--link", "site2.width=site1.width", "--link",
                  "site1.width=site2.width" },
                missing, 2, { "--link", "loop" } },
            { { "--model", "doublet+doublet", "--link", "site2.width=site1.width", "--fix", "site2.width=0.3" },
                missing, 2, { "--link", "takes no --start or --fix" } },
            { { "--model", "doublet", "--start", "site1.width=-0.2" }, missing, 2, { "site1.width" } },
            { { "--model", "doublet", "--name", "site2=Fe2+" }, missing, 2, { "--name: site2: the model has 1 site" } },
            { { "--model", "doublet", "--name", "site1" }, missing, 2, { "--name: 'site1' is not siteN=NAME" } },
            { { "--model", "doublet", "--transmission" }, missing, 2, { "--transmission needs --report" } },
            { { "--model", "doublet", "--fix", "site1.width=0.15" }, missing, 2,
                { "site1.width", "narrower than 0.194 mm/s" } },
            { { "--model", "doublet", "--start", "site1is=1" }, missing, 2, { "siteN.KEY" } },
            { { "--model", "sextet", "--start", "site1.qs=0.1", "--start", "site1.qshift=0.2" }, missing, 2,
                { "'site1.quadrupole-shift' is given twice" } },
            { { "--model", "doublet", "--window", "40:60", "--best-window" }, missing, 2, { "--best-window" } },
            { { "--model", "doublet", "--baseline", "round" }, missing, 2, { "--baseline" } },
            { { "--model", "doublet", "--lineshape", "gauss" }, missing, 2, { "--lineshape", "lorentzian or voigt" } },
            { { "--model", "doublet", "--texture", "--free-ratio" }, missing, 2, { "--texture", "--free-ratio" } },
            { { "--model", "combined", "--model", "doublet", "--beam", "30,40" }, missing, 2,
                { "--beam", "the model doublet has no combined site" } },
            { { "--model", "combined", "--beam", "30" }, missing, 2, { "--beam", "'30' is not theta,phi" } },
            { { "--model", "combined", "--beam", "30,x" }, missing, 2, { "--beam", "not theta,phi" } },
            { { "--model", "combined", "--fix", "site1.eta=1.2" }, missing, 2, { "'site1.asymmetry' is at most 1" } },
            { { "--model", "bdist", "--model", "sextet", "--couple", "site1" }, missing, 2,
                { "--couple", "'site1'", "no field distribution of every model" } },
            { { "--model", "bdist", "--couple", "site2" }, missing, 2, { "--couple", "'site2'" } },
            { { "--model", "bdist", "--components", "0" }, missing, 2, { "--components", "at least 1" } },
            { { "--model", "bdist", "--components", "-2" }, missing, 2, { "--components", "at least 1" } },
            { { "--model", "sextet+doublet", "--components", "2" }, missing, 2,
                { "--components", "bdist", "has not" } },
            { { "--model", "bdist", "--model", "sextet", "--components", "2" }, missing, 2,
                { "--components", "has not" } },
            { { "--model", "bdist+bdist", "--components", "2" }, missing, 2, { "--components", "has 2" } },
            { { "--model", "bdist", "--couple", "site1.is=a+b*" }, missing, 2, { "--couple" } },
            { { "--model", "bdist", "--couple", "site01" }, missing, 2, { "--couple" } },
            { { "--model", "bdist", "--start", "site1.slope=-0.01" }, missing, 2,
                { "'site1.isomer-shift-slope' is not a parameter" } },
            { { "--model", "doublet", "--absorber", "heavy" }, missing, 2, { "--absorber", "heavy" } },
            { { "--model", "doublet", "--source-width", "0.2" }, missing, 2, { "--source-width", "thick" } },
            { { "--model", "doublet", "--absorber", "thick", "--source-width", "0.05" }, missing, 2,
                { "--source-width", "0.097" } },
            { { "--model", "doublet", "--fix", "absorber.thickness=3" }, missing, 2, { "absorber.thickness" } },
            { { "--model", "doublet", "--shift", "x" }, missing, 2, { "--shift" } },
            { { "--model", "doublet", "--json", path("singlet.big") }, missing, 2, { "--json" } },
            { { "--model", "doublet", "--json", path("iron.cal") }, missing, 2, { "--json" } },
            // Refusals: exit 1 with the reason.
            { { "--model", "doublet+doublet" }, path("singlet.big"), 1,
                { "refused", "the search found no solution", "(doublet) is not significant" } },
            { { "--model", "sextet", "--fix", "site1.bhf=70" }, path("singlet.big"), 1,
                { "refused", "line 1", "outside the measured range" } },
            // Two sextets on one line: no convergence on this run, or parameters that cannot be told apart.
            { { "--model", "sextet+sextet" }, path("singlet.big"), 1, { "refused" } },
            { { "--model", "singlet", "--shift", "5" }, path("singlet.big"), 1, { "made at shift 0", "uses 5" } },
            { { "--model", "singlet", "--shift", "auto" }, path("shifted.big"), 1, { "made at shift 0", "uses 7" } },
            { { "--model", "singlet" }, missing, 1, { "missing.big" } },
        };
        // The rows that point --json at singlet.big and at iron.cal have to be turned down before
        // anything is written, since later rows and later tests still read those files. The run
        // goes last, after the row's own options.
        for (const Case& c : cases) {
            std::vector<std::string> args = c.args;
            args.push_back(c.run);
            std::string text;
            for (const std::string& arg : args)
                text += arg + " ";
            // The whole command line is put in the trace, as the rows have no names of their own.
            SCOPED_TRACE(text);
            const CliRun run = fit(args);
            EXPECT_EQ(run.code, c.code) << run.err;
            // Holds for both exit codes: a script reading standard output must not find half a
            // result beside an error.
            EXPECT_EQ(run.out, "");
            for (const std::string& said : c.said)
                EXPECT_NE(run.err.find(said), std::string::npos) << run.err;
        }
        // A run 7 channels off the calibration's shift is refused, naming both; folded there as typed, the numbers
        // are printed with a warning.
        const CliRun misfolded = fit({ "--model", "singlet", path("shifted.big") });
        // No --shift is given, so the calibration's 0 is used and compared with the shift at which
        // the run's own halves agree. The message has to offer --shift 0 as the way to insist.
        EXPECT_EQ(misfolded.code, 1) << misfolded.err;
        EXPECT_EQ(misfolded.out, "");
        for (const char* said : { "halves agree best at shift 7", "was made at shift 0", "--shift 0" })
            EXPECT_NE(misfolded.err.find(said), std::string::npos) << said << "\n" << misfolded.err;
        // The same shift as before, only typed. That turns the refusal into a printed fit with a
        // warning, because halves folded 7 channels apart do not overlap into one clean line.
        const CliRun typed = fit({ "--model", "singlet", "--shift", "0", path("shifted.big") });
        EXPECT_EQ(typed.code, 0) << typed.err;
        EXPECT_NE(typed.err.find("warning: chi2 per degree of freedom"), std::string::npos) << typed.err;
        // The counterpart: a run that matches the calibration gives neither a refusal nor a
        // warning, so standard error has to be empty.
        const CliRun folded = fit({ "--model", "singlet", path("singlet.big") });
        EXPECT_EQ(folded.code, 0) << folded.err;
        EXPECT_EQ(folded.err, "");
        // Calls runCli directly because the fit helper would add the calibration whose absence is
        // tested.
        const CliRun noCalibration = runCli(*s_dir, { "fit", "--model", "singlet", missing });
        EXPECT_EQ(noCalibration.code, 2);
        EXPECT_NE(noCalibration.err.find("--calibration"), std::string::npos) << noCalibration.err;
    }

    // --start, --fix and --model take one value a use: the run after one is read as a run, not a second setting.
    TEST_F(FitCommand, TheRunAfterAStartFixOrModelIsARun)
    {
        // Both runs hold the same doublet and differ only in their seed, so they can be fitted
        // together and have one truth.
        const std::vector<std::string> sites
            = { "--counts", "300000000", "--site", "doublet:is=0.35,qs=0.7,width=0.3" };
        std::vector<std::string> first = { "--seed", "71" };
        first.insert(first.end(), sites.begin(), sites.end());
        simulate("after1.big", first);
        std::vector<std::string> second = { "--seed", "72" };
        second.insert(second.end(), sites.begin(), sites.end());
        simulate("after2.big", second);
        const std::string one = path("after1.big");
        const std::string two = path("after2.big");
        // The third and fourth rows set a parameter before --model is read, and the third also
        // puts a run between options. Site names can therefore be checked only once the whole
        // command line is known. The last row has no setting and tests the run after --model
        // itself.
        const std::vector<std::vector<std::string>> cases = {
            { "--model", "doublet", "--start", "site1.is=0.3", one, two },
            { "--model", "doublet", "--fix", "site1.width=0.3", one, two },
            { "--start", "site1.is=0.3", one, "--model", "doublet", two },
            { "--fix", "site1.width=0.3", one, two, "--model", "doublet" },
            { "--model", "doublet", one, two },
        };
        for (const std::vector<std::string>& args : cases) {
            std::string text;
            for (const std::string& arg : args)
                text += arg + " ";
            SCOPED_TRACE(text);
            const CliRun run = fit(args);
            ASSERT_EQ(run.code, 0) << run.err;
            auto values = summary(run.out);
            // The check that matters: had an option taken the first run as a second value, fewer
            // than two files would be counted.
            EXPECT_EQ(values["files"], "2");
            EXPECT_LE(std::fabs(number(values["site1.isomer-shift"]) - 0.35),
                3.0 * number(values["site1.isomer-shift-sigma"]));
        }
    }

    // A spectrum whose absorption cannot be told from counting noise is refused (exit 1, the reason, nothing on
    // standard output); a weak site the run does hold still fits, within 3 sigma of what it was simulated with.
    TEST_F(FitCommand, RefusesAnAbsorptionTheRunDoesNotShow)
    {
        struct Case {
            const char* name;
            std::vector<std::string> simulated;
            std::vector<std::string> fitted; // before the run
            // Doubles as the switch between the two outcomes: with text the fit has to be refused
            // with it, without text it has to succeed.
            std::vector<std::string> said; // empty: fitted
        };
        const std::string sextet = "sextet:is=0.37,bhf=49.5,qs=-0.2,width=0.3";
        // The second case has too few counts to judge: 2000 spread over 512 folded channels leave
        // about 4 in each, so its refusal speaks of counts and not of absorption. The third has
        // plenty of counts, but asks for a doublet that was never simulated.
        const Case cases[] = {
            { "flat", { "--counts", "300000000", "--depth", "0.0001", "--site", sextet }, { "--model", "sextet" },
                { "refused", "no significant absorption" } },
            { "some 2000 counts", { "--counts", "2000", "--site", sextet }, { "--model", "sextet" },
                { "refused", "counts a channel" } },
            // No start gives the doublet an area the run shows.
            { "a doublet the run lacks", { "--counts", "300000000", "--site", sextet }, { "--model", "sextet+doublet" },
                { "refused", "the search found no solution", "site2 (doublet) is not significant" } },
            // About 7.7 sigma over these rows by the simulated truth (the analysis tests work out 5.4 at half the
            // counts), fitted near 6; the window is typed, as the best
            // window of so faint an absorption is not this test's concern.
            { "a weak real doublet",
                { "--counts", "100000000", "--depth", "0.01", "--site", "doublet:is=0.35,qs=0.9,width=0.3" },
                { "--model", "doublet", "--window", "40:72" }, {} },
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            std::vector<std::string> options = { "--seed", "72" };
            options.insert(options.end(), c.simulated.begin(), c.simulated.end());
            simulate("weak.big", options);
            std::vector<std::string> args = c.fitted;
            args.push_back(path("weak.big"));
            const CliRun run = fit(args);
            if (!c.said.empty()) {
                EXPECT_EQ(run.code, 1) << run.out;
                EXPECT_EQ(run.out, "");
                for (const std::string& said : c.said)
                    EXPECT_NE(run.err.find(said), std::string::npos) << run.err;
                continue;
            }
            ASSERT_EQ(run.code, 0) << run.err;
            auto values = summary(run.out);
            // This truth belongs to the one case that is expected to fit. Another fitted case with
            // a different site would need its own values here.
            for (const auto& [name, truth] : std::map<std::string, double> {
                     { "site1.isomer-shift", 0.35 }, { "site1.quadrupole-splitting", 0.9 }, { "site1.width", 0.3 } })
                EXPECT_LE(std::fabs(number(values[name]) - truth), 3.0 * number(values[name + "-sigma"])) << name;
        }
    }

    // At 3 10^7 counts the rows without resonance move fold's automatic shift by a channel in these seeds; fit's is
    // found over the best window's rows, as calibrate finds it: the simulated shift, and alpha-iron's lines.
    TEST_F(FitCommand, AnAutomaticShiftIsFoundOverTheResonantBand)
    {
        // These seeds were chosen for their noise: it has to mislead the shift found over all
        // rows. If the simulator draws its counts differently, other seeds may be needed.
        for (const char* seed : { "1", "5" }) {
            SCOPED_TRACE(seed);
            simulate("faint.big", { "--seed", seed, "--counts", "30000000" });
            const CliRun folded = runCli(*s_dir, { "fold", "--shift", "auto", path("faint.big") });
            ASSERT_EQ(folded.code, 0) << folded.err;
            // A precondition and not the result under test. If fold also found 0, a fit that
            // searched all rows would pass as well and the test would prove nothing.
            ASSERT_NE(summary(folded.out)["shift"], "0") << "the case must tell the two apart";
            // Shift 0 is needed twice over: it is what was simulated, and a fit whose automatic
            // shift differs from the calibration's is refused with exit 1.
            const CliRun run = fit({ "--model", "sextet", "--shift", "auto", path("faint.big") });
            ASSERT_EQ(run.code, 0) << run.err;
            auto values = summary(run.out);
            EXPECT_EQ(values["shift"], "0");
            for (const auto& [name, truth] :
                std::map<std::string, double> { { "site1.isomer-shift", 0.0 }, { "site1.hyperfine-field", 33.0 } })
                EXPECT_LE(std::fabs(number(values[name]) - truth), 3.0 * number(values[name + "-sigma"])) << name;
        }
    }

    // Calls the command directly, as the simulate helper expects success. Each bad option has to
    // give exit 2 and leave no output file.
    TEST_F(FitCommand, SimulateRejectsBadSitesAsUsageErrors)
    {
        // Several rows are wrong only in combination. A thickness needs a --site, --lines does not
        // go with one, and a source width needs a thickness. In the last row the thickness is
        // there, but 0.09 is below the natural width of 0.097 mm/s that no source can undercut.
        const std::vector<std::vector<std::string>> cases = {
            { "--site", "quartet:is=1" },
            { "--site", "doublet:is=abc" },
            { "--site", "doublet:colour=1" },
            { "--site", "doublet:area=-0.1" },
            { "--site", "doublet:is=0.3", "--depth", "0.7" },
            { "--site", "doublet:is=0.3", "--depth", "0" },
            { "--site", "doublet:is=0.3", "--lines", "singlet" },
            { "--site", "doublet:is=0.3", "--thickness", "0" },
            { "--site", "doublet:is=0.3", "--thickness", "101" },
            { "--thickness", "3" },
            { "--site", "doublet:is=0.3", "--source-width", "0.2" },
            { "--site", "doublet:is=0.3", "--thickness", "3", "--source-width", "0.09" },
        };
        for (const std::vector<std::string>& options : cases) {
            std::vector<std::string> args = { "simulate", "-o", path("bad.big") };
            args.insert(args.end(), options.begin(), options.end());
            // Labels the case by its second argument, so a new row needs at least two.
            SCOPED_TRACE(options[1]);
            const CliRun run = runCli(*s_dir, args);
            EXPECT_EQ(run.code, 2) << run.err;
            // All rows name the same file and none may create it. If one does, the rows after it
            // fail here too, so look at the first failure.
            EXPECT_FALSE(std::filesystem::exists(path("bad.big")));
        }
    }

    // A singlet of t_a 5 through a source of 0.13 mm/s: the thick fit finds the thickness and the absorber's own
    // width, and holds either absorber parameter when told to.
    TEST_F(FitCommand, FitsAThickAbsorberAndHoldsItsParametersWhenFixed)
    {
        simulate("thick.big",
            { "--seed", "71", "--counts", "300000000", "--site", "singlet:is=0.2,width=0.15", "--thickness", "5",
                "--source-width", "0.13" });
        const std::vector<std::string> thick
            = { "--model", "singlet", "--absorber", "thick", "--source-width", "0.13" };
        // Fits the same run with extra options and returns the summary. It uses EXPECT because
        // ASSERT returns without a value and would not compile in a function that returns one.
        // After a failed run the lookups with at() throw on the missing name, which googletest
        // reports as a failure.
        const auto fitted = [&](std::vector<std::string> extra) {
            std::vector<std::string> args = thick;
            args.insert(args.end(), extra.begin(), extra.end());
            args.push_back(path("thick.big"));
            const CliRun run = fit(args);
            EXPECT_EQ(run.code, 0) << run.err;
            return summary(run.out);
        };
        const std::map<std::string, std::string> free = fitted({});
        const std::pair<const char*, double> truths[]
            = { { "absorber.thickness", 5.0 }, { "site1.width", 0.15 }, { "site1.isomer-shift", 0.2 } };
        for (const auto& [name, truth] : truths)
            EXPECT_LT(std::fabs(number(free.at(name)) - truth), 3.0 * number(free.at(std::string(name) + "-sigma")))
                << name << " " << free.at(name);
        EXPECT_LT(number(free.at("chi2")), 1.3);
        // Held at the simulated 5, the thickness no longer trades off against the width, which
        // still has to come out at 0.15.
        const std::map<std::string, std::string> heldThickness = fitted({ "--fix", "absorber.thickness=5" });
        EXPECT_EQ(heldThickness.at("absorber.thickness"), "5.000");
        EXPECT_EQ(heldThickness.at("absorber.thickness-sigma"), "fixed");
        EXPECT_LT(std::fabs(number(heldThickness.at("site1.width")) - 0.15),
            3.0 * number(heldThickness.at("site1.width-sigma")));
        // The value is the free fit's printed text, so it is rounded to the printed digits. The
        // thickness can then move slightly, which is why it is compared within a tenth of its
        // sigma below and not exactly.
        const std::map<std::string, std::string> heldFraction
            = fitted({ "--fix", "absorber.resonant-fraction=" + free.at("absorber.resonant-fraction") });
        EXPECT_EQ(heldFraction.at("absorber.resonant-fraction-sigma"), "fixed");
        // Held where the free fit put it, the fraction leaves the thickness there, with the sigma it no longer shares.
        EXPECT_LT(std::fabs(number(heldFraction.at("absorber.thickness")) - number(free.at("absorber.thickness"))),
            0.1 * number(free.at("absorber.thickness-sigma")));
        // Thickness and resonant fraction both govern how deep the lines are, so part of the free
        // sigma comes from not knowing the other. With the fraction held that part is gone and the
        // sigma has to shrink.
        EXPECT_LT(number(heldFraction.at("absorber.thickness-sigma")), number(free.at("absorber.thickness-sigma")));
    }

    // Covers where the JSON goes, to a file beside the summary or, for "-", to standard output in
    // place of it, and then what it holds.
    TEST_F(FitCommand, JsonHoldsBothSigmasTheCorrelationsAndWhereTheFitCameFrom)
    {
        simulate("json.big", { "--seed", "71", "--counts", "300000000", "--site", "doublet:is=0.35,qs=0.7" });
        const CliRun toFile = fit({ "--model", "doublet", "--json", path("fit.json"), path("json.big") });
        ASSERT_EQ(toFile.code, 0) << toFile.err;
        EXPECT_NE(toFile.out.find("site1.isomer-shift: "), std::string::npos) << "the summary still printed";
        const CliRun toStdout = fit({ "--model", "doublet", "--json", "-", path("json.big") });
        ASSERT_EQ(toStdout.code, 0) << toStdout.err;
        EXPECT_EQ(toStdout.out.find("site1.isomer-shift: "), std::string::npos) << "no summary after the JSON";
        // The brace has to be the very first character, so that the output can be piped straight
        // into a JSON reader.
        EXPECT_EQ(toStdout.out.front(), '{');

        // A held parameter keeps its value and has no sigma; the short key names it.
        const CliRun held = fit({ "--model", "doublet", "--fix", "site1.width=0.3", path("json.big") });
        ASSERT_EQ(held.code, 0) << held.err;
        auto values = summary(held.out);
        EXPECT_EQ(values["site1.width"], "0.3000");
        EXPECT_EQ(values["site1.width-sigma"], "fixed");
        // Degrees of freedom are the fitted points less the free parameters, so holding one
        // parameter adds exactly one.
        EXPECT_EQ(number(values["dof"]), number(summary(toFile.out)["dof"]) + 1) << "one parameter fewer";

        // A JSON reader other than ours: the structure, the names and a value against the simulated truth.
        const std::string script = "import json,sys; d=json.load(open(sys.argv[1])); "
                                   "p={x['name']:x for x in d['parameters']}; s=p['site1.isomer-shift']; "
                                   "print(d['model'], d['shift'], d['window'][0] <= d['window'][1], len(d['runs']), "
                                   "d['calibration']['shift'], d['correlation']['names'] == list(p), "
                                   "len(d['correlation']['matrix']) == len(p), "
                                   "d['correlation']['matrix'][1][1], "
                                   "abs(s['value'] - 0.35) <= 3 * s['sigma'], "
                                   "abs(s['sigma']**2 - s['statistical-sigma']**2 - s['calibration-sigma']**2) "
                                   "< 1e-9, s['calibration-sigma'] > 0)";
        // The script stands in double quotes for the shell and so uses only single quotes itself.
        // Standard error is joined to the output so that the shell's complaint about a missing
        // python3, or Python's traceback, ends up in the text examined below.
        const std::string command = "python3 -c \"" + script + "\" " + path("fit.json") + " 2>&1";
        FILE* pipe = popen(command.c_str(), "r");
        ASSERT_NE(pipe, nullptr);
        std::string out;
        char buffer[512];
        // Reads until fread returns 0 at the end of the output. The pipe has to be drained before
        // it is closed, or the script could be stopped while still writing.
        while (const std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe))
            out.append(buffer, n);
        const int status = pclose(pipe);
        // Shells word this differently, hence two texts. The test has to come before the status
        // check, since a missing command also gives a non-zero status and would count as a failure
        // instead of a skip.
        if (out.find("python3: not found") != std::string::npos
            || out.find("python3: command not found") != std::string::npos)
            GTEST_SKIP() << "no python3";
        EXPECT_EQ(status, 0) << out;
        // The words follow the order of the script's print: model, shift, window in order, one
        // run, the calibration's shift, correlation names in the order of the parameters, matrix
        // size, a diagonal entry, then three checks on the isomer shift. Its squared sigma has to
        // be the sum of the squared statistical and calibration sigmas. Python prints 1 and not
        // 1.0 for the diagonal only if the JSON writes it as a whole number.
        EXPECT_EQ(out, "doublet 0 True 1 0 True True 1 True True True\n");
    }

    // The JSON called the baseline's level "baseline", the summary's name for its shape, where the summary, the
    // series columns and the module say "baseline-counts".
    TEST_F(FitCommand, EveryParameterHasTheSummarysNameInTheJson)
    {
        simulate("names.big", { "--seed", "72", "--counts", "300000000", "--site", "singlet:is=0.2" });
        // The parabolic baseline adds a slope and a curvature to the level, so three baseline
        // parameters are there to be compared.
        const CliRun run
            = fit({ "--model", "singlet", "--baseline", "parabolic", "--json", path("names.json"), path("names.big") });
        ASSERT_EQ(run.code, 0) << run.err;
        const std::string json = test::readBytes(path("names.json"));
        std::vector<std::string> printed;
        // Finds the parameters by their sigma lines: "site1.width-sigma" has 17 characters, so the
        // suffix starts at 11 and leaves "site1.width". Lines without a sigma, such as the shift
        // or the model, are passed over.
        for (const auto& [key, value] : summary(run.out)) {
            const std::size_t suffix = key.size() > 6 ? key.size() - 6 : 0;
            if (suffix == 0 || key.compare(suffix, 6, "-sigma") != 0)
                continue;
            const std::string name = key.substr(0, suffix);
            if (name == "total-area") {
                // No parameter of the fit but their sum, under its own key.
                EXPECT_NE(json.find("\"total-area\": {\"value\": "), std::string::npos);
                continue;
            }
            printed.push_back(name);
            EXPECT_NE(json.find("{\"name\": \"" + name + "\""), std::string::npos) << name;
            // First and last occurrence differ only if the quoted name is there at least twice,
            // once as a parameter and once among the correlation names. The quotes keep a name
            // from matching inside a longer one.
            EXPECT_NE(json.find("\"" + name + "\""), json.rfind("\"" + name + "\"")) << name << " as a correlation row";
        }
        // Makes sure the loop above did collect the parameters in question; with an empty list it
        // would have passed without checking anything.
        for (const char* name : { "baseline-counts", "baseline-slope", "baseline-curvature", "site1.isomer-shift" })
            EXPECT_NE(std::find(printed.begin(), printed.end(), name), printed.end()) << name;
        std::size_t named = 0;
        for (std::size_t at = json.find("{\"name\": "); at != std::string::npos; at = json.find("{\"name\": ", at + 1))
            ++named;
        // The loop shows that each printed name is in the JSON; equal counts show the reverse,
        // that the JSON has no parameter the summary leaves out. Entries under "combinations" open
        // in the same way, so a combined model would be counted differently here.
        EXPECT_EQ(named, printed.size());
        // The plain key "baseline" stays with the shape, as in the summary, while the level goes
        // by baseline-counts.
        EXPECT_NE(json.find("\"baseline\": \"parabolic\""), std::string::npos);
    }

} // namespace
} // namespace velofold
