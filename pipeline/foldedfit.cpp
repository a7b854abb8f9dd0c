/*
 * Fits spectra that arrive already folded: a table of velocities and counts, or a .spc holding
 * counts alone. A table goes straight from runTableFit to fitModels without a calibration, and the
 * formatters put its origin in front of the figures shared with other fits. A .spc takes the
 * ordinary runFit path, with foldedSpc standing in for the folder and wrapping the counts in a
 * store.
 */
#include "foldedfit.h"

#include "files/spectrumfile.h"
#include "files/textexport.h"
#include "text/escape.h"
#include "text/numbers.h"

#include <algorithm>
#include <memory>

namespace velofold {

TableFitRun runTableFit(const TableFitRequest& request, const VelocityFitter& fitter)
{
    TableFitRun run;
    Result<FoldedTable> read = readFoldedTableFile(request.path, request.columns);
    if (!read) {
        run.messages.push_back({ Severity::Error, read.error() });
        return run;
    }
    std::vector<double> velocity = read->velocity;
    // The test is for a shift being given, not for its value. A shift of 0.1 turns -0.5 into -0.4
    // mm/s; a shift of 0 changes nothing, yet the outputs still name the source as the reference.
    if (request.sourceShift)
        for (double& v : velocity)
            v += *request.sourceShift;
    run.data = velocityData(velocity, read->counts);
    run.points = velocity.size();
    // fitModels knows nothing of the data, so it is bound here by reference; run.data has to be
    // filled before the call. The figure later draws the same data.
    const auto fitOne
        = [&](const HyperfineFitOptions& options, std::string& error) { return fitter(run.data, options, error); };
    // The fits and ranks are filled in place, so a refused run can still list them in its JSON.
    run.ok = fitModels(request.models, request.settings, request.links, fitOne, run.fits, run.ranks, run.messages);
    return run;
}

// Has no branch for a refusal, unlike the JSON, so it is meant for a run that is ok.
std::string formatTableFitSummary(const TableFitRequest& request, const TableFitRun& run)
{
    std::string text = "table: " + request.path + "\npoints: " + formatUnsigned(run.points) + "\nvelocities: ";
    text += request.sourceShift
        ? "the table's relative to the source, plus its shift " + formatSignificant(*request.sourceShift, 6) + " mm/s"
        : std::string("the table's, relative to the alpha-iron centroid");
    text += "\nvelocity-uncertainty: unknown (no calibration: the sigmas are the statistical part alone)\n";
    return text + formatFitFigures(request.models, run.fits, run.ranks);
}

std::string formatTableFitJson(const TableFitRequest& request, const TableFitRun& run)
{
    // The object is opened here and closed by whichever function supplies the remaining members,
    // which is why the last member written here ends in a comma.
    std::string text = "{\n  \"format\": \"velofold-fit 1\",\n";
    text += "  \"table\": " + jsonString(request.path) + ",\n";
    text += "  \"points\": " + formatUnsigned(run.points) + ",\n";
    text += std::string("  \"velocity-reference\": ") + (request.sourceShift ? "\"source\"" : "\"alpha-iron\"") + ",\n";
    text += "  \"source-shift\": " + (request.sourceShift ? jsonNumber(*request.sourceShift) : "null") + ",\n";
    text += "  \"calibration\": null,\n";
    // Warnings and notes are kept out of the reason; several errors are joined one to a line.
    if (!run.ok) {
        std::string reason;
        for (const Message& message : run.messages)
            if (message.severity == Severity::Error)
                reason += (reason.empty() ? "" : "\n") + message.text;
        return text + formatFitJsonRefusal(run.fits, run.ranks, reason);
    }
    return text + formatFitJsonFigures(request.models, run.fits, run.ranks);
}

FitFigure tableFitFigure(const TableFitRequest& request, const TableFitRun& run)
{
    // The rank's index is the model's place in the order given, so it picks from both models and
    // fits. The ranks must not be empty.
    const std::size_t best = std::size_t(run.ranks.front().index);
    const std::string reference = request.sourceShift
        ? "relative to the source, plus its shift " + formatSignificant(*request.sourceShift, 6) + " mm/s"
        : std::string("relative to alpha-iron");
    return fitFigureOf(request.models[best], run.fits[best], run.data,
        "Table: " + escapeControls(request.path) + ", " + formatUnsigned(run.points) + " points, velocities as given "
            + reference + "; no calibration.",
        "statistical alone: the velocities' uncertainty is not known");
}

FoldResult foldedSpc(const std::string& path, const FoldChoice& choice)
{
    FoldResult result;
    result.files = { path };
    // Refused before the file is opened, since nothing in it could settle the shift.
    if (choice.autoShift) {
        result.messages.push_back("--shift auto: " + path
            + " is folded already and holds no rows to find its shift from; give the shift it was folded at");
        return result;
    }
    Result<std::string> bytes = readTextSpectrum(path);
    // A failed read is carried over as a failure of the counts, so one check below covers both
    // reading and parsing.
    Result<std::array<std::uint64_t, kHalf>> counts
        = bytes ? readSpectrumText(path, *bytes) : Result<std::array<std::uint64_t, kHalf>>(bytes.failure());
    if (!counts) {
        result.messages.push_back(counts.error());
        return result;
    }
    result.store = std::make_unique<SpectrumStore>();
    std::copy(counts->begin(), counts->end(), result.store->FoldedSpectrum);
    // Nothing is reduced here, so the fields a reduction would leave are set by hand. The shift is
    // recorded as stated and does not move the counts.
    result.store->FoldShift = choice.shift;
    result.store->FilesOpened = 1;
    result.outcome.shift = choice.shift;
    result.readFolded = true;
    result.ok = true;
    return result;
}

FitRun runSpcFit(const FitRequest& request, const SpectrumFitter& fitter)
{
    const std::string& path = request.fold.files.front();
    FitRun run = runFit(request, fitter, [&](const FoldChoice& choice) { return foldedSpc(path, choice); });
    // readFolded is set only once the .spc was read, so an earlier failure adds no note. The note
    // goes in front because a refusal's reason must stay the last message.
    if (!request.shiftGiven && run.folded.readFolded)
        run.messages.insert(run.messages.begin(),
            note(path + " is taken as folded at the calibration's shift " + std::to_string(run.calibration.shift)
                + ", since a .spc does not record its own: give --shift if it was folded at another"));
    return run;
}

} // namespace velofold
