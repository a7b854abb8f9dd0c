#pragma once

#include <CLI/CLI.hpp>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace velofold::cli {

struct SeriesOptions {
    std::vector<std::string> files; // "-" reads names from standard input
    std::string shift; // an integer, or "auto"; empty: 0, or with a fit the calibration's
    std::string window; // typed bounds; empty: 1:128, or with a fit the best window
    bool bestWindow = false;
    std::string outDir = ".";
    // Each run's outputs asked for, by their options (pipeline/outputkinds.h): "--spc", "--png"...
    std::map<std::string, bool, std::less<>> outputs;
    std::string calibrationPath;
    std::string pngSize = "800x500";
    unsigned jobs = 0; // 0: the cores
    std::string summaryPath; // empty or "-": standard output
    bool check = false;
    std::string fitModel; // empty: no fit
    std::string absorber; // of --fit; empty: thin
    std::string sourceWidth; // empty: the natural width
    std::vector<std::string> starts;
    std::vector<std::string> fixes;
    std::vector<std::string> links;
    std::string share; // KEY[,KEY...]: one joint fit with these common to every run
    std::vector<std::string> dists; // siteN.field=LOW:HIGH:STEP, as fit's
    std::optional<int> components; // a bdist as a sum of N Gaussian components
    std::vector<std::string> laws; // PARAMETER=LAW
    std::string temperaturesPath; // NAME KELVIN a line
    std::string trendPath; // .pdf or .svg
    std::string xFromName; // a regex
    std::string xLabel; // the trend's x axis title
    std::vector<std::string> panels; // the trend's parameters, as the summary names them
    std::vector<std::string> names; // siteN=NAME
};

// Registers `series` on the application; the returned command runs runSeries when parsing chose it.
CLI::App* addSeriesCommand(CLI::App& app, SeriesOptions& options);

// Exit code: 0 every run folded (and passed the check, and was fitted), 1 a run failed (or was flagged, or its fit
// was refused) or the summary or the trend could not be written, 2 a bad option value.
int runSeries(const SeriesOptions& options);

} // namespace velofold::cli
