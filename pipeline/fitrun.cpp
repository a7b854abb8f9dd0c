/*
 * Turns a fit request into a judged fit and prints it as summary text, JSON or a captioned figure.
 * One FitRun carries the state: the calibration is read, the run is folded at a shift that must
 * agree with it, every model is fitted and ranked, and a refusal at any stage leaves ok false with
 * the reason in the messages. Settings and links stay text until a model is at hand, so
 * checkFitRequest should pass before fitting starts. The printers reach the best model through the
 * first rank's index, which must address the request's models and the fits alike, so those two
 * lists keep one order.
 */
#include "fitrun.h"

#include "intensityoption.h"

#include "analysis/autoshift.h"
#include "calibration/calibration.h"
#include "calibration/calibrationdoubts.h"
#include "hyperfine/fitcurve.h"
#include "hyperfine/fitdata.h"
#include "hyperfine/hyperfinemodel.h"
#include "hyperfine/parameterlinks.h"
#include "hyperfine/sitelabels.h"
#include "store/reduction.h"
#include "text/escape.h"
#include "text/numbers.h"
#include "text/stamp.h"
#include "velofold/version.h"

#include <charconv>
#include <cmath>
#include <stdexcept>

namespace velofold {

namespace {

    struct SplitSetting {
        int site = 0; // 1-based; 0 for the baseline's parameters
        std::string key; // after "siteN."
        double value = 0.0;
    };

    // "site2.is=0.3" or "baseline=1e6"; throws std::invalid_argument with the reason.
    SplitSetting splitSetting(const std::string& text)
    {
        const std::size_t equals = text.find('=');
        // The first equals sign splits the text, so a second one lands in the number and is
        // refused there: "a=b=1" reads the number "b=1".
        if (equals == std::string::npos)
            throw std::invalid_argument("'" + text + "' is not NAME=VALUE");
        const std::string name = text.substr(0, equals);
        const std::string number = text.substr(equals + 1);
        SplitSetting split;
        const char* end = number.data() + number.size();
        const auto parsed = std::from_chars(number.data(), end, split.value);
        // The whole text must be consumed, so "0.3mm" is refused although 0.3 was read from it.
        // from_chars also accepts "inf" and "nan", which only the isfinite test keeps out.
        if (number.empty() || parsed.ec != std::errc() || parsed.ptr != end || !std::isfinite(split.value))
            throw std::invalid_argument("'" + text + "': '" + number + "' is not a number");
        // A name without the prefix keeps site 0 and is passed on whole. Whether such a parameter
        // exists is not judged here but by checkSettings, once a model is known.
        if (name.rfind("site", 0) != 0) {
            split.key = name;
            return split;
        }
        const std::size_t dot = name.find('.');
        // For "site12.is" the dot is at 6, so two characters from position 4 give "12". Without a
        // dot the rest of the name is taken, and the test below refuses it.
        const std::string digits = name.substr(4, dot == std::string::npos ? std::string::npos : dot - 4);
        const auto site = std::from_chars(digits.data(), digits.data() + digits.size(), split.site);
        // Site 0 has to be refused because it marks the parameters of no site inside SplitSetting.
        // "site.is" fails for want of digits, "site2x.is" because the x is left unread, and a
        // number too large for an int through from_chars' error code.
        if (dot == std::string::npos || digits.empty() || site.ec != std::errc()
            || site.ptr != digits.data() + digits.size() || split.site < 1)
            throw std::invalid_argument("'" + text + "' does not name a parameter as siteN.KEY");
        split.key = name.substr(dot + 1);
        return split;
    }

} // namespace

Cell parameterValueCell(const FittedParameter& parameter)
{
    // A positive count of significant digits takes precedence; otherwise the value is printed to a
    // number of decimals.
    return parameter.precision.significant > 0 ? significantCell(parameter.value, parameter.precision.significant)
                                               : decimalsCell(parameter.value, parameter.precision.decimals);
}

Cell parameterSigmaCell(const FittedParameter& parameter)
{
    // A fixed parameter was not fitted and so has no sigma to print; the cell says that it is
    // fixed instead.
    return parameter.fixed ? fixedCell() : significantCell(parameter.sigma, 3);
}

std::string printedParameterValue(const FittedParameter& parameter)
{
    return formatCell(parameterValueCell(parameter));
}

// "baseline" alone says the baseline's shape in the summary.
std::string printedParameterName(const std::string& name) { return name == "baseline" ? "baseline-counts" : name; }

std::string printedParameterSigma(const FittedParameter& parameter)
{
    return formatCell(parameterSigmaCell(parameter));
}

std::string calibrationShiftRefusal(const std::string& calibrationPath, std::int32_t calibrated, std::int32_t shift)
{
    // An empty path drops out together with its space, so the sentence still reads "the
    // calibration was made at shift".
    return "the calibration " + (calibrationPath.empty() ? std::string() : calibrationPath + " ") + "was made at shift "
        + formatInteger(calibrated) + ", this fold uses " + formatInteger(shift) + ": its velocities do not hold here";
}

namespace {

    // Counting noise alone exceeds this chi2 per degree of freedom once in a thousand fits: the Wilson-Hilferty cube
    // of the chi-square distribution's upper 0.1 % point (z = 3.090), within 0.1 % of it from 50 degrees up.
    constexpr double kChi2Chance = 0.001;
    constexpr double kChi2ChanceZ = 3.090232;

    double hyperfineChi2Limit(int degrees)
    {
        // With 200 degrees the spread is 2/1800 = 0.00111 and its root 0.0333, so the cube root is
        // 1 - 0.0011 + 0.1030 = 1.1019 and the limit about 1.338. Fewer degrees give a higher
        // limit. The degrees must be positive, which chi2Warning tests before it calls.
        const double spread = 2.0 / (9.0 * double(degrees));
        const double cube = 1.0 - spread + kChi2ChanceZ * std::sqrt(spread);
        return cube * cube * cube;
    }

} // namespace

std::optional<Message> chi2Warning(const HyperfineFit& fit)
{
    // Written as a negated "greater than" so that a chi2 that is not a number gives no warning.
    // The test of dof comes first because the limit divides by it.
    if (fit.dof <= 0 || !(fit.chi2PerDegree > hyperfineChi2Limit(fit.dof)))
        return std::nullopt;
    return warning("chi2 per degree of freedom " + formatDecimal(fit.chi2PerDegree, 3)
        + " is above what counting noise gives (" + formatDecimal(hyperfineChi2Limit(fit.dof), 3) + " for "
        + formatInteger(fit.dof) + " degrees of freedom, exceeded by chance with p = " + formatDecimal(kChi2Chance, 3)
        + "): the model, the shift or the calibration does not describe this spectrum");
}

std::optional<Message> structureWarning(const HyperfineFit& fit)
{
    const ResidualStructure& found = fit.structure;
    if (!fit.ok || !found.found)
        return std::nullopt;
    // The sign of the summed residuals picks the wording at both ends of the message: negative
    // means counts below the model, so absorption that no line accounts for; positive means the
    // model absorbs where the data do not.
    const bool dip = found.sigmas < 0.0;
    // Below 1e-15 a chance says no more than that noise does not make it.
    const std::string chance = found.chance < 1e-15 ? "p below 1e-15" : "p = " + formatSignificant(found.chance, 2);
    // The spectrum is named only when the fit holds a chi2 for each of several spectra, and its
    // index counts from 0 while the message counts from 1.
    return warning(std::string(dip ? "the residuals hold a dip the model lacks" : "the model has a line the data lack")
        + " at " + formatDecimal(found.velocity, 2) + " mm/s"
        + (fit.spectrumChi2.empty() ? "" : " in spectrum " + formatInteger(found.spectrum + 1))
        + ": the normalised residuals there sum to " + formatDecimal(found.sigmas, 1) + " sigma over "
        + formatInteger(found.channels) + " channels; counting noise puts one of " + formatInteger(found.windows)
        + " such windows that far out with " + chance + " (the limit is " + formatDecimal(kStructureChance, 3)
        + "): " + (dip ? "a site seems missing there" : "a site's line lies where the spectrum has none"));
}

// JSON has no literal for infinity or not-a-number, so these become null. Seventeen significant
// digits are enough to read back the same double.
std::string jsonNumber(double value) { return std::isfinite(value) ? formatSignificant(value, 17) : "null"; }

namespace {

    std::string jsonArray(const std::vector<std::string>& items)
    {
        std::string out = "[";
        for (std::size_t i = 0; i < items.size(); ++i)
            out += (i ? ", " : "") + items[i];
        return out + "]";
    }

    // A rank's index points into fits, which keep the order of the models, and not into the
    // ranking itself. The ranking must not be empty.
    const HyperfineFit& bestFit(const FitRun& run) { return run.fits[std::size_t(run.ranks.front().index)]; }

    std::string rankLine(const ModelRank& rank, int place)
    {
        // A refused model gets a dash for its place and its reason in place of the criteria.
        if (!rank.ok)
            return "rank: - " + rank.model + " refused: " + rank.reason + "\n";
        return "rank: " + formatInteger(place) + " " + rank.model + " bic=" + formatDecimal(rank.bic, 2)
            + " aic=" + formatDecimal(rank.aic, 2) + " delta-bic=" + formatDecimal(rank.deltaBic, 2)
            + " delta-aic=" + formatDecimal(rank.deltaAic, 2) + "\n";
    }

} // namespace

namespace {

    ParameterSetting settingOf(const SiteModel& model, const SettingText& setting)
    {
        const SplitSetting split = splitSetting(setting.text);
        std::string name = split.key;
        if (split.site > 0) {
            // A site beyond the model's gets a null kind instead of an access past the end.
            // checkFitRequest depends on this: it builds such a setting on purpose, so that
            // checkSettings can word the refusal.
            const SiteKind* kind
                = split.site <= int(model.sites.size()) ? model.sites[std::size_t(split.site - 1)] : nullptr;
            name = "site" + std::to_string(split.site) + "." + parameterNameOfKey(split.key, kind);
        }
        return { name, split.value, setting.fixed };
    }

} // namespace

std::vector<ParameterSetting> settingsFor(const SiteModel& model, const std::vector<SettingText>& settings)
{
    std::vector<ParameterSetting> out;
    // With models of one and two sites ranked together, "site2.is=0.3" goes to the second only,
    // while "baseline=1e6" has site 0 and goes to both. The filter must run before settingOf, or
    // the smaller model would receive a setting for a site it does not have.
    for (const SettingText& setting : settings)
        // A site this model lacks is another ranked model's (checkFitRequest holds that some model has it).
        if (splitSetting(setting.text).site <= int(model.sites.size()))
            out.push_back(settingOf(model, setting));
    // Called last, when the user's own settings are already in the list it is handed.
    addBeamSettings(model, out);
    return out;
}

std::vector<ParameterLink> linksFor(const SiteModel& model, const std::vector<std::string>& links)
{
    std::vector<ParameterLink> out;
    for (const std::string& text : links) {
        std::string error;
        std::optional<ParameterLink> link = parseParameterLink(text, model, error);
        // Unlike settings, links are not filtered by model: one that does not parse for this model
        // throws. checkFitRequest turns the exception into a refusal, but fitModels lets it
        // through, so the request has to be checked first.
        if (!link)
            throw std::invalid_argument(error);
        out.push_back(std::move(*link));
    }
    return out;
}

std::optional<std::string> checkFitRequest(const FitRequest& request)
{
    // This pass parses every setting once under a catch, naming the option at fault. The calls
    // further down that split the same texts again rely on it and do not catch.
    for (const SettingText& setting : request.settings)
        try {
            splitSetting(setting.text);
        } catch (const std::invalid_argument& error) {
            return std::string(setting.fixed ? "--fix: " : "--start: ") + error.what();
        }
    // A site that no model has is refused as the model with the most sites refuses it.
    const auto largest = std::max_element(request.models.begin(), request.models.end(),
        [](const SiteModel& a, const SiteModel& b) { return a.sites.size() < b.sites.size(); });
    // Without this pass a setting for a site that no model has would be dropped silently by
    // settingsFor. With no models at all, largest is the end iterator and must not be
    // dereferenced.
    for (const SettingText& setting : request.settings)
        if (largest != request.models.end() && splitSetting(setting.text).site > int(largest->sites.size()))
            return "--start/--fix: " + checkSettings(*largest, { settingOf(*largest, setting) });
    // Each model is tried with the settings that fitModels will give it. Links are checked after
    // the settings and together with them, since checkLinks takes both.
    for (const SiteModel& model : request.models) {
        const std::vector<ParameterSetting> settings = settingsFor(model, request.settings);
        if (const std::string why = checkSettings(model, settings); !why.empty())
            return "--start/--fix: " + why;
        try {
            if (const std::string why = checkLinks(model, linksFor(model, request.links), settings); !why.empty())
                return "--link: " + why;
        } catch (const std::invalid_argument& error) {
            return std::string("--link: ") + error.what();
        }
    }
    return std::nullopt;
}

std::optional<std::vector<SiteModel>> parseFitModels(
    const std::vector<std::string>& texts, const std::string& baseline, bool freeRatio, std::string& error)
{
    // The baseline's shape and the line ratio's freedom are properties of the whole request, so
    // they are set alike on every model. The first text that does not parse ends the call with
    // nothing returned.
    if (baseline != "flat" && baseline != "parabolic") {
        error = "baseline: '" + baseline + "' is not flat or parabolic";
        return std::nullopt;
    }
    std::vector<SiteModel> models;
    for (const std::string& text : texts) {
        std::string why;
        std::optional<SiteModel> model = parseSiteModel(text, why);
        if (!model) {
            error = "model: " + why;
            return std::nullopt;
        }
        model->parabolicBaseline = baseline == "parabolic";
        model->freeLineRatio = freeRatio;
        models.push_back(*model);
    }
    return models;
}

std::optional<std::string> nameSites(std::vector<SiteModel>& models, const std::vector<std::string>& texts)
{
    std::size_t most = 0;
    for (const SiteModel& model : models)
        most = std::max(most, model.sites.size());
    // Sized by the model with the most sites, so that a name is accepted when at least one of the
    // ranked models has that site. An empty entry means that the site is unnamed.
    std::vector<std::string> labels(most);
    for (const std::string& text : texts) {
        const std::size_t equals = text.find('=');
        const std::string key = text.substr(0, equals);
        std::int64_t site = 0;
        // A key that does not begin with "site" and go on past it is given a failed parse result
        // by hand, so one test below covers both kinds of bad key.
        const auto read = key.size() > 4 && key.compare(0, 4, "site") == 0
            ? std::from_chars(key.data() + 4, key.data() + key.size(), site)
            : std::from_chars_result { key.data(), std::errc::invalid_argument };
        // The order matters: a key too short to have a fifth character already fails on read.ec,
        // before key[4] is looked at. A leading zero is refused, so "site01=A" does not pass as
        // another spelling of site1.
        if (equals == std::string::npos || read.ec != std::errc() || read.ptr != key.data() + key.size()
            || key[4] == '0' || site < 1)
            return "--name: '" + escapeControls(text) + "' is not siteN=NAME";
        if (std::size_t(site) > most)
            return "--name: " + key + ": the model has " + formatInteger(std::int64_t(most))
                + (most == 1 ? " site" : " sites");
        const std::string label = text.substr(equals + 1);
        // An empty name could not be told from no name at all, and the test for a repeated site
        // just below would miss it.
        if (label.empty())
            return "--name: " + key + " is given no name";
        if (!labels[std::size_t(site - 1)].empty())
            return "--name: " + key + " is named twice";
        labels[std::size_t(site - 1)] = label;
    }
    // The models are touched only after every text has passed, so a refusal leaves them as they
    // were. Each gets the shared list cut to its own sites: of three names, a model with two sites
    // keeps the first two.
    for (SiteModel& model : models) {
        model.labels = labels;
        model.labels.resize(model.sites.size());
    }
    return std::nullopt;
}

std::string siteLabel(const SiteModel& model, int site)
{
    const std::string plain
        = "site" + formatInteger(site + 1) + " " + std::string(model.sites[std::size_t(site)]->name());
    // The site counts from 0 here. The labels may be fewer than the sites, as when none were
    // given, so the size is tested before the entry. A named site still shows its number and kind
    // in brackets.
    if (std::size_t(site) >= model.labels.size() || model.labels[std::size_t(site)].empty())
        return plain;
    return model.labels[std::size_t(site)] + " (" + plain + ")";
}

FitRun runFit(const FitRequest& request, const SpectrumFitter& fitter, const FitFolder& folder)
{
    // A calibration that cannot be read ends the run before any folding, with the reader's error
    // as its only message.
    Result<CalibrationRecord> read = readCalibrationFile(request.calibrationPath);
    if (!read) {
        FitRun run;
        run.messages.push_back({ Severity::Error, read.error() });
        return run;
    }
    // A folder handed in takes the place of reading the request's files; the rules about the shift
    // in foldCalibrated hold for it just the same.
    if (folder)
        return fitCalibrated(request, std::move(*read), folder, fitter);
    return fitCalibrated(
        request, std::move(*read),
        [&](const FoldChoice& choice) {
            // The request's fold is copied so that only the choice, which foldCalibrated may have
            // changed to the calibration's shift, differs from what was asked.
            FoldRequest fold = request.fold;
            fold.choice = choice;
            return foldFiles(fold);
        },
        fitter);
}

std::string fitRefusal(const FitRun& run)
{
    // For a failed fold foldCalibrated copies all of the fold's messages and stops, so the last
    // message is the reason and the notes before it are left out.
    if (!run.folded.ok && !run.folded.messages.empty())
        return run.messages.empty() ? std::string() : run.messages.back().text;
    std::string text;
    // The run's messages begin with a copy of the fold's, so skipping as many as the fold has
    // leaves what came after it. With two notes from the fold and one refusal, reading starts at
    // index 2 and gives the refusal alone. If the calibration was not read, the fold has no
    // messages and everything is given.
    for (std::size_t i = run.folded.messages.size(); i < run.messages.size(); ++i)
        text += (text.empty() ? "" : "\n") + run.messages[i].text;
    return text;
}

namespace {

    // Noise alone moves the halves' chi2 at two shifts apart by about 2 sqrt(degrees) (each has variance 2 degrees),
    // and the least of 512 by a few of those; a run folded at the calibration's shift whose halves agree better at
    // another by more than this many was measured with the drive set otherwise, and the calibration's velocities do
    // not hold for it.
    constexpr double kFoldMismatchSigmas = 10.0;

} // namespace

std::optional<std::string> ownFoldElsewhere(
    const SpectrumStore& store, const std::string& calibrationPath, std::int32_t calibrated)
{
    const FoldShiftFit own = findFoldShift(store);
    // Nothing is left to judge when the run's best shift is the calibration's own, and without
    // degrees of freedom the division below would have no meaning.
    if (own.degreesOfFreedom <= 0 || own.shift == calibrated)
        return std::nullopt;
    const double atCalibrated = foldMismatch(store, calibrated);
    // With 200 degrees the unit is 2 sqrt(200) = 28.3, so the limit of ten lies 283 above the best
    // chi2. A best of 210 against 500 at the calibration's shift gives 10.3 and is refused;
    // against 480 it gives 9.5 and passes.
    const double sigmas = (atCalibrated - own.chi2) / (2.0 * std::sqrt(double(own.degreesOfFreedom)));
    if (!(sigmas > kFoldMismatchSigmas))
        return std::nullopt;
    const auto perDegree = [&](double chi2) { return formatDecimal(chi2 / double(own.degreesOfFreedom), 2); };
    return "the run's halves agree best at shift " + formatInteger(own.shift) + " (chi2 per degree of freedom "
        + perDegree(own.chi2) + ", at " + formatInteger(calibrated) + " " + perDegree(atCalibrated) + ", "
        + formatDecimal(sigmas, 0) + " times noise's reach), the calibration "
        + (calibrationPath.empty() ? std::string() : calibrationPath + " ") + "was made at shift "
        + formatInteger(calibrated)
        + ": its velocities do not hold for this run (calibrate a run of this drive setting, or give --shift "
        + formatInteger(calibrated) + " to fold at the calibration's shift regardless)";
}

bool foldCalibrated(const FitRequest& request, const FitFolder& folder, FitRun& run)
{
    const auto refuse = [&](std::string message) {
        run.messages.push_back({ Severity::Error, std::move(message) });
        return false;
    };
    // The calibration must be in the run before this is called, since its shift is the reference
    // for every test below.
    const std::int32_t calibrated = run.calibration.shift;
    const auto otherShift
        = [&](std::int32_t shift) { return calibrationShiftRefusal(request.calibrationPath, calibrated, shift); };

    FoldChoice choice = request.fold.choice;
    // At low counts the rows outside the resonant band only add noise to an automatic shift: found as calibrate
    // finds it.
    choice.shiftOverBand = true;
    // Three cases: no shift given folds at the calibration's; a typed shift that differs is
    // refused at once, before the cost of a fold; an automatic one can be compared only after the
    // fold has found it. signedShift puts the shift in the form the calibration's is compared in.
    if (!request.shiftGiven) {
        choice.autoShift = false;
        choice.shift = calibrated;
    } else if (!choice.autoShift && signedShift(choice.shift) != calibrated) {
        return refuse(otherShift(signedShift(choice.shift)));
    }
    // The outcome is kept in the run even when it is refused further down, because the JSON of a
    // refused fit still prints the fold's files, window and shift.
    run.folded = folder(choice);
    // A fold that failed ends its messages with why.
    for (std::size_t i = 0; i < run.folded.messages.size(); ++i)
        run.messages.push_back(
            { !run.folded.ok && i + 1 == run.folded.messages.size() ? Severity::Error : Severity::Note,
                run.folded.messages[i] });
    if (!run.folded.ok)
        return false;
    const FoldOutcome& outcome = run.folded.outcome;
    // An undecided automatic shift is refused before it is compared, so that the message speaks of
    // the search and not of a mismatch with the calibration.
    if (choice.autoShift && !outcome.fit.decided)
        return refuse(shiftUndecided(outcome.fit));
    // Tests the shift that the fold really used, which covers an automatic one and a folder that
    // did not fold where it was told to.
    if (signedShift(outcome.shift) != calibrated)
        return refuse(otherShift(signedShift(outcome.shift)));
    // Asked only when the user gave no shift. Typing the calibration's shift therefore folds there
    // regardless, which is the way out that the refusal's text offers.
    if (!request.shiftGiven)
        if (std::optional<std::string> why = ownFoldElsewhere(*run.folded.store, request.calibrationPath, calibrated))
            return refuse(*why);
    return true;
}

FitRun fitCalibrated(
    const FitRequest& request, CalibrationRecord calibration, const FitFolder& folder, const SpectrumFitter& fitter)
{
    FitRun run;
    run.calibration = std::move(calibration);
    if (!foldCalibrated(request, folder, run))
        return run;
    const FoldOutcome& outcome = run.folded.outcome;
    // Binds the folded spectrum, calibration and shift, so that fitModels needs to know only
    // options and an error text. It holds references into run and must not be kept beyond this
    // call.
    const auto fitOne = [&](const HyperfineFitOptions& options, std::string& error) {
        return fitter(run.folded.store->FoldedSpectrum, run.calibration.calibration, outcome.shift, options, error);
    };
    // On a refusal the fits and ranks made so far stay in the run, which lets the JSON print the
    // ranking beside the reason.
    if (!fitModels(request.models, request.settings, request.links, fitOne, run.fits, run.ranks, run.messages))
        return run;
    // Doubts about the calibration are added only to a fit that passed, and they do not change ok.
    for (Message& doubt : calibrationDoubts(run.calibration.calibration, request.calibrationPath, true))
        run.messages.push_back(std::move(doubt));
    run.ok = true;
    return run;
}

namespace {

    // A BIC lower by more than this is strong evidence for the model, as the README states of the ranking.
    constexpr double kStrongEvidence = 10.0;

    // A refused model whose solution fits the spectrum far better than the best model that passes: those that pass
    // describe another spectrum, and the refusal is the answer.
    std::optional<std::string> betterRefused(const std::vector<HyperfineFit>& fits, const std::vector<ModelRank>& ranks)
    {
        // Relies on the ranking putting models that pass ahead of refused ones: if the first is
        // refused, none passed, and fitModels reports each refusal itself.
        if (!ranks.front().ok)
            return std::nullopt;
        const HyperfineFit& best = fits[std::size_t(ranks.front().index)];
        for (const ModelRank& rank : ranks) {
            const HyperfineFit& refused = fits[std::size_t(rank.index)];
            // A refused model with no positive chi2 has no solution to compare and is skipped.
            // With a best BIC of 1000, a refused model at 985 stops the fit, while one at 995 is
            // within the margin of 10 and does not.
            if (!rank.ok && refused.chi2 > 0.0 && refused.bic < best.bic - kStrongEvidence)
                return "model " + rank.model + " fits far better than " + best.model
                    + ", the best model that passes (BIC " + formatDecimal(refused.bic, 2) + " against "
                    + formatDecimal(best.bic, 2) + "), but is refused: " + rank.reason;
        }
        return std::nullopt;
    }

} // namespace

bool fitModels(const std::vector<SiteModel>& models, const std::vector<SettingText>& settings,
    const std::vector<std::string>& links, const ModelFitter& fitOne, std::vector<HyperfineFit>& fits,
    std::vector<ModelRank>& ranks, std::vector<Message>& messages)
{
    // The fits are appended in the order of the models, so fits must come in empty for a rank's
    // index to mean the same place in both lists. The first model that the fitter cannot fit at
    // all ends the call, with no ranking made.
    for (const SiteModel& model : models) {
        HyperfineFitOptions options;
        options.model = model;
        options.settings = settingsFor(model, settings);
        options.links = linksFor(model, links);
        std::string error;
        std::optional<HyperfineFit> fit = fitOne(options, error);
        if (!fit) {
            messages.push_back({ Severity::Error, std::move(error) });
            return false;
        }
        fits.push_back(std::move(*fit));
    }
    ranks = rankModels(fits);
    // Comes before the other verdicts because it overrules a model that passed: parameters of the
    // best passing model are not reported as a success when a refused one describes the data far
    // better.
    if (std::optional<std::string> why = betterRefused(fits, ranks)) {
        messages.push_back({ Severity::Error, std::move(*why) });
        return false;
    }
    // With no model passing, each refusal is an error of its own. A single model is not named, as
    // there is nothing to tell it from.
    if (!ranks.front().ok) {
        for (const ModelRank& rank : ranks)
            messages.push_back({ Severity::Error,
                (ranks.size() > 1 ? "model " + rank.model + ": " : std::string())
                    + "the fit is refused: " + rank.reason });
        return false;
    }
    // Here at least one model passed, so the refusals of the others are only warnings.
    for (const ModelRank& rank : ranks)
        if (!rank.ok)
            messages.push_back(warning("model " + rank.model + " is refused: " + rank.reason));
    // The parameters of a fit far above counting noise describe the wrong spectrum: they are printed, but not quietly.
    if (std::optional<Message> noisy = chi2Warning(fits[std::size_t(ranks.front().index)]))
        messages.push_back(std::move(*noisy));
    if (std::optional<Message> structured = structureWarning(fits[std::size_t(ranks.front().index)]))
        messages.push_back(std::move(*structured));
    return true;
}

std::string formatFitFigures(
    const std::vector<SiteModel>& models, const std::vector<HyperfineFit>& fits, const std::vector<ModelRank>& ranks)
{
    std::string text;
    if (ranks.size() > 1)
        for (std::size_t i = 0; i < ranks.size(); ++i)
            text += rankLine(ranks[i], int(i) + 1);
    // The ranking must hold at least one entry. Everything below the rank lines describes its
    // first model alone.
    const HyperfineFit& fit = fits[std::size_t(ranks.front().index)];
    const SiteModel& model = models[std::size_t(ranks.front().index)];
    text += "model: " + fit.model + "\n";
    text += "weights: poisson\n";
    // Said only where it is the deviance, so that a fit above the counts it takes over at reads as it always has.
    if (fit.deviance)
        text += "statistic: poisson-deviance\n";
    text += "channels: " + formatInteger(fit.channels) + "\n";
    // Printed as the first and last channel, both included: first 10 and count 4 give "10 13". The
    // JSON gives the first and the count instead.
    if (fit.excludedCount > 0)
        text += "excluded-channels: " + formatInteger(fit.excludedFirst) + " "
            + formatInteger(fit.excludedFirst + fit.excludedCount - 1) + "\n";
    text += "chi2: " + formatDecimal(fit.chi2PerDegree, 3) + "\n";
    text += "dof: " + formatInteger(fit.dof) + "\n";
    text += "aic: " + formatDecimal(fit.aic, 2) + "\n";
    text += "bic: " + formatDecimal(fit.bic, 2) + "\n";
    text += std::string("baseline: ") + (model.parabolicBaseline ? "parabolic" : "flat") + "\n";
    if (model.thickAbsorber)
        text += "absorber: thick\nsource-width: " + formatDecimal(model.sourceWidth, 3) + "\n";
    if (!renumberableSites(model, {}, {}).empty())
        text += "site-numbering: " + std::string(kSiteNumberingRule) + "\n";
    // Starts at -1, the site of parameters that belong to none, so these print without a site
    // heading. They have to come before the sites' parameters, because a later -1 would count as a
    // change of site and be used as an index.
    int site = -1;
    const auto printed = [&](const FittedParameter& p) {
        const std::string name = printedParameterName(p.name);
        text += name + ": " + printedParameterValue(p) + "\n";
        text += name + "-sigma: " + printedParameterSigma(p) + "\n";
    };
    // A site's combinations of its parameters follow them.
    const auto combinationsOf = [&](int of) {
        // The test of -1 keeps the first change of site, when no site has been printed yet, from
        // printing anything.
        for (const FittedParameter& c : fit.combinations)
            if (c.site == of && of >= 0)
                printed(c);
    };
    for (const FittedParameter& p : fit.parameters) {
        if (p.site != site && p.site < int(model.sites.size())) {
            // A change of site first closes the previous one with its combinations, then writes
            // the new heading. The last site sees no further change, so the call after the loop
            // closes it.
            combinationsOf(site);
            site = p.site;
            text += "site" + formatInteger(site + 1) + ".type: " + std::string(model.sites[std::size_t(site)]->name())
                + "\n";
            if (std::size_t(site) < model.labels.size() && !model.labels[std::size_t(site)].empty())
                text += "site" + formatInteger(site + 1) + ".name: " + escapeControls(model.labels[std::size_t(site)])
                    + "\n";
        }
        printed(p);
    }
    combinationsOf(site);
    for (const FittedParameter& total : fit.totalAreas) {
        text += total.name + ": " + printedParameterValue(total) + "\n";
        text += total.name + "-sigma: " + printedParameterSigma(total) + "\n";
    }
    // The figure of fit --report and the CSV columns of series --fit come from these same fits.
    return text;
}

std::string formatFitSummary(const FitRequest& request, const FitRun& run)
{
    const FoldOutcome& outcome = run.folded.outcome;
    // The request's choice is adapted to the shape of the run that was read, so that the head
    // describes the window as it was used.
    const FoldChoice folded = choiceForShape(request.fold.choice, run.folded.shape);
    // A run read already folded has no window, so its head is written by hand in place of
    // formatFoldHead's.
    std::string text = run.folded.readFolded
        ? "files: 1\nwindow: none (read folded)\nshift: " + formatInteger(outcome.shift) + "\n"
        : formatFoldHead(*run.folded.store, folded.bestWindow, outcome.best, outcome.shift);
    text += "calibration: " + request.calibrationPath + "\n";
    return text + formatFitFigures(request.models, run.fits, run.ranks);
}

namespace {

    std::string jsonParameter(const FittedParameter& p, bool velocityUncertaintyKnown)
    {
        // The summary's names: its "baseline" is the shape, which the JSON's "baseline" also is.
        return "{\"name\": " + jsonString(printedParameterName(p.name)) + ", \"value\": " + jsonNumber(p.value)
            + ", \"fixed\": " + (p.fixed ? "true" : "false")
            + (p.follows.empty() ? "" : ", \"follows\": " + jsonString(p.follows))
            + ", \"sigma\": " + jsonNumber(p.sigma) + ", \"statistical-sigma\": " + jsonNumber(p.statisticalSigma)
            + ", \"calibration-sigma\": " + (velocityUncertaintyKnown ? jsonNumber(p.calibrationSigma) : "null") + "}";
    }

    // Each model's place; a model refused for solutions that fit equally well lists them.
    std::string jsonRanking(const std::vector<HyperfineFit>& fits, const std::vector<ModelRank>& ranks)
    {
        std::vector<std::string> ranked;
        for (const ModelRank& rank : ranks) {
            std::string item = "{\"model\": " + jsonString(rank.model) + ", \"ok\": " + (rank.ok ? "true" : "false");
            if (rank.ok)
                item += ", \"bic\": " + jsonNumber(rank.bic) + ", \"aic\": " + jsonNumber(rank.aic)
                    + ", \"delta-bic\": " + jsonNumber(rank.deltaBic) + ", \"delta-aic\": " + jsonNumber(rank.deltaAic);
            else
                item += ", \"reason\": " + jsonString(rank.reason);
            const HyperfineFit& fit = fits[std::size_t(rank.index)];
            std::vector<std::string> solutions;
            for (const RivalSolution& rival : fit.rivals) {
                std::vector<std::string> parameters;
                for (const FittedParameter& p : rival.parameters)
                    parameters.push_back(jsonParameter(p, fit.velocityUncertaintyKnown));
                solutions.push_back("{\"chi2\": " + jsonNumber(rival.chi2) + ", \"chi2-per-dof\": "
                    + jsonNumber(rival.chi2PerDegree) + ", \"parameters\": " + jsonArray(parameters) + "}");
            }
            if (!solutions.empty())
                item += ", \"solutions\": " + jsonArray(solutions);
            ranked.push_back(item + "}");
        }
        return jsonArray(ranked);
    }

} // namespace

std::string formatFitJsonRefusal(
    const std::vector<HyperfineFit>& fits, const std::vector<ModelRank>& ranks, const std::string& reason)
{
    // Only the tail of an object: the caller has written the opening brace and the fields before
    // it, and this closes them. formatFitJsonFigures ends the same way.
    return "  \"ok\": false,\n  \"reason\": " + jsonString(reason) + ",\n  \"ranking\": " + jsonRanking(fits, ranks)
        + "\n}\n";
}

std::string formatFitJsonFigures(
    const std::vector<SiteModel>& models, const std::vector<HyperfineFit>& fits, const std::vector<ModelRank>& ranks)
{
    std::string text = "  \"ranking\": " + jsonRanking(fits, ranks) + ",\n";

    const HyperfineFit& fit = fits[std::size_t(ranks.front().index)];
    const SiteModel& model = models[std::size_t(ranks.front().index)];
    text += "  \"model\": " + jsonString(fit.model) + ",\n";
    text += std::string("  \"baseline\": ") + (model.parabolicBaseline ? "\"parabolic\"" : "\"flat\"") + ",\n";
    text += "  \"weights\": \"poisson\",\n";
    if (fit.deviance)
        text += "  \"statistic\": \"poisson-deviance\",\n";
    text += "  \"channels\": " + formatInteger(fit.channels) + ",\n";
    text += "  \"excluded-channels\": {\"first\": " + formatInteger(fit.excludedFirst)
        + ", \"count\": " + formatInteger(fit.excludedCount) + "},\n";
    text += "  \"chi2\": " + jsonNumber(fit.chi2) + ",\n";
    text += "  \"chi2-per-dof\": " + jsonNumber(fit.chi2PerDegree) + ",\n";
    text += "  \"dof\": " + formatInteger(fit.dof) + ",\n";
    text += "  \"aic\": " + jsonNumber(fit.aic) + ",\n";
    text += "  \"bic\": " + jsonNumber(fit.bic) + ",\n";
    std::vector<std::string> sites;
    for (const SiteKind* kind : model.sites)
        sites.push_back(jsonString(std::string(kind->name())));
    text += "  \"sites\": " + jsonArray(sites) + ",\n";
    // Left out when no site is named. Otherwise there is an entry for each label, null for an
    // unnamed site, so that positions still match the list of sites.
    if (std::any_of(model.labels.begin(), model.labels.end(), [](const std::string& l) { return !l.empty(); })) {
        std::vector<std::string> names;
        for (const std::string& label : model.labels)
            names.push_back(label.empty() ? "null" : jsonString(label));
        text += "  \"site-names\": " + jsonArray(names) + ",\n";
    }
    std::vector<std::string> parameters;
    // Collected in the same pass as the parameters, because the correlation matrix below takes its
    // row and column names by position.
    std::vector<std::string> names;
    for (const FittedParameter& p : fit.parameters) {
        names.push_back(jsonString(printedParameterName(p.name)));
        parameters.push_back(jsonParameter(p, fit.velocityUncertaintyKnown));
    }
    for (const FittedParameter& total : fit.totalAreas)
        text += "  " + jsonString(total.name) + ": {\"value\": " + jsonNumber(total.value) + ", \"unit\": \"mm/s\", "
            + "\"sigma\": " + jsonNumber(total.sigma) + ", \"statistical-sigma\": " + jsonNumber(total.statisticalSigma)
            + ", \"calibration-sigma\": " + (fit.velocityUncertaintyKnown ? jsonNumber(total.calibrationSigma) : "null")
            + "},\n";
    text += "  \"parameters\": [\n    ";
    for (std::size_t i = 0; i < parameters.size(); ++i)
        text += (i ? ",\n    " : "") + parameters[i];
    text += "\n  ],\n";
    if (!fit.combinations.empty()) {
        std::vector<std::string> combinations;
        for (const FittedParameter& c : fit.combinations)
            combinations.push_back("{\"name\": " + jsonString(c.name) + ", \"value\": " + jsonNumber(c.value)
                + ", \"sigma\": " + jsonNumber(c.sigma) + "}");
        text += "  \"combinations\": " + jsonArray(combinations) + ",\n";
    }
    text += "  \"correlation\": {\"names\": " + jsonArray(names) + ", \"matrix\": [";
    // The correlation is stored row by row: with three parameters, row 1 and column 2 is entry 5.
    // Cells beyond the stored entries are written as null, so the matrix stays square even when
    // the fit has none.
    const std::size_t n = fit.parameters.size();
    for (std::size_t row = 0; row < n; ++row) {
        std::vector<std::string> cells;
        for (std::size_t column = 0; column < n; ++column)
            cells.push_back(
                row * n + column < fit.correlation.size() ? jsonNumber(fit.correlation[row * n + column]) : "null");
        text += (row ? ",\n    " : "\n    ") + jsonArray(cells);
    }
    text += "\n  ]}\n}\n";
    return text;
}

std::string formatFitJson(const FitRequest& request, const FitRun& run)
{
    const FoldOutcome& outcome = run.folded.outcome;
    // Needs a run that has been folded, whether or not its fit passed; one whose calibration was
    // not read has no store to describe.
    const SpectrumStore& store = *run.folded.store;
    const Calibration& c = run.calibration.calibration;
    std::vector<std::string> files;
    for (const std::string& file : run.folded.files)
        files.push_back(jsonString(file));
    std::vector<std::string> calibrationRuns;
    for (const std::string& file : run.calibration.runs)
        calibrationRuns.push_back(jsonString(file));

    std::string text = "{\n  \"format\": \"velofold-fit 1\",\n";
    text += "  \"runs\": " + jsonArray(files) + ",\n";
    text += "  \"window\": "
        + (run.folded.readFolded ? std::string("null")
                                 : "[" + formatUnsigned(store.AmpLow) + ", " + formatUnsigned(store.AmpHigh) + "]")
        + ",\n";
    // The order of the tests matters: a run read folded or of one row left no window to choose, so
    // this is said before the request's own choice is considered.
    text += std::string("  \"window-choice\": ")
        + (run.folded.readFolded                       ? "\"read-folded\""
                : run.folded.shape == RunShape::OneRow ? "\"one-row\""
                : request.fold.choice.bestWindow       ? "\"best\""
                                                       : "\"typed\"")
        + ",\n";
    text += "  \"shift\": " + formatInteger(signedShift(outcome.shift)) + ",\n";
    text += std::string("  \"shift-choice\": ")
        + (!request.shiftGiven                  ? "\"calibration\""
                : request.fold.choice.autoShift ? "\"auto\""
                                                : "\"typed\"")
        + ",\n";
    text += "  \"calibration\": {\"file\": " + jsonString(request.calibrationPath)
        + ", \"drive\": " + jsonString(std::string(driveName(c.drive)));
    // The table of calibration fields supplies both the key and the members to read through its
    // pointers, so a value and its sigma cannot be printed under different names.
    for (const char* key : { "velocity-per-channel", "zero-channel" }) {
        const CalibrationField& field = calibrationField(key);
        text += ", " + jsonString(std::string(field.key)) + ": " + jsonNumber(c.*field.value) + ", "
            + jsonString(std::string(field.key) + "-sigma") + ": " + jsonNumber(c.*field.sigma);
    }
    text += ", \"shift\": " + formatInteger(run.calibration.shift) + ", \"date\": " + jsonString(run.calibration.date)
        + ", \"runs\": " + jsonArray(calibrationRuns) + "},\n";

    return text
        + (run.ok ? formatFitJsonFigures(request.models, run.fits, run.ranks)
                  : formatFitJsonRefusal(run.fits, run.ranks, fitRefusal(run)));
}

FitFigure fitFigureOf(const SiteModel& model, const HyperfineFit& fit, const SpectrumData& data,
    const std::string& provenance, const std::string& uncertainty)
{
    FitCurve curve = fitCurve(model, fit, data);
    FitFigure figure;
    figure.velocity = std::move(curve.velocity);
    figure.counts = std::move(curve.counts);
    figure.model = std::move(curve.model);
    figure.baseline = std::move(curve.baseline);
    // The curve's sites are in the model's order, so the index also finds the label. Each curve is
    // moved out, and the curve object is not read again afterwards.
    for (std::size_t s = 0; s < curve.sites.size(); ++s)
        figure.sites.push_back({ siteLabel(model, int(s)), std::move(curve.sites[s]) });

    figure.caption.push_back(provenance);
    const std::string absorber = model.thickAbsorber
        ? "thick absorber through a source line of " + formatDecimal(model.sourceWidth, 3) + " mm/s"
        : std::string("thin absorber");
    figure.caption.push_back("Model " + fit.model + " (" + absorber + ", Lorentzian lines, "
        + (fit.deviance ? "Poisson likelihood" : "Poisson weights") + "): " + (fit.deviance ? "deviance " : "chi2 ")
        + formatDecimal(fit.chi2PerDegree, 3) + " per degree of freedom (" + formatInteger(fit.dof) + "), BIC "
        + formatDecimal(fit.bic, 1)
        + ". Velocities and isomer shifts relative to alpha-iron; widths are full widths at half maximum (FWHM); every "
          "uncertainty 1 sigma, "
        + uncertainty + ".");
    // A share is worded as part of the total area and a parameter without a unit gets nothing
    // after the number. A fixed value says so where the others give their uncertainty to two
    // significant digits.
    const auto figureOf = [&](const FittedParameter& p) {
        const std::string unit = p.unit == "share" ? " of the total area" : p.unit.empty() ? "" : " " + p.unit;
        return printedParameterValue(p)
            + (p.fixed ? unit + " (fixed)" : " \u00b1 " + formatSignificant(p.sigma, 2) + unit);
    };
    std::string line;
    int site = -1;
    for (const FittedParameter& p : fit.parameters) {
        const std::string name = printedParameterName(p.name);
        // Parameters of no site each get a caption line of their own; those of one site are
        // gathered into a single line.
        if (p.site < 0) {
            figure.caption.push_back(
                (name.rfind("absorber.", 0) == 0 ? "Absorber: " : "Baseline: ") + name + " " + figureOf(p) + ".");
            continue;
        }
        // A new site first hands over the finished line of the one before; the last site's line is
        // handed over after the loop.
        if (p.site != site && p.site < int(model.sites.size())) {
            if (!line.empty())
                figure.caption.push_back(line + ".");
            site = p.site;
            line = escapeControls(siteLabel(model, site)) + ":";
        }
        // A line still ending in its colon has no parameter yet, so a space follows instead of a
        // comma. Only what comes after the first dot is kept, since the label already names the
        // site: "site2.isomer-shift" becomes "isomer-shift".
        line += (line.back() == ':' ? " " : ", ") + name.substr(name.find('.') + 1) + " " + figureOf(p);
    }
    if (!line.empty())
        figure.caption.push_back(line + ".");
    for (const FittedParameter& total : fit.totalAreas)
        figure.caption.push_back("Total absorption area " + figureOf(total)
            + ": the sites' absorption relative to the baseline, integrated over velocity.");
    figure.version = kVersion;
    figure.date = formatStampTime("%Y-%m-%d %H:%M UTC");
    return figure;
}

FitFigure fitFigure(const FitRequest& request, const FitRun& run)
{
    // Only for a run that was folded and ranked: the first rank and the store are used without a
    // test.
    const HyperfineFit& fit = bestFit(run);
    const SiteModel& model = request.models[std::size_t(run.ranks.front().index)];
    // Built from the same folded spectrum, calibration and shift that fitCalibrated gave the
    // fitter, so that the drawn points are those the curve was fitted to.
    const SpectrumData data
        = spectrumData(run.folded.store->FoldedSpectrum, run.calibration.calibration, run.folded.outcome.shift);
    const FoldOutcome& outcome = run.folded.outcome;
    const SpectrumStore& store = *run.folded.store;
    std::string runs;
    for (const std::string& file : run.folded.files)
        runs += (runs.empty() ? "" : ", ") + escapeControls(file);
    return fitFigureOf(model, fit, data,
        "Runs: " + runs + "."
            + (run.folded.readFolded ? std::string(" Read folded")
                                     : " Window " + formatUnsigned(store.AmpLow) + ":" + formatUnsigned(store.AmpHigh))
            + ", shift " + formatInteger(outcome.shift) + ", calibration " + escapeControls(request.calibrationPath)
            + " (made at shift " + formatInteger(run.calibration.shift)
            + "). Channels where the shift wraps are left out.",
        "the statistical and the calibration's parts together");
}

} // namespace velofold
