#pragma once

// series --fit --law: a temperature law fitted to one parameter's values over the runs, each run at its temperature
// (from its name or a file), with the values' covariance: the runs' own sigmas for separate fits, the joint fit's
// correlations with --share.

#include "series.h"
#include "sharedfit.h"

#include "hyperfine/temperaturelaw.h"
#include "text/result.h"

#include <optional>
#include <string>
#include <vector>

namespace velofold {

struct SeriesLaw {
    TemperatureLaw law;
    LawFit fit;
    std::size_t runs = 0; // fitted
};

// "NAME KELVIN" a line (blank lines and lines from '#' skipped): each run's temperature, a run matched by its path as
// given or by its file name. Fails naming the line that cannot be read, or the run the file does not name.
Result<std::vector<double>> temperaturesFromFile(const std::string& path, const std::vector<std::string>& runs);

// Why the law cannot be fitted to a series of this model, before any run is read: a parameter that is no column of
// the fit (nor total-area), or one shared by every run (one value, no law).
std::optional<std::string> checkLaw(
    const TemperatureLaw& law, const SiteModel& model, const std::vector<std::string>& shared);

// Each law fitted to the runs that were fitted, at their temperatures (NaN: none): the values and sigmas of their
// columns, correlated across runs as the joint fit says when there is one.
std::vector<SeriesLaw> fitSeriesLaws(const std::vector<TemperatureLaw>& laws, const std::vector<double>& temperatures,
    const std::vector<RunResult>& results, const RunExtension& extension, const SharedFit* joint);

// Each law fitted drawn over its column's panel of the trend, from the coldest temperature to the hottest.
std::vector<TrendCurve> lawCurves(const std::vector<SeriesLaw>& laws, const std::vector<double>& temperatures);

// "# " lines for the summary's start: per law its name and runs, chi2 (per degree of freedom) and dof, each parameter
// and its -sigma named after the fitted parameter ("site1.isomer-shift.theta-m"); a law refused says why.
std::string formatLawHead(const std::vector<SeriesLaw>& laws);

} // namespace velofold
