/*
 * Drives the series command as a child process on .big runs in a temporary folder and checks its
 * exit code, summary, error text and output files. Simulated runs go through the fixture, which
 * writes a matrix to disk and keeps the same counts in memory, so that a test can work out spectra
 * and sums itself and compare them with what the command wrote. Other inputs are filled cell by
 * cell for figures known by hand, or are missing or malformed on purpose. Where runs, links, a
 * calibration or the summary would meet in one file, the tests check which run fails and what that
 * file holds afterwards.
 */
#include "byhand.h"
#include "clirunner.h"
#include "files/bigfile.h"
#include "sim/simulate.h"
#include "store/store.h"
#include "testutil.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <memory>
#include <pty.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace velofold {
namespace {

    using test::chi2PerDegreeByDefinition;
    using test::CliRun;
    using test::foldedByDefinition;
    using test::runCli;
    using test::spectrumText;
    using test::split;
    using test::summaryRows;

    // The command with the text as its standard input.
    CliRun runWithInput(const test::TempDir& dir, const std::vector<std::string>& args, const std::string& input)
    {
        // The text goes through a file in the test's folder, which the redirection then opens. Its
        // name is fixed, so a later call in the same test replaces the input of the one before.
        // The size is passed along, so an empty text gives an empty standard input rather than
        // none.
        test::writeBytes(dir / "names.txt", input.data(), input.size());
        return test::runCliRedirected(dir, args, "<names.txt");
    }

    using enum test::SummaryColumn;

    // GoogleTest builds a new fixture for each test, so the folder and the kept counts start
    // afresh and tests can reuse names such as a.big. The paths given to the command are full
    // ones, and the same strings come back in the summary's file column and in the error texts,
    // which is what lets the tests compare them directly.
    class SeriesCommand : public testing::Test {
    protected:
        // The name may hold folders, as in "out/x.spc"; this only joins the text and creates
        // nothing.
        std::string path(const std::string& name) const { return (m_dir / name).string(); }

        // A simulated run of 5 * 10^7 counts, enough for its shift to be found alone.
        std::string writeRun(
            const std::string& name, std::uint64_t seed, std::int32_t shift, std::int32_t drift = 0, double gain = 1.0)
        {
            // The seed makes runs of one test differ from each other, and the shift is the one the
            // command is later expected to find or is told to use. The counts are written to disk
            // before the matrix is moved into the map, since the move leaves the local pointer
            // empty. The key is the full path that is returned, so the caller can hand the same
            // string to the command and to countsOf.
            SimulationSettings settings;
            settings.seed = seed;
            settings.shift = shift;
            settings.counts = 50'000'000;
            settings.drift = drift;
            settings.gain = gain;
            auto run = std::make_unique<test::MatrixBox>();
            simulateRun(settings, run->m);
            test::writeMatrix(m_dir / name, run->m);
            m_counts[path(name)] = std::move(run);
            return path(name);
        }

        // The counts a run was written with, from which its outputs' figures are worked out here.
        const Matrix& countsOf(const std::string& run) const { return m_counts.at(run)->m; }

        // What fold writes for the run alone.
        test::TempDir m_dir;
        // Owns the matrix of each run made by writeRun, keyed by full path. A reference from
        // countsOf holds until a run is written again under the same name or the test ends.
        // Looking up a path that writeRun did not return throws, as at() finds no entry.
        std::map<std::string, std::unique_ptr<test::MatrixBox>> m_counts;
    };

    // Five good runs with a missing and a truncated one between them. The exit code reports that
    // something failed, while each good run still gets its line, its figures and its files.
    TEST_F(SeriesCommand, OneLinePerRunInInputOrderWithEachRunsOwnShiftAndFailuresMarked)
    {
        // Positive, negative and zero shifts, far enough apart that a run given its neighbour's
        // shift would show.
        const std::int32_t shifts[] = { 3, -20, 100, 0, -200 };
        std::vector<std::string> runs;
        for (int k = 0; k < 5; ++k)
            runs.push_back(writeRun("run" + std::to_string(k) + ".big", 40 + k, shifts[k]));
        // Three bytes, too short to be a run, so this one fails on its content where missing.big
        // fails on being opened.
        test::writeBytes(m_dir / "short.big", "abc", 3);
        // The failures among the good runs: the ones after them still complete.
        const std::vector<std::string> order
            = { runs[0], path("missing.big"), runs[1], runs[2], path("short.big"), runs[3], runs[4] };
        std::vector<std::string> args
            = { "series", "--shift", "auto", "--out-dir", path("out"), "--spc", "--dat", "--jobs", "2" };
        args.insert(args.end(), order.begin(), order.end());
        const CliRun run = runCli(m_dir, args);
        EXPECT_EQ(run.code, 1) << run.err;
        EXPECT_EQ(run.out.substr(0, run.out.find('\n')),
            "file,status,total_counts,window_counts,shift,chi2,fold_offset,window_low,window_high,significance,"
            "message");

        const auto rows = summaryRows(run.out);
        ASSERT_EQ(rows.size(), order.size()) << run.out;
        // Counts the good runs met so far, as the index into shifts, which has no entries for the
        // two bad inputs. At k = 2 one good run has passed, so the row of runs[1] is compared with
        // shifts[1] = -20; at k = 6 four have, which gives -200.
        std::size_t good = 0;
        for (std::size_t k = 0; k < order.size(); ++k) {
            SCOPED_TRACE(order[k]);
            ASSERT_EQ(rows[k].size(), 11u);
            EXPECT_EQ(rows[k][kFile], order[k]);
            const std::string stem = std::filesystem::path(order[k]).stem().string();
            if (order[k] == path("missing.big") || order[k] == path("short.big")) {
                // A failed run keeps its place and all its columns: the figures are blank, the
                // last column says why, and standard error names the same file. No spectrum may be
                // left under its stem.
                EXPECT_EQ(rows[k][kStatus], "failed");
                EXPECT_EQ(rows[k][kShift], "");
                EXPECT_NE(rows[k].back().find(order[k]), std::string::npos) << rows[k].back();
                EXPECT_NE(run.err.find(order[k]), std::string::npos) << run.err;
                EXPECT_FALSE(std::filesystem::exists(m_dir / "out" / (stem + ".spc")));
                continue;
            }
            const std::int32_t shift = shifts[good++];
            EXPECT_EQ(rows[k][kStatus], "ok");
            EXPECT_EQ(rows[k][kShift], std::to_string(shift));
            // Every figure from the counts the run was simulated with, at the shift it was simulated with.
            const Matrix& counts = countsOf(order[k]);
            // The column is compared as a figure rounded to three decimals: rounding moves it by
            // at most 0.0005, and the 1e-9 allows for the binary form of the numbers at exactly
            // that distance.
            EXPECT_NEAR(std::stod(rows[k][kChi2]), chi2PerDegreeByDefinition(counts, shift), 0.0005 + 1e-9);
            // The sum is 64 bits wide, as the cells are 32 bits each. The last row of the matrix
            // stays out of it, as the loop ends before kRows - 1.
            std::uint64_t total = 0;
            for (int i = 0; i < kRows - 1; ++i)
                for (std::uint32_t count : counts[i])
                    total += count;
            // The window's counts are the sum of the folded spectrum. Neither --window nor
            // --best-window is given here, so the window is the full 1:128 and the significance
            // column is blank.
            const std::vector<std::uint64_t> channels = foldedByDefinition(counts, shift);
            std::uint64_t window = 0;
            for (std::uint64_t count : channels)
                window += count;
            EXPECT_EQ(rows[k][kTotal], std::to_string(total));
            EXPECT_EQ(rows[k][kWindowCounts], std::to_string(window));
            EXPECT_EQ(rows[k][kLow] + ":" + rows[k][kHigh], "1:128");
            EXPECT_EQ(rows[k][kSignificance], "");
            EXPECT_EQ(test::readBytes(m_dir / "out" / (stem + ".spc")), spectrumText(channels));
            // The comparison returns a text that is empty when the table agrees, so a mismatch
            // shows up in the failure output itself.
            EXPECT_EQ(
                test::amplitudeTableMismatch(test::readBytes(m_dir / "out" / (stem + ".dat")), counts, shift), "");
        }
    }

    // Every number a run's .spc, .dat and summary line hold, worked out by hand for runs flat but for one dip, two
    // runs on two threads: each output holds its own run's figures, in its own file.
    // - a: 1000 counts a cell in rows 1..127; row 10 has 800 fewer in columns 200..209 (first half, which the shift
    //   leaves alone): pairs 2000 (baseline 2000), row 10's area -10 * 800, effect -4; over rows 10..20 each channel
    //   sums 11 * 2000, and channels 511 - 209..511 - 200 = 302..311 800 less.
    // - b: 7 a cell; row 15 has 5 fewer in columns 812..816, second-half columns 512 + m, m = 300..304. Shift 5 moves
    //   m to 512 + (m - 5), whose pair is 511 - (m - 5), folded into channel m - 5 = 295..299. Baseline 14, area
    //   -25, effect -25/14 = -1.786; channels sum 11 * 14 = 154, 149 at the dip.
    TEST_F(SeriesCommand, OutputsHoldEachRunsHandWorkedFigures)
    {
        // Writes a run with one count in each cell of rows 1 to 127, less a dip in one row from
        // column first to last, both included. The dip may not exceed the count, as the cells are
        // unsigned. These runs bypass writeRun, so countsOf does not know them and their expected
        // figures stand in the table below.
        const auto dipped
            = [&](const std::string& name, std::uint32_t count, int row, int first, int last, std::uint32_t dip) {
                  auto box = std::make_unique<test::MatrixBox>();
                  for (int i = 1; i <= 127; ++i)
                      for (std::uint32_t& cell : box->m[i])
                          cell = count;
                  for (int j = first; j <= last; ++j)
                      box->m[row][j] -= dip;
                  test::writeMatrix(m_dir / name, box->m);
                  return path(name);
              };
        const std::string a = dipped("a.big", 1000, 10, 200, 209, 800);
        const std::string b = dipped("b.big", 7, 15, 812, 816, 5);
        // One shift and one window for both runs, with the summary in a file. The window 10:20
        // holds both dipped rows, 10 and 15, so each dip shows in its run's spectrum as well as in
        // its table.
        const CliRun run = runCli(m_dir,
            { "series", "--spc", "--dat", "--shift", "5", "--window", "10:20", "--jobs", "2", "--out-dir", path("out"),
                "--summary", path("summary.csv"), a, b });
        ASSERT_EQ(run.code, 0) << run.err;

        // Pads on the left to a fixed width, as the columns of both formats are right-aligned. The
        // text may not be longer than the width: the difference is unsigned and would wrap to a
        // huge length.
        const auto field
            = [](const std::string& text, std::size_t width) { return std::string(width - text.size(), ' ') + text; };
        struct Expected {
            const char* stem;
            const char* counts; // every channel but the dip's
            const char* dipCounts;
            int dipFirst;
            int dipLast;
            const char* baseline;
            int dipRow;
            const char* area;
            const char* effect;
            const char* total;
            const char* window;
        };
        // The totals cover rows 1 to 127 of 1024 cells, the window counts the 11 rows 10 to 20.
        // For a that is 127 * 1024 * 1000 - 8000 = 130040000 and 11 * 1024 * 1000 - 8000 =
        // 11256000; for b, 127 * 1024 * 7 - 25 = 910311 and 11 * 1024 * 7 - 25 = 78823.
        const Expected runs[] = {
            { "a", "22000", "21200", 302, 311, "2000.000", 10, "-8000.000", "-4.000", "130040000", "11256000" },
            { "b", "154", "149", 295, 299, "14.000", 15, "-25.000", "-1.786", "910311", "78823" },
        };
        const auto rows = summaryRows(test::readBytes(m_dir / "summary.csv"));
        ASSERT_EQ(rows.size(), 2u);
        for (std::size_t k = 0; k < 2; ++k) {
            const Expected& e = runs[k];
            SCOPED_TRACE(e.stem);
            EXPECT_EQ(rows[k][kStatus], "ok");
            EXPECT_EQ(rows[k][kTotal], e.total);
            EXPECT_EQ(rows[k][kWindowCounts], e.window);

            const std::vector<std::string> spc
                = split(test::readBytes(m_dir / "out" / (std::string(e.stem) + ".spc")), '\n');
            ASSERT_EQ(spc.size(), 7u + 512u + 1u); // header, channels, closing rule
            // Channel 0 is the eighth line, after seven of header. The lines end in CR LF and were
            // split at the LF, so the CR is still there and belongs to the expected text. The
            // ASSERT stops at the first wrong channel instead of reporting hundreds.
            for (int channel = 0; channel < 512; ++channel) {
                const bool dip = channel >= e.dipFirst && channel <= e.dipLast;
                ASSERT_EQ(spc[std::size_t(7 + channel)], field(dip ? e.dipCounts : e.counts, 8) + "\r") << channel;
            }

            const std::vector<std::string> dat
                = split(test::readBytes(m_dir / "out" / (std::string(e.stem) + ".dat")), '\n');
            ASSERT_EQ(dat.size(), 129u + 1u); // rows, closing rule
            const std::string zero = field("0.000", 20);
            // The table is not cut to the window: rows 1 to 127 each carry the run's baseline,
            // also outside 10:20, and only the dipped row has an area and an effect. Rows 0 and
            // 128 are zero throughout.
            for (int i = 0; i < 129; ++i) {
                std::string line = field(std::to_string(i), 8);
                if (i == 0 || i == 128)
                    line += zero + zero + zero;
                else if (i == e.dipRow)
                    line += field(e.baseline, 20) + field(e.area, 20) + field(e.effect, 20);
                else
                    line += field(e.baseline, 20) + zero + zero;
                ASSERT_EQ(dat[std::size_t(i)], line + "\r") << i;
            }
        }
        // The folder the series made holds its outputs and nothing else; nothing of their forming is left beside it.
        EXPECT_EQ(test::entries(m_dir / "out"), (std::vector<std::string> { "a.dat", "a.spc", "b.dat", "b.spc" }));
        // Searching backwards from position 0 can only match at the start, so this tests for the
        // prefix alone.
        for (const std::string& name : test::entries(m_dir.path()))
            EXPECT_NE(name.rfind(".velofold-", 0), 0u) << name << " was left behind";
    }

    // The number of threads may change neither the order of the summary's lines nor a byte of the
    // outputs. Both passes read the same files under the same paths, so even the file column has
    // to agree and whole files can be compared.
    TEST_F(SeriesCommand, OneJobAndTwoJobsGiveIdenticalResults)
    {
        std::vector<std::string> runs;
        // Twelve runs with shifts from -30 to 47 in steps of 7, many more than threads, so each
        // thread has several to do and a result put down under the wrong run would have the wrong
        // shift.
        for (int k = 0; k < 12; ++k)
            runs.push_back(writeRun("night" + std::to_string(k) + ".big", 60 + k, k * 7 - 30));
        for (const std::string jobs : { "1", "2" }) {
            std::vector<std::string> args = { "series", "--shift", "auto", "--best-window", "--spc", "--dat",
                "--out-dir", path("out" + jobs), "--summary", path("summary" + jobs + ".csv"), "--jobs", jobs };
            args.insert(args.end(), runs.begin(), runs.end());
            const CliRun run = runCli(m_dir, args);
            ASSERT_EQ(run.code, 0) << run.err;
            EXPECT_EQ(run.out, "") << "the summary went to its file";
        }
        const std::string summary = test::readBytes(m_dir / "summary1.csv");
        EXPECT_EQ(summary, test::readBytes(m_dir / "summary2.csv"));
        EXPECT_EQ(summaryRows(summary).size(), runs.size());
        // Two files a run, .spc and .dat. Checking the number first matters, since the loop below
        // goes by the names in out1 and would pass over an empty folder without comparing
        // anything.
        EXPECT_EQ(test::entries(m_dir / "out1").size(), 2 * runs.size());
        for (const std::string& name : test::entries(m_dir / "out1"))
            EXPECT_EQ(test::readBytes(m_dir / "out1" / name), test::readBytes(m_dir / "out2" / name)) << name;
    }

    // Names read from standard input take the place of the "-" among the arguments, in the order
    // they are read.
    TEST_F(SeriesCommand, NamesFromStandardInput)
    {
        const std::string a = writeRun("a.big", 1, 6);
        const std::string b = writeRun("b.big", 2, 6);
        const std::string c = writeRun("c.big", 3, 30);
        // "-" stands where the names go; empty lines are skipped.
        const CliRun run = runWithInput(m_dir, { "series", "--shift", "auto", c, "-" }, b + "\n\n" + a + "\n");
        ASSERT_EQ(run.code, 0) << run.err;
        const auto rows = summaryRows(run.out);
        ASSERT_EQ(rows.size(), 3u) << run.out;
        // The argument c comes first, then b and a as the input lists them, not sorted. The shift
        // of c differs from the other two, so the rows are told apart by their figures as well as
        // by their names.
        EXPECT_EQ(rows[0][kFile], c);
        EXPECT_EQ(rows[1][kFile], b);
        EXPECT_EQ(rows[2][kFile], a);
        EXPECT_EQ(rows[0][kShift], "30");
        EXPECT_EQ(rows[1][kShift], "6");
        EXPECT_EQ(rows[2][kShift], "6");

        // check reads its names the same way. The shifts are 6, 6 and 30, so the median is 6 and c
        // lies 30 - 6 = 24 channels from it; one flagged run is enough for exit code 1.
        const CliRun check = runWithInput(m_dir, { "check", "-" }, a + "\n" + b + "\n" + c + "\n");
        EXPECT_EQ(check.code, 1) << check.out;
        EXPECT_NE(check.out.find("flagged: 1 of 3\n"), std::string::npos) << check.out;
        EXPECT_NE(check.err.find(c + ": its shift lies 24 channels from the median"), std::string::npos) << check.err;

        // An empty list is a usage error with code 2, distinct from the code 1 of a run that
        // fails.
        const CliRun empty = runWithInput(m_dir, { "series", "-" }, "");
        EXPECT_EQ(empty.code, 2);
        EXPECT_NE(empty.err.find("no run"), std::string::npos) << empty.err;
    }

    // Two ways for an output to be refused: a folder stands at its path, or an earlier run of the
    // same series has the same stem and so the same output name. In both cases the first run is
    // untouched.
    TEST_F(SeriesCommand, OutputsThatCannotBeWrittenFailOnlyTheirRun)
    {
        const std::string a = writeRun("a.big", 1, 0);
        const std::string b = writeRun("b.big", 2, 0);
        std::filesystem::create_directories(m_dir / "other");
        // The same stem as a in another folder, so with one --out-dir both would write out/a.spc.
        // The run listed later is the one that fails.
        const std::string a2 = (m_dir / "other" / "a.big").string();
        std::filesystem::copy_file(a, a2);
        // A folder where b's spectrum should go.
        std::filesystem::create_directories(m_dir / "out" / "b.spc");
        const CliRun run = runCli(m_dir, { "series", "--spc", "--out-dir", path("out"), a, b, a2 });
        EXPECT_EQ(run.code, 1);
        const auto rows = summaryRows(run.out);
        ASSERT_EQ(rows.size(), 3u) << run.out;
        EXPECT_EQ(rows[0][kStatus], "ok");
        EXPECT_EQ(rows[1][kStatus], "failed");
        EXPECT_NE(rows[1].back().find(path("out/b.spc")), std::string::npos) << rows[1].back();
        EXPECT_EQ(rows[2][kStatus], "failed");
        EXPECT_NE(rows[2].back().find("would overwrite those of " + a), std::string::npos) << rows[2].back();
        // No --shift was given, and the spectrum is expected at shift 0, the shift the run was
        // written with.
        EXPECT_EQ(test::readBytes(m_dir / "out" / "a.spc"), spectrumText(foldedByDefinition(countsOf(a), 0)));
    }

    // A run's outputs are named after it, so they can reach a run kept under an unusual name, a run through a link,
    // or the summary: that run fails before anything of it is written, and the file it would have replaced is whole.
    TEST_F(SeriesCommand, OutputsThatWouldLandOnARunOrTheSummaryFailTheirRun)
    {
        // The folder has to exist before the command runs here, as a run and a link are placed in
        // it.
        std::filesystem::create_directories(m_dir / "out");
        const std::string x = writeRun("x", 1, 0); // outputs out/x.spc and out/x.dat
        const std::string xSpc = writeRun("out/x.spc", 2, 0); // a run under a spectrum's name
        const std::string y = writeRun("y.big", 3, 0);
        std::filesystem::create_symlink(y, m_dir / "out" / "y.dat");
        const std::string yDat = path("out/y.dat");
        const std::string z = writeRun("z.big", 4, 0);
        // The bytes of both threatened runs, taken before the command and compared again after it.
        const std::string runsBefore = test::readBytes(xSpc) + test::readBytes(y);

        const CliRun run = runCli(m_dir,
            { "series", "--spc", "--dat", "--out-dir", path("out"), "--summary", path("out/z.spc"), x, xSpc, yDat, y,
                z });
        EXPECT_EQ(run.code, 1);
        const auto rows = summaryRows(test::readBytes(m_dir / "out" / "z.spc"));
        ASSERT_EQ(rows.size(), 5u);
        // In the order of the arguments. x would write out/x.spc, which is a run; y would write
        // out/y.dat, a link that leads back to y itself; z would write out/z.spc, which --summary
        // already names. The two runs in the middle have free output names and succeed although
        // other runs' outputs aim at them.
        const struct {
            const char* status;
            std::string message; // a part of it
        } expected[] = {
            { "failed", "'" + xSpc + "' holds a .big run" },
            { "ok", "" }, // out/x.spc.spc and out/x.spc.dat
            { "ok", "" }, // the link as a run: out/y.dat.spc and out/y.dat.dat
            { "failed", "'" + yDat + "' holds a .big run" },
            { "failed", "is the same file as --summary" },
        };
        for (std::size_t k = 0; k < rows.size(); ++k) {
            SCOPED_TRACE(rows[k][kFile]);
            EXPECT_EQ(rows[k][kStatus], expected[k].status);
            std::string line; // the message may hold commas
            for (const std::string& field : rows[k])
                line += field + ',';
            if (expected[k].message.empty()) {
                EXPECT_EQ(rows[k].back(), "") << "a run that was written has no message: " << line;
            } else {
                EXPECT_NE(line.find(expected[k].message), std::string::npos) << line;
            }
        }
        EXPECT_EQ(test::readBytes(xSpc) + test::readBytes(y), runsBefore);
        // Nothing of a failed run was written, not even the outputs that were free.
        EXPECT_FALSE(std::filesystem::exists(m_dir / "out" / "x.dat"));
        EXPECT_FALSE(std::filesystem::exists(m_dir / "out" / "z.dat"));

        // The calibration is an input too: a run's table may not replace it.
        const std::string calibration = path("out/cal.txt");
        // Made from z and named cal.txt so that it lies exactly where the table of cal.big would
        // go, as a table is named after its run's stem with .txt.
        ASSERT_EQ(runCli(m_dir, { "calibrate", "-o", calibration, z }).code, 0);
        const std::string calibrationBefore = test::readBytes(calibration);
        const std::string cal = writeRun("cal.big", 5, 0);
        const CliRun tables
            = runCli(m_dir, { "series", "--calibration", calibration, "--table", "--out-dir", path("out"), cal });
        EXPECT_EQ(tables.code, 1);
        EXPECT_NE(
            tables.err.find("--table: '" + calibration + "' is the input '" + calibration + "'"), std::string::npos)
            << tables.err;
        EXPECT_EQ(test::readBytes(calibration), calibrationBefore);
    }

    // Two runs' outputs joined by a link in the output folder (`ln -s run2.spc out/run1.spc`): the later run fails
    // naming the clash whatever the thread timing, and the earlier one's spectrum is where the link leads.
    TEST_F(SeriesCommand, OutputsJoinedByALinkFailTheLaterRun)
    {
        const std::string run1 = writeRun("run1.big", 1, 0);
        const std::string run2 = writeRun("run2.big", 2, 0);
        // In each case the two .spc names lead to one file. With the first link, run1 writes
        // out/run1.spc and so fills out/run2.spc, which run2 would then replace; with the last,
        // run2 would write through out/run2.spc into run1's own file. The target is relative, so
        // it is resolved from the folder the link is in.
        const struct {
            const char* name;
            const char* link; // in out/, to out/<target>
            const char* target;
            bool targetExists; // a spectrum of an earlier series
        } cases[] = {
            { "dangling link", "run1.spc", "run2.spc", false },
            { "link to an existing spectrum", "run1.spc", "run2.spc", true },
            { "link from the later run's name", "run2.spc", "run1.spc", false },
        };
        for (const auto& c : cases)
            for (const std::string jobs : { "1", "2" }) {
                SCOPED_TRACE(std::string(c.name) + ", jobs " + jobs);
                // Each pass starts from an empty folder, since the files of the pass before would
                // turn a dangling link into one to an existing spectrum.
                std::filesystem::remove_all(m_dir / "out");
                std::filesystem::create_directories(m_dir / "out");
                std::filesystem::create_symlink(c.target, m_dir / "out" / c.link);
                if (c.targetExists)
                    test::writeBytes(m_dir / "out" / c.target, "old\n", 4);
                const CliRun run = runCli(
                    m_dir, { "series", "--spc", "--dat", "--jobs", jobs, "--out-dir", path("out"), run1, run2 });
                EXPECT_EQ(run.code, 1) << run.err;
                const auto rows = summaryRows(run.out);
                ASSERT_EQ(rows.size(), 2u) << run.out;
                EXPECT_EQ(rows[0][kStatus], "ok");
                EXPECT_EQ(rows[1][kStatus], "failed");
                // Without a calibration the message is the column after the significance. The rows
                // were split at commas, so the pieces from there on are joined again with the
                // commas put back, none after the last.
                std::string message; // it holds commas
                for (std::size_t k = kSignificance + 1; k < rows[1].size(); ++k)
                    message += rows[1][k] + (k + 1 < rows[1].size() ? "," : "");
                EXPECT_NE(message.find("would overwrite those of " + run1), std::string::npos) << message;
                EXPECT_NE(
                    message.find("'" + path("out/run2.spc") + "' is the same file as '" + path("out/run1.spc") + "'"),
                    std::string::npos)
                    << message;
                EXPECT_NE(run.err.find(run2 + ": its outputs would overwrite those of " + run1), std::string::npos)
                    << run.err;
                // run1's spectrum went through the link; nothing of run2 was written, not even its free .dat.
                EXPECT_TRUE(std::filesystem::is_symlink(m_dir / "out" / c.link));
                // Whichever way the link points, run1's spectrum ends up at the target. In the
                // case with an old spectrum there, this also shows that the old content was
                // replaced.
                EXPECT_EQ(
                    test::readBytes(m_dir / "out" / c.target), spectrumText(foldedByDefinition(countsOf(run1), 0)));
                EXPECT_TRUE(std::filesystem::exists(m_dir / "out" / "run1.dat"));
                EXPECT_FALSE(std::filesystem::exists(m_dir / "out" / "run2.dat"));
            }
    }

    // Same stems in two folders clash only through the files a run writes: with a calibration alone there are none.
    TEST_F(SeriesCommand, SameNamesInTwoFoldersClashOnlyWhenRunsWriteFiles)
    {
        const std::string iron = writeRun("iron.big", 7, 0);
        ASSERT_EQ(runCli(m_dir, { "calibrate", "-o", path("iron.cal"), iron }).code, 0);
        std::filesystem::create_directories(m_dir / "a");
        std::filesystem::create_directories(m_dir / "b");
        const std::string a = writeRun("a/night.big", 8, 0);
        const std::string b = writeRun("b/night.big", 9, 0);

        // The calibration only adds columns to the summary, so neither run has an output file and
        // the equal stems do no harm.
        const CliRun columns = runCli(m_dir, { "series", "--calibration", path("iron.cal"), a, b });
        EXPECT_EQ(columns.code, 0) << columns.err;
        for (const auto& row : summaryRows(columns.out))
            EXPECT_EQ(row[kStatus], "ok") << columns.out;
        for (const std::string& name : test::entries(m_dir.path()))
            EXPECT_EQ(name.find("night"), std::string::npos) << name << ": nothing of a run is written";

        // With --table both runs would write out/night.txt, and the clash returns: the first
        // listed keeps the name, the second fails.
        const CliRun tables
            = runCli(m_dir, { "series", "--calibration", path("iron.cal"), "--table", "--out-dir", path("out"), a, b });
        EXPECT_EQ(tables.code, 1);
        const auto rows = summaryRows(tables.out);
        ASSERT_EQ(rows.size(), 2u) << tables.out;
        EXPECT_EQ(rows[0][kStatus], "ok");
        EXPECT_EQ(rows[1][kStatus], "failed");
        EXPECT_NE(tables.err.find(b + ": its outputs would overwrite those of " + a), std::string::npos) << tables.err;
    }

    // A summary that cannot be written is refused before any run is folded or any output written.
    TEST_F(SeriesCommand, UnwritableSummaryFailsAtOnce)
    {
        const std::string a = writeRun("a.big", 1, 0);
        std::filesystem::create_directories(m_dir / "folder");
        test::writeBytes(m_dir / "file", "x", 1);
        // Each path fails for its own reason: the parent folder does not exist, the path is itself
        // a folder, or its parent is a plain file. The system's wording has to reach the user
        // along with the option and the path.
        const struct {
            std::string summary;
            std::string why;
        } cases[] = {
            { path("missing/summary.csv"), "No such file or directory" },
            { path("folder"), "Is a directory" },
            { path("file/summary.csv"), "Not a directory" },
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.summary);
            // Clears the output folder so that the last check of each case can only see what that
            // case wrote.
            std::filesystem::remove_all(m_dir / "out");
            const CliRun run
                = runCli(m_dir, { "series", "--spc", "--out-dir", path("out"), "--summary", c.summary, a });
            EXPECT_EQ(run.code, 1);
            EXPECT_EQ(run.out, "");
            EXPECT_NE(run.err.find("--summary: "), std::string::npos) << run.err;
            EXPECT_NE(run.err.find(c.summary), std::string::npos) << run.err;
            EXPECT_NE(run.err.find(c.why), std::string::npos) << run.err;
            EXPECT_FALSE(std::filesystem::exists(m_dir / "out" / "a.spc"));
        }
        // A summary in the output folder the series makes is written.
        const CliRun made
            = runCli(m_dir, { "series", "--spc", "--out-dir", path("new"), "--summary", path("new/summary.csv"), a });
        EXPECT_EQ(made.code, 0) << made.err;
        EXPECT_EQ(summaryRows(test::readBytes(m_dir / "new" / "summary.csv")).size(), 1u);
    }

    // The tables of series have to be byte for byte what fold prints for each run at the same
    // shift and calibration. A run folded at another shift than the calibration's is still folded,
    // with a remark in its message column and exit code 0.
    TEST_F(SeriesCommand, CalibrationAndTablesAsFoldWritesThemForEachRun)
    {
        const std::string iron = writeRun("iron.big", 7, 3);
        ASSERT_EQ(runCli(m_dir, { "calibrate", "-o", path("iron.cal"), iron }).code, 0);
        const std::string a = writeRun("a.big", 8, 3);
        const std::string b = writeRun("b.big", 9, -40);
        const CliRun run = runCli(m_dir,
            { "series", "--shift", "auto", "--calibration", path("iron.cal"), "--table", "--out-dir", path("out"), a,
                b });
        ASSERT_EQ(run.code, 0) << run.err;
        EXPECT_EQ(run.out.substr(0, run.out.find('\n')),
            "file,status,total_counts,window_counts,shift,chi2,fold_offset,window_low,window_high,significance,"
            "velocity_per_channel,zero_channel,vmax,calibration_shift,message");
        const auto rows = summaryRows(run.out);
        ASSERT_EQ(rows.size(), 2u) << run.out;
        // A calibration adds four columns before the message, 15 in all: index 10 is the velocity
        // per channel, 13 the shift the calibration was made at. The latter is 3 in both rows,
        // from iron.big, even where the run itself folds at -40.
        for (const auto& row : rows) {
            ASSERT_EQ(row.size(), 15u);
            EXPECT_EQ(row[13], "3");
            // The simulator's drive of 10 mm/s: -10/256 mm/s per channel.
            EXPECT_NEAR(std::stod(row[10]), -10.0 / 256.0, 1e-4) << row[10];
        }
        EXPECT_EQ(rows[0].back(), "");
        EXPECT_EQ(rows[1].back(), "folded at shift -40 but the calibration was made at shift 3");

        // fold is told the shift that series had to find, and writes its table to standard output,
        // where it can be compared with the file.
        for (const auto& [name, shift] : { std::pair { a, "3" }, std::pair { b, "-40" } }) {
            SCOPED_TRACE(name);
            const CliRun fold
                = runCli(m_dir, { "fold", "--shift", shift, "--calibration", path("iron.cal"), "--table", "-", name });
            ASSERT_EQ(fold.code, 0) << fold.err;
            EXPECT_EQ(
                test::readBytes(m_dir / "out" / (std::filesystem::path(name).stem().string() + ".txt")), fold.out);
        }
        // A calibration that cannot be read ends the command with code 1 and its path in the error
        // text.
        const CliRun missing = runCli(m_dir, { "series", "--calibration", path("none.cal"), a });
        EXPECT_EQ(missing.code, 1);
        EXPECT_NE(missing.err.find(path("none.cal")), std::string::npos) << missing.err;
    }

    // The run does not exist, so its name appears both in the file column and in the message, and
    // each has to be quoted on its own.
    TEST_F(SeriesCommand, NamesWithCommasAndQuotesAreQuotedInTheSummary)
    {
        const std::string name = path("x, \"y\".big");
        const CliRun run = runCli(m_dir, { "series", name });
        EXPECT_EQ(run.code, 1);
        // CSV doubles a quote inside a quoted field. The outer quotes are left to the expected
        // line, as the name is a whole field once and the end of a longer one the second time. The
        // eight columns between status and message are empty, which makes nine commas in a row.
        const std::string quoted = path("x, \"\"y\"\".big");
        EXPECT_EQ(run.out.substr(run.out.find('\n') + 1),
            "\"" + quoted + "\",failed,,,,,,,,,\"Error open file" + quoted + "\"\n");
    }

    TEST_F(SeriesCommand, ProgressLineOnlyOnATerminal)
    {
        const std::string a = writeRun("a.big", 1, 0);
        const std::string b = writeRun("b.big", 2, 0);
        // Standard error is captured here and is no terminal, so a series without failures has to
        // leave it empty.
        const CliRun piped = runCli(m_dir, { "series", a, b });
        ASSERT_EQ(piped.code, 0) << piped.err;
        EXPECT_EQ(piped.err, "");

        int terminal = -1;
        // Gives the child a new pseudo-terminal as its standard streams and the parent the other
        // end. The child then does nothing but redirect, exec and, should exec fail, _exit with
        // 127, so the copy of the test process never runs on into the rest of the test.
        const pid_t child = forkpty(&terminal, nullptr, nullptr, nullptr);
        ASSERT_GE(child, 0);
        if (child == 0) {
            // Only standard error stays on the terminal.
            const int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, STDOUT_FILENO);
            ::execl(test::cliPath(), test::cliPath(), "series", a.c_str(), b.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        std::string seen;
        char buffer[4096];
        // Reads until nothing more comes. On Linux the end shows as an error, not as 0, once the
        // child has closed its side, so both end the loop. The reading comes before waitpid, since
        // a child that filled the terminal's buffer would otherwise block while the parent waits
        // for it.
        for (ssize_t n; (n = ::read(terminal, buffer, sizeof buffer)) > 0;)
            seen.append(buffer, std::size_t(n));
        ::close(terminal);
        int status = 0;
        ::waitpid(child, &status, 0);
        // The exit status means something only after a normal exit, so that is tested first; a
        // child killed by a signal fails here, as does a failed exec with its 127.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        // The match stops after "in ", leaving what follows on the line open.
        EXPECT_NE(seen.find("series: 2/2 runs in "), std::string::npos) << seen;
    }

} // namespace
} // namespace velofold
