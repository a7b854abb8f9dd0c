#include "run.h"

#include "calibrate.h"
#include "check.h"
#include "fold.h"
#include "series.h"
#include "simulate.h"

#include "velofold/version.h"

#include <CLI/CLI.hpp>

namespace velofold::cli {

int Run(int argc, char** argv)
{
    CLI::App app { "Sums Mossbauer .big runs, folds them and writes .spc, .dat and .big files.", "velofold-cli" };
    app.set_version_flag("--version", std::string(kVersion));
    app.require_subcommand(1);
    app.footer("Exit status:\n  0  done\n  1  a file could not be opened, read or written (the message names it); "
               "series and check: a run failed or was flagged\n  2  a usage error");

    FoldOptions fold;
    CLI::App* foldCommand = addFoldCommand(app, fold);
    CalibrateOptions calibrate;
    CLI::App* calibrateCommand = addCalibrateCommand(app, calibrate);
    SimulateOptions simulate;
    CLI::App* simulateCommand = addSimulateCommand(app, simulate);
    SeriesOptions series;
    CLI::App* seriesCommand = addSeriesCommand(app, series);
    CheckOptions check;
    CLI::App* checkCommand = addCheckCommand(app, check);

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        // Help and version exit 0; every other parse failure is a usage error.
        return app.exit(error) == 0 ? 0 : 2;
    }
    if (foldCommand->parsed())
        return runFold(fold);
    if (calibrateCommand->parsed())
        return runCalibrate(calibrate);
    if (simulateCommand->parsed())
        return runSimulate(simulate);
    if (seriesCommand->parsed())
        return runSeries(series);
    if (checkCommand->parsed())
        return runCheck(check);
    return 2;
}

} // namespace velofold::cli
