/*
 * Builds the tool's command line out of its subcommands, parses the arguments and runs the
 * subcommand chosen. Each add function ties a subcommand to an options struct local to run(), the
 * parse fills that struct, and the matching run function reads it. A parse that ends in help, the
 * version or a usage error returns before a subcommand runs. The exit code passes through
 * finishStandardOutput wherever standard output was used.
 */
#include "run.h"

#include "calibrate.h"
#include "check.h"
#include "console.h"
#include "fit.h"
#include "fold.h"
#include "series.h"
#include "simulate.h"

#include "text/escape.h"
#include "velofold/version.h"

#include <CLI/CLI.hpp>

#include <cstdio>
#include <sstream>

namespace velofold::cli {

int run(int argc, char** argv)
{
    CLI::App app { "Sums Mossbauer .big runs, folds them and writes .spc, .dat and .big files.", "velofold-cli" };
    app.set_version_flag("--version", std::string(kVersion));
    app.require_subcommand(1);
    app.footer("Exit status:\n  0  done\n  1  a file could not be opened, read or written (the message names it); "
               "series and check: a run failed or was flagged\n  2  a usage error");

    // The parse writes into these structs through what the add functions bind, so they have to
    // stay in place until the chosen subcommand has returned.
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
    FitOptions fit;
    CLI::App* fitCommand = addFitCommand(app, fit);
    refuseEmptyValues(app);

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        // Help and version exit 0; every other parse failure is a usage error, whose message may quote an argument.
        if (error.get_exit_code() == 0) {
            // Through stdio, like the summary, so that a lost help or version text is reported with its reason.
            std::ostringstream text;
            const int code = app.exit(error, text, text);
            std::fwrite(text.str().data(), 1, text.str().size(), stdout);
            return finishStandardOutput(code);
        }
        const std::string message = escapeControls(error.what()) + "\nRun with --help for more information.\n";
        std::fwrite(message.data(), 1, message.size(), stderr);
        return 2;
    }
    // require_subcommand(1) lets the parse succeed with exactly one subcommand, so one branch
    // below replaces this starting value.
    int code = 2;
    if (foldCommand->parsed())
        code = runFold(fold);
    else if (calibrateCommand->parsed())
        code = runCalibrate(calibrate);
    else if (simulateCommand->parsed())
        code = runSimulate(simulate);
    else if (seriesCommand->parsed())
        code = runSeries(series);
    else if (checkCommand->parsed())
        code = runCheck(check);
    else if (fitCommand->parsed())
        code = runFit(fit);
    return finishStandardOutput(code);
}

} // namespace velofold::cli
