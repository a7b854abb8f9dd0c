/*
 * Fits laws of temperature to the parameter columns of a series. Temperatures read from a text
 * file are matched to the runs by name, and from there on temperature k belongs to result k by
 * index alone. A requested law is checked against the model's columns. Its points are then
 * gathered from the summary cells of the fitted runs and fitted with a covariance that takes
 * correlations from a joint fit when there is one. The fitted laws end up as curves for the trend
 * figure and as "#" lines of text.
 */
#include "serieslaw.h"

#include "fitrun.h"
#include "seriesfit.h"

#include "text/numbers.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace velofold {

// The result holds one temperature per run, in the order of runs and not of the file. Lines of the
// file that match no run are ignored, but a run without a line fails the whole read.
Result<std::vector<double>> temperaturesFromFile(const std::string& path, const std::vector<std::string>& runs)
{
    // Binary mode leaves line ends untouched on every platform, so the '\r' of a CRLF file is
    // stripped by hand below.
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return fail("--temperatures: cannot read " + path);
    std::vector<std::pair<std::string, double>> named;
    std::string line;
    // Blank and comment lines are counted too, so the number in an error is the one an editor
    // shows.
    for (int number = 1; std::getline(in, line); ++number) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        const std::size_t first = line.find_first_not_of(" \t");
        if (first == std::string::npos || line[first] == '#')
            continue;
        const std::size_t last = line.find_last_not_of(" \t");
        // The last blank splits the line, so a name may itself contain blanks: "run 01.dat  4.2"
        // gives the name "run 01.dat" and 4.2.
        const std::size_t gap = line.find_last_of(" \t", last);
        double kelvin = NAN;
        const char* begin = gap == std::string::npos ? nullptr : line.data() + gap + 1;
        const char* end = line.data() + last + 1;
        const auto parsed
            = begin ? std::from_chars(begin, end, kelvin) : std::from_chars_result { end, std::errc::invalid_argument };
        // The number must reach the end of the line, so "4.2K" is refused. from_chars accepts
        // "inf" and "nan", hence the finite check.
        if (!begin || parsed.ec != std::errc() || parsed.ptr != end || !std::isfinite(kelvin))
            return fail("--temperatures: " + path + " line " + formatInteger(number) + " is not NAME KELVIN");
        named.push_back({ line.substr(first, line.find_last_not_of(" \t", gap) + 1 - first), kelvin });
    }
    std::vector<double> temperatures;
    for (const std::string& run : runs) {
        const std::string file = std::filesystem::path(run).filename().string();
        // An entry may give the run as listed or just its file name. The first match in the file
        // wins when several fit.
        const auto found = std::find_if(named.begin(), named.end(),
            [&](const std::pair<std::string, double>& entry) { return entry.first == run || entry.first == file; });
        if (found == named.end())
            return fail("--temperatures: " + path + " gives no temperature for " + run);
        temperatures.push_back(found->second);
    }
    return temperatures;
}

// Returns the usage error's message, or nothing when the law can be fitted.
std::optional<std::string> checkLaw(
    const TemperatureLaw& law, const SiteModel& model, const std::vector<std::string>& shared)
{
    // The total area is a column of the summary but no parameter slot of the model, so it is let
    // through by name.
    bool known = law.parameter == "total-area";
    for (const ParameterSlot& slot : parameterSlots(model))
        known = known || printedParameterName(slot.name) == law.parameter;
    bool combination = false;
    for (const CombinationColumn& column : combinationColumns(model))
        combination = combination || column.name == law.parameter;
    if (!known && !combination)
        return "--law: '" + law.parameter + "' is no parameter of the model " + siteModelName(model)
            + " nor a combination of them nor total-area";
    // A joint fit gives its parameters' correlations across runs, not its combinations'.
    if (combination && !shared.empty())
        return "--law: '" + law.parameter
            + "' is a combination of parameters, whose correlations across the runs of a joint fit (--share) are "
              "not known: fit it to separate fits";
    if (std::find(shared.begin(), shared.end(), law.parameter) != shared.end())
        return "--law: '" + law.parameter + "' is shared: one value for every run, which no law of temperature fits";
    return std::nullopt;
}

namespace {

    // The joint fit's correlation of one parameter between two of its spectra (0-based); 0 when it has none.
    double jointCorrelation(const HyperfineFit& fit, const std::string& name, std::size_t a, std::size_t b)
    {
        // Spectra are 0-based here but numbered from 1 in the names: spectrum 1 and
        // "site1.isomer-shift" look for "spectrum2.site1.isomer-shift".
        const auto indexOf = [&](std::size_t spectrum) {
            const std::string full = "spectrum" + formatInteger(std::int64_t(spectrum + 1)) + "." + name;
            for (std::size_t i = 0; i < fit.parameters.size(); ++i)
                if (printedParameterName(fit.parameters[i].name) == full)
                    return int(i);
            return -1;
        };
        const int i = indexOf(a);
        const int j = indexOf(b);
        const std::size_t n = fit.parameters.size();
        // The matrix is stored flat, n by n. Its size is checked first because a fit without one
        // would otherwise be read out of bounds.
        if (i < 0 || j < 0 || fit.correlation.size() != n * n)
            return 0.0;
        return fit.correlation[std::size_t(i) * n + std::size_t(j)];
    }

    SeriesLaw fitOneLaw(const TemperatureLaw& law, const std::vector<double>& temperatures,
        const std::vector<RunResult>& results, const RunExtension& extension, const SharedFit* joint)
    {
        SeriesLaw out { law, {}, 0 };
        const auto column = std::find(extension.columns.begin(), extension.columns.end(), law.parameter);
        // A column that isn't found leaves c at the number of columns, past the cells of a run
        // that fills just those, so such runs give no point.
        const std::size_t c = std::size_t(column - extension.columns.begin());
        std::vector<double> t;
        std::vector<double> values;
        std::vector<double> sigmas;
        std::vector<std::size_t> spectra; // in the joint fit
        for (std::size_t k = 0; k < results.size() && k < temperatures.size(); ++k) {
            const std::vector<Cell>& cells = results[k].extensionValues;
            // The sigma is read from the cell right after the value, so both must exist.
            if (!results[k].ok || c + 1 >= cells.size() || !std::isfinite(temperatures[k]))
                continue;
            // One held cell ends the whole law: a held value has no sigma to weigh it by.
            if (cells[c + 1].kind == Cell::Kind::Fixed) {
                out.fit.reason = "'" + law.parameter + "' is held";
                return out;
            }
            if (!cells[c].hasNumber() || !cells[c + 1].hasNumber())
                continue;
            t.push_back(temperatures[k]);
            values.push_back(cells[c].value);
            sigmas.push_back(cells[c + 1].value);
            // Turns the index in results into the one in the joint fit: with joint runs 0, 2 and
            // 3, result 2 is spectrum 1.
            std::size_t spectrum = 0;
            while (joint && spectrum < joint->runs.size() && joint->runs[spectrum] != k)
                ++spectrum;
            spectra.push_back(spectrum);
        }
        const std::size_t n = values.size();
        std::vector<double> covariance(n * n, 0.0);
        for (std::size_t i = 0; i < n; ++i)
            for (std::size_t j = 0; j < n; ++j) {
                // Without a usable joint fit the runs count as independent and the matrix is
                // diagonal. With sigmas 0.02 and 0.03 and a correlation of 0.5, the off-diagonal
                // term is 0.0003.
                const double rho = i == j ? 1.0
                    : joint && joint->ok  ? jointCorrelation(joint->fit, law.parameter, spectra[i], spectra[j])
                                          : 0.0;
                covariance[i * n + j] = rho * sigmas[i] * sigmas[j];
            }
        out.runs = n;
        out.fit = fitTemperatureLaw(law.kind, t, values, covariance, law.spin);
        return out;
    }

} // namespace

std::vector<SeriesLaw> fitSeriesLaws(const std::vector<TemperatureLaw>& laws, const std::vector<double>& temperatures,
    const std::vector<RunResult>& results, const RunExtension& extension, const SharedFit* joint)
{
    std::vector<SeriesLaw> fitted;
    for (const TemperatureLaw& law : laws)
        fitted.push_back(fitOneLaw(law, temperatures, results, extension, joint));
    return fitted;
}

std::vector<TrendCurve> lawCurves(const std::vector<SeriesLaw>& laws, const std::vector<double>& temperatures)
{
    std::vector<TrendCurve> curves;
    // minmax_element would return the end iterator here, which must not be dereferenced.
    if (temperatures.empty())
        return curves;
    const auto [coldest, hottest] = std::minmax_element(temperatures.begin(), temperatures.end());
    for (const SeriesLaw& law : laws) {
        if (!law.fit.ok)
            continue;
        std::vector<double> p;
        for (const FittedParameter& parameter : law.fit.parameters)
            p.push_back(parameter.value);
        p.push_back(law.law.spin); // a Brillouin law's, after its parameters
        TrendCurve curve { law.law.parameter, {}, {} };
        constexpr int kSteps = 100;
        // Both ends are included, making 101 points: from 4 K to 304 K they lie 3 K apart.
        for (int i = 0; i <= kSteps; ++i) {
            const double t = *coldest + (*hottest - *coldest) * i / kSteps;
            curve.x.push_back(t);
            curve.y.push_back(lawValue(law.law.kind, p, t));
        }
        curves.push_back(std::move(curve));
    }
    return curves;
}

std::string formatLawHead(const std::vector<SeriesLaw>& laws)
{
    std::string text;
    for (const SeriesLaw& law : laws) {
        const std::string& name = law.law.parameter;
        text += "# law: " + name + " " + lawName(law.law.kind) + ", " + formatInteger(std::int64_t(law.runs))
            + " runs\n";
        // A refused law still gets its head line, followed by the reason instead of numbers.
        if (!law.fit.ok) {
            text += "# " + name + ".law-refused: " + law.fit.reason + "\n";
            continue;
        }
        // The figure printed is chi2 per degree of freedom: a chi2 of 12 with 8 degrees gives
        // 1.500.
        text += "# " + name + ".law-chi2: " + formatDecimal(law.fit.chi2 / law.fit.dof, 3) + "\n";
        text += "# " + name + ".law-dof: " + formatInteger(law.fit.dof) + "\n";
        for (const FittedParameter& p : law.fit.parameters) {
            text += "# " + name + "." + p.name + ": " + printedParameterValue(p) + "\n";
            text += "# " + name + "." + p.name + "-sigma: " + printedParameterSigma(p) + "\n";
        }
    }
    return text;
}

} // namespace velofold
