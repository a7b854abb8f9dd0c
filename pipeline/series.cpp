#include "series.h"

#include "fold.h"
#include "runchecks.h"
#include "runpool.h"

#include "calibration/calibrationfile.h"
#include "files/atomicwrite.h"
#include "files/bigfile.h"
#include "files/outputtarget.h"
#include "plot/mapping.h"
#include "store/reduction.h"
#include "text/csv.h"
#include "text/numbers.h"

#include <atomic>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <tuple>
#include <type_traits>

namespace velofold {

namespace {

    // Everything but the matrices and the derived arrays (which a load and a reduction rewrite) as a fresh store
    // has it: whatever a run's outputs read, none of it comes from the runs its thread did before.
    void resetSettings(SpectrumStore& store)
    {
        // The byte copy below is defined only for a trivially copyable type, and offsetof needs
        // standard layout. A member such as a std::string or std::vector in the store stops the
        // build here instead of being copied byte by byte.
        static_assert(std::is_trivially_copyable_v<SpectrumStore> && std::is_standard_layout_v<SpectrumStore>);
        // The split rests on the order of the store's members: AmpLow and all after it are reset,
        // those before it keep what the previous run left. A new setting declared ahead of AmpLow
        // would leak from run to run.
        constexpr std::size_t from = offsetof(SpectrumStore, AmpLow);
        struct Settings {
            char bytes[sizeof(SpectrumStore) - from];
        };
        // Built once, at the first call, and then only read; the language makes this
        // initialization safe when several threads arrive together. The blank store goes on the
        // heap because it is about 2 MB, and is freed as soon as its tail is copied.
        static const Settings fresh = [] {
            Settings settings;
            const auto blank = std::make_unique<SpectrumStore>();
            std::memcpy(settings.bytes, reinterpret_cast<const char*>(blank.get()) + from, sizeof settings.bytes);
            return settings;
        }();
        std::memcpy(reinterpret_cast<char*>(&store) + from, fresh.bytes, sizeof fresh.bytes);
    }

    // Rows 0..127 as loaded, after a reduction: its row totals hold rows 1..127 (a rotation moves no count between
    // rows), so only row 0 is summed again.
    std::uint64_t totalCounts(const SpectrumStore& store)
    {
        std::uint64_t total = 0;
        for (std::uint32_t count : store.SumMatrix[0])
            total += count;
        // Must follow a fold of the same run: before it, these totals would still belong to
        // whatever the store held earlier. Entry 0 is left out because row 0 was summed directly
        // above.
        for (int i = 1; i <= kMeasuredRows; ++i)
            total += store.AmplitudeSpectrum[i];
        return total;
    }

} // namespace

bool SeriesPlan::asks(std::string_view option) const
{
    for (const OutputKind* kind : outputs)
        if (kind->option == option)
            return true;
    return false;
}

RunExtension calibrationExtension(CalibrationRecord read)
{
    const auto record = std::make_shared<const CalibrationRecord>(std::move(read));
    RunExtension extension;
    static constexpr const char* kFigures[] = { "velocity-per-channel", "zero-channel", "vmax" };
    for (const char* key : kFigures)
        extension.columns.push_back(fieldColumnName(key));
    extension.columns.push_back("calibration_shift");
    extension.apply = [record](const SpectrumStore& store, const std::string&, const RunResult&) {
        RunExtension::Output output;
        for (const char* key : kFigures) {
            const CalibrationField& field = calibrationField(key);
            const double value = record->calibration.*field.value;
            output.values.push_back(
                field.significant ? significantCell(value, field.digits) : decimalsCell(value, field.digits));
        }
        output.values.push_back(integerCell(record->shift));
        // The velocities hold for the shift the calibration was made at; another rotates them.
        if (signedShift(store.FoldShift) != record->shift)
            output.notes.push_back(note("folded at shift " + std::to_string(store.FoldShift)
                + " but the calibration was made at shift " + std::to_string(record->shift)));
        return output;
    };
    return extension;
}

RunExtension chainExtensions(std::optional<RunExtension> first, std::optional<RunExtension> second)
{
    if (!first)
        return second ? std::move(*second) : RunExtension {};
    if (!second)
        return std::move(*first);
    RunExtension chained;
    chained.columns = first->columns;
    chained.columns.insert(chained.columns.end(), second->columns.begin(), second->columns.end());
    const std::size_t firstColumns = first->columns.size();
    chained.apply = [firstColumns, first = std::move(first->apply), second = std::move(second->apply)](
                        const SpectrumStore& store, const std::string& run, const RunResult& folded) {
        RunExtension::Output output;
        if (first)
            output = first(store, run, folded);
        if (!output.error.empty())
            return output;
        // Each part's values stand under its own columns, whatever the other gave.
        output.values.resize(firstColumns);
        if (!second)
            return output;
        RunExtension::Output more = second(store, run, folded);
        output.values.insert(output.values.end(), more.values.begin(), more.values.end());
        output.error = std::move(more.error);
        output.notes.insert(output.notes.end(), more.notes.begin(), more.notes.end());
        return output;
    };
    return chained;
}

namespace {

    // What a line of the summary is made from.
    struct SummaryRow {
        const std::string& run;
        const RunResult& result;
        const SeriesPlan& plan;
        const CheckedRun* checked;
    };

    struct SummaryColumn {
        const char* name;
        std::string (*field)(const SummaryRow& row); // the field as the CSV holds it
    };

    const SummaryColumn kRunColumns[] = {
        { "file", [](const SummaryRow& row) { return csvField(row.run); } },
        { "status", [](const SummaryRow& row) { return std::string(row.result.ok ? "ok" : "failed"); } },
    };

    // Empty for a run that failed.
    const SummaryColumn kFoldColumns[] = {
        { "total_counts", [](const SummaryRow& row) { return std::to_string(row.result.totalCounts); } },
        { "window_counts", [](const SummaryRow& row) { return std::to_string(row.result.windowCounts); } },
        { "shift", [](const SummaryRow& row) { return std::to_string(row.result.shift); } },
        { "chi2",
            [](const SummaryRow& row) {
                return row.plan.autoShift ? formatFixed(row.result.fit.chi2PerDegree, 3) : std::string();
            } },
        { "fold_offset",
            [](const SummaryRow& row) {
                return row.plan.autoShift ? formatFixed(row.result.fit.foldOffset, 2) : std::string();
            } },
        { "window_low", [](const SummaryRow& row) { return std::to_string(row.result.low); } },
        { "window_high", [](const SummaryRow& row) { return std::to_string(row.result.high); } },
        { "significance",
            [](const SummaryRow& row) {
                return row.plan.bestWindow && row.result.best.found ? formatFixed(row.result.best.significance, 3)
                                                                    : std::string();
            } },
    };

    std::string testedFixed(const Consistency& test, double value, int decimals)
    {
        return test.tested ? formatFixed(value, decimals) : std::string();
    }

    // With --check; empty for a run the check could not read.
    const SummaryColumn kCheckColumns[] = {
        { "check",
            [](const SummaryRow& row) { return std::string(row.checked->verdict.flags == 0 ? "pass" : "flagged"); } },
        { "check_flags", [](const SummaryRow& row) { return flagNames(row.checked->verdict.flags); } },
        { "shift_offset", [](const SummaryRow& row) { return std::to_string(row.checked->verdict.shiftOffset); } },
        { "consistency_chi2",
            [](const SummaryRow& row) {
                const RunVerdict& verdict = row.checked->verdict;
                return testedFixed(verdict.spectrum, verdict.spectrum.chi2PerDegree, 3);
            } },
        { "pulse_height_chi2",
            [](const SummaryRow& row) {
                const RunVerdict& verdict = row.checked->verdict;
                return testedFixed(verdict.pulseHeight, verdict.pulseHeight.chi2PerDegree, 3);
            } },
        { "moved_fraction",
            [](const SummaryRow& row) {
                const RunVerdict& verdict = row.checked->verdict;
                return testedFixed(verdict.pulseHeight, verdict.movedFraction, 4);
            } },
        { "centroid_shift",
            [](const SummaryRow& row) {
                const RunVerdict& verdict = row.checked->verdict;
                return testedFixed(verdict.pulseHeight, verdict.centroidShift, 3);
            } },
    };

    // Why the run failed, or its notes.
    std::string messageField(const SummaryRow& row)
    {
        std::string message = row.result.ok ? std::string() : row.result.message;
        if (row.result.ok)
            for (const Message& remark : row.result.notes)
                message += (message.empty() ? "" : "; ") + messageLine(remark);
        if (row.checked && !row.checked->ok && message.empty())
            message = row.checked->message;
        return csvField(message);
    }

    template <std::size_t N>
    void addFields(std::string& line, const SummaryColumn (&columns)[N], const SummaryRow& row, bool shown)
    {
        for (const SummaryColumn& column : columns)
            line += ',' + (shown ? column.field(row) : std::string());
    }

    template <std::size_t N> void addNames(std::string& header, const SummaryColumn (&columns)[N])
    {
        for (const SummaryColumn& column : columns)
            header += ',' + std::string(column.name);
    }

} // namespace

std::string seriesSummaryHeader(bool check, const RunExtension* extension)
{
    std::string header;
    addNames(header, kRunColumns);
    addNames(header, kFoldColumns);
    if (check)
        addNames(header, kCheckColumns);
    if (extension)
        for (const std::string& column : extension->columns)
            header += ',' + csvField(column);
    return header.substr(1) + ",message\n";
}

std::string seriesSummaryLine(const std::string& run, const RunResult& result, const SeriesPlan& plan,
    const CheckedRun* checked, const RunExtension* extension)
{
    const SummaryRow row { run, result, plan, checked };
    std::string line;
    addFields(line, kRunColumns, row, true);
    addFields(line, kFoldColumns, row, result.ok);
    if (checked)
        addFields(line, kCheckColumns, row, checked->ok);
    if (extension)
        for (std::size_t k = 0; k < extension->columns.size(); ++k)
            line += ',' + (k < result.extensionValues.size() ? csvField(formatCell(result.extensionValues[k])) : "");
    return line.substr(1) + ',' + messageField(row) + '\n';
}

std::string outputStem(const std::string& run)
{
    std::string name = std::filesystem::path(run).filename().string();
    // The length must exceed 4 so that a file named just ".big" keeps its name instead of giving
    // an empty stem. "data/run7.big" gives "run7", and "run7.dat" stays as it is.
    if (name.size() > 4 && name.compare(name.size() - 4, 4, ".big") == 0)
        name.resize(name.size() - 4);
    return name;
}

namespace {

    // Loads the run alone into the scratch store and folds it as the plan says; the result's figures, not its outputs.
    bool foldAlone(const std::string& run, const SeriesPlan& plan, SpectrumStore& store, RunResult& result)
    {
        resetSettings(store);
        RunShape shape = RunShape::Matrix;
        if (const FileResult loaded = loadRunFilesToReduce(store, { run }, shape); !loaded) {
            result.message = loaded.message;
            return false;
        }
        const FoldChoice asked { plan.low, plan.high, plan.autoShift, plan.shift, plan.bestWindow, plan.shiftOverBand,
            plan.windowAsked };
        if (const std::optional<std::string> moot = mootWindowNote(asked, shape))
            result.notes.push_back(note(*moot));
        const FoldChoice choice = choiceForShape(asked, shape);
        const FoldOutcome folded = foldLoaded(store, choice);
        result.shift = folded.shift;
        result.fit = folded.fit;
        result.best = folded.best;
        result.totalCounts = totalCounts(store);
        if (choice.bestWindow && !folded.best.found)
            result.notes.push_back(note("no amplitude window has a positive baseline; kept the typed window"));
        result.low = store.AmpLow;
        result.high = store.AmpHigh;
        for (std::uint64_t count : store.FoldedSpectrum)
            result.windowCounts += count;
        return true;
    }

    // The run's outputs in the order written, every one named after base: those made here, then the figures.
    std::vector<NamedOutput> runOutputs(const std::string& base, const SeriesPlan& plan)
    {
        std::vector<NamedOutput> outputs;
        for (const bool drawn : { false, true })
            for (const OutputKind* kind : plan.outputs)
                if ((kind->bytes == nullptr) == drawn)
                    outputs.push_back({ kind->option, base + kind->suffix, -1, kind->matrix });
        return outputs;
    }

    // Adds what the run makes to the batch; false, with the message in result, at the first that cannot be formed.
    // Where each output leads, found when the outputs were checked just before: the batch need not walk the names
    // again.
    struct CheckedOutputs {
        std::vector<NamedOutput> outputs;
        std::vector<OutputTarget> targets;

        const OutputTarget* find(const std::string& name) const
        {
            // The two lists are parallel, entry k of one belonging to entry k of the other; the
            // double bound keeps the lookup in range should targets be the shorter.
            for (std::size_t k = 0; k < outputs.size() && k < targets.size(); ++k)
                if (outputs[k].name == name)
                    return &targets[k];
            return nullptr;
        }
    };

    // Adds one of the run's outputs to the batch; false, with the message in result, when it cannot be formed.
    bool writeOutput(const std::string& name, const std::string& bytes, const CheckedOutputs& checked,
        WriteBatch& batch, RunResult& result)
    {
        const OutputTarget* target = checked.find(name);
        const std::size_t index = target ? batch.add(name, *target, bytes.data(), bytes.size())
                                         : batch.add(name, bytes.data(), bytes.size());
        result.batched.push_back(index);
        const FileResult formed = batch.added(index);
        if (!formed)
            result.message = formed.message;
        return formed.ok;
    }

    // Every output but the plot, which comes last.
    bool writeRunOutputs(const std::string& run, const std::string& base, const SeriesPlan& plan, SpectrumStore& store,
        const RunExtension::Output& extra, const CheckedOutputs& checked, WriteBatch& batch, RunResult& result)
    {
        const std::vector<std::string> runs { run };
        const OutputSource source { store, runs, store.FoldShift, plan.calibrationPath, plan.calibration };
        for (const OutputKind* kind : plan.outputs)
            if (kind->bytes && !writeOutput(base + kind->suffix, kind->bytes(source), checked, batch, result))
                return false;
        result.extensionValues = extra.values;
        // The fold's own note stands alone.
        if (result.notes.empty())
            result.notes = extra.notes;
        return true;
    }

    bool writeRunPng(const std::string& base, const SeriesPlan& plan, SpectrumStore& store, const PngDrawer& drawPng,
        const CheckedOutputs& checked, WriteBatch& batch, RunResult& result)
    {
        const Drawn png = drawPng ? drawPng(store, result.shift, plan.pngSize) : Drawn { {}, "no drawing" };
        if (!png.bytes) {
            result.message = "cannot draw the PNG plot: " + png.error;
            return false;
        }
        return writeOutput(base + outputKind("--png").suffix, *png.bytes, checked, batch, result);
    }

    // A run whose plot waits for the drawing to be ready: what the plot reads of its store, and where the plot goes.
    // That is the store from the folded spectrum on, and the summed counts only where the margins come from a
    // reduction over all rows (a narrower window): a few kilobytes, not the store's 2 MB.
    struct PendingPng {
        static constexpr std::size_t kDrawnFrom = offsetof(SpectrumStore, FoldedSpectrum);

        std::size_t run = 0;
        std::vector<char> drawn;
        std::vector<std::uint32_t> sums;
        std::string base;
        CheckedOutputs checked;

        void keep(const SpectrumStore& store)
        {
            const char* from = reinterpret_cast<const char*>(&store);
            drawn.assign(from + kDrawnFrom, from + sizeof(SpectrumStore));
            if (!marginsFollowLabels(store))
                sums.assign(&store.SumMatrix[0][0], &store.SumMatrix[0][0] + kRows * kColumns);
        }

        // Into a scratch store, whose other matrices hold another run's: the plot reads none of them.
        void restore(SpectrumStore& store) const
        {
            std::memcpy(reinterpret_cast<char*>(&store) + kDrawnFrom, drawn.data(), drawn.size());
            if (!sums.empty())
                std::memcpy(&store.SumMatrix[0][0], sums.data(), sums.size() * sizeof sums[0]);
        }
    };

    // Takes the run's plot to draw later, or declines (the plot is then drawn at once).
    using PngDeferral = std::function<bool(PendingPng&)>;

    RunResult foldOneRun(const std::string& run, const std::string& stem, const SeriesPlan& plan, SpectrumStore& store,
        const RunExtension* extension, const PngDrawer& drawPng, WriteBatch& batch, const PngDeferral* defer)
    {
        RunResult result;
        if (!foldAlone(run, plan, store, result))
            return result;
        RunExtension::Output extra;
        if (extension && extension->apply) {
            extra = extension->apply(store, run, result);
            if (!extra.error.empty()) {
                result.message = extra.error;
                return result;
            }
        }
        // All of the run's outputs are checked before the first is written: none may land on a run, the
        // calibration or the summary.
        const std::string base = (std::filesystem::path(plan.outDir) / stem).string();
        CheckedOutputs checked;
        if (plan.inputs) {
            checked.outputs = runOutputs(base, plan);
            if (std::optional<std::string> clash
                = findOutputClash(*plan.inputs, checked.outputs, plan.written, &checked.targets)) {
                result.message = std::move(*clash);
                return result;
            }
        }
        result.ok = writeRunOutputs(run, base, plan, store, extra, checked, batch, result);
        if (!result.ok || !plan.asks("--png"))
            return result;
        if (defer) {
            PendingPng pending { 0, {}, {}, base, std::move(checked) };
            if ((*defer)(pending))
                return result;
            checked = std::move(pending.checked);
        }
        result.ok = writeRunPng(base, plan, store, drawPng, checked, batch, result);
        return result;
    }

} // namespace

RunResult foldRun(const std::string& run, const std::string& stem, const SeriesPlan& plan, SpectrumStore& store,
    const RunExtension* extension, const PngDrawer& drawPng, WriteBatch& batch)
{
    return foldOneRun(run, stem, plan, store, extension, drawPng, batch, nullptr);
}

SeriesStems seriesStems(const std::vector<std::string>& runs, const SeriesPlan& plan)
{
    SeriesStems stems;
    stems.stems.resize(runs.size());
    stems.clashes.resize(runs.size());
    for (std::size_t k = 0; k < runs.size(); ++k)
        stems.stems[k] = outputStem(runs[k]);
    // Outputs are told apart by the file each name leads to, not by the name: a link in the folder can join two.
    using Key = std::tuple<bool, dev_t, ino_t, std::string>;
    struct Owner {
        std::size_t run;
        std::string name;
    };
    std::map<Key, Owner> owners;
    FolderMemo folders;
    for (std::size_t k = 0; k < runs.size(); ++k) {
        const std::string base = (std::filesystem::path(plan.outDir) / stems.stems[k]).string();
        const std::vector<NamedOutput> outputs = runOutputs(base, plan);
        std::vector<std::optional<Key>> keys;
        for (const NamedOutput& output : outputs) {
            // In a folder made for this series nothing stands yet, and no link can join two names: a name is its file.
            const FileIdentity identity = plan.outDirMade ? FileIdentity { true, false, 0, 0, output.name }
                                                          : identityOfName(output.name, &folders);
            // A name that leads nowhere fails its own write.
            keys.push_back(identity.known
                    ? std::optional(Key { identity.exists, identity.device, identity.inode, identity.path })
                    : std::nullopt);
            if (!keys.back())
                continue;
            if (const auto found = owners.find(*keys.back()); found != owners.end()) {
                const Owner& owner = found->second;
                stems.clashes[k] = "its outputs would overwrite those of " + runs[owner.run] + " (" + output.option
                    + " '" + output.name + "' is the same file as '" + owner.name + "')";
                break;
            }
        }
        // A run that fails keeps nobody else's outputs from being written.
        if (stems.clashes[k].empty())
            for (std::size_t j = 0; j < outputs.size(); ++j)
                if (keys[j])
                    owners.emplace(*keys[j], Owner { k, outputs[j].name });
    }
    return stems;
}

std::vector<RunResult> foldSeries(const std::vector<std::string>& runs, const SeriesStems& stems,
    const SeriesPlan& plan, const RunExtension* extension, unsigned jobs, const PngDrawer& drawPng,
    const PngPreparer& preparePng)
{
    RunPool pool(jobs, "series");
    // 0 while the drawing is being readied, then 1 when plots may be drawn on any thread, 2 on the calling one.
    const bool prepares = plan.asks("--png") && drawPng && preparePng;
    std::atomic<int> drawing { prepares ? 0 : 2 };
    const PngDrawer draw = [&pool, &drawPng, &drawing](SpectrumStore& store, std::int32_t shift, PlotSize size) {
        if (drawing.load(std::memory_order_acquire) == 1)
            return drawPng(store, shift, size);
        Drawn png;
        pool.onCallingThread([&] { png = drawPng(store, shift, size); });
        return png;
    };
    std::function<void()> prepare;
    if (prepares)
        prepare = [&] { drawing.store(preparePng() ? 1 : 2, std::memory_order_release); };
    // While Qt starts on the calling thread, the other threads fold on: a run's plot waits with what it reads of
    // the store. Their number is bounded, and so is the memory.
    constexpr std::size_t kMostPending = 64;
    std::mutex pendingMutex;
    std::vector<PendingPng> pending;

    std::vector<RunResult> results(runs.size());
    constexpr std::size_t kFlushedAheadFrom = 256;
    std::atomic<std::size_t> folded { 0 };
    WriteBatch batch;
    if (plan.outDirMade)
        batch.fillWhole(plan.outDir);
    pool.run(
        runs.size(),
        [&](std::size_t k, SpectrumStore& store) {
            if (k < stems.clashes.size() && !stems.clashes[k].empty()) {
                results[k].message = stems.clashes[k];
                return;
            }
            PngDeferral defer;
            if (prepare)
                defer = [&, k](PendingPng& run) {
                    if (drawing.load(std::memory_order_acquire) != 0)
                        return false;
                    run.run = k;
                    run.keep(store);
                    const std::lock_guard lock(pendingMutex);
                    if (pending.size() >= kMostPending)
                        return false;
                    pending.push_back(std::move(run));
                    return true;
                };
            results[k] = foldOneRun(runs[k], k < stems.stems.size() ? stems.stems[k] : outputStem(runs[k]), plan, store,
                extension, drawPng ? draw : PngDrawer(), batch, defer ? &defer : nullptr);
            // The disk takes each quarter of a long series' outputs while the rest fold, not all of them at the end.
            if (const std::size_t finished = folded.fetch_add(1) + 1;
                runs.size() >= kFlushedAheadFrom && finished % (runs.size() / 4) == 0 && finished < runs.size())
                batch.flushAhead();
        },
        prepare);
    if (!pending.empty())
        pool.run(
            pending.size(),
            [&](std::size_t k, SpectrumStore& store) {
                const PendingPng& run = pending[k];
                RunResult& result = results[run.run];
                run.restore(store);
                result.ok = writeRunPng(run.base, plan, store, draw, run.checked, batch, result);
            },
            {}, false);
    // One wait for the disk for every output, then each put in place on the pool's threads; a run whose output did
    // not land has failed.
    const std::vector<FileResult>& written
        = batch.commit([&pool](std::size_t count, const std::function<void(std::size_t)>& body) {
              pool.run(
                  count, [&body](std::size_t k, SpectrumStore&) { body(k); }, {}, false);
          });
    for (RunResult& result : results)
        for (std::size_t index : result.batched)
            if (result.ok && !written[index]) {
                result.ok = false;
                result.message = written[index].message;
                result.extensionValues.clear();
            }
    return results;
}

} // namespace velofold
