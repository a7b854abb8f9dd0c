/*
 * Compares runs of one measurement and reports the odd ones: a table goes to standard output, then
 * a message follows for each run that failed or was flagged. The names are expanded first, and
 * that expanded list is what checkFiles, the table and the messages all work from.
 */
#include "check.h"

#include "console.h"

#include "pipeline/runchecks.h"
#include "pipeline/runpool.h"

#include <cstdio>
#include <iostream>

namespace velofold::cli {

CLI::App* addCheckCommand(CLI::App& app, CheckOptions& options)
{
    CLI::App* command = app.add_subcommand("check",
        "Compare runs of one measurement with each other before they are summed: print a table and flag a run "
        "whose shift strays from the median, whose folded spectrum does not match the sum of the others within "
        "counting noise or whose pulse-height spectrum has moved");
    command->add_option("RUN.big", options.files, "Runs to compare; - reads names from standard input, one a line")
        ->required();
    command->add_option("-j,--jobs", options.jobs, "Runs read at once (default: the processor's cores)")
        ->check(CLI::Range(1u, 1024u));
    return command;
}

namespace {

    int check(const CheckOptions& options)
    {
        const std::vector<std::string> runs = expandRunNames(options.files, std::cin);
        if (runs.empty())
            throw UsageError { "no run to check" };
        // 0 stands for "no -j given"; a typed 0 is already refused by the option's range.
        const CheckReport report = checkFiles(runs, options.jobs == 0 ? defaultJobs() : options.jobs);
        const std::string table = formatCheckTable(runs, report);
        // Output is buffered, so a full disk may show only at the flush; both results are tested.
        if (std::fwrite(table.data(), 1, table.size(), stdout) != table.size() || std::fflush(stdout) != 0) {
            printError("cannot write the table to standard output");
            return 1;
        }
        for (std::size_t k = 0; k < runs.size(); ++k) {
            // report.runs follows the order of the expanded names, so k means the same run in
            // both.
            const CheckedRun& run = report.runs[k];
            if (!run.ok)
                printError(run.message);
            else if (run.verdict.flags != 0)
                printError(runs[k] + ": " + flagReasons(run.verdict));
        }
        // A flagged run gives exit code 1 just as an unreadable one does.
        return report.flagged + report.failed > 0 ? 1 : 0;
    }

} // namespace

int runCheck(const CheckOptions& options)
{
    return runSubcommand([&] { return check(options); });
}

} // namespace velofold::cli
