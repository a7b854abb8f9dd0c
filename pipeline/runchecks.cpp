/*
 * Compares runs with each other and words the outcome. The files are read twice: the first pass
 * profiles each run, a common shift and band are chosen from the profiles, and the second pass
 * folds each run at that basis, so that the folds can be compared. The verdicts then go back to
 * the places of their runs in the report, from which the table, the flag names and the reasons are
 * made. runsThatPass builds on the same report to choose the runs to sum.
 */
#include "runchecks.h"

#include "runpool.h"

#include "files/bigfile.h"
#include "text/escape.h"
#include "text/numbers.h"

#include <cstdlib>

namespace velofold {

namespace {
    // At least one space before every column, however wide its value.
    std::string padLeft(const std::string& text, std::size_t width)
    {
        // "123" in width 7 gets 4 spaces. Text as long as the width or longer gets one and pushes
        // the rest of its line to the right.
        return std::string(text.size() >= width ? 1 : width - text.size(), ' ') + text;
    }

    std::string padRight(const std::string& text, std::size_t width)
    {
        return text + std::string(text.size() >= width ? 1 : width - text.size(), ' ');
    }

    // A dash marks a test that was not made, so that its chi2 is not taken for a result.
    std::string tested(const Consistency& test, int decimals)
    {
        return test.tested ? formatFixed(test.chi2PerDegree, decimals) : "-";
    }

} // namespace

namespace {

    // One table serves flagNames and flagReasons, so both list the causes in the same order. A
    // flag bit without a row here would show neither a name nor a reason.
    struct FlagRule {
        RunFlag bit;
        const char* name;
        std::string (*reason)(const RunVerdict& verdict); // with the figures and limits behind it
    };

    // In the order the names and reasons are listed, the causes a run cannot be compared by first.
    const FlagRule kFlagRules[] = {
        { kFlagShift, "shift",
            [](const RunVerdict& verdict) -> std::string {
                // The flag can be set while the offset is within the tolerance; the cause is then
                // the undecided median.
                return std::abs(verdict.shiftOffset) > kShiftTolerance
                    ? "its shift lies " + std::to_string(verdict.shiftOffset) + " channels from the median"
                    : "the runs' shifts split into groups of equal weight, so no median decides which is right";
            } },
        { kFlagEmpty, "empty", [](const RunVerdict&) -> std::string { return "no counts in the band"; } },
        { kFlagDuplicate, "duplicate",
            [](const RunVerdict& verdict) {
                // duplicateOf counts from 0 in the list as given, the message from 1: index 0
                // reads as run 1.
                return "the same counts as run " + std::to_string(verdict.duplicateOf + 1)
                    + " (a copy, or one file named twice)";
            } },
        { kFlagTooAlike, "too-alike",
            [](const RunVerdict& verdict) {
                // Either test may not have been made, so both figures go through tested().
                return "it agrees with the others far better than counting noise allows (chi2 "
                    + tested(verdict.spectrum, 3) + " per channel, lower limit "
                    + formatFixed(verdict.spectrum.lowerLimit, 3) + "; pulse height " + tested(verdict.pulseHeight, 3)
                    + ", lower limit " + formatFixed(verdict.pulseHeight.lowerLimit, 3)
                    + "): a copy or part of another run";
            } },
        { kFlagSpectrum, "spectrum",
            [](const RunVerdict& verdict) {
                return "its folded spectrum differs from the others' (chi2 "
                    + formatFixed(verdict.spectrum.chi2PerDegree, 3) + " per channel, limit "
                    + formatFixed(verdict.spectrum.limit, 3) + ")";
            } },
        { kFlagPulseHeight, "pulse-height",
            [](const RunVerdict& verdict) {
                // movedFraction and its limit are fractions of 1: 0.034 is shown as 3.4 %.
                return "its pulse-height spectrum has moved (chi2 " + formatFixed(verdict.pulseHeight.chi2PerDegree, 3)
                    + " per row, limit " + formatFixed(verdict.pulseHeight.limit, 3) + "; "
                    + formatFixed(100.0 * verdict.movedFraction, 1) + " % of its counts moved, limit "
                    + formatFixed(100.0 * kMovedFractionLimit, 1) + " %; centroid moved "
                    + formatFixed(verdict.centroidShift, 2) + " rows)";
            } },
    };

} // namespace

std::string flagReasons(const RunVerdict& verdict)
{
    std::string text;
    // The order comes from the table, not from the values of the bits.
    for (const FlagRule& rule : kFlagRules)
        if (verdict.flags & rule.bit)
            text += (text.empty() ? "" : "; ") + rule.reason(verdict);
    return text;
}

// Reads report.runs by the index of runs, so both must come from the same checkFiles call, in the
// same order.
std::string formatCheckTable(const std::vector<std::string>& runs, const CheckReport& report)
{
    std::string table = "basis: shift " + std::to_string(report.basis.shift) + ", band "
        + std::to_string(report.basis.low) + ":" + std::to_string(report.basis.high) + " (medians of the runs' own)\n";
    // The limits depend on the channels and rows with counts, which good runs share.
    for (const CheckedRun& run : report.runs)
        if (run.ok && run.verdict.spectrum.tested && run.verdict.pulseHeight.tested) {
            // The first run with both tests made supplies the limits for the whole table. When no
            // run has both, the line is left out.
            table += "limits: shift within " + std::to_string(kShiftTolerance)
                + " channel of the median; chi2 per degree of freedom " + formatFixed(run.verdict.spectrum.limit, 3)
                + " (" + std::to_string(run.verdict.spectrum.degrees) + ") for the folded spectrum, "
                + formatFixed(run.verdict.pulseHeight.limit, 3) + " (" + std::to_string(run.verdict.pulseHeight.degrees)
                + ") for the pulse-height spectrum, which must also have moved "
                + formatFixed(100.0 * kMovedFractionLimit, 1) + " % of its counts\n";
            break;
        }
    table += "  total-counts   band-counts  shift  own-chi2  consistency  pulse-height  moved-%  centroid  "
             "verdict          run\n";
    for (std::size_t k = 0; k < runs.size(); ++k) {
        const CheckedRun& run = report.runs[k];
        if (!run.ok) {
            // The widths match those of a good run below and the header above; a change to one
            // must be made in all three.
            table += padLeft("-", 14) + padLeft("-", 14) + padLeft("-", 7) + padLeft("-", 10) + padLeft("-", 13)
                + padLeft("-", 14) + padLeft("-", 9) + padLeft("-", 10) + "  " + padRight("failed", 17)
                + escapeControls(runs[k]) + '\n';
            continue;
        }
        const RunVerdict& verdict = run.verdict;
        table += padLeft(std::to_string(run.profile.totalCounts), 14) + padLeft(std::to_string(run.bandCounts), 14)
            + padLeft(std::to_string(run.profile.shift.shift), 7)
            + padLeft(formatFixed(run.profile.shift.chi2PerDegree, 3), 10) + padLeft(tested(verdict.spectrum, 3), 13)
            + padLeft(tested(verdict.pulseHeight, 3), 14)
            + padLeft(verdict.pulseHeight.tested ? formatFixed(100.0 * verdict.movedFraction, 2) : "-", 9)
            + padLeft(verdict.pulseHeight.tested ? formatFixed(verdict.centroidShift, 3) : "-", 10) + "  "
            + padRight(verdict.flags == 0 ? "ok" : flagNames(verdict.flags), 17) + escapeControls(runs[k]) + '\n';
    }
    // The total includes runs that failed to read: ten runs with one unreadable and two flagged
    // give 2 of 10.
    table += "flagged: " + std::to_string(report.flagged) + " of " + std::to_string(runs.size()) + '\n';
    return table;
}

std::string flagNames(unsigned flags)
{
    std::string names;
    for (const FlagRule& rule : kFlagRules)
        if (flags & rule.bit)
            names += (names.empty() ? "" : "+") + std::string(rule.name);
    return names;
}

CheckReport checkFiles(const std::vector<std::string>& runs, unsigned jobs)
{
    CheckReport report;
    // Sized before the threads start: each then writes only the element of its own index, which
    // needs no lock and never moves.
    report.runs.resize(runs.size());
    RunPool pool(jobs, "check: profiles");
    pool.run(runs.size(), [&](std::size_t k, SpectrumStore& store) {
        CheckedRun& run = report.runs[k];
        RunShape shape = RunShape::Matrix;
        if (const FileResult loaded = loadRunFilesToReduce(store, { runs[k] }, shape); !loaded) {
            run.message = loaded.message;
            return;
        }
        run.profile = profileRun(store);
        run.ok = true;
    });

    std::vector<RunProfile> profiles;
    for (const CheckedRun& run : report.runs)
        if (run.ok)
            profiles.push_back(run.profile);
    // The basis needs the profiles of all readable runs, so it waits until the first pool has
    // finished.
    report.basis = chooseBasis(profiles);

    // The second reading: a few kilobytes a run are kept, not the matrices.
    std::vector<RunFold> folds(runs.size());
    RunPool folding(jobs, "check: folds");
    folding.run(runs.size(), [&](std::size_t k, SpectrumStore& store) {
        CheckedRun& run = report.runs[k];
        if (!run.ok)
            return;
        RunShape shape = RunShape::Matrix;
        if (const FileResult loaded = loadRunFilesToReduce(store, { runs[k] }, shape); !loaded) {
            // A file can fail now though it was read before. The run then leaves the comparison,
            // but the basis its profile helped to choose stays.
            run.ok = false;
            run.message = loaded.message;
            return;
        }
        folds[k] = foldAtBasis(store, report.basis);
        run.bandCounts = folds[k].bandCounts;
    });

    // The second reading may have dropped runs, so the profiles are gathered again. The three
    // vectors run in step: position r in each belongs to the run at readable[r].
    std::vector<std::size_t> readable;
    profiles.clear();
    std::vector<RunFold> readableFolds;
    for (std::size_t k = 0; k < runs.size(); ++k)
        if (report.runs[k].ok) {
            readable.push_back(k);
            profiles.push_back(report.runs[k].profile);
            readableFolds.push_back(folds[k]);
        }
    const std::vector<RunVerdict> verdicts = checkRuns(profiles, readableFolds, report.basis);
    for (std::size_t r = 0; r < readable.size(); ++r) {
        report.runs[readable[r]].verdict = verdicts[r];
        // The comparison counts among readable runs only. With run 1 of 0..3 unreadable, readable
        // is 0, 2, 3, and a duplicateOf of 1 becomes 2. This is done for every verdict, duplicate
        // or not, so the index must be valid in each.
        report.runs[readable[r]].verdict.duplicateOf = readable[verdicts[r].duplicateOf];
        // Adds one per flagged run, however many flags it has.
        report.flagged += verdicts[r].flags != 0;
    }
    report.failed = runs.size() - readable.size();
    return report;
}

// passing.runs is set only at the very end, so each early return leaves it without a value, which
// tells the caller of the failure.
PassingRuns runsThatPass(const std::vector<std::string>& runs)
{
    PassingRuns passing;
    const CheckReport report = checkFiles(runs, defaultJobs());
    std::vector<std::string> kept;
    std::vector<RunVerdict> verdicts;
    for (const CheckedRun& run : report.runs)
        verdicts.push_back(run.verdict);
    for (std::size_t k = 0; k < runs.size(); ++k) {
        const CheckedRun& run = report.runs[k];
        // One unreadable run ends the choice, rather than being left out like a flagged one.
        // Messages on runs flagged before it are kept.
        if (!run.ok) {
            passing.messages.push_back(run.message);
            return passing;
        }
        if (run.verdict.flags == 0)
            kept.push_back(runs[k]);
        else
            passing.messages.push_back("left out " + runs[k] + ": " + flagReasons(run.verdict));
    }
    // Every run was readable by this point, so each verdict comes from the comparison and none is
    // a default.
    if (const std::string undecided = undecidedRuns(verdicts); !undecided.empty()) {
        passing.messages.push_back(undecided);
        return passing;
    }
    passing.runs = std::move(kept);
    return passing;
}

} // namespace velofold
