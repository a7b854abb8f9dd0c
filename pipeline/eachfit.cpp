/*
 * Folds several runs one at a time under one calibration, fits them jointly with some parameters
 * shared, and writes the result as "key: value" lines or JSON. runEachFit gathers messages as it
 * goes and sets ok only at its end, so a refusal returns whatever was gathered before it. Spectra
 * and folds grow together: index s is the same run in both, and run s + 1 in the printed names.
 * The two writers rely on that pairing and on a fit that has been filled in.
 */
#include "eachfit.h"

#include "calibration/calibrationdoubts.h"
#include "store/reduction.h"
#include "text/escape.h"
#include "text/numbers.h"

namespace velofold {

namespace {

    // The joint fit names a run's own parameters "spectrumN."; fit --each names them after what was given, its runs.
    std::string byRun(const std::string& name)
    {
        // Swaps the first 8 characters, the length of "spectrum", so "spectrum2.area" becomes
        // "run2.area". A name without that start, such as a shared parameter's or an empty one,
        // comes back as it was.
        return name.rfind("spectrum", 0) == 0 ? "run" + name.substr(8) : name;
    }

    // Works on its own copy, so the caller's fit keeps the joint names. What a parameter follows
    // is renamed along with the parameter, or the two would no longer match.
    HyperfineFit namedByRun(HyperfineFit fit)
    {
        for (std::vector<FittedParameter>* list : { &fit.parameters, &fit.totalAreas, &fit.combinations })
            for (FittedParameter& p : *list) {
                p.name = byRun(p.name);
                p.follows = byRun(p.follows);
            }
        return fit;
    }

    std::string runWindow(const FitRun& fold)
    {
        const SpectrumStore& store = *fold.folded.store;
        return formatUnsigned(store.AmpLow) + ":" + formatUnsigned(store.AmpHigh);
    }

} // namespace

EachFitRun runEachFit(const FitRequest& request, const std::vector<std::string>& shared, const SpectraFitter& fitter)
{
    EachFitRun run;
    // Moves run out, so its result must be returned at once and run not used again.
    const auto refuse = [&](std::string message) {
        run.messages.push_back({ Severity::Error, std::move(message) });
        return std::move(run);
    };
    Result<CalibrationRecord> read = readCalibrationFile(request.calibrationPath);
    if (!read)
        return refuse(read.error());
    run.calibration = std::move(*read);
    for (const std::string& file : request.fold.files) {
        FitRun fold;
        fold.calibration = run.calibration;
        // The callback gets the choice to fold with and builds its request from the caller's each
        // time, with the file list cut down to this one file.
        const bool folded = foldCalibrated(
            request,
            [&](const FoldChoice& choice) {
                FoldRequest one = request.fold;
                one.files = { file };
                one.choice = choice;
                return foldFiles(one);
            },
            fold);
        // Copied before the test below, so that the messages of a failed fold reach the caller
        // too, each with its file named.
        for (Message& message : fold.messages)
            run.messages.push_back({ message.severity, file + ": " + message.text });
        if (!folded)
            return std::move(run);
        // The spectrum is read from the store before fold is moved into the list on the next step.
        run.spectra.push_back(
            spectrumData(fold.folded.store->FoldedSpectrum, run.calibration.calibration, fold.folded.outcome.shift));
        run.folds.push_back(std::move(fold));
    }
    std::vector<RunWindow> windows;
    for (const FitRun& fold : run.folds)
        windows.push_back({ fold.folded.files.front(), fold.folded.store->AmpLow, fold.folded.store->AmpHigh });
    // Compares the windows the folds ended with, so it waits until every run is folded, and it
    // comes before the fit so that a refusal costs no fitting.
    if (std::optional<std::string> why = sharedWindowRefusal(shared, windows))
        return refuse("the joint fit is refused: " + *why);
    std::string reason;
    // Only the request's first model is fitted, so the list must not be empty. A missing fit
    // leaves its explanation in reason.
    std::optional<HyperfineFit> joint = fitJoint(run.spectra, request.models.front(), request.settings, request.links,
        shared, run.calibration.calibration, fitter, reason);
    if (!joint)
        return refuse("the joint fit is refused: " + reason);
    run.fit = std::move(*joint);
    // The warnings from here on are read from a fit already accepted: they add messages but do not
    // keep ok from being set.
    if (std::optional<Message> noisy = chi2Warning(run.fit))
        run.messages.push_back(std::move(*noisy));
    if (std::optional<Message> structured = structureWarning(run.fit))
        run.messages.push_back(std::move(*structured));
    for (Message& doubt : calibrationDoubts(run.calibration.calibration, request.calibrationPath, true))
        run.messages.push_back(std::move(doubt));
    run.ok = true;
    return run;
}

std::string formatEachSummary(const FitRequest& request, const std::vector<std::string>& shared, const EachFitRun& run)
{
    std::string sharedNames;
    for (const std::string& name : shared)
        sharedNames += (sharedNames.empty() ? "" : ",") + printedParameterName(name);
    std::string text = "runs: " + formatInteger(std::int64_t(run.folds.size())) + "\n";
    text += "calibration: " + request.calibrationPath + "\n";
    text += "model: " + run.fit.model + "\n";
    text += "shared: " + sharedNames + "\n";
    text += "chi2: " + formatDecimal(run.fit.chi2PerDegree, 3) + "\n";
    text += "dof: " + formatInteger(run.fit.dof) + "\n";
    text += formatSharedParameters(run.fit, "");
    // The renamed copy serves the lookup by "runN." below; spectrumPart is still given the joint
    // fit under its original names.
    const HyperfineFit named = namedByRun(run.fit);
    for (std::size_t s = 0; s < run.folds.size(); ++s) {
        const std::string prefix = "run" + formatInteger(std::int64_t(s + 1)) + ".";
        const SpectrumPart part = spectrumPart(run.fit, s, run.spectra[s]);
        text += prefix + "file: " + run.folds[s].folded.files.front() + "\n";
        text += prefix + "window: " + runWindow(run.folds[s]) + "\n";
        text += prefix + "shift: " + formatInteger(signedShift(run.folds[s].folded.outcome.shift)) + "\n";
        text += prefix + "chi2: " + formatDecimal(part.chi2PerDegree, 3) + "\n";
        text += prefix + "dof: " + formatInteger(part.dof) + "\n";
        // The prefix ends in a dot, so "run1." does not pick up "run10.area". A name without a
        // run's prefix is passed over here.
        for (const std::vector<FittedParameter>* list : { &named.parameters, &named.combinations, &named.totalAreas })
            for (const FittedParameter& p : *list)
                if (p.name.rfind(prefix, 0) == 0) {
                    // The prefix is taken off before the name is put in its printed form and then
                    // put back, so that step sees the bare parameter name.
                    const std::string name = prefix + printedParameterName(p.name.substr(prefix.size()));
                    text += name + ": " + printedParameterValue(p) + "\n";
                    text += name + "-sigma: " + printedParameterSigma(p) + "\n";
                }
    }
    return text;
}

std::string formatEachJson(const FitRequest& request, const std::vector<std::string>& shared, const EachFitRun& run)
{
    std::string text = "{\n  \"format\": \"velofold-fit-each 1\",\n  \"runs\": [";
    for (std::size_t s = 0; s < run.folds.size(); ++s) {
        const SpectrumStore& store = *run.folds[s].folded.store;
        const SpectrumPart part = spectrumPart(run.fit, s, run.spectra[s]);
        text += std::string(s ? "," : "") + "\n    {\"name\": \"run" + formatInteger(std::int64_t(s + 1))
            + "\", \"file\": " + jsonString(run.folds[s].folded.files.front()) + ", \"window\": ["
            + formatUnsigned(store.AmpLow) + ", " + formatUnsigned(store.AmpHigh)
            + "], \"shift\": " + formatInteger(signedShift(run.folds[s].folded.outcome.shift))
            + ", \"chi2-per-dof\": " + jsonNumber(part.chi2PerDegree) + ", \"dof\": " + formatInteger(part.dof) + "}";
    }
    text += "\n  ],\n  \"calibration\": {\"file\": " + jsonString(request.calibrationPath) + "},\n  \"shared\": [";
    for (std::size_t k = 0; k < shared.size(); ++k)
        text += std::string(k ? ", " : "") + jsonString(printedParameterName(shared[k]));
    text += "],\n";
    // The figures and the ranking take a list of fits, so the joint fit goes in as a list of one.
    const std::vector<HyperfineFit> fits = { namedByRun(run.fit) };
    // The outermost object is still open at this point: the appended text has to go on with its
    // members and close it.
    return text + formatFitJsonFigures(request.models, fits, rankModels(fits));
}

} // namespace velofold
