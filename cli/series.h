#pragma once

#include <CLI/CLI.hpp>

#include <string>
#include <vector>

namespace velofold::cli {

struct SeriesOptions {
    std::vector<std::string> files; // "-" reads names from standard input
    std::string shift = "0"; // an integer, or "auto"
    std::string window = "1:128";
    bool bestWindow = false;
    std::string outDir = ".";
    bool spc = false;
    bool dat = false;
    bool png = false;
    bool table = false;
    std::string calibrationPath;
    std::string pngSize = "800x500";
    unsigned jobs = 0; // 0: the cores
    std::string summaryPath; // empty or "-": standard output
    bool check = false;
};

// Registers `series` on the application; the returned command runs runSeries when parsing chose it.
CLI::App* addSeriesCommand(CLI::App& app, SeriesOptions& options);

// Exit code: 0 every run folded (and passed the check), 1 a run failed (or was flagged) or the summary could not be
// written, 2 a bad option value.
int runSeries(const SeriesOptions& options);

} // namespace velofold::cli
