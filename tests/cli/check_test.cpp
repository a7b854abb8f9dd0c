// check: runs of one measurement compared before they are summed, as a command and inside fold and series.
#include "byhand.h"
#include "clirunner.h"
#include "files/bigfile.h"
#include "sim/simulate.h"
#include "testutil.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

namespace velofold {
namespace {

    using test::CliRun;
    using test::runCli;
    using test::split;
    using test::summaryRows;

    // The summary's columns series --check adds to: its status and the verdict's two.
    using enum test::SummaryColumn;

    // Twenty good runs of one measurement, one whose drive slipped 4 channels and one whose gain moved 3 %: written
    // once for the suite, as simulating them takes a while.
    class CheckCommand : public testing::Test {
    protected:
        // A file in this test's own directory. The simulated runs lie in s_runs, which the whole
        // suite shares, so outputs written here cannot disturb them.
        std::string path(const std::string& name) const { return (m_dir / name).string(); }

        static void SetUpTestSuite()
        {
            s_runs = new test::TempDir;
            // Simulates one run, writes it to s_runs and returns its full path. Shift and counts
            // are the same for all of them, so the runs differ in seed, drift and gain alone.
            const auto write = [](const std::string& name, std::uint64_t seed, std::int32_t drift, double gain) {
                SimulationSettings settings;
                settings.seed = seed;
                settings.shift = 9;
                settings.counts = 50'000'000;
                settings.drift = drift;
                settings.gain = gain;
                auto run = std::make_unique<test::MatrixBox>();
                simulateRun(settings, run->m);
                test::writeMatrix(*s_runs / name, run->m);
                return (*s_runs / name).string();
            };
            s_good = new std::vector<std::string>;
            // Seeds 500 to 519, a different one for each run: two runs with the same settings and
            // seed would hold the same counts and be flagged as duplicates.
            for (int k = 0; k < 20; ++k)
                s_good->push_back(write("good" + std::to_string(k) + ".big", 500 + std::uint64_t(k), 0, 1.0));
            s_drifted = new std::string(write("drifted.big", 600, 4, 1.0));
            s_gain = new std::string(write("gain.big", 601, 0, 1.03));
        }
        static void TearDownTestSuite()
        {
            delete s_gain;
            delete s_drifted;
            delete s_good;
            delete s_runs;
        }

        static inline test::TempDir* s_runs = nullptr;
        static inline std::vector<std::string>* s_good = nullptr;
        static inline std::string* s_drifted = nullptr;
        static inline std::string* s_gain = nullptr;
        test::TempDir m_dir;
        // The references are bound when GoogleTest constructs the fixture for a test, which is
        // after SetUpTestSuite has set the pointers. They let the tests read the shared names
        // without changing them.
        const std::vector<std::string>& m_good = *s_good;
        const std::string& m_drifted = *s_drifted;
        const std::string& m_gain = *s_gain;
    };

    TEST_F(CheckCommand, FlagsTheDriftedAndTheGainMovedRunAndNoneOfTheGoodOnes)
    {
        // The two bad runs stand inside the list, as second and second to last: one good run, the
        // drifted one, 18 good ones, the gain-moved one and the last good one make 22.
        std::vector<std::string> args = { "check", m_good[0], m_drifted };
        args.insert(args.end(), m_good.begin() + 1, m_good.end() - 1);
        args.push_back(m_gain);
        args.push_back(m_good.back());
        const CliRun run = runCli(m_dir, args);
        EXPECT_EQ(run.code, 1) << run.err;
        EXPECT_NE(run.out.find("basis: shift 9, band "), std::string::npos) << run.out;
        EXPECT_NE(run.out.find("flagged: 2 of 22\n"), std::string::npos) << run.out;
        // Lines with ".big" are the table's rows; the basis and flagged lines are passed over.
        // Each row is told by its path, so the verdict must stand beside the right run and not
        // merely be somewhere in the output.
        for (const std::string& line : split(run.out, '\n')) {
            if (line.find(".big") == std::string::npos)
                continue;
            SCOPED_TRACE(line);
            const bool drifted = line.find(m_drifted) != std::string::npos;
            const bool gain = line.find(m_gain) != std::string::npos;
            EXPECT_EQ(line.find("  ok  ") != std::string::npos, !drifted && !gain);
            if (drifted) {
                // The flags of one run are joined by "+", so this asks for both on the drifted
                // run.
                EXPECT_NE(line.find("shift+spectrum"), std::string::npos);
            }
            if (gain) {
                EXPECT_NE(line.find("pulse-height"), std::string::npos);
            }
        }
        // The drive slipped 4 channels in the course of the run, and the shift found for the run
        // as a whole is 2 channels off.
        EXPECT_NE(run.err.find(m_drifted + ": its shift lies 2 channels from the median"), std::string::npos)
            << run.err;
        EXPECT_NE(run.err.find(m_gain + ": its pulse-height spectrum has moved"), std::string::npos) << run.err;

        // The lambda builds the argument list in place. The good runs are checked here without the
        // bad ones and with two jobs, and the exit code falls from 1 to 0 once nothing is flagged.
        const CliRun clean = runCli(m_dir, [&] {
            std::vector<std::string> good = { "check", "--jobs", "2" };
            good.insert(good.end(), m_good.begin(), m_good.end());
            return good;
        }());
        EXPECT_EQ(clean.code, 0) << clean.out << clean.err;
        EXPECT_NE(clean.out.find("flagged: 0 of 20\n"), std::string::npos) << clean.out;
    }

    TEST_F(CheckCommand, FoldExcludeFlaggedSumsOnlyThePassingRuns)
    {
        // The drifted run is named first, so a check that took the first run as its standard would
        // leave out the wrong ones. With --exclude-flagged the command ends with 0 although two
        // runs were flagged.
        std::vector<std::string> args
            = { "fold", "--exclude-flagged", "--shift", "9", "--spc", path("o.spc"), m_drifted };
        args.insert(args.end(), m_good.begin(), m_good.end());
        args.push_back(m_gain);
        const CliRun run = runCli(m_dir, args);
        ASSERT_EQ(run.code, 0) << run.err;
        EXPECT_NE(run.out.find("files: 20\n"), std::string::npos) << run.out;
        EXPECT_NE(run.out.find("excluded: 2\n"), std::string::npos) << run.out;
        EXPECT_NE(run.err.find("left out " + m_drifted + ": "), std::string::npos) << run.err;
        EXPECT_NE(run.err.find("left out " + m_gain + ": "), std::string::npos) << run.err;

        // The expected spectrum is worked out apart from the command: the 20 good files are summed
        // and folded by the test helpers at the typed shift 9. A flagged run left in the sum, or a
        // good one dropped, would change the bytes.
        const auto sum = test::summedCounts(m_good);
        ASSERT_TRUE(sum);
        EXPECT_EQ(test::readBytes(m_dir / "o.spc"), test::spectrumText(test::foldedByDefinition(sum->m, 9)));
    }

    TEST_F(CheckCommand, SeriesCheckAddsTheVerdictToTheSummary)
    {
        // Five good runs and the gain-moved one, which comes last and so must be row 5 of the
        // summary. A flagged run makes series end with 1 even though all six were folded.
        std::vector<std::string> args = { "series", "--check", "--shift", "auto" };
        args.insert(args.end(), m_good.begin(), m_good.begin() + 5);
        args.push_back(m_gain);
        const CliRun run = runCli(m_dir, args);
        EXPECT_EQ(run.code, 1) << run.err;
        // The header is compared whole, because the SummaryColumn values used below are positions
        // in it: kCheck is 10, the first field after the ten that end with significance.
        EXPECT_EQ(run.out.substr(0, run.out.find('\n')),
            "file,status,total_counts,window_counts,shift,chi2,fold_offset,window_low,window_high,significance,"
            "check,check_flags,shift_offset,consistency_chi2,pulse_height_chi2,moved_fraction,centroid_shift,message");
        const auto rows = summaryRows(run.out);
        // Fatal, as the rows are indexed up to 5 below.
        ASSERT_EQ(rows.size(), 6u) << run.out;
        for (std::size_t k = 0; k < 5; ++k) {
            EXPECT_EQ(rows[k][kStatus], "ok");
            EXPECT_EQ(rows[k][kCheck], "pass") << k;
        }
        EXPECT_EQ(rows[5][kStatus], "ok") << "folded all the same";
        EXPECT_EQ(rows[5][kCheck], "flagged");
        EXPECT_NE(rows[5][kCheckFlags].find("pulse-height"), std::string::npos);
    }

    // Two cp copies of run1 beside run1 and run2 passed with consistency 0.000 and fold --exclude-flagged summed
    // run1 three times; one file named twice was summed twice.
    TEST_F(CheckCommand, CopiesAndAFileNamedTwiceAreFlaggedAndSummedOnce)
    {
        for (const char* copy : { "copy1.big", "copy2.big" })
            std::filesystem::copy_file(m_good[0], m_dir / copy);
        // Three of the four files hold the same counts, so the copies outvote the one different
        // run. The first of the equal files is kept and the later ones left out, which leaves
        // m_good[0] and m_good[1] to be summed; the message counts runs from 1.
        const CliRun run = runCli(m_dir,
            { "fold", "--exclude-flagged", "--shift", "9", "--spc", path("o.spc"), m_good[0], path("copy1.big"),
                path("copy2.big"), m_good[1] });
        ASSERT_EQ(run.code, 0) << run.err;
        EXPECT_NE(run.out.find("files: 2\n"), std::string::npos) << run.out;
        EXPECT_NE(run.err.find("left out " + path("copy1.big") + ": the same counts as run 1"), std::string::npos)
            << run.err;
        const auto sum = test::summedCounts({ m_good[0], m_good[1] });
        ASSERT_TRUE(sum);
        EXPECT_EQ(test::readBytes(m_dir / "o.spc"), test::spectrumText(test::foldedByDefinition(sum->m, 9)));

        // Here the path itself is repeated, with another run between the two. One of the three is
        // flagged, not both of the equal pair.
        const CliRun twice = runCli(m_dir, { "check", m_good[0], m_good[1], m_good[0] });
        EXPECT_EQ(twice.code, 1);
        EXPECT_NE(twice.out.find("flagged: 1 of 3\n"), std::string::npos) << twice.out;
        EXPECT_NE(twice.out.find("duplicate"), std::string::npos) << twice.out;
    }

    // With two runs that disagree the one with the larger shift was always dropped and the other summed, exit 0.
    TEST_F(CheckCommand, ExcludeFlaggedRefusesToChooseBetweenRunsThatCannotBeToldApart)
    {
        // Both orders are tried, since a choice made by position or by the larger shift would show
        // up in one of them. With two runs there is no majority to say which has moved.
        for (const auto& pair : { std::vector { m_good[0], m_drifted }, std::vector { m_drifted, m_good[0] } }) {
            std::vector<std::string> args = { "fold", "--exclude-flagged", "--shift", "9", "--spc", path("o.spc") };
            args.insert(args.end(), pair.begin(), pair.end());
            const CliRun run = runCli(m_dir, args);
            EXPECT_EQ(run.code, 1);
            EXPECT_NE(run.err.find("cannot be told apart"), std::string::npos) << run.err;
            // The refusal has to come before the output is opened; not even an empty o.spc may be
            // left.
            EXPECT_FALSE(std::filesystem::exists(m_dir / "o.spc"));
        }
    }

    // A run with counts in one half only has an own chi2 of millions, which ran into the shift column.
    TEST_F(CheckCommand, TableColumnsNeverRunTogether)
    {
        auto oneHalf = std::make_unique<test::MatrixBox>();
        // Fills columns 0 to kHalf - 1 and leaves out the first and the last row.
        for (int row = 1; row < kRows - 1; ++row)
            for (int c = 0; c < kHalf; ++c)
                oneHalf->m[row][c] = 30000;
        test::writeMatrix(m_dir / "half.big", oneHalf->m);
        const CliRun run = runCli(m_dir, { "check", m_good[0], path("half.big"), m_good[1] });
        EXPECT_EQ(run.code, 1);
        std::size_t rows = 0;
        for (const std::string& line : split(run.out, '\n')) {
            if (line.find(".big") == std::string::npos)
                continue;
            ++rows;
            // Cuts the row at white space. Two columns that touch would be read as one word and
            // give 9 instead of 10. This relies on paths without spaces and on flags joined by
            // "+", which stay one word.
            std::istringstream fields(line);
            std::vector<std::string> words;
            for (std::string word; fields >> word;)
                words.push_back(word);
            EXPECT_EQ(words.size(), 10u) << line;
        }
        // Without this count the test would pass if no line held ".big" and the loop checked
        // nothing.
        EXPECT_EQ(rows, 3u);
    }

    // A list of runs with CR LF line ends on standard input failed every run: "run1.big\r" is no file.
    TEST_F(CheckCommand, RunNamesOnStandardInputMayEndInCrLf)
    {
        // Both names end in CR LF, the last one too. The "-" argument makes check read its runs
        // from standard input, which the shell takes from list.txt in the directory the command
        // runs in.
        const std::string list = m_good[0] + "\r\n" + m_good[1] + "\r\n";
        test::writeBytes(m_dir / "list.txt", list.data(), list.size());
        const CliRun run = test::runCliRedirected(m_dir, { "check", "-" }, "<list.txt");
        EXPECT_EQ(run.code, 0) << run.err;
        EXPECT_NE(run.out.find("flagged: 0 of 2\n"), std::string::npos) << run.out;
    }

} // namespace
} // namespace velofold
