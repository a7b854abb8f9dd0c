#pragma once

#include "drawn.h"
#include "outputkinds.h"
#include "plotsize.h"

#include "analysis/autoshift.h"
#include "analysis/bestwindow.h"
#include "calibration/calibrationfile.h"
#include "files/outputcheck.h"
#include "text/cell.h"
#include "text/result.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velofold {

struct SpectrumStore;
struct CheckedRun;
class WriteBatch;

// What a series does with every run.
struct SeriesPlan {
    bool autoShift = false;
    std::int32_t shift = 0;
    std::uint32_t low = 1; // typed bounds, as fold takes them
    std::uint32_t high = 128;
    bool bestWindow = false;
    bool shiftOverBand = false; // as FoldChoice::shiftOverBand: a series that fits finds its shifts as fit does
    bool windowAsked = false; // as FoldChoice::windowAsked
    std::string outDir;
    // outDir was made for this series, empty: its outputs are formed in a twin of it that takes its place at the end
    // (WriteBatch::fillWhole).
    bool outDirMade = false;
    std::vector<const OutputKind*> outputs; // each run's, of outputKinds() with a suffix, in its order
    PlotSize pngSize;
    // The velocities of the tables; without a calibration they give channel numbers.
    std::string calibrationPath;
    const CalibrationRecord* calibration = nullptr;
    // When set, a run's outputs are checked before any is written: none may land on these inputs, nor on the
    // outputs `written` (the summary).
    const InputFiles* inputs = nullptr;
    std::vector<NamedOutput> written;

    bool asks(std::string_view option) const;
};

struct RunResult {
    bool ok = false;
    std::string message; // why the run failed
    std::vector<Message> notes; // on a run that did not fail
    std::uint64_t totalCounts = 0;
    std::uint64_t windowCounts = 0;
    std::int32_t shift = 0;
    FoldShiftFit fit; // with an automatic shift
    std::uint32_t low = 0; // the window folded, ordered and clamped
    std::uint32_t high = 0;
    BestWindow best; // with --best-window
    std::vector<Cell> extensionValues;
    std::vector<std::size_t> batched; // where its outputs stand in the batch that writes them
};

// What a per-run addition (a velocity calibration, a fit) brings: columns of its own in the summary, and for every
// run their values. apply reads the reduced store of one run and its figures so far (the shift and how it was
// found, the window), and is called from several threads at once, so it may only read what it shares.
struct RunExtension {
    struct Output {
        std::vector<Cell> values; // one per column
        std::string error; // not empty: the run fails with it
        std::vector<Message> notes; // remarks in the summary on a run that did not fail
    };
    std::vector<std::string> columns;
    std::function<Output(const SpectrumStore& store, const std::string& run, const RunResult& folded)> apply;
};

// Both additions as one: first's columns, then second's; a run's notes first's then second's, and first's error
// fails it before second runs. Either may be empty.
RunExtension chainExtensions(std::optional<RunExtension> first, std::optional<RunExtension> second);

// What a velocity calibration adds to every run: its figures in the summary, and a note on a run folded at another
// shift than the calibration's.
RunExtension calibrationExtension(CalibrationRecord record);

// Draws the store's plot into PNG bytes, or says why it cannot.
using PngDrawer = std::function<Drawn(SpectrumStore& store, std::int32_t shift, PlotSize size)>;
// Readies the drawing (starts Qt); true when the drawer may then be called from any thread at once.
using PngPreparer = std::function<bool()>;

// Folds one run alone, as fold would, and adds its chosen outputs to the batch as plan.outDir/<stem><suffix> (.spc,
// .dat, .txt, then the .png); they are written when the batch is committed. store is scratch; extension and drawPng
// may be empty.
RunResult foldRun(const std::string& run, const std::string& stem, const SeriesPlan& plan, SpectrumStore& store,
    const RunExtension* extension, const PngDrawer& drawPng, WriteBatch& batch);

// The name of a run's outputs: its file name without the folder and without a final ".big".
std::string outputStem(const std::string& run);

struct SeriesStems {
    std::vector<std::string> stems; // one per run
    // Not empty for a run with an output that would land on an earlier run's (the same name, or another name that
    // leads to the same file through a link): that run fails with it.
    std::vector<std::string> clashes;
};

// The runs' stems, and their outputs compared by the files their names lead to (plan.outDir must exist). A series
// without per-run outputs has no clashes.
SeriesStems seriesStems(const std::vector<std::string>& runs, const SeriesPlan& plan);

// Folds every run (foldRun) over `jobs` threads and returns their results in the order given. Runs with a clash in
// stems fail with it. Every output is written in one batch, committed when all runs are folded: on return, each
// written output is whole and on disk, and a run whose output could not be written has failed with the reason.
// drawPng is called on the calling thread, one plot at a time (Qt's application object and fonts belong to one
// thread), unless preparePng, run first on the calling thread while the other threads fold, says it may be called
// from any.
std::vector<RunResult> foldSeries(const std::vector<std::string>& runs, const SeriesStems& stems,
    const SeriesPlan& plan, const RunExtension* extension, unsigned jobs, const PngDrawer& drawPng,
    const PngPreparer& preparePng = {});

// The summary table (CSV): its header line, then a line per run. checked is the run's line of the check (with
// --check), extension the calibration's columns; both may be null. The message column holds why a run failed, or
// its notes, "; " between them.
std::string seriesSummaryHeader(bool check, const RunExtension* extension);
std::string seriesSummaryLine(const std::string& run, const RunResult& result, const SeriesPlan& plan,
    const CheckedRun* checked, const RunExtension* extension);

} // namespace velofold
