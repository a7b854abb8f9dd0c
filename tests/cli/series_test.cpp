#include "analysis/autoshift.h"
#include "clirunner.h"
#include "files/bigfile.h"
#include "files/textexport.h"
#include "sim/simulate.h"
#include "store/reduction.h"
#include "testutil.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <pty.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace velofold {
namespace {

    using test::CliRun;
    using test::runCli;

    std::vector<std::string> split(const std::string& text, char separator)
    {
        std::vector<std::string> parts;
        std::string part;
        std::istringstream in(text);
        while (std::getline(in, part, separator))
            parts.push_back(part);
        if (!text.empty() && text.back() == separator && separator == ',')
            parts.push_back("");
        return parts;
    }

    // The summary's lines after its header, each split into its fields (the test's names hold no commas).
    std::vector<std::vector<std::string>> summaryRows(const std::string& csv)
    {
        std::vector<std::vector<std::string>> rows;
        const std::vector<std::string> lines = split(csv, '\n');
        for (std::size_t k = 1; k < lines.size(); ++k)
            rows.push_back(split(lines[k], ','));
        return rows;
    }

    // The command with the text as its standard input.
    CliRun runWithInput(const test::TempDir& dir, const std::vector<std::string>& args, const std::string& input)
    {
        test::writeBytes(dir / "names.txt", input.data(), input.size());
        return test::runCliRedirected(dir, args, "<names.txt");
    }

    enum Column { kFile, kStatus, kTotal, kWindowCounts, kShift, kChi2, kOffset, kLow, kHigh, kSignificance };

    class SeriesCommand : public testing::Test {
    protected:
        std::string path(const std::string& name) const { return (m_dir / name).string(); }

        // A simulated run of 5 * 10^7 counts, enough for its shift to be found alone.
        std::string writeRun(
            const std::string& name, std::uint64_t seed, std::int32_t shift, std::int32_t drift = 0, double gain = 1.0)
        {
            SimulationSettings settings;
            settings.seed = seed;
            settings.shift = shift;
            settings.counts = 50'000'000;
            settings.drift = drift;
            settings.gain = gain;
            auto run = std::make_unique<test::MatrixBox>();
            simulateRun(settings, run->m);
            test::writeMatrix(m_dir / name, run->m);
            return path(name);
        }

        // What fold writes for the run alone.
        std::unique_ptr<SpectrumStore> folded(const std::string& run, std::int32_t shift) const
        {
            auto store = test::makeStore();
            EXPECT_TRUE(LoadMatrixFiles(*store, { run }));
            Reduce(*store, std::to_string(shift));
            return store;
        }

        test::TempDir m_dir;
    };

    TEST_F(SeriesCommand, OneLinePerRunInInputOrderWithEachRunsOwnShiftAndFailuresMarked)
    {
        const std::int32_t shifts[] = { 3, -20, 100, 0, -200 };
        std::vector<std::string> runs;
        for (int k = 0; k < 5; ++k)
            runs.push_back(writeRun("run" + std::to_string(k) + ".big", 40 + k, shifts[k]));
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
        std::size_t good = 0;
        for (std::size_t k = 0; k < order.size(); ++k) {
            SCOPED_TRACE(order[k]);
            ASSERT_EQ(rows[k].size(), 11u);
            EXPECT_EQ(rows[k][kFile], order[k]);
            const std::string stem = std::filesystem::path(order[k]).stem().string();
            if (order[k] == path("missing.big") || order[k] == path("short.big")) {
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
            const auto store = folded(order[k], shift);
            const FoldShiftFit fit = findFoldShift(*store);
            char chi2[32];
            std::snprintf(chi2, sizeof chi2, "%.3f", fit.chi2PerDegree);
            EXPECT_EQ(rows[k][kChi2], chi2);
            std::uint64_t total = 0;
            for (int i = 0; i < 128; ++i)
                for (std::uint32_t count : store->SumMatrix[i])
                    total += count;
            std::uint64_t window = 0;
            for (std::uint64_t count : store->FoldedSpectrum)
                window += count;
            EXPECT_EQ(rows[k][kTotal], std::to_string(total));
            EXPECT_EQ(rows[k][kWindowCounts], std::to_string(window));
            EXPECT_EQ(rows[k][kLow] + ":" + rows[k][kHigh], "1:128");
            EXPECT_EQ(rows[k][kSignificance], "");
            EXPECT_EQ(test::readBytes(m_dir / "out" / (stem + ".spc")), FormatSpectrumText(*store));
            EXPECT_EQ(test::readBytes(m_dir / "out" / (stem + ".dat")), FormatAmplitudeTable(*store));
        }
    }

    TEST_F(SeriesCommand, OneJobAndTwoJobsGiveIdenticalResults)
    {
        std::vector<std::string> runs;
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
        EXPECT_EQ(test::entries(m_dir / "out1").size(), 2 * runs.size());
        for (const std::string& name : test::entries(m_dir / "out1"))
            EXPECT_EQ(test::readBytes(m_dir / "out1" / name), test::readBytes(m_dir / "out2" / name)) << name;
    }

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
        EXPECT_EQ(rows[0][kFile], c);
        EXPECT_EQ(rows[1][kFile], b);
        EXPECT_EQ(rows[2][kFile], a);
        EXPECT_EQ(rows[0][kShift], "30");
        EXPECT_EQ(rows[1][kShift], "6");
        EXPECT_EQ(rows[2][kShift], "6");

        const CliRun check = runWithInput(m_dir, { "check", "-" }, a + "\n" + b + "\n" + c + "\n");
        EXPECT_EQ(check.code, 1) << check.out;
        EXPECT_NE(check.out.find("flagged: 1 of 3\n"), std::string::npos) << check.out;
        EXPECT_NE(check.err.find(c + ": its shift lies 24 channels from the median"), std::string::npos) << check.err;

        const CliRun empty = runWithInput(m_dir, { "series", "-" }, "");
        EXPECT_EQ(empty.code, 2);
        EXPECT_NE(empty.err.find("no run"), std::string::npos) << empty.err;
    }

    TEST_F(SeriesCommand, OutputsThatCannotBeWrittenFailOnlyTheirRun)
    {
        const std::string a = writeRun("a.big", 1, 0);
        const std::string b = writeRun("b.big", 2, 0);
        std::filesystem::create_directories(m_dir / "other");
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
        EXPECT_EQ(test::readBytes(m_dir / "out" / "a.spc"), FormatSpectrumText(*folded(a, 0)));
    }

    // A run's outputs are named after it, so they can reach a run kept under an unusual name, a run through a link,
    // or the summary: that run fails before anything of it is written, and the file it would have replaced is whole.
    TEST_F(SeriesCommand, OutputsThatWouldLandOnARunOrTheSummaryFailTheirRun)
    {
        std::filesystem::create_directories(m_dir / "out");
        const std::string x = writeRun("x", 1, 0); // outputs out/x.spc and out/x.dat
        const std::string xSpc = writeRun("out/x.spc", 2, 0); // a run under a spectrum's name
        const std::string y = writeRun("y.big", 3, 0);
        std::filesystem::create_symlink(y, m_dir / "out" / "y.dat");
        const std::string yDat = path("out/y.dat");
        const std::string z = writeRun("z.big", 4, 0);
        const std::string runsBefore = test::readBytes(xSpc) + test::readBytes(y);

        const CliRun run = runCli(m_dir,
            { "series", "--spc", "--dat", "--out-dir", path("out"), "--summary", path("out/z.spc"), x, xSpc, yDat, y,
                z });
        EXPECT_EQ(run.code, 1);
        const auto rows = summaryRows(test::readBytes(m_dir / "out" / "z.spc"));
        ASSERT_EQ(rows.size(), 5u);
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
            EXPECT_NE(line.find(expected[k].message), std::string::npos) << line;
        }
        EXPECT_EQ(test::readBytes(xSpc) + test::readBytes(y), runsBefore);
        // Nothing of a failed run was written, not even the outputs that were free.
        EXPECT_FALSE(std::filesystem::exists(m_dir / "out" / "x.dat"));
        EXPECT_FALSE(std::filesystem::exists(m_dir / "out" / "z.dat"));

        // The calibration is an input too: a run's table may not replace it.
        const std::string calibration = path("out/cal.txt");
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
        for (const auto& row : rows) {
            ASSERT_EQ(row.size(), 15u);
            EXPECT_EQ(row[13], "3");
            // The simulator's drive of 10 mm/s: -10/256 mm/s per channel.
            EXPECT_NEAR(std::stod(row[10]), -10.0 / 256.0, 1e-4) << row[10];
        }
        EXPECT_EQ(rows[0].back(), "");
        EXPECT_EQ(rows[1].back(), "folded at shift -40 but the calibration was made at shift 3");

        for (const auto& [name, shift] : { std::pair { a, "3" }, std::pair { b, "-40" } }) {
            SCOPED_TRACE(name);
            const CliRun fold
                = runCli(m_dir, { "fold", "--shift", shift, "--calibration", path("iron.cal"), "--table", "-", name });
            ASSERT_EQ(fold.code, 0) << fold.err;
            EXPECT_EQ(
                test::readBytes(m_dir / "out" / (std::filesystem::path(name).stem().string() + ".txt")), fold.out);
        }
        const CliRun missing = runCli(m_dir, { "series", "--calibration", path("none.cal"), a });
        EXPECT_EQ(missing.code, 1);
        EXPECT_NE(missing.err.find(path("none.cal")), std::string::npos) << missing.err;
    }

    TEST_F(SeriesCommand, NamesWithCommasAndQuotesAreQuotedInTheSummary)
    {
        const std::string name = path("x, \"y\".big");
        const CliRun run = runCli(m_dir, { "series", name });
        EXPECT_EQ(run.code, 1);
        const std::string quoted = path("x, \"\"y\"\".big");
        EXPECT_EQ(run.out.substr(run.out.find('\n') + 1),
            "\"" + quoted + "\",failed,,,,,,,,,\"Error open file" + quoted + "\"\n");
    }

    TEST_F(SeriesCommand, ProgressLineOnlyOnATerminal)
    {
        const std::string a = writeRun("a.big", 1, 0);
        const std::string b = writeRun("b.big", 2, 0);
        const CliRun piped = runCli(m_dir, { "series", a, b });
        ASSERT_EQ(piped.code, 0) << piped.err;
        EXPECT_EQ(piped.err, "");

        int terminal = -1;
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
        for (ssize_t n; (n = ::read(terminal, buffer, sizeof buffer)) > 0;)
            seen.append(buffer, std::size_t(n));
        ::close(terminal);
        int status = 0;
        ::waitpid(child, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        EXPECT_NE(seen.find("series: 2/2 runs in "), std::string::npos) << seen;
    }

    // Twenty good runs of one measurement, one whose drive slipped 4 channels and one whose gain moved 3 %: written
    // once for the suite, as simulating them takes a while.
    class CheckCommand : public SeriesCommand {
    protected:
        static void SetUpTestSuite()
        {
            s_runs = new test::TempDir;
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
        const std::vector<std::string>& m_good = *s_good;
        const std::string& m_drifted = *s_drifted;
        const std::string& m_gain = *s_gain;
    };

    TEST_F(CheckCommand, FlagsTheDriftedAndTheGainMovedRunAndNoneOfTheGoodOnes)
    {
        std::vector<std::string> args = { "check", m_good[0], m_drifted };
        args.insert(args.end(), m_good.begin() + 1, m_good.end() - 1);
        args.push_back(m_gain);
        args.push_back(m_good.back());
        const CliRun run = runCli(m_dir, args);
        EXPECT_EQ(run.code, 1) << run.err;
        EXPECT_NE(run.out.find("basis: shift 9, band "), std::string::npos) << run.out;
        EXPECT_NE(run.out.find("flagged: 2 of 22\n"), std::string::npos) << run.out;
        for (const std::string& line : split(run.out, '\n')) {
            if (line.find(".big") == std::string::npos)
                continue;
            SCOPED_TRACE(line);
            const bool drifted = line.find(m_drifted) != std::string::npos;
            const bool gain = line.find(m_gain) != std::string::npos;
            EXPECT_EQ(line.find("  ok  ") != std::string::npos, !drifted && !gain);
            if (drifted) {
                EXPECT_NE(line.find("shift+spectrum"), std::string::npos);
            }
            if (gain) {
                EXPECT_NE(line.find("pulse-height"), std::string::npos);
            }
        }
        EXPECT_NE(run.err.find(m_drifted + ": its shift lies 2 channels from the median"), std::string::npos)
            << run.err;
        EXPECT_NE(run.err.find(m_gain + ": its pulse-height spectrum has moved"), std::string::npos) << run.err;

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

        auto store = test::makeStore();
        ASSERT_TRUE(LoadMatrixFiles(*store, m_good));
        Reduce(*store, "9");
        EXPECT_EQ(test::readBytes(m_dir / "o.spc"), FormatSpectrumText(*store));
    }

    TEST_F(CheckCommand, SeriesCheckAddsTheVerdictToTheSummary)
    {
        std::vector<std::string> args = { "series", "--check", "--shift", "auto" };
        args.insert(args.end(), m_good.begin(), m_good.begin() + 5);
        args.push_back(m_gain);
        const CliRun run = runCli(m_dir, args);
        EXPECT_EQ(run.code, 1) << run.err;
        EXPECT_EQ(run.out.substr(0, run.out.find('\n')),
            "file,status,total_counts,window_counts,shift,chi2,fold_offset,window_low,window_high,significance,"
            "check,check_flags,shift_offset,consistency_chi2,pulse_height_chi2,moved_fraction,centroid_shift,message");
        const auto rows = summaryRows(run.out);
        ASSERT_EQ(rows.size(), 6u) << run.out;
        for (std::size_t k = 0; k < 5; ++k) {
            EXPECT_EQ(rows[k][kStatus], "ok");
            EXPECT_EQ(rows[k][10], "pass") << k;
        }
        EXPECT_EQ(rows[5][kStatus], "ok") << "folded all the same";
        EXPECT_EQ(rows[5][10], "flagged");
        EXPECT_NE(rows[5][11].find("pulse-height"), std::string::npos);
    }

    // Two cp copies of run1 beside run1 and run2 passed with consistency 0.000 and fold --exclude-flagged summed
    // run1 three times; one file named twice was summed twice.
    TEST_F(CheckCommand, CopiesAndAFileNamedTwiceAreFlaggedAndSummedOnce)
    {
        for (const char* copy : { "copy1.big", "copy2.big" })
            std::filesystem::copy_file(m_good[0], m_dir / copy);
        const CliRun run = runCli(m_dir,
            { "fold", "--exclude-flagged", "--shift", "9", "--spc", path("o.spc"), m_good[0], path("copy1.big"),
                path("copy2.big"), m_good[1] });
        ASSERT_EQ(run.code, 0) << run.err;
        EXPECT_NE(run.out.find("files: 2\n"), std::string::npos) << run.out;
        EXPECT_NE(run.err.find("left out " + path("copy1.big") + ": the same counts as run 1"), std::string::npos)
            << run.err;
        auto store = test::makeStore();
        ASSERT_TRUE(LoadMatrixFiles(*store, { m_good[0], m_good[1] }));
        Reduce(*store, "9");
        EXPECT_EQ(test::readBytes(m_dir / "o.spc"), FormatSpectrumText(*store));

        const CliRun twice = runCli(m_dir, { "check", m_good[0], m_good[1], m_good[0] });
        EXPECT_EQ(twice.code, 1);
        EXPECT_NE(twice.out.find("flagged: 1 of 3\n"), std::string::npos) << twice.out;
        EXPECT_NE(twice.out.find("duplicate"), std::string::npos) << twice.out;
    }

    // With two runs that disagree the one with the larger shift was always dropped and the other summed, exit 0.
    TEST_F(CheckCommand, ExcludeFlaggedRefusesToChooseBetweenRunsThatCannotBeToldApart)
    {
        for (const auto& pair : { std::vector { m_good[0], m_drifted }, std::vector { m_drifted, m_good[0] } }) {
            std::vector<std::string> args = { "fold", "--exclude-flagged", "--shift", "9", "--spc", path("o.spc") };
            args.insert(args.end(), pair.begin(), pair.end());
            const CliRun run = runCli(m_dir, args);
            EXPECT_EQ(run.code, 1);
            EXPECT_NE(run.err.find("cannot be told apart"), std::string::npos) << run.err;
            EXPECT_FALSE(std::filesystem::exists(m_dir / "o.spc"));
        }
    }

    // A run with counts in one half only has an own chi2 of millions, which ran into the shift column.
    TEST_F(CheckCommand, TableColumnsNeverRunTogether)
    {
        auto oneHalf = std::make_unique<test::MatrixBox>();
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
            std::istringstream fields(line);
            std::vector<std::string> words;
            for (std::string word; fields >> word;)
                words.push_back(word);
            EXPECT_EQ(words.size(), 10u) << line;
        }
        EXPECT_EQ(rows, 3u);
    }

    // A list of runs with CR LF line ends on standard input failed every run: "run1.big\r" is no file.
    TEST_F(CheckCommand, RunNamesOnStandardInputMayEndInCrLf)
    {
        const std::string list = m_good[0] + "\r\n" + m_good[1] + "\r\n";
        test::writeBytes(m_dir / "list.txt", list.data(), list.size());
        const CliRun run = test::runCliRedirected(m_dir, { "check", "-" }, "<list.txt");
        EXPECT_EQ(run.code, 0) << run.err;
        EXPECT_NE(run.out.find("flagged: 0 of 2\n"), std::string::npos) << run.out;
    }

} // namespace
} // namespace velofold
