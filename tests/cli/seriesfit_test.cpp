// series --fit on simulated runs of known parameters: the columns recover each run's truth, a run whose fit is
// refused fails alone, usage errors stop the command before any run is folded, and the trend holds a point per
// fitted run in every panel, placed by the number in its name.
#include "clirunner.h"
#include "testutil.h"

#include <QByteArray>
#include <QXmlStreamReader>

#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <tuple>
#include <vector>

namespace velofold {
namespace {

    using test::CliRun;
    using test::number;
    using test::runCli;

    // The summary's lines by run name, each field under its column's name (the fields before a quoted message hold
    // no comma); the laws' "# " lines before the header skipped.
    std::map<std::string, std::map<std::string, std::string>> summaryByRun(const std::string& csv)
    {
        // Assumes the lines are separated by a plain '\n'. A final newline may leave an empty last
        // piece, which the loop below passes over.
        std::vector<std::string> lines = test::split(csv, '\n');
        // rfind with position 0 is a prefix test, so this drops the leading lines that begin with
        // '#' and stops at the first that does not. If the whole output is such lines, find_if
        // returns the end, everything goes and the map comes back empty.
        lines.erase(lines.begin(),
            std::find_if(lines.begin(), lines.end(), [](const std::string& line) { return line.rfind("#", 0) != 0; }));
        std::map<std::string, std::map<std::string, std::string>> rows;
        if (lines.empty())
            return rows;
        const std::vector<std::string> header = test::split(lines[0], ',');
        for (std::size_t k = 1; k < lines.size(); ++k) {
            // A plain split on commas, blind to quotes: a message that holds a comma is cut at it
            // and its rest lands in further fields. The fields before the message are not
            // affected.
            const std::vector<std::string> fields = test::split(lines[k], ',');
            if (fields.empty() || fields[0].empty())
                continue;
            // The command prints the path it was given, while the tests look rows up by bare name,
            // so the directory is cut off here. Two runs of the same file name in different
            // directories would share one row, the later one's fields replacing the earlier's.
            auto& row = rows[std::filesystem::path(fields[0]).filename().string()];
            // Stops at the shorter of the two, so a row cut short leaves its last columns out of
            // the map and surplus pieces of a split message are dropped. Reading an absent column
            // with operator[] gives an empty string; a test that must tell absent from empty asks
            // count() first.
            for (std::size_t i = 0; i < header.size() && i < fields.size(); ++i)
                row[header[i]] = fields[i];
        }
        return rows;
    }

    // fit's "key: value" lines by key.
    std::map<std::string, std::string> keyedLines(const std::string& text)
    {
        std::map<std::string, std::string> keyed;
        // The key ends at the first ": ", so a value may itself hold one: "run1.file: a: b" gives
        // the key run1.file and the value "a: b". Lines without the separator are skipped, and a
        // key printed twice keeps its later value.
        for (const std::string& line : test::split(text, '\n'))
            if (const std::size_t colon = line.find(": "); colon != std::string::npos)
                keyed[line.substr(0, colon)] = line.substr(colon + 2);
        return keyed;
    }

    // What the trend tests look at in a drawing: its words and the centres of its circles. The
    // tests take a circle to be a plotted run, so a decorative circle elsewhere in the figure
    // would upset their counts and indices.
    struct Svg {
        std::string error;
        std::string text; // every <text>, joined by spaces
        std::vector<std::pair<double, double>> circles; // centres, in the order drawn
    };

    // Walks the drawing once as an XML stream. Malformed XML does not throw: the walk ends where
    // the error is, what was gathered so far is returned, and error holds the reason, which is why
    // the tests expect error to be empty before they trust a count.
    Svg readSvg(const std::string& bytes)
    {
        Svg svg;
        QXmlStreamReader reader(QByteArray::fromStdString(bytes));
        // atEnd() also turns true once the reader has met an error, so broken input ends the loop
        // instead of spinning in it.
        while (!reader.atEnd()) {
            reader.readNext();
            if (!reader.isStartElement())
                continue;
            // Circles keep the order of the document, on which the tests rely when they index by
            // panel and run. A missing or unreadable coordinate reads as 0. For a text element,
            // readElementText gathers nested elements' text too and moves the reader to the
            // closing tag, so a label split into spans comes out as one piece.
            if (reader.name() == QLatin1String("circle"))
                svg.circles.emplace_back(
                    reader.attributes().value("cx").toDouble(), reader.attributes().value("cy").toDouble());
            else if (reader.name() == QLatin1String("text"))
                svg.text += reader.readElementText(QXmlStreamReader::IncludeChildElements).toStdString() + " ";
        }
        if (reader.hasError())
            svg.error = reader.errorString().toStdString();
        return svg;
    }

    // A sextet of isomer shift 0.37 mm/s and width 0.3 mm/s whose field falls with temperature, the runs named after
    // it, all at shift 3 with the alpha-iron calibration made at shift 3; t450K was measured at shift 7 and t500K
    // has a field whose line 6 lies beyond the measured velocities.
    class SeriesFit : public testing::Test {
    protected:
        // The name carries the temperature that --x-from-name reads back, so a renamed run moves
        // along the trend's axis; the field in tesla is the truth the fits are held to.
        struct Run {
            const char* name;
            double field;
        };
        // The order matters: the tests pass the runs in this order, and
        // FitEachSharesAWidthAsSeriesDoes takes a run's true field by its index here. The
        // temperatures are unevenly spaced (120, 100 and 100 K apart), which lets the trend test
        // tell placing by number from placing by position.
        static constexpr Run kRuns[]
            = { { "t80K.big", 52.5 }, { "t200K.big", 51.0 }, { "t300K.big", 49.5 }, { "t400K.big", 47.0 } };

        // Simulates the files once for the whole suite, since the tests share them. The tests read
        // these files and write their own results under other names; a test that overwrote one of
        // them would change what later tests see.
        static void SetUpTestSuite()
        {
            // Must come first: path() and runCli below both dereference s_dir.
            s_dir = new test::TempDir;
            // The calibration is made from a run simulated at shift 3 with no site given. A fold
            // at another shift does not match it, which is what t450K.big is for.
            simulate({ "--seed", "11", "--shift", "3", "-o", path("iron.big") });
            ASSERT_EQ(runCli(*s_dir, { "calibrate", "-o", path("iron.cal"), path("iron.big") }).code, 0);
            // Each simulated file has a seed of its own: 21 to 24 for these four, 41 to 44 for the
            // two-site runs, 31 and 32 for the odd ones, so their noise differs. Changing a seed
            // or the counts changes the noise that the sigma limits and the best windows quoted in
            // the tests rest on.
            int seed = 20;
            for (const Run& run : kRuns)
                simulate({ "--seed", std::to_string(++seed), "--shift", "3", "--counts", "300000000", "--site",
                    "sextet:is=0.37,bhf=" + std::to_string(run.field) + ",width=0.3", "-o", path(run.name) });
            // Four repeats of one spectrum that differ in their noise alone. The weaker site has
            // the larger field (49 T, area 0.35, against 45 T, area 0.65), so ordering the sites
            // by strength and ordering them by field give opposite labels.
            for (int k = 1; k <= 4; ++k)
                simulate({ "--seed", std::to_string(40 + k), "--shift", "3", "--counts", "100000000", "--site",
                    "sextet:is=0.3,bhf=49,width=0.3,area=0.35", "--site", "sextet:is=0.65,bhf=45,width=0.3,area=0.65",
                    "-o", path("two" + std::to_string(k) + ".big") });
            // Apart from its shift this is an ordinary run: it fits once it is folded at a typed
            // shift, so its failures in the tests come from the shift and not from its spectrum.
            simulate({ "--seed", "31", "--shift", "7", "--counts", "300000000", "--site",
                "sextet:is=0.37,bhf=46,width=0.3", "-o", path("t450K.big") });
            simulate({ "--seed", "32", "--shift", "3", "--counts", "300000000", "--site",
                "sextet:is=1.0,bhf=58,width=0.3", "-o", path("t500K.big") });
        }
        static void TearDownTestSuite()
        {
            // After this path(), simulate() and series() must not be called, as they go through
            // the pointer.
            delete s_dir;
            s_dir = nullptr;
        }

        // Takes the options without the subcommand, by value because it puts "simulate" in front
        // of them. It returns void, as ASSERT_EQ requires, and a failed assertion leaves this
        // function only: the caller carries on, and later steps then fail for want of the file.
        static void simulate(std::vector<std::string> options)
        {
            options.insert(options.begin(), "simulate");
            const CliRun run = runCli(*s_dir, options);
            ASSERT_EQ(run.code, 0) << run.err;
        }

        // Turns a bare file name into one inside the suite's directory. It creates nothing, and it
        // is usable only between SetUpTestSuite and TearDownTestSuite.
        static std::string path(const std::string& name) { return (*s_dir / name).string(); }

        // Runs take bare names and are expanded here, whereas options go through as they stand, so
        // a file named in an option has to be wrapped in path() by the caller. The options come
        // before the runs on the command line.
        static CliRun series(const std::vector<std::string>& options, const std::vector<std::string>& runs)
        {
            std::vector<std::string> args = { "series" };
            args.insert(args.end(), options.begin(), options.end());
            for (const std::string& run : runs)
                args.push_back(path(run));
            return runCli(*s_dir, args);
        }

        // A pointer, so that the directory is made when the suite starts and given up when it
        // ends, not at the program's static initialisation and exit.
        static test::TempDir* s_dir;
    };

    test::TempDir* SeriesFit::s_dir = nullptr;

    // One series run is checked four ways: its columns against the simulated truth, one run's
    // figures against the fit command's own output, the words of the trend, and the positions of
    // its points.
    TEST_F(SeriesFit, EachRunsColumnsRecoverItsSimulatedParametersAndTheTrendPlacesThemByName)
    {
        // Two jobs fit the four runs. The rows are looked up by name below, but the points of the
        // trend are indexed in the order of this list, so that order has to survive the parallel
        // work.
        const CliRun run = series({ "--calibration", path("iron.cal"), "--fit", "sextet", "--jobs", "2", "--trend",
                                      path("trend.svg"), "--x-from-name", "t([0-9]+)K" },
            { "t80K.big", "t200K.big", "t300K.big", "t400K.big" });
        ASSERT_EQ(run.code, 0) << run.err;
        EXPECT_EQ(run.err, "");
        // Not const, because operator[] is used on the rows below.
        auto rows = summaryByRun(run.out);
        ASSERT_EQ(rows.size(), 4u) << run.out;
        for (const Run& simulated : kRuns) {
            SCOPED_TRACE(simulated.name);
            auto& row = rows[simulated.name];
            EXPECT_EQ(row["status"], "ok") << row["message"];
            EXPECT_EQ(row["shift"], "3") << "the calibration's shift";
            EXPECT_EQ(row["calibration_shift"], "3");
            // Noise that matches the model gives a chi2 per degree of freedom near 1, and the
            // limit leaves room for scatter. The lower limit on the degrees of freedom rules out a
            // good chi2 reached over a handful of channels.
            EXPECT_LT(number(row["fit_chi2"]), 1.3);
            EXPECT_GT(number(row["fit_dof"]), 400);
            // The quadrupole shift was not among the simulated site's options, so its truth is
            // zero; the isomer shift and width are the same in the four runs and the field is the
            // run's own.
            const std::map<std::string, double> truth
                = { { "site1.isomer-shift", 0.37 }, { "site1.hyperfine-field", simulated.field },
                      { "site1.quadrupole-shift", 0.0 }, { "site1.width", 0.3 } };
            for (const auto& [name, value] : truth) {
                SCOPED_TRACE(name);
                const double fitted = number(row[name]);
                const double sigma = number(row[name + "-sigma"]);
                // The sigma is bounded on both sides before it serves as a yardstick. Zero would
                // be no uncertainty at all, and a very large one would let the three-sigma check
                // below pass for almost any fitted value.
                EXPECT_GT(sigma, 0.0);
                EXPECT_LT(sigma, 0.05);
                EXPECT_LE(std::fabs(fitted - value), 3.0 * sigma) << fitted << " +- " << sigma;
            }
            // Compared as text, so the four printed decimals are part of what is checked.
            EXPECT_EQ(row["site1.area"], "1.0000") << "a lone site holds all the area";
            EXPECT_GT(number(row["baseline-counts-sigma"]), 0.0);
        }

        // A run's figures are those fit prints for it alone.
        const CliRun alone
            = runCli(*s_dir, { "fit", "--calibration", path("iron.cal"), "--model", "sextet", path("t300K.big") });
        ASSERT_EQ(alone.code, 0) << alone.err;
        // The newline closes the searched text, so the whole printed value has to match: a column
        // reading 49.5 would not be satisfied by a printed 49.51. The sigmas are among the names,
        // so the two commands must agree on uncertainty as well as on value.
        for (const char* name : { "site1.hyperfine-field", "site1.hyperfine-field-sigma", "site1.width-sigma",
                 "total-area", "total-area-sigma" })
            EXPECT_NE(alone.out.find(std::string(name) + ": " + rows["t300K.big"][name] + "\n"), std::string::npos)
                << name << "\n"
                << alone.out;

        // The drawing is read back from the file, so this also checks that the command has
        // finished writing it by the time it exits.
        const Svg svg = readSvg(test::readBytes(path("trend.svg")));
        EXPECT_EQ(svg.error, "");
        // The last entries tie the figure to its origin: the axis title that --x-from-name brings,
        // the calibration file, the number of runs fitted and the pattern itself.
        for (const char* said : { "baseline-counts", "site1.isomer-shift (mm/s)", "site1.hyperfine-field (T)",
                 "site1.quadrupole-shift (mm/s)", "site1.width (mm/s)", "Number in the run's name",
                 "relative to alpha-iron", "iron.cal", "4 of 4 runs fitted", "t([0-9]+)K", "total-area (mm/s)" })
            EXPECT_NE(svg.text.find(said), std::string::npos) << said;
        // Five panels of four points (the total area's last), drawn panel by panel in the columns' order; neither
        // the lone site's area nor the baseline's counts are drawn.
        ASSERT_EQ(svg.circles.size(), 20u);
        // Panel n holds circles 4n to 4n + 3, one for each run in the order given. The count has
        // been asserted above, so the indexing stays inside the vector.
        for (std::size_t panel = 0; panel < 5; ++panel) {
            SCOPED_TRACE("panel " + std::to_string(panel));
            const auto* p = &svg.circles[4 * panel];
            // x at 80, 200, 300, 400 K: the second point 120/320 of the way along, not a third as places would put it.
            EXPECT_NEAR((p[1].first - p[0].first) / (p[3].first - p[0].first), 0.375, 1e-3);
            // The third point is at (300 - 80) / 320 = 0.6875 of the way, against 2/3 if the
            // points were spaced by position. Taking ratios of distances removes the panel's
            // offset and scale, so the check does not depend on the page layout.
            EXPECT_NEAR((p[2].first - p[0].first) / (p[3].first - p[0].first), 0.6875, 1e-3);
        }
        // The field's panel: heights as the simulated fields 52.5, 51.0 and 47.0 T place them, (52.5 - 51) / (52.5 -
        // 47) = 3/11 of the way down (y grows downwards), within three printed sigmas of each fit.
        const auto* field = &svg.circles[4];
        // Circles 4 to 7 are the second panel, the field's, and index 1 and 3 in it are the 200 K
        // and 400 K runs. The 300 K point takes no part in the ratio, so its sigma is not added.
        double sigmas = 0.0;
        for (const char* name : { "t80K.big", "t200K.big", "t400K.big" })
            sigmas += number(rows[name]["site1.hyperfine-field-sigma"]);
        // The height ratio has no unit, so the summed sigmas in tesla are divided by the 5.5 T
        // between the first and last field: with sigmas of 0.01 T each the tolerance would be 3 *
        // 0.03 / 5.5, about 0.016.
        EXPECT_NEAR(
            (field[1].second - field[0].second) / (field[3].second - field[0].second), 3.0 / 11.0, 3.0 * sigmas / 5.5);
    }

    // Two sextets of 49 and 45 T, the 45 T site the stronger, whose dips the search places first: in every run
    // site1 is the 49 T site, as the rule numbers sextets (by falling field), and the columns never trade sites.
    TEST_F(SeriesFit, TwoSextetsKeepTheirLabelsFromRunToRun)
    {
        // The model names two sites of the same kind, so nothing in the model itself tells them
        // apart; the labels come from the numbering rule.
        const CliRun run = series({ "--calibration", path("iron.cal"), "--fit", "sextet+sextet", "--jobs", "2" },
            { "two1.big", "two2.big", "two3.big", "two4.big" });
        ASSERT_EQ(run.code, 0) << run.err;
        auto rows = summaryByRun(run.out);
        ASSERT_EQ(rows.size(), 4u) << run.out;
        for (auto& [name, row] : rows) {
            SCOPED_TRACE(name);
            ASSERT_EQ(row["status"], "ok") << row["message"];
            // Both parameters tell the sites apart: swapped labels would miss by 4 T in the field
            // and by 0.35 mm/s in the isomer shift, far outside the sigma limits.
            const std::map<std::string, double> truth = { { "site1.hyperfine-field", 49.0 },
                { "site1.isomer-shift", 0.3 }, { "site2.hyperfine-field", 45.0 }, { "site2.isomer-shift", 0.65 } };
            // Sixteen comparisons, four parameters in each of four runs, held to four sigmas where
            // the single-site test uses three.
            for (const auto& [parameter, value] : truth) {
                const double fitted = number(row[parameter]);
                const double sigma = number(row[parameter + "-sigma"]);
                EXPECT_LE(std::fabs(fitted - value), 4.0 * sigma) << parameter << " " << fitted << " +- " << sigma;
            }
        }
        const CliRun alone = runCli(
            *s_dir, { "fit", "--calibration", path("iron.cal"), "--model", "sextet+sextet", path("two1.big") });
        ASSERT_EQ(alone.code, 0) << alone.err;
        // The fit command states the numbering rule in words, so a reader of its output can tell
        // which sextet is site1.
        EXPECT_NE(alone.out.find("numbered by falling hyperfine field"), std::string::npos) << alone.out;
    }

    // Two sound runs surround two that cannot be fitted. The sound ones must keep their results,
    // the others must report why and leave their figures blank, and the trend must count and draw
    // the fitted runs only.
    TEST_F(SeriesFit, ARunWhoseFitIsRefusedOrAtAnotherShiftFailsAloneAndIsLeftOutOfTheTrend)
    {
        // With --shift auto the run's own shift is found, so t450K.big is folded at 7 and clashes
        // with the calibration's 3. The summary goes to a file, which is why the rows are read
        // from there and not from the output. t300K.big comes last to show that the work goes on
        // after a failure.
        const CliRun run = series({ "--calibration", path("iron.cal"), "--fit", "sextet", "--shift", "auto",
                                      "--summary", path("refused.csv"), "--trend", path("refused.svg") },
            { "t80K.big", "t450K.big", "t500K.big", "t300K.big" });
        // One failed run is enough for exit 1, although the summary and the trend are still
        // written for the others.
        EXPECT_EQ(run.code, 1);
        auto rows = summaryByRun(test::readBytes(path("refused.csv")));
        ASSERT_EQ(rows.size(), 4u);
        for (const char* name : { "t80K.big", "t300K.big" }) {
            EXPECT_EQ(rows[name]["status"], "ok") << name;
            EXPECT_FALSE(rows[name]["site1.hyperfine-field"].empty()) << name;
        }
        // The run after both failures recovers its truth, so nothing of the refused fits carries
        // over into it.
        EXPECT_NEAR(number(rows["t300K.big"]["site1.hyperfine-field"]), 49.5,
            3 * number(rows["t300K.big"]["site1.hyperfine-field-sigma"]));
        // For each failed run, the pieces of text its message must hold: the two shifts that
        // disagree, or the line that falls outside and the reason.
        const struct {
            const char* name;
            std::vector<std::string> said;
        } failures[] = {
            { "t450K.big", { "was made at shift 3", "this fold uses 7" } },
            { "t500K.big", { "the fit is refused", "line 6", "outside the measured range" } },
        };
        for (const auto& failure : failures) {
            SCOPED_TRACE(failure.name);
            auto& row = rows[failure.name];
            EXPECT_EQ(row["status"], "failed");
            // An empty field, not a zero or a leftover figure, so that whoever reads the summary
            // cannot take a refused fit for a result.
            for (const char* column : { "fit_chi2", "site1.hyperfine-field", "site1.hyperfine-field-sigma" })
                EXPECT_EQ(row[column], "") << "no number for a refused fit: " << column;
            for (const std::string& said : failure.said)
                EXPECT_NE(run.err.find(said), std::string::npos) << said << "\n" << run.err;
            // The message opens with the run's full path, as it was given on the command line.
            EXPECT_NE(run.err.find(path(failure.name) + ": "), std::string::npos) << run.err;
        }
        const Svg svg = readSvg(test::readBytes(path("refused.svg")));
        EXPECT_EQ(svg.error, "");
        EXPECT_EQ(svg.circles.size(), 5u * 2u) << "the two runs fitted in each of five panels";
        // No --x-from-name was given here, so the axis falls back on the run's place in the list,
        // and the caption says how many runs are absent from the drawing.
        for (const char* said : { "2 of 4 runs fitted", "2 runs failed and are left out", "place in the list" })
            EXPECT_NE(svg.text.find(said), std::string::npos) << said;

        // Without a run fitted there is no figure to draw.
        const CliRun none = series(
            { "--calibration", path("iron.cal"), "--fit", "sextet", "--trend", path("none.svg") }, { "t500K.big" });
        EXPECT_EQ(none.code, 1);
        EXPECT_NE(none.err.find("no run was fitted"), std::string::npos) << none.err;
        // The command stops before the drawing is created, so no empty figure is left behind.
        EXPECT_FALSE(std::filesystem::exists(path("none.svg")));
    }

    // The trend draws the panels asked for, in their order, its sites by name and its x axis as titled; the summary
    // gives each parameter's statistical sigma beside its total, the part that scatters between runs. That part is
    // the one fit gives alone, and the rest the calibration's: for the field, B times the relative sigma of the
    // velocity per channel, worked out by hand from the calibration file.
    TEST_F(SeriesFit, TheTrendDrawsWhatIsAskedAndTheSummaryGivesTheStatisticalSigma)
    {
        // The panels are asked for in a different order from the columns, and one of them, the
        // baseline's counts, is not drawn by default. --x-label replaces the title that
        // --x-from-name would bring.
        const CliRun run = series({ "--calibration", path("iron.cal"), "--fit", "sextet", "--trend", path("asked.svg"),
                                      "--x-from-name", "t([0-9]+)K", "--x-label", "T (K)", "--panels",
                                      "site1.hyperfine-field,baseline-counts", "--name", "site1=Fe3+" },
            { "t80K.big", "t300K.big" });
        ASSERT_EQ(run.code, 0) << run.err;
        const Svg svg = readSvg(test::readBytes(path("asked.svg")));
        EXPECT_EQ(svg.error, "");
        for (const char* said : { "Fe3+ hyperfine-field (T)", "baseline-counts (counts)", "T (K)" })
            EXPECT_NE(svg.text.find(said), std::string::npos) << said << " in " << svg.text;
        // Neither a panel that was not asked for nor the default axis title may remain.
        for (const char* unsaid : { "isomer-shift (mm/s)", "Number in the run's name" })
            EXPECT_EQ(svg.text.find(unsaid), std::string::npos) << unsaid;
        EXPECT_EQ(svg.circles.size(), 2u * 2u) << "two runs in each of two panels";

        const std::string cal = test::readBytes(path("iron.cal"));
        // Reads one "key = value" line of the calibration file. The newline in front ties the key
        // to the start of a line, and the " = " behind it keeps velocity-per-channel from matching
        // velocity-per-channel-sigma. The 4 counts that newline and the three characters of " = ".
        // The key must be present and must not be on the file's first line, since a failed search
        // is not caught here.
        const auto field = [&](const char* key) {
            const std::size_t at = cal.find(std::string("\n") + key + " = ");
            return number(cal.substr(at + std::strlen(key) + 4, cal.find('\n', at + 1) - at - std::strlen(key) - 4));
        };
        // The absolute value keeps the ratio positive for a velocity scale that runs downwards.
        // Field is proportional to the velocity scale, so the same fraction of the field is the
        // calibration's share of its sigma: a ratio of 0.001 would make 0.0525 T of 52.5 T.
        const double relative = field("velocity-per-channel-sigma") / std::fabs(field("velocity-per-channel"));
        auto rows = summaryByRun(run.out);
        for (const char* name : { "t80K.big", "t300K.big" }) {
            SCOPED_TRACE(name);
            auto& row = rows[name];
            const CliRun alone = runCli(
                *s_dir, { "fit", "--calibration", path("iron.cal"), "--model", "sextet", "--json", "-", path(name) });
            ASSERT_EQ(alone.code, 0) << alone.err;
            // The place of the field's entry in the JSON. The searches below start here, so they
            // find this parameter's sigmas and not those of one listed before it.
            const std::size_t at = alone.out.find("{\"name\": \"site1.hyperfine-field\"");
            ASSERT_NE(at, std::string::npos) << alone.out;
            // Finds a key after the entry's start and reads up to the next comma or closing brace.
            // The 4 added to the key's length covers its two quotes, the colon and the space. The
            // opening quote keeps a longer key that merely ends in the same words from matching.
            const auto jsonNumber = [&](const std::string& key) {
                const std::size_t from = alone.out.find("\"" + key + "\": ", at) + key.size() + 4;
                return number(alone.out.substr(from, alone.out.find_first_of(",}", from) - from));
            };
            const double statistical = number(row["site1.hyperfine-field-statistical-sigma"]);
            // Half a percent of the sigma leaves room for the rounding of the printed figures,
            // which the two commands need not give to the same digits.
            EXPECT_NEAR(statistical, jsonNumber("statistical-sigma"), 0.005 * statistical);
            EXPECT_NEAR(jsonNumber("calibration-sigma"), number(row["site1.hyperfine-field"]) * relative,
                1e-3 * jsonNumber("calibration-sigma"));
            // The statistical and calibration parts are independent, so they add in quadrature:
            // parts of 0.03 and 0.04 T make a total of 0.05 T, not 0.07.
            EXPECT_NEAR(number(row["site1.hyperfine-field-sigma"]),
                std::hypot(statistical, number(row["site1.hyperfine-field"]) * relative),
                0.005 * number(row["site1.hyperfine-field-sigma"]));
            // The width gets a statistical column too, so the split is not confined to the field.
            EXPECT_EQ(row["site1.width-statistical-sigma"].empty(), false);
        }
    }

    // At 3 10^7 counts the rows without resonance move fold's automatic shift by a channel in these seeds; a series
    // that fits finds each run's shift over its resonant band, as fit does, and so keeps the calibration's.
    TEST_F(SeriesFit, AnAutomaticShiftIsFoundOverTheResonantBandAsFitFindsIt)
    {
        // A calibration of its own, from a run simulated without --shift: the suite's iron.cal was
        // made at shift 3, and this test needs runs and calibration that belong to shift 0.
        simulate({ "--seed", "11", "-o", path("iron0.big") });
        ASSERT_EQ(runCli(*s_dir, { "calibrate", "-o", path("iron0.cal"), path("iron0.big") }).code, 0);
        // Two seeds at a tenth of the 300000000 counts used for the suite's single-sextet runs.
        // They are simulated without a site, so their field is the simulator's own 33 T, which the
        // last check uses as truth.
        std::vector<std::string> runs;
        for (const char* seed : { "1", "5" }) {
            runs.push_back(std::string("faint") + seed + ".big");
            simulate({ "--seed", seed, "--counts", "30000000", "-o", path(runs.back()) });
        }
        // A precondition of the test, not its result: folded without a fit, these runs must come
        // out at a shift other than 0. If they did not, the fitted series below would pass
        // whichever way it looked for the shift.
        const CliRun folded = series({ "--shift", "auto", "--best-window" }, runs);
        ASSERT_EQ(folded.code, 0) << folded.err;
        for (const std::string& name : runs)
            ASSERT_NE(summaryByRun(folded.out)[name]["shift"], "0") << name << ": the case must tell the two apart";

        // The same runs and the same --shift auto, now with a fit. A shift other than the
        // calibration's would have the run refused, so status ok and shift 0 go together.
        const CliRun run = series({ "--calibration", path("iron0.cal"), "--fit", "sextet", "--shift", "auto" }, runs);
        EXPECT_EQ(run.code, 0) << run.err;
        auto rows = summaryByRun(run.out);
        for (const std::string& name : runs) {
            SCOPED_TRACE(name);
            EXPECT_EQ(rows[name]["status"], "ok") << rows[name]["message"];
            EXPECT_EQ(rows[name]["shift"], "0");
            EXPECT_LE(std::fabs(number(rows[name]["site1.hyperfine-field"]) - 33.0),
                3.0 * number(rows[name]["site1.hyperfine-field-sigma"]));
        }
    }

    // The four runs share an isomer shift and a width: one value each, printed once before the table and in every
    // row, with a sigma below any run's alone; each run keeps its own field. A joint fit refused (a field that puts
    // line 6 beyond the measured velocities) fails every run it would have fitted.
    TEST_F(SeriesFit, SharedParametersAreOneValueForEveryRun)
    {
        const std::vector<std::string> runs = { "t80K.big", "t200K.big", "t300K.big", "t400K.big" };
        // The same four runs fitted one by one, as the yardstick for the joint fit's smaller
        // sigmas and for its count of degrees of freedom.
        const CliRun alone = series({ "--calibration", path("iron.cal"), "--fit", "sextet" }, runs);
        ASSERT_EQ(alone.code, 0) << alone.err;
        const CliRun joint = series({ "--calibration", path("iron.cal"), "--fit", "sextet", "--share",
                                        "site1.is,site1.width", "--trend", path("shared.svg") },
            runs);
        ASSERT_EQ(joint.code, 0) << joint.err;
        // The two shared values as lines, not points: four runs' points in the other three panels (the field, the
        // quadrupole shift, the total area; the baseline is drawn only when asked).
        const Svg svg = readSvg(test::readBytes(path("shared.svg")));
        EXPECT_EQ(svg.circles.size(), 4u * 3u);
        EXPECT_NE(svg.text.find("a value every run shares"), std::string::npos) << svg.text;
        // The output is read line by line because the joint fit prints its shared results as "#
        // key: value" lines ahead of the table.
        const std::vector<std::string> lines = test::split(joint.out, '\n');
        ASSERT_GT(lines.size(), 8u);
        // The short name typed after --share, site1.is, is printed in full as site1.isomer-shift.
        EXPECT_EQ(lines[0], "# joint-fit: 4 runs, model sextet, shared site1.isomer-shift,site1.width");
        std::map<std::string, std::string> head;
        // Declared outside the loop on purpose: when the head ends, k stands at the table's header
        // line and the table is gathered from there.
        std::size_t k = 0;
        for (; k < lines.size() && lines[k].rfind("# ", 0) == 0; ++k)
            if (const std::size_t colon = lines[k].find(": "); colon != std::string::npos)
                head[lines[k].substr(2, colon - 2)] = lines[k].substr(colon + 2);
        EXPECT_EQ(head.size(), 7u) << joint.out; // the first line's, chi2, dof, two parameters and their sigmas
        EXPECT_LT(number(head["chi2"]), 1.3);
        // The joint fit counts the channels of the four runs together, so its degrees of freedom
        // exceed four times the limit used for one run.
        EXPECT_GT(number(head["dof"]), 4 * 400);
        std::string table;
        for (; k < lines.size(); ++k)
            table += lines[k] + "\n";
        auto rows = summaryByRun(table);
        auto separate = summaryByRun(alone.out);
        for (const Run& simulated : kRuns) {
            SCOPED_TRACE(simulated.name);
            auto& row = rows[simulated.name];
            EXPECT_EQ(row["status"], "ok") << row["message"];
            for (const char* name : { "site1.isomer-shift", "site1.width" }) {
                // Compared as text: the rows repeat the shared value and its sigma exactly as the
                // head prints them.
                EXPECT_EQ(row[name], head[name]);
                EXPECT_EQ(row[std::string(name) + "-sigma"], head[std::string(name) + "-sigma"]);
                // A shared parameter draws on the data of the four runs together. With four runs
                // of equal weight its statistical sigma would be about half that of one run; the
                // check asks only that it be smaller than that of each run alone.
                EXPECT_LT(number(head[std::string(name) + "-sigma"]),
                    number(separate[simulated.name][std::string(name) + "-sigma"]));
            }
            const double field = number(row["site1.hyperfine-field"]);
            EXPECT_LE(std::fabs(field - simulated.field), 3.0 * number(row["site1.hyperfine-field-sigma"]));
            // The joint fit must describe each run on its own, not just the four on average, where
            // one poor run could hide behind three good ones.
            EXPECT_LT(number(row["fit_chi2"]), 1.3);
            // Its channels less its own baseline, field, quadrupole shift and area: two fewer than alone.
            EXPECT_EQ(number(row["fit_dof"]), number(separate[simulated.name]["fit_dof"]) + 2);
        }
        // The head's values are held to the simulated truth too, since agreement between head and
        // rows says nothing about either being right.
        EXPECT_LE(std::fabs(number(head["site1.isomer-shift"]) - 0.37), 3.0 * number(head["site1.isomer-shift-sigma"]));
        EXPECT_LE(std::fabs(number(head["site1.width"]) - 0.3), 3.0 * number(head["site1.width-sigma"]));

        const CliRun refused = series(
            { "--calibration", path("iron.cal"), "--fit", "sextet", "--share", "site1.is", "--fix", "site1.bhf=70" },
            runs);
        EXPECT_EQ(refused.code, 1);
        // The output starts directly with the column header, so no "# joint-fit" line claims a
        // result.
        EXPECT_EQ(refused.out.rfind("file,", 0), 0u) << "no head for a fit refused: " << refused.out;
        for (const std::string& name : runs)
            EXPECT_NE(refused.err.find(name + ": the joint fit is refused: "), std::string::npos) << refused.err;

        // Each run's best window is its own, and so is its baseline: one shared over them fitted with chi2 24 per
        // degree of freedom and exit 0. Over one window the four runs' baselines are one.
        const CliRun windows
            = series({ "--calibration", path("iron.cal"), "--fit", "sextet", "--share", "baseline" }, runs);
        EXPECT_EQ(windows.code, 1);
        for (const std::string& name : runs)
            EXPECT_NE(windows.err.find(name
                          + ": the joint fit is refused: a shared baseline needs one window for every "
                            "run, but "),
                std::string::npos)
                << windows.err;
        // The message names two runs and their windows, 47:65 and 48:66, and the option that
        // settles it. These windows follow from the simulated noise, so a change of seed or counts
        // in SetUpTestSuite may change the numbers here.
        EXPECT_NE(windows.err.find("t80K.big is folded over 47:65 and "), std::string::npos) << windows.err;
        EXPECT_NE(windows.err.find("t200K.big over 48:66 (give --window)"), std::string::npos) << windows.err;
        // Windows that part at one end only: the same low row, and the same high row.
        for (const auto& pair : { std::vector<std::string> { "t200K.big", "t400K.big" },
                 std::vector<std::string> { "t80K.big", "t300K.big" } }) {
            // Two runs at a time: t200K.big, folded over 48:66, with a run that differs at the
            // high end, and t80K.big, folded over 47:65, with one that differs at the low end.
            // Comparing one end alone would let one of the two pairs through.
            const CliRun other
                = series({ "--calibration", path("iron.cal"), "--fit", "sextet", "--share", "baseline" }, pair);
            EXPECT_EQ(other.code, 1) << pair[0] << " beside " << pair[1] << ": " << other.err;
            EXPECT_NE(other.err.find("a shared baseline needs one window for every run"), std::string::npos)
                << other.err;
        }
        // A typed window replaces the best window of each run, so the four are folded over the
        // same rows and a shared baseline makes sense. 48:65 is the part that 47:65 and 48:66 have
        // in common.
        const CliRun window = series(
            { "--calibration", path("iron.cal"), "--window", "48:65", "--fit", "sextet", "--share", "baseline" }, runs);
        EXPECT_EQ(window.code, 0) << window.err;
        // The search text is nine characters long, newline included, so chi2 + 9 is where the
        // number starts and five characters take in a value such as 1.023. Had the runs not suited
        // a common baseline, this figure would show it even with exit 0.
        const std::size_t chi2 = window.out.find("\n# chi2: ");
        ASSERT_NE(chi2, std::string::npos) << window.out;
        EXPECT_LT(number(window.out.substr(chi2 + 9, 5)), 1.3) << window.out;
    }

    // fit --each is series --fit --share over the runs named: the same shared width and sigma to the printed digit,
    // which the inverse-variance combination of the runs' separate fits checks independently.
    TEST_F(SeriesFit, FitEachSharesAWidthAsSeriesDoes)
    {
        // The same order as kRuns, which the loop below relies on when it takes the true field by
        // index.
        const std::vector<std::string> runs = { "t80K.big", "t200K.big", "t300K.big", "t400K.big" };
        // Kept in a variable because the last part of the test runs the same command again with
        // one option more.
        std::vector<std::string> args
            = { "fit", "--each", "--share", "site1.width", "--calibration", path("iron.cal"), "--model", "sextet" };
        for (const std::string& run : runs)
            args.push_back(path(run));
        const CliRun each = runCli(*s_dir, args);
        ASSERT_EQ(each.code, 0) << each.err;
        std::map<std::string, std::string> printed = keyedLines(each.out);
        EXPECT_EQ(printed["runs"], "4");
        EXPECT_EQ(printed["shared"], "site1.width");

        const CliRun joint
            = series({ "--calibration", path("iron.cal"), "--fit", "sextet", "--share", "site1.width" }, runs);
        ASSERT_EQ(joint.code, 0) << joint.err;
        std::map<std::string, std::string> head;
        // Takes the series' head lines alone: a line must both begin with "# " and hold a ": ".
        // The key is stored without the "# ", so it matches the key that the fit command prints.
        for (const std::string& line : test::split(joint.out, '\n'))
            if (const std::size_t colon = line.find(": "); line.rfind("# ", 0) == 0 && colon != std::string::npos)
                head[line.substr(2, colon - 2)] = line.substr(colon + 2);
        // Text against text, so the two commands must agree to the last printed digit, sigma and
        // chi2 included.
        for (const char* name : { "chi2", "dof", "site1.width", "site1.width-sigma" })
            EXPECT_EQ(printed[name], head[name]) << name;
        // Starts the text at the table's header, one past the newline found. The map is const, so
        // the rows are read with at(), which throws on a missing run or column where operator[]
        // would quietly give an empty string.
        const auto rows = summaryByRun(joint.out.substr(joint.out.find("\nfile,") + 1));

        // Sums for the weighted mean of the separately fitted widths: weights gathers 1/sigma^2
        // and weighted gathers width/sigma^2, so their quotient is the mean and 1/sqrt(weights)
        // its sigma.
        double weights = 0;
        double weighted = 0;
        for (std::size_t k = 0; k < runs.size(); ++k) {
            SCOPED_TRACE(runs[k]);
            // The fit command numbers the runs from 1 in the order they were given, so index 0
            // here is run1 there.
            const std::string prefix = "run" + std::to_string(k + 1) + ".";
            EXPECT_EQ(printed[prefix + "file"], path(runs[k]));
            const auto& row = rows.at(runs[k]);
            // One fitted value, one sigma and the baseline stand for the run's own parameters; the
            // labels differ between the two commands but the printed text must not.
            for (const char* name : { "site1.hyperfine-field", "site1.isomer-shift-sigma", "baseline-counts" })
                EXPECT_EQ(printed[prefix + name], row.at(name)) << name;
            EXPECT_EQ(printed[prefix + "chi2"], row.at("fit_chi2"));
            EXPECT_EQ(printed[prefix + "dof"], row.at("fit_dof"));
            EXPECT_LE(std::fabs(number(printed[prefix + "site1.hyperfine-field"]) - kRuns[k].field),
                3.0 * number(printed[prefix + "site1.hyperfine-field-sigma"]));
            const CliRun alone
                = runCli(*s_dir, { "fit", "--calibration", path("iron.cal"), "--model", "sextet", path(runs[k]) });
            ASSERT_EQ(alone.code, 0) << alone.err;
            std::map<std::string, double> own;
            // The prefix takes in the width and the lines whose keys extend its name, its sigma
            // among them. The part before ": " is the key, so own holds site1.width and
            // site1.width-sigma as separate entries.
            for (const std::string& line : test::split(alone.out, '\n'))
                if (line.rfind("site1.width", 0) == 0)
                    own[line.substr(0, line.find(": "))] = number(line.substr(line.find(": ") + 2));
            // An example of the weights: four widths with sigmas of 0.002 weigh 250000 each,
            // 1000000 together, and the combined sigma is 1/1000, half of one run's.
            const double w = 1.0 / (own["site1.width-sigma"] * own["site1.width-sigma"]);
            weights += w;
            weighted += w * own["site1.width"];
        }
        // The separate fits' other parameters move with their widths, which the joint fit lets go: the combination
        // agrees to a small part of its sigma, not to the bit.
        const double sigma = 1.0 / std::sqrt(weights);
        // The sigma may differ from the combination by a twentieth and the width by three tenths
        // of a sigma. Both limits are much tighter than the three sigmas allowed against the
        // truth, because the two estimates come from the same data.
        EXPECT_NEAR(number(printed["site1.width-sigma"]), sigma, 0.05 * sigma);
        EXPECT_NEAR(number(printed["site1.width"]), weighted / weights, 0.3 * sigma);

        // A held quadrupole shift is no run's own degree of freedom: one more each, and the whole's are the runs' less
        // the one width they share.
        args.insert(args.begin() + 1, { "--fix", "site1.qshift=0" });
        // The option pair goes in right after "fit", so the rest of the command, the runs
        // included, stays as it was.
        const CliRun held = runCli(*s_dir, args);
        ASSERT_EQ(held.code, 0) << held.err;
        std::map<std::string, std::string> fixed = keyedLines(held.out);
        double dofs = 0;
        for (std::size_t k = 1; k <= runs.size(); ++k) {
            const std::string dof = "run" + std::to_string(k) + ".dof";
            EXPECT_EQ(number(fixed[dof]), number(printed[dof]) + 1) << dof;
            dofs += number(fixed[dof]);
        }
        // Each run's figure leaves the shared width uncounted, so the sum over the runs is one too
        // high for the whole fit: runs of 500 degrees of freedom each would give 2000 - 1 = 1999.
        EXPECT_EQ(number(fixed["dof"]), dofs - 1);
    }

    // t450K's halves agree at shift 7, the calibration's is 3: folded at 3 unasked, its isomer shift came out 0.29
    // (truth 0.37) with only a chi2 note. Refused naming both shifts, alone or gathered for a joint fit, unless the
    // shift is typed, which folds it at 3 regardless as fit does.
    TEST_F(SeriesFit, ARunWhoseHalvesAgreeAtAnotherShiftIsRefusedUnlessAShiftIsTyped)
    {
        // A case is the options added to the common ones, the status t450K.big must end with and
        // the text its refusal must hold. An empty list of texts marks the case that is expected
        // to fit.
        const struct {
            std::vector<std::string> options;
            const char* status;
            std::vector<std::string> said;
        } cases[] = {
            { {}, "failed", { "halves agree best at shift 7", "was made at shift 3", "give --shift 3" } },
            { { "--share", "site1.width" }, "failed", { "halves agree best at shift 7", "was made at shift 3" } },
            { { "--shift", "3" }, "ok", {} },
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.options.empty() ? "no shift typed" : c.options.front());
            std::vector<std::string> options = { "--calibration", path("iron.cal"), "--fit", "sextet" };
            options.insert(options.end(), c.options.begin(), c.options.end());
            // t80K.big goes along in each case and must stay ok, so the refusal of its neighbour
            // costs it nothing, even where the two were to be fitted jointly.
            const CliRun run = series(options, { "t80K.big", "t450K.big" });
            // A joint fit prints its head before the table, so the text is cut at the column
            // header. Without a header find gives npos, which substr would answer with an
            // exception; the min turns that into an empty text, and the checks below then fail in
            // the ordinary way.
            auto rows = summaryByRun(run.out.substr(std::min(run.out.find("file,"), run.out.size())));
            EXPECT_EQ(rows["t80K.big"]["status"], "ok") << run.err;
            EXPECT_EQ(rows["t450K.big"]["status"], c.status) << run.err;
            // A refused run shows no shift at all, while the typed 3 appears in the row of the run
            // folded with it.
            EXPECT_EQ(rows["t450K.big"]["shift"], std::string(c.said.empty() ? "3" : ""));
            if (!c.said.empty())
                EXPECT_NE(run.err.find(path("t450K.big") + ": the run's"), std::string::npos) << run.err;
            for (const std::string& said : c.said)
                EXPECT_NE(run.err.find(said), std::string::npos) << said << "\n" << run.err;
        }
    }

    // Combinations of options that fit --each turns down. Those that can be seen from the command
    // line end with exit 2, those that come to light in the runs' data with exit 1, and in neither
    // case is anything printed as a result.
    TEST_F(SeriesFit, FitEachRefusesWhatOneJointFitCannotTake)
    {
        struct Case {
            std::vector<std::string> options;
            std::vector<std::string> runs;
            int code;
            std::string said;
        };
        const std::string cal = path("iron.cal");
        const std::vector<std::string> two = { "t80K.big", "t200K.big" };
        // The last two cases are the ones with exit 1: best windows that differ between the runs,
        // and a run whose own shift is 7. The others are settled by the options or the number of
        // runs.
        const Case cases[] = {
            { { "--each" }, two, 2, "--each needs --share" },
            { { "--each", "--share", "site1.width" }, { "t80K.big" }, 2, "--each needs two runs or more" },
            { { "--share", "site1.width" }, two, 2, "--share needs --each" },
            { { "--each", "--share", "site1.area" }, two, 2, "--share: 'site1.area' is a share" },
            { { "--each", "--share", "site1.width", "--model", "doublet" }, two, 2, "--each fits one --model" },
            { { "--each", "--share", "site1.width", "--report", path("each.svg") }, two, 2, "--report is one" },
            { { "--each", "--share", "baseline" }, { "t80K.big", "t200K.big", "t300K.big", "t400K.big" }, 1,
                "the joint fit is refused: a shared baseline needs one window for every run" },
            { { "--each", "--share", "site1.width" }, { "t80K.big", "t450K.big" }, 1,
                path("t450K.big") + ": the run's halves agree best at shift 7" },
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.said);
            // The common part already holds --model sextet, so the case that adds --model doublet
            // gives the command two models.
            std::vector<std::string> args = { "fit", "--calibration", cal, "--model", "sextet" };
            args.insert(args.end(), c.options.begin(), c.options.end());
            for (const std::string& run : c.runs)
                args.push_back(path(run));
            const CliRun run = runCli(*s_dir, args);
            EXPECT_EQ(run.code, c.code) << run.err;
            EXPECT_NE(run.err.find(c.said), std::string::npos) << run.err;
            // Holds for the exit 1 cases too: a refused joint fit leaves no partial figures on the
            // output.
            EXPECT_EQ(run.out, "");
        }
    }

    // Ten runs of a sextet whose isomer shift follows a Debye solid's second-order Doppler shift and whose area its
    // recoil-free fraction, both of Debye temperature 450 K, delta0 0.48 mm/s: the values written out are
    // mpmath.quad's of the laws' integrals, the depths 0.2 f(T) / f(20 K). The laws' temperatures come back within 3
    // sigma, and the shift's law from a joint fit sharing the width agrees with the runs' separate fits'.
    TEST_F(SeriesFit, ADebyeSeriesGivesItsDebyeTemperatures)
    {
        // The shifts and depths are text, so they reach the command line with the digits written
        // here and are not rounded by a conversion. Both fall as the temperature rises.
        const struct {
            int kelvin;
            const char* shift;
            const char* depth;
        } runs[] = { { 20, "0.47997501", "0.2" }, { 50, "0.47904282", "0.19896981" },
            { 80, "0.47471408", "0.19711324" }, { 110, "0.46596782", "0.19462462" },
            { 140, "0.45363501", "0.19173536" }, { 170, "0.4387865", "0.18861384" }, { 200, "0.4222161", "0.18536551" },
            { 230, "0.40445033", "0.18205484" }, { 260, "0.3858338", "0.17872188" },
            { 290, "0.36659568", "0.17539213" } };
        std::vector<std::string> names;
        std::string table;
        int seed = 100;
        for (const auto& run : runs) {
            // The temperature goes into the name for --x-from-name and, in the table, beside the
            // name for --temperatures, so the two ways of giving it describe the same runs.
            names.push_back("debye" + std::to_string(run.kelvin) + "K.big");
            table += names.back() + " " + std::to_string(run.kelvin) + "\n";
            // The depth carries the recoil-free fraction: it scales the absorption of the run, and
            // with it the total area that the second law is fitted to. Field and width are the
            // same in the ten runs.
            simulate({ "--seed", std::to_string(++seed), "--shift", "3", "--counts", "300000000", "--depth", run.depth,
                "--site", std::string("sextet:is=") + run.shift + ",bhf=33,width=0.3", "-o", path(names.back()) });
        }
        {
            // The braces around this close the stream, and so write the file out, before the
            // command that reads it is run.
            std::ofstream out(path("debye.txt"));
            out << "# run kelvin\n" << table;
        }
        // Reads the head's "# key: value" lines as numbers. The "# law:" and "# joint-fit:" lines
        // are left out because what follows their colon is text.
        const auto head = [](const std::string& out) {
            std::map<std::string, double> values;
            for (const std::string& line : test::split(out, '\n'))
                if (line.rfind("# ", 0) == 0)
                    if (const std::size_t colon = line.find(": "); colon != std::string::npos
                        && line.rfind("# law:", 0) != 0 && line.rfind("# joint-fit:", 0) != 0)
                        values[line.substr(2, colon - 2)] = number(line.substr(colon + 2));
            return values;
        };
        // Two laws on one series of separate fits: the isomer shift gives theta-m and the total
        // area gives theta-d, two independent estimates of the same 450 K.
        const CliRun separate
            = series({ "--calibration", path("iron.cal"), "--fit", "sextet", "--law", "site1.is=debye", "--law",
                         "total-area=debye", "--x-from-name", "debye([0-9]+)K", "--trend", path("debye.svg") },
                names);
        ASSERT_EQ(separate.code, 0) << separate.err;
        EXPECT_NE(
            readSvg(test::readBytes(path("debye.svg"))).text.find("a law of temperature fitted"), std::string::npos);
        auto laws = head(separate.out);
        // Presence is asserted first, because operator[] would add a missing entry as 0, and a
        // sigma of 0 would satisfy the upper limits below.
        ASSERT_EQ(laws.count("site1.isomer-shift.theta-m"), 1u) << separate.out;
        ASSERT_EQ(laws.count("total-area.theta-d"), 1u) << separate.out;
        EXPECT_LE(
            std::fabs(laws["site1.isomer-shift.theta-m"] - 450.0), 3.0 * laws["site1.isomer-shift.theta-m-sigma"]);
        EXPECT_LE(std::fabs(laws["total-area.theta-d"] - 450.0), 3.0 * laws["total-area.theta-d-sigma"]);
        // Limits on the sigmas themselves: without them a law that hardly fixes its temperature
        // would still be within three sigmas of 450 K.
        EXPECT_LT(laws["site1.isomer-shift.theta-m-sigma"], 50.0);
        EXPECT_LT(laws["total-area.theta-d-sigma"], 100.0);
        // Ten runs less the law's two parameters, delta0 and theta-m.
        EXPECT_EQ(laws["site1.isomer-shift.law-dof"], 8.0);
        EXPECT_LT(laws["site1.isomer-shift.law-chi2"], 3.0);

        // Here the temperatures come from the file and not from the names, so this also checks
        // that way of giving them.
        const CliRun joint = series({ "--calibration", path("iron.cal"), "--fit", "sextet", "--share", "site1.width",
                                        "--law", "site1.is=debye", "--temperatures", path("debye.txt") },
            names);
        ASSERT_EQ(joint.code, 0) << joint.err;
        auto shared = head(joint.out);
        ASSERT_EQ(shared.count("site1.isomer-shift.theta-m"), 1u) << joint.out;
        // The allowance is the two sigmas in quadrature, for instance 14 K for two sigmas of 10 K.
        // Both fits use the same runs, so their difference should be well below what independent
        // data would show.
        EXPECT_LE(std::fabs(shared["site1.isomer-shift.theta-m"] - laws["site1.isomer-shift.theta-m"]),
            std::hypot(shared["site1.isomer-shift.theta-m-sigma"], laws["site1.isomer-shift.theta-m-sigma"]));
        EXPECT_LE(std::fabs(shared["site1.isomer-shift.delta0"] - laws["site1.isomer-shift.delta0"]),
            std::hypot(shared["site1.isomer-shift.delta0-sigma"], laws["site1.isomer-shift.delta0-sigma"]));
    }

    // A combined site's quadrupole-energy, -shift and -mixing are columns with their sigmas, as fit prints them for
    // the run alone; the trend draws them and a law of temperature follows one. An axial gradient at 45 degrees whose
    // eQVzz/2 falls as 2.5 (1 - T/300)^0.3: E_Q = |eQVzz/2|, 2 eps = eQVzz/2 (3 cos^2 45 - 1) / 2 = eQVzz/4 and
    // d = (9/4) (eQVzz/2)^2 sin^2 45 cos^2 45 = (9/16) (eQVzz/2)^2, by hand.
    TEST_F(SeriesFit, ACombinedSitesCombinationsAreColumnsThatTheTrendAndALawFollow)
    {
        std::vector<std::string> names;
        // The true eQVzz/2 of each run by its name, from which the expected combinations are
        // worked out later.
        std::map<std::string, double> splitting;
        int seed = 200;
        for (int kelvin : { 40, 90, 140, 190, 240 }) {
            names.push_back("axial" + std::to_string(kelvin) + "K.big");
            // The temperatures stay below the 300 K at which the power law reaches zero, so the
            // base is positive. At 40 K this is 2.5 * 0.8667^0.3 = 2.395, at 240 K 2.5 * 0.2^0.3 =
            // 1.543.
            const double qs = 2.5 * std::pow(1.0 - kelvin / 300.0, 0.3);
            splitting[names.back()] = qs;
            simulate({ "--seed", std::to_string(++seed), "--shift", "3", "--counts", "300000000", "--depth", "0.15",
                "--site", "combined:is=1.1,bhf=30,theta=45,width=0.3,qs=" + std::to_string(qs), "-o",
                path(names.back()) });
        }
        // Holding eta and phi at 0 keeps the gradient axial, the case the runs were simulated for
        // and the hand formulas assume. The law follows a combination of parameters, which is not
        // itself one of the fitted ones.
        const CliRun run
            = series({ "--calibration", path("iron.cal"), "--fit", "combined", "--fix", "site1.eta=0", "--fix",
                         "site1.phi=0", "--law", "site1.quadrupole-energy=power", "--x-from-name", "axial([0-9]+)K",
                         "--trend", path("axial.svg"), "--panels", "site1.quadrupole-energy,site1.quadrupole-shift" },
                names);
        ASSERT_EQ(run.code, 0) << run.err;
        auto rows = summaryByRun(run.out);
        // The coldest and the warmest run, at 40 and 240 K, where the splitting is largest and
        // smallest.
        for (const std::string& name : { names.front(), names.back() }) {
            SCOPED_TRACE(name);
            auto& row = rows[name];
            const double qs = splitting[name];
            // For the 240 K run, with 1.543 mm/s, the three truths are 1.543, 0.386 and 9/16 *
            // 1.543^2 = 1.34.
            const std::pair<const char*, double> truths[] = { { "site1.quadrupole-energy", qs },
                { "site1.quadrupole-shift", qs / 4.0 }, { "site1.quadrupole-mixing", 9.0 / 16.0 * qs * qs } };
            // The same model and the same held parameters as in the series; with other ones the
            // printed digits could not be expected to agree.
            const CliRun alone = runCli(*s_dir,
                { "fit", "--calibration", path("iron.cal"), "--model", "combined", "--fix", "site1.eta=0", "--fix",
                    "site1.phi=0", path(name) });
            ASSERT_EQ(alone.code, 0) << alone.err;
            auto printed = keyedLines(alone.out);
            for (const auto& [column, truth] : truths) {
                // Asserted before the comparison below, since a column missing from both outputs
                // would read as two equal empty strings.
                ASSERT_EQ(row.count(column), 1u) << column << " in " << run.out;
                EXPECT_EQ(row[column], printed[column]) << column;
                EXPECT_EQ(row[std::string(column) + "-sigma"], printed[std::string(column) + "-sigma"]) << column;
                const double sigma = number(row[std::string(column) + "-sigma"]);
                // The total sigma adds the calibration's part to the statistical one, so it cannot
                // be the smaller of the two.
                EXPECT_LE(number(row[std::string(column) + "-statistical-sigma"]), sigma) << column;
                EXPECT_LE(std::fabs(number(row[column]) - truth), 3.0 * sigma) << column << " " << row[column];
            }
        }
        const Svg svg = readSvg(test::readBytes(path("axial.svg")));
        for (const char* said : { "site1.quadrupole-energy (mm/s)", "site1.quadrupole-shift (mm/s)" })
            EXPECT_NE(svg.text.find(said), std::string::npos) << said << " in " << svg.text;
        EXPECT_EQ(svg.circles.size(), 5u * 2u) << "five runs in each of two panels";
        // A joint fit sharing the width gives each run its own combinations.
        const CliRun joint = series({ "--calibration", path("iron.cal"), "--fit", "combined", "--fix", "site1.eta=0",
                                        "--fix", "site1.phi=0", "--share", "site1.width" },
            { names.front(), names.back() });
        ASSERT_EQ(joint.code, 0) << joint.err;
        // The combinations are looked for in the run's own row: with the width shared, the
        // splitting still has to follow the temperature from run to run.
        auto jointRows = summaryByRun(joint.out);
        for (const std::string& name : { names.front(), names.back() }) {
            auto& row = jointRows[name];
            EXPECT_LE(std::fabs(number(row["site1.quadrupole-energy"]) - splitting[name]),
                3.0 * number(row["site1.quadrupole-energy-sigma"]))
                << name << " " << row["site1.quadrupole-energy"];
        }
        std::map<std::string, double> law;
        // Gathers the law's parameters and their sigmas from the head. The dot at the end of the
        // prefix leaves out lines about the quadrupole energy that are not of the law.
        for (const std::string& line : test::split(run.out, '\n'))
            if (const std::size_t colon = line.find(": "); line.rfind("# site1.quadrupole-energy.", 0) == 0)
                law[line.substr(2, colon - 2)] = number(line.substr(colon + 2));
        // The three numbers are those of the formula the runs were simulated from: value at zero
        // temperature, the temperature at which it vanishes, and the exponent.
        for (const auto& [parameter, truth] :
            { std::pair { "value0", 2.5 }, std::pair { "tc", 300.0 }, std::pair { "beta", 0.3 } }) {
            const std::string name = std::string("site1.quadrupole-energy.") + parameter;
            ASSERT_EQ(law.count(name), 1u) << name << " in " << run.out;
            EXPECT_LE(std::fabs(law[name] - truth), 3.0 * law[name + "-sigma"]) << name << " " << law[name];
        }
    }

    // --dist and --components give each run its histogram's or its mixture's figures as columns: what fit --dist and
    // fit --components print for that run alone, to the digit, the truth within 3 sigma (a Gaussian of fields beside
    // a doublet; the two-peaked mixture, 45.6 T and sd sqrt(10.14) T by hand).
    TEST_F(SeriesFit, DistributionsAreColumnsAsFitPrintsThem)
    {
        simulate({ "--seed", "61", "--shift", "3", "--counts", "300000000", "--depth", "0.15", "--site",
            "bdist:is=0.3,mean=45,sd=2.3,area=0.8", "--site", "doublet:is=0.35,qs=0.7", "-o", path("gauss.big") });
        // With weights 0.6 and 0.4 the mean is 0.6 * 48 + 0.4 * 42 = 45.6 T. The variance is 0.6 *
        // (1.0^2 + 2.4^2) + 0.4 * (1.5^2 + 3.6^2) = 4.056 + 6.084 = 10.14 T^2, each peak adding
        // its own spread and its distance from the mean.
        simulate({ "--seed", "62", "--shift", "3", "--counts", "300000000", "--depth", "0.15", "--site",
            "bdist:is=0.3,mean=48,sd=1.0,area=0.6", "--site", "bdist:is=0.3,mean=42,sd=1.5", "-o", path("peaks.big") });
        // The options must begin with --fit followed by the model, because the command for the run
        // alone is built from them by leaving out that first word.
        const struct {
            const char* run;
            std::vector<std::string> options;
            std::vector<std::pair<std::string, double>> truths;
        } cases[] = {
            { "gauss.big", { "--fit", "bdist+doublet", "--dist", "site1.field=30:60:0.5" },
                { { "site1.histogram.hyperfine-field", 45.0 }, { "site1.histogram.hyperfine-field-sd", 2.3 } } },
            { "peaks.big", { "--fit", "bdist", "--components", "2" },
                { { "mixture.hyperfine-field", 45.6 }, { "mixture.hyperfine-field-sd", std::sqrt(10.14) } } },
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.run);
            std::vector<std::string> options = { "--calibration", path("iron.cal") };
            options.insert(options.end(), c.options.begin(), c.options.end());
            const CliRun run = series(options, { c.run });
            ASSERT_EQ(run.code, 0) << run.err;
            // Copies the row out of the map, which is a temporary and gone at the end of this
            // statement.
            auto row = summaryByRun(run.out)[c.run];
            std::vector<std::string> alone = { "fit", "--calibration", path("iron.cal"), "--model" };
            // Skips "--fit" and appends the rest after "--model", so both commands get the same
            // model and the same distribution options.
            alone.insert(alone.end(), c.options.begin() + 1, c.options.end());
            alone.push_back(path(c.run));
            const CliRun fitted = runCli(*s_dir, alone);
            ASSERT_EQ(fitted.code, 0) << fitted.err;
            auto printed = keyedLines(fitted.out);
            for (const auto& [column, truth] : c.truths) {
                // The column has to exist before the texts are compared, or two absent entries
                // would pass as equal.
                ASSERT_EQ(row.count(column), 1u) << column << " in " << run.out;
                EXPECT_EQ(row[column], printed[column]) << column;
                EXPECT_EQ(row[column + "-sigma"], printed[column + "-sigma"]) << column;
                const double sigma = number(row[column + "-sigma"]);
                EXPECT_LE(number(row[column + "-statistical-sigma"]), sigma) << column;
                EXPECT_LE(std::fabs(number(row[column]) - truth), 3.0 * sigma) << column << " " << row[column];
            }
        }
    }

    // A plain doublet's splittings are one bin; the smoothing widens them to some 0.065 mm/s, whose sigma (0.001) knows
    // nothing of it: fit warns, and series notes it on the run. A Gaussian of splittings (sd 0.3 mm/s) is not warned
    // of.
    TEST_F(SeriesFit, AHistogramTheSmoothingWidensIsWarnedOf)
    {
        // A doublet has one splitting, so any spread in its histogram comes from the analysis and
        // not from the sample; the second run has a real spread of 0.3 mm/s for comparison.
        simulate({ "--seed", "75", "--shift", "3", "--counts", "300000000", "--depth", "0.15", "--site",
            "doublet:is=0.35,qs=0.7", "-o", path("plain.big") });
        simulate({ "--seed", "74", "--shift", "3", "--counts", "300000000", "--depth", "0.15", "--site",
            "qsdist:is=0.35,mean=0.9,sd=0.3", "-o", path("spread.big") });
        // The text ends before the figures, so the check does not depend on their digits. The fit
        // command puts "warning: " in front of it, the series command has it in its output.
        const std::string said = "site1's histogram: the smoothing widens its quadrupole-splitting-sd from ";
        // The flag works both ways: the message must be there for the plain doublet and must be
        // absent for the real distribution.
        for (const auto& [run, model, warned] :
            { std::tuple { "plain.big", "doublet", true }, std::tuple { "spread.big", "qsdist", false } }) {
            SCOPED_TRACE(run);
            const CliRun fitted = runCli(*s_dir,
                { "fit", "--calibration", path("iron.cal"), "--model", model, "--dist",
                    "site1.quadrupole-splitting=0:2.5:0.05", path(run) });
            ASSERT_EQ(fitted.code, 0) << fitted.err;
            EXPECT_EQ(fitted.err.find("warning: " + said) != std::string::npos, warned) << fitted.err;
            auto printed = keyedLines(fitted.out);
            const double sd = number(printed["site1.histogram.quadrupole-splitting-sd"]);
            const double unsmoothed = number(printed["site1.histogram.quadrupole-splitting-sd-unsmoothed"]);
            const double sigma = number(printed["site1.histogram.quadrupole-splitting-sd-sigma"]);
            // Ties the warning to the printed figures: it goes with a smoothed sd that exceeds the
            // unsmoothed one by more than two of its sigmas. A sigma of 0.001 mm/s puts that limit
            // at 0.002, far below the doublet's widening.
            EXPECT_EQ(sd - unsmoothed > 2.0 * sigma, warned) << sd << " " << unsmoothed << " " << sigma;
            // The variable hides the fixture's function of the same name from its own initialiser
            // on, hence the qualified call.
            const CliRun series = SeriesFit::series({ "--calibration", path("iron.cal"), "--fit", model, "--dist",
                                                        "site1.quadrupole-splitting=0:2.5:0.05" },
                { run });
            ASSERT_EQ(series.code, 0) << series.err;
            // The note is looked for in the summary, not among the errors, as the run itself
            // succeeds with exit 0.
            EXPECT_EQ(series.out.find(said) != std::string::npos, warned) << series.out;
        }
    }

    // A table of command lines that must be turned down on the options and the run names alone.
    // The cases cover options that need another one, names the model does not know, combinations
    // that exclude each other, and files of the wrong kind.
    TEST_F(SeriesFit, UsageErrorsComeBeforeAnyRunIsFolded)
    {
        struct Case {
            std::vector<std::string> options;
            std::string said;
        };
        const std::string cal = path("iron.cal");
        // One name for the trend in the cases that give a valid one, so a single check at the end
        // of the loop shows that none of them drew anything.
        const std::string svg = path("usage.svg");
        // The run names are part of the cases: t5K.big matches the pattern t([0-9]+)K and cold.big
        // does not, so the case that reads numbers from names has to fail on cold.big and name it.
        // Cases that give the same pattern with --law fail for another reason, which their text
        // shows.
        const Case cases[] = {
            { { "--fit", "sextet" }, "--fit needs --calibration" },
            { { "--calibration", cal, "--fit", "quartet" }, "--fit: " },
            { { "--calibration", cal, "--fit", "sextet", "--start", "site2.is=1" }, "site2.isomer-shift" },
            { { "--calibration", cal, "--fit", "sextet", "--fix", "site1.bhf=x" }, "'x' is not a number" },
            { { "--calibration", cal, "--start", "site1.is=0.3" }, "--start needs --fit" },
            { { "--calibration", cal, "--trend", svg }, "--trend needs --fit" },
            { { "--calibration", cal, "--fit", "sextet", "--trend", path("usage.png") },
                "does not end in .pdf or .svg" },
            { { "--calibration", cal, "--fit", "sextet", "--x-from-name", "t([0-9]+)K" },
                "--x-from-name needs --trend" },
            { { "--calibration", cal, "--fit", "sextet", "--trend", svg, "--x-from-name", "t([0-9]+K" },
                "is not a regular expression" },
            { { "--calibration", cal, "--fit", "sextet", "--trend", svg, "--x-from-name", "t([0-9]+)K" },
                "finds no number in the name of " + path("cold.big") },
            { { "--calibration", cal, "--fit", "sextet", "--trend", svg, "--summary", svg }, "--trend" },
            { { "--calibration", cal, "--fit", "sextet", "--trend", path("t80K.big") },
                "does not end in .pdf or .svg" },
            { { "--calibration", cal, "--share", "site1.is" }, "--share needs --fit" },
            { { "--calibration", cal, "--dist", "site1.field=30:60:1" }, "--dist needs --fit" },
            { { "--calibration", cal, "--components", "2" }, "--components needs --fit" },
            { { "--calibration", cal, "--fit", "sextet", "--dist", "site1.field=30:60:1" }, "is no bdist" },
            { { "--calibration", cal, "--fit", "bdist", "--dist", "site1.field=30:60:1", "--share", "site1.is" },
                "--dist is each run's own fit's: not beside --share" },
            { { "--calibration", cal, "--fit", "bdist", "--components", "2", "--dist", "site1.field=30:60:1" },
                "one at a time" },
            { { "--calibration", cal, "--fit", "sextet", "--components", "2" }, "which the model has not" },
            { { "--calibration", cal, "--fit", "sextet", "--share", "site1.area" },
                "--share: 'site1.area' is a share" },
            { { "--calibration", cal, "--fit", "sextet", "--share", "site1.is,site2.width" },
                "--share: 'site2.width' is not a parameter" },
            { { "--calibration", cal, "--fit", "sextet", "--share", "site1.is," },
                "--share: 'site1.is,' has an empty" },
            { { "--calibration", cal, "--fit", "sextet+doublet", "--link", "site2.width=site1.width", "--share",
                  "site2.width" },
                "share that instead" },
            { { "--calibration", cal, "--fit", "sextet", "--link", "site1.width=site1.is=2" }, "--link: " },
            { { "--calibration", cal, "--law", "site1.is=debye" }, "--law needs --fit" },
            { { "--calibration", cal, "--fit", "sextet", "--law", "site1.is=debye" },
                "--law needs the runs' temperatures" },
            { { "--calibration", cal, "--fit", "sextet", "--law", "site1.width=debye", "--x-from-name", "t([0-9]+)K" },
                "a Debye law is" },
            { { "--calibration", cal, "--fit", "sextet", "--law", "site2.bhf=power", "--x-from-name", "t([0-9]+)K" },
                "'site2.hyperfine-field' is no parameter" },
            { { "--calibration", cal, "--fit", "sextet", "--share", "site1.is", "--law", "site1.is=debye",
                  "--x-from-name", "t([0-9]+)K" },
                "is shared" },
            { { "--calibration", cal, "--fit", "combined", "--share", "site1.width", "--law",
                  "site1.quadrupole-shift=power", "--x-from-name", "t([0-9]+)K" },
                "is a combination of parameters" },
            { { "--calibration", cal, "--fit", "sextet", "--law", "site1.quadrupole-mixing=power", "--x-from-name",
                  "t([0-9]+)K" },
                "nor a combination of them" },
            { { "--calibration", cal, "--fit", "sextet", "--temperatures", path("none.txt") },
                "--temperatures needs --law" },
            { { "--calibration", cal, "--fit", "sextet", "--law", "site1.is=debye", "--temperatures",
                  path("none.txt") },
                "--temperatures: cannot read" },
            { { "--calibration", cal, "--absorber", "thick" }, "--absorber needs --fit" },
            { { "--calibration", cal, "--fit", "sextet", "--absorber", "heavy" }, "--absorber: 'heavy'" },
            { { "--calibration", cal, "--fit", "sextet", "--source-width", "0.2" }, "--source-width: only" },
            { { "--calibration", cal, "--fit", "sextet", "--x-label", "T (K)" }, "--x-label needs --trend" },
            { { "--calibration", cal, "--fit", "sextet", "--panels", "site1.width" }, "--panels needs --trend" },
            { { "--calibration", cal, "--fit", "sextet", "--trend", svg, "--panels", "site1.width,site1.qs" },
                "--panels: 'site1.qs' is no parameter of sextet" },
            { { "--calibration", cal, "--fit", "sextet", "--name", "site2=Fe2+" },
                "--name: site2: the model has 1 site" },
            { { "--calibration", cal, "--name", "site1=Fe3+" }, "--name needs --fit" },
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.said);
            // Neither run exists: a command that folded would fail with exit 1.
            const CliRun run = series(c.options, { "t5K.big", "cold.big" });
            // Exit 2 marks a usage error, and the text shows that it is the one the case is about
            // and not another that happens to come first.
            EXPECT_EQ(run.code, 2) << run.err;
            EXPECT_NE(run.err.find(c.said), std::string::npos) << run.err;
            EXPECT_EQ(run.out, "");
            // Nothing may be written before the options are accepted, neither the summary on the
            // output nor the drawing.
            EXPECT_FALSE(std::filesystem::exists(svg));
        }
    }

} // namespace
} // namespace velofold
