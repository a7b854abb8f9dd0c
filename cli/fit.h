#pragma once

#include <CLI/CLI.hpp>

#include <optional>
#include <string>
#include <vector>

namespace velofold::cli {

struct FitOptions {
    std::vector<std::string> files;
    std::string calibrationPath;
    std::vector<std::string> models;
    std::string shift; // empty: the calibration's
    std::string window; // empty: the best window
    bool bestWindow = false;
    std::string baseline = "flat";
    bool freeRatio = false;
    bool freeOuterRatio = false;
    bool texture = false;
    std::string beam; // "theta,phi"; empty: a powder's or a texture's
    std::string lineshape = "lorentzian";
    std::vector<std::string> couples; // siteN or siteN.is=a+b*B
    std::string absorber; // empty: thin
    std::string sourceWidth; // empty: the natural width
    std::vector<std::string> dists; // siteN.field=LOW:HIGH:STEP
    std::optional<int> components; // a bdist as a sum of Gaussian components
    std::vector<std::string> starts;
    std::vector<std::string> fixes;
    std::vector<std::string> links;
    std::vector<std::string> names; // siteN=NAME
    bool each = false; // every run its own spectrum, fitted at once with share common to all
    std::string share; // KEY[,KEY...]
    std::string jsonPath;
    std::string reportPath; // .pdf or .svg
    bool transmission = false; // the report's spectrum as relative transmission
    // A folded table's: its velocity and counts columns "V,N", and what its velocities are relative to.
    std::string columns;
    std::string velocityReference; // empty: alpha-iron
    std::string sourceShift;
};

// Registers `fit` on the application; the returned command runs runFit when parsing chose it.
CLI::App* addFitCommand(CLI::App& app, FitOptions& options);

// Exit code: 0 fitted, 1 a file could not be read or written or the fit is refused (the reason on standard error),
// 2 a usage error.
int runFit(const FitOptions& options);

} // namespace velofold::cli
