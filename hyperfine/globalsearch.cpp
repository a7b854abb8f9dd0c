#include "globalsearch.h"

#include "fitcurve.h"
#include "fitdata.h"
#include "hyperfinefit.h"
#include "hyperfinemodel.h"
#include "sitekind.h"
#include "sitelabels.h"

#include "text/numbers.h"

#include <Eigen/Dense>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <numbers>
#include <numeric>
#include <optional>
#include <span>

namespace velofold {

namespace {

    // A dip is clear when its smoothed absorption stands this many of its own sigmas above the baseline.
    constexpr double kClearDip = 3.5;
    constexpr std::size_t kMostDips = 12;
    // Two looks at what earlier sites leave: every dip that is left, their lines taken away at the width of a line,
    // for sites whose lines overlap; or only dips deeper than a part of what was taken, the lines taken at the width
    // of the smoothed dips, for a weak site beside a strong one's lines.
    struct Look {
        double leftOver;
        bool smoothed;
    };
    constexpr Look kLooks[] = { { 0.0, false }, { 0.2, true } };
    // Candidates kept per site at each step of the search that takes each site away before the next, and starts
    // kept after each step.
    constexpr std::size_t kFirstSiteCandidates = 5;
    constexpr std::size_t kLaterSiteCandidates = 4;
    constexpr std::size_t kMostStarts = 24;
    // Candidates per site combined with every other site's, and starts fitted of those the quick fit ranks best.
    constexpr std::size_t kCombinedCandidates = 40;
    constexpr std::size_t kFittedStarts = 6;
    // A start whose quick fit leaves this many times the best start's chi2 has lines where the spectrum has none,
    // and its local fit costs the most iterations: leaving such starts unfitted changes no verdict over the zoo's
    // 600 cases (at 3 times one case turns wrong, at 1.5 five).
    constexpr double kHopelessStart = 10.0;
    // Quadrupole shifts 2 eps a sextet is tried with, mm/s, in steps of kQuadrupoleStep.
    constexpr double kLargestQuadrupoleShift = 2.0;
    constexpr double kQuadrupoleStep = 0.04;
    // What a fit leaves: dips this many sigmas deep, the deepest few, are offered to the sites dealt again, and the
    // best few deals by the quick fit fitted, for a few rounds while the best fit improves.
    constexpr double kResidualDip = 3.0;
    constexpr std::size_t kResidualDips = 2;
    constexpr std::size_t kRedealtStarts = 3;
    // Parts of a line width by which a split opens and closes the stronger of two sites of one kind.
    constexpr double kSplits[] = { 0.5, 1.0 };
    constexpr int kRedealRounds = 2;
    // A round is dealt again only when the least chi2 fell by more than this: a deal that lands in the same minimum
    // reaches its chi2 again to well within it.
    constexpr double kImproved = 0.1;

    // The absorption 1 - counts / baseline over the channels in order of velocity, smoothed over about a line width.
    struct Profile {
        std::vector<double> velocity;
        std::vector<double> absorption;
        std::vector<double> sigma; // of the smoothed absorption
        double width = 0.3; // full width at half maximum of the deepest dip, mm/s
        double smoothedWidth = 0.3; // the same in the smoothed absorption
        std::vector<double> counts; // unsmoothed, in the same order
        std::vector<double> weights; // the quick fit's, 1 / counts

        double at(double v) const
        {
            if (!(v >= velocity.front() && v <= velocity.back()))
                return -1e300; // a line outside the range explains nothing
            const auto next = std::upper_bound(velocity.begin(), velocity.end(), v);
            const std::size_t j = std::min(std::size_t(next - velocity.begin()), velocity.size() - 1);
            const std::size_t i = j - 1;
            const double t = velocity[j] > velocity[i] ? (v - velocity[i]) / (velocity[j] - velocity[i]) : 0.0;
            return absorption[i] * (1.0 - t) + absorption[j] * t;
        }
    };

    double baselineOf(std::vector<double> counts)
    {
        const std::size_t at = counts.size() * 4 / 5;
        std::nth_element(counts.begin(), counts.begin() + std::ptrdiff_t(at), counts.end());
        // The 80th percentile of the baseline channels sits 0.84 standard deviations above it.
        return std::max(1.0, counts[at] - 0.84 * std::sqrt(std::max(counts[at], 0.0)));
    }

    Profile profileOf(const SpectrumData& data)
    {
        const std::size_t n = data.velocity.size();
        std::vector<std::size_t> order(n);
        std::iota(order.begin(), order.end(), 0);
        std::sort(order.begin(), order.end(),
            [&](std::size_t a, std::size_t b) { return data.velocity[a] < data.velocity[b]; });
        const double baseline = baselineOf(data.counts);
        const double step = (data.velocityHigh - data.velocityLow) / double(n - 1);
        const int half = std::max(1, int(std::lround(0.12 / step)));
        Profile profile;
        for (std::size_t g = 0; g < n; ++g) {
            double sum = 0.0;
            double variance = 0.0;
            int terms = 0;
            for (int m = std::max(0, int(g) - half); m <= std::min(int(n) - 1, int(g) + half); ++m, ++terms) {
                const double c = data.counts[order[std::size_t(m)]];
                sum += 1.0 - c / baseline;
                variance += std::max(c, 1.0) / (baseline * baseline);
            }
            profile.velocity.push_back(data.velocity[order[g]]);
            profile.counts.push_back(data.counts[order[g]]);
            profile.weights.push_back(1.0 / std::max(profile.counts.back(), 1.0));
            profile.absorption.push_back(sum / terms);
            profile.sigma.push_back(std::sqrt(variance) / terms);
        }
        const auto deepest = std::max_element(profile.absorption.begin(), profile.absorption.end());
        auto left = deepest;
        auto right = deepest;
        while (left != profile.absorption.begin() && *(left - 1) > 0.5 * *deepest)
            --left;
        while (right + 1 != profile.absorption.end() && *(right + 1) > 0.5 * *deepest)
            ++right;
        // The smoothing widens a dip by about its own span.
        const double observed = double(right - left + 1) * step - double(2 * half) * step * 0.5;
        profile.width = std::clamp(observed, 0.2, 1.2);
        profile.smoothedWidth = std::max(profile.width, double(right - left + 1) * step);
        return profile;
    }

    // Velocities of the clear dips of the absorption (less what earlier sites took), deepest first.
    std::vector<double> clearDips(
        const Profile& profile, const std::vector<double>& taken, double leftOver, double clear = kClearDip)
    {
        const int n = int(profile.velocity.size());
        const double step = (profile.velocity.back() - profile.velocity.front()) / double(n - 1);
        const int reach = std::max(2, int(std::lround(0.5 * profile.width / step)));
        std::vector<std::pair<double, double>> dips; // depth, velocity
        for (int k = 0; k < n; ++k) {
            const double depth = profile.absorption[std::size_t(k)] - taken[std::size_t(k)];
            // What an earlier site's lines leave over is no clear dip unless it is a good part of them.
            if (!(depth > clear * profile.sigma[std::size_t(k)] + leftOver * taken[std::size_t(k)]))
                continue;
            bool highest = true;
            for (int m = std::max(0, k - reach); m <= std::min(n - 1, k + reach) && highest; ++m)
                highest = m == k || profile.absorption[std::size_t(m)] - taken[std::size_t(m)] < depth
                    || (profile.absorption[std::size_t(m)] - taken[std::size_t(m)] == depth && m > k);
            if (highest)
                dips.push_back({ depth, profile.velocity[std::size_t(k)] });
        }
        std::sort(dips.begin(), dips.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
        std::vector<double> velocities;
        for (std::size_t i = 0; i < dips.size() && i < kMostDips; ++i)
            velocities.push_back(dips[i].second);
        return velocities;
    }

    // A kind's lines are affine in its plain parameters; the search places them through the kind's own lines():
    // the isomer shift moves them all, the spread (the first plain parameter bounded below, a splitting or a field)
    // opens them, the unbounded others (a quadrupole shift) are tried over a range, and the rest keep the kind's
    // simulated values.
    // The lines at one value of the scanned parameters with the isomer shift and the spread at zero, and their
    // change per unit of spread: every placement at that value follows from these without asking the kind again.
    struct Setting {
        std::vector<double> values; // the defaults with the scanned value
        std::vector<double> base;
        std::vector<double> per;
    };

    struct Pattern {
        const SiteKind* kind = nullptr;
        std::vector<double> defaults; // the simulated values, in the kind's order
        std::vector<double> relative; // each line's intensity over the largest's
        double shares = 0.0; // the relative intensities' sum
        int spread = -1;
        std::vector<int> scanned;
        std::vector<Setting> settings; // over the scanned parameters' range (the defaults alone when none)
        std::size_t lines() const { return relative.size(); }
    };

    Setting settingOf(const Pattern& pattern, std::vector<double> values)
    {
        values[0] = 0.0;
        values[std::size_t(pattern.spread)] = 0.0;
        Setting setting;
        for (const SiteLine<double>& line : pattern.kind->lines(values.data()))
            setting.base.push_back(line.position);
        values[std::size_t(pattern.spread)] = 1.0;
        for (const SiteLine<double>& line : pattern.kind->lines(values.data()))
            setting.per.push_back(line.position - setting.base[setting.per.size()]);
        setting.values = std::move(values);
        return setting;
    }

    Pattern patternOf(const SiteKind* kind)
    {
        Pattern pattern;
        pattern.kind = kind;
        const std::span<const ParameterInfo> parameters = kind->parameters();
        for (std::size_t j = 0; j < parameters.size(); ++j) {
            pattern.defaults.push_back(parameters[j].simulated);
            if (j == 0 || parameters[j].role != ParameterRole::Plain || parameters[j].onRequest)
                continue;
            if (pattern.spread < 0 && parameters[j].lowest >= 0.0)
                pattern.spread = int(j);
            else if (!(parameters[j].lowest > -std::numeric_limits<double>::infinity()))
                pattern.scanned.push_back(int(j));
        }
        double largest = 0.0;
        for (const SiteLine<double>& line : kind->lines(pattern.defaults.data()))
            largest = std::max(largest, line.intensity);
        for (const SiteLine<double>& line : kind->lines(pattern.defaults.data())) {
            pattern.relative.push_back(line.intensity / largest);
            pattern.shares += line.intensity / largest;
        }
        if (pattern.spread < 0)
            return pattern;
        if (pattern.scanned.empty())
            pattern.settings.push_back(settingOf(pattern, pattern.defaults));
        for (int k : pattern.scanned)
            for (double q = -kLargestQuadrupoleShift; q <= kLargestQuadrupoleShift + 1e-9; q += kQuadrupoleStep) {
                std::vector<double> values = pattern.defaults;
                values[std::size_t(k)] = q;
                pattern.settings.push_back(settingOf(pattern, std::move(values)));
            }
        return pattern;
    }

    // A site's lines with one width, depth 1 for the strongest, at every channel, and its weighed sums with the
    // baseline, itself and the counts, which the quick fit of every start that uses it shares.
    struct Column {
        std::vector<double> shape;
        double withBaseline = 0.0;
        double withItself = 0.0;
        double withCounts = 0.0;
    };

    struct Candidate {
        std::vector<double> values; // in the kind's order
        std::vector<double> positions; // of its lines
        double depth = -1e300; // of the strongest line: the weakest line's depth over its relative depth
        std::shared_ptr<const Column> column; // see columnOf, shared by the starts that use it
    };

    // What earlier sites took at a velocity, from the nearest channel.
    double takenAt(const Profile& profile, const std::vector<double>& taken, double v)
    {
        const auto next = std::lower_bound(profile.velocity.begin(), profile.velocity.end(), v);
        return taken[std::min(std::size_t(next - profile.velocity.begin()), profile.velocity.size() - 1)];
    }

    // The weakest line's absorption left at its place over its relative depth: the depth of the strongest line the
    // lines at these places leave room for. Once below the floor, what it is does not matter.
    double depthAt(const Pattern& pattern, const Profile& profile, const std::vector<double>& taken,
        const std::vector<double>& positions, double floor = -1e300)
    {
        double worst = 1e300;
        for (std::size_t l = 0; l < positions.size() && worst > floor; ++l) {
            const double left = profile.at(positions[l]);
            if (left < -1e299)
                return -1e300;
            worst = std::min(worst, (left - takenAt(profile, taken, positions[l])) / pattern.relative[l]);
        }
        return worst;
    }

    Candidate scored(
        const Pattern& pattern, const Profile& profile, const std::vector<double>& taken, std::vector<double> values)
    {
        Candidate c;
        c.values = std::move(values);
        for (const SiteLine<double>& line : pattern.kind->lines(c.values.data()))
            c.positions.push_back(line.position);
        c.depth = depthAt(pattern, profile, taken, c.positions);
        return c;
    }

    // The isomer shift and the spread that put lines a and b of the setting at low and high; none when the spread
    // would fall below its bound.
    struct Placement {
        double shift = 0.0;
        double spread = 0.0;
    };

    std::optional<Placement> placed(
        const Pattern& pattern, const Setting& setting, std::size_t a, std::size_t b, double low, double high)
    {
        const double per = setting.per[b] - setting.per[a];
        if (!(std::fabs(per) > 0.0))
            return std::nullopt;
        const double spread = (high - low - (setting.base[b] - setting.base[a])) / per;
        if (!(spread >= pattern.kind->parameters()[std::size_t(pattern.spread)].lowest))
            return std::nullopt;
        return Placement { low - setting.base[a] - spread * setting.per[a], spread };
    }

    // The lines of the setting moved and opened as placed.
    void positionsOf(const Setting& setting, const Placement& placement, std::vector<double>& positions)
    {
        for (std::size_t l = 0; l < positions.size(); ++l)
            positions[l] = placement.shift + setting.base[l] + placement.spread * setting.per[l];
    }

    // The placement of lines a and b on low and high, over the scanned parameters' range, that suits the other lines
    // best.
    Candidate bestPlaced(const Pattern& pattern, const Profile& profile, const std::vector<double>& taken,
        std::size_t a, double low, double high)
    {
        Candidate best;
        std::vector<double> positions(pattern.lines());
        const Setting* chosen = nullptr;
        Placement at;
        for (const Setting& setting : pattern.settings) {
            const std::optional<Placement> placement = placed(pattern, setting, a, pattern.lines() - 1 - a, low, high);
            if (!placement)
                continue;
            positionsOf(setting, *placement, positions);
            const double depth = depthAt(pattern, profile, taken, positions, best.depth);
            if (depth > best.depth) {
                best.depth = depth;
                chosen = &setting;
                at = *placement;
            }
        }
        if (chosen) {
            best.values = chosen->values;
            best.values[0] = at.shift;
            best.values[std::size_t(pattern.spread)] = at.spread;
            best.positions.resize(pattern.lines());
            positionsOf(*chosen, at, best.positions);
        }
        return best;
    }

    // The patterns a site makes on the dips: one line on each dip (a kind of one line), each pair of dips as a pair
    // of lines mirrored about the centre (a doublet's two, a sextet's 1 and 6 or 2 and 5) at each value of the
    // scanned parameters, keeping the value that suits the other lines best, and a pair of lines on one dip,
    // unresolved.
    std::vector<Candidate> candidatesOf(const Pattern& pattern, const Profile& profile,
        const std::vector<double>& taken, const std::vector<double>& dips)
    {
        std::vector<Candidate> all;
        const auto keep = [&](const Candidate& c) {
            if (c.depth > 0.0)
                all.push_back(c);
        };
        const std::size_t n = pattern.lines();
        for (std::size_t i = 0; i < dips.size(); ++i) {
            if (pattern.spread < 0) {
                std::vector<double> values = pattern.defaults;
                values[0] = dips[i];
                keep(scored(pattern, profile, taken, values));
                continue;
            }
            // Two lines on one dip, unresolved; more would put a whole pattern on it.
            for (std::size_t j = n == 2 ? i : i + 1; j < dips.size(); ++j) {
                const double unresolved = j == i ? 0.25 * profile.width : 0.0;
                const double low = std::min(dips[i], dips[j]) - unresolved;
                const double high = std::max(dips[i], dips[j]) + unresolved;
                for (std::size_t a = 0; a < std::min<std::size_t>(2, n / 2); ++a)
                    keep(bestPlaced(pattern, profile, taken, a, low, high));
            }
        }
        return all;
    }

    // The best candidates whose lines lie apart from a better one's by more than half a line width somewhere.
    std::vector<Candidate> distinctBest(std::vector<Candidate> all, double width, std::size_t most)
    {
        std::stable_sort(
            all.begin(), all.end(), [](const Candidate& a, const Candidate& b) { return a.depth > b.depth; });
        std::vector<Candidate> kept;
        for (const Candidate& c : all) {
            bool same = false;
            for (const Candidate& k : kept) {
                bool close = true;
                for (std::size_t l = 0; l < c.positions.size() && close; ++l)
                    close = std::fabs(c.positions[l] - k.positions[l]) < 0.5 * width;
                same = same || close;
            }
            if (!same)
                kept.push_back(c);
            if (kept.size() == most)
                break;
        }
        return kept;
    }

    // One start: a candidate per site, in the model's order, and what they took of the absorption.
    struct Start {
        std::vector<Candidate> sites;
        std::vector<double> taken;
        double depth = 0.0; // the sum of the sites' depths, to rank starts
        double chi2 = 1e300; // of the quick linear fit (screen)
        std::vector<double> areas; // the sites' shares from it
        double baseline = 0.0; // and the baseline, counts a channel
        std::vector<double> absorbed; // and each site's depth of its strongest line, counts
    };

    // Takes the site's lines away, each as deep as the absorption left at its place (at most twice what the pattern
    // gives it), so that what an earlier site leaves of its lines is not taken for a later site's dips.
    void take(const Pattern& pattern, const Candidate& c, const Profile& profile, const Look& look,
        std::vector<double>& taken)
    {
        const double halfWidth = 0.5 * (look.smoothed ? profile.smoothedWidth : profile.width);
        std::vector<double> depths;
        for (std::size_t l = 0; l < pattern.lines(); ++l) {
            const double at = c.positions[l];
            const auto next = std::lower_bound(profile.velocity.begin(), profile.velocity.end(), at);
            const std::size_t k = std::min(std::size_t(next - profile.velocity.begin()), profile.velocity.size() - 1);
            const double left = profile.absorption[k] - taken[k];
            depths.push_back(std::clamp(left, 0.0, 2.0 * c.depth * pattern.relative[l]));
        }
        for (std::size_t l = 0; l < pattern.lines(); ++l) {
            const double at = c.positions[l];
            for (std::size_t k = 0; k < taken.size(); ++k) {
                const double x = (profile.velocity[k] - at) / halfWidth;
                taken[k] += depths[l] / (1.0 + x * x);
            }
        }
    }

    std::vector<Start> searchStarts(
        const SiteModel& model, const std::vector<Pattern>& patterns, const Profile& profile, const Look& look)
    {
        // Sites with more lines claim their dips first.
        std::vector<int> order(model.sites.size());
        std::iota(order.begin(), order.end(), 0);
        std::stable_sort(order.begin(), order.end(),
            [&](int a, int b) { return patterns[std::size_t(a)].lines() > patterns[std::size_t(b)].lines(); });
        std::vector<Start> starts { { std::vector<Candidate>(model.sites.size()),
            std::vector<double>(profile.velocity.size(), 0.0), 0.0, 1e300, {}, 0.0, {} } };
        for (std::size_t step = 0; step < order.size(); ++step) {
            const int s = order[step];
            const Pattern& pattern = patterns[std::size_t(s)];
            std::vector<Start> next;
            for (const Start& start : starts) {
                const std::vector<double> dips = clearDips(profile, start.taken, look.leftOver);
                const std::vector<Candidate> found = distinctBest(candidatesOf(pattern, profile, start.taken, dips),
                    profile.width, step == 0 ? kFirstSiteCandidates : kLaterSiteCandidates);
                for (const Candidate& c : found) {
                    Start grown = start;
                    grown.sites[std::size_t(s)] = c;
                    grown.depth += c.depth * pattern.shares;
                    take(pattern, c, profile, look, grown.taken);
                    next.push_back(std::move(grown));
                }
            }
            if (next.empty())
                return {};
            std::stable_sort(
                next.begin(), next.end(), [](const Start& a, const Start& b) { return a.depth > b.depth; });
            if (next.size() > kMostStarts)
                next.resize(kMostStarts);
            starts = std::move(next);
        }
        return starts;
    }

    std::shared_ptr<const Column> columnOf(
        const Pattern& pattern, const Candidate& c, const Profile& profile, double width = 0.0)
    {
        auto column = std::make_shared<Column>();
        column->shape.assign(profile.velocity.size(), 0.0);
        const double halfWidth = 0.5 * (width > 0.0 ? width : profile.width);
        for (std::size_t l = 0; l < pattern.lines(); ++l)
            for (std::size_t k = 0; k < column->shape.size(); ++k) {
                const double x = (profile.velocity[k] - c.positions[l]) / halfWidth;
                column->shape[k] += pattern.relative[l] / (1.0 + x * x);
            }
        for (std::size_t k = 0; k < column->shape.size(); ++k) {
            const double w = profile.weights[k];
            column->withBaseline += w * column->shape[k];
            column->withItself += w * column->shape[k] * column->shape[k];
            column->withCounts += w * profile.counts[k] * column->shape[k];
        }
        return column;
    }

    // The quick fit of a start: counts = B - sum of E_s times site s's column, linear in the baseline and the depths,
    // weighed by the counts. Its chi2 ranks the starts before any local fit; a site that absorbs nothing (E_s <= 0)
    // rules the start out. Only the sums of two sites' columns are the start's own.
    void screen(const std::vector<Pattern>& patterns, const Profile& profile, Start& start)
    {
        const int m = int(patterns.size()) + 1;
        std::vector<const Column*> columns;
        for (std::size_t s = 0; s < patterns.size(); ++s) {
            Candidate& c = start.sites[s];
            if (!c.column)
                c.column = columnOf(patterns[s], c, profile);
            columns.push_back(c.column.get());
        }
        // The baseline's column is -1 and the sites' carry their sign turned, so that x holds B and the E_s.
        Eigen::MatrixXd normal = Eigen::MatrixXd::Zero(m, m);
        Eigen::VectorXd right = Eigen::VectorXd::Zero(m);
        double squares = 0.0;
        for (std::size_t k = 0; k < profile.counts.size(); ++k) {
            const double c = profile.counts[k];
            const double w = profile.weights[k];
            squares += w * c * c;
            right(0) += w * c;
            normal(0, 0) += w;
        }
        for (int a = 1; a < m; ++a) {
            const Column& ca = *columns[std::size_t(a - 1)];
            right(a) = -ca.withCounts;
            normal(a, 0) = -ca.withBaseline;
            normal(a, a) = ca.withItself;
            for (int b = 1; b < a; ++b) {
                const Column& cb = *columns[std::size_t(b - 1)];
                double sum = 0.0;
                for (std::size_t k = 0; k < profile.counts.size(); ++k)
                    sum += profile.weights[k] * ca.shape[k] * cb.shape[k];
                normal(a, b) = sum;
            }
        }
        normal = normal.selfadjointView<Eigen::Lower>();
        const Eigen::VectorXd x = normal.ldlt().solve(right);
        start.chi2 = 1e300;
        start.areas.clear();
        double total = 0.0;
        start.baseline = x(0);
        start.absorbed.clear();
        for (int s = 1; s < m; ++s) {
            if (!(x(s) > 0.0))
                return;
            start.absorbed.push_back(x(s));
            start.areas.push_back(x(s) * patterns[std::size_t(s - 1)].shares);
            total += start.areas.back();
        }
        for (double& area : start.areas)
            area /= total;
        start.chi2 = squares - x.dot(right);
    }

    // Every combination of each site's best candidates on the spectrum's dips, sites of one kind in one order only.
    std::vector<Start> combinations(
        const SiteModel& model, const std::vector<Pattern>& patterns, const Profile& profile)
    {
        const std::vector<double> none(profile.velocity.size(), 0.0);
        const std::vector<double> dips = clearDips(profile, none, 0.0);
        std::vector<std::vector<Candidate>> lists;
        for (const Pattern& pattern : patterns)
            lists.push_back(
                distinctBest(candidatesOf(pattern, profile, none, dips), profile.width, kCombinedCandidates));
        for (std::size_t s = 0; s < lists.size(); ++s)
            for (Candidate& c : lists[s])
                c.column = columnOf(patterns[s], c, profile);
        std::vector<Start> starts;
        std::vector<std::size_t> pick(model.sites.size(), 0);
        while (!lists.empty() && !lists[0].empty()) {
            bool ordered = true;
            for (std::size_t s = 0; s < pick.size(); ++s)
                for (std::size_t t = s + 1; t < pick.size(); ++t)
                    ordered = ordered && (model.sites[s] != model.sites[t] || pick[s] < pick[t]);
            if (ordered) {
                Start start;
                for (std::size_t s = 0; s < pick.size(); ++s)
                    start.sites.push_back(lists[s][pick[s]]);
                starts.push_back(std::move(start));
            }
            std::size_t s = 0;
            while (s < pick.size() && ++pick[s] == lists[s].size())
                pick[s++] = 0;
            if (s == pick.size())
                break;
        }
        return starts;
    }

    // The start as the fit's vector: the quick fit's baseline, each site's candidate values, the deepest dip's width
    // and the area (mm/s) that gives the strongest line the quick fit's depth.
    std::vector<double> startVector(
        const SiteModel& model, const std::vector<Pattern>& patterns, const Start& start, double width)
    {
        std::vector<double> vector;
        for (const ParameterSlot& slot : parameterSlots(model)) {
            if (slot.site < 0) {
                vector.push_back(slot.info == &kBaselineParameter ? start.baseline : 0.0);
                continue;
            }
            const std::size_t s = std::size_t(slot.site);
            const std::span<const ParameterInfo> parameters = model.sites[s]->parameters();
            const std::size_t j = std::size_t(slot.info - parameters.data());
            if (slot.info->role == ParameterRole::Width)
                vector.push_back(width);
            else if (slot.info->role == ParameterRole::Area)
                vector.push_back(
                    start.absorbed[s] / start.baseline * 0.5 * std::numbers::pi * width * patterns[s].shares);
            else
                vector.push_back(std::max(start.sites[s].values[j], slot.info->lowest));
        }
        return vector;
    }

    // The spectrum with a fit's absorption divided out: a dip in it is a line the fit lacks.
    Profile residualProfile(const SpectrumData& data, const FitCurve& curve)
    {
        SpectrumData left = data;
        for (std::size_t k = 0; k < left.counts.size(); ++k)
            left.counts[k] = data.counts[k] * curve.baseline[k] / std::max(curve.model[k], 1.0);
        return profileOf(left);
    }

    // A line a site of one or two lines may take in a new deal: where it lies, how wide it was found, and whether it
    // stands for an unresolved pair.
    struct Place {
        double position = 0.0;
        double width = 0.0;
        bool pair = false;
    };

    // What a site takes in a deal: one place, or two (the lower first), or one place as an unresolved pair.
    struct Take {
        std::vector<std::size_t> places;
        std::vector<double> values; // the site's values, in its kind's order
        std::vector<double> positions;
        double width = 0.0;
        std::shared_ptr<const Column> column; // its lines at its width
    };

    std::vector<Take> takesOf(
        const Pattern& pattern, const std::vector<double>& fitted, const std::vector<Place>& places)
    {
        std::vector<Take> takes;
        const auto add = [&](std::vector<std::size_t> used, double low, double high) {
            Take take { std::move(used), fitted, {}, 0.0, nullptr };
            if (pattern.lines() == 1) {
                take.values[0] = low;
            } else {
                const std::optional<Placement> at = placed(pattern, pattern.settings.front(), 0, 1, low, high);
                if (!at)
                    return;
                take.values[0] = at->shift;
                take.values[std::size_t(pattern.spread)] = at->spread;
            }
            for (const SiteLine<double>& line : pattern.kind->lines(take.values.data()))
                take.positions.push_back(line.position);
            for (std::size_t i : take.places)
                take.width += places[i].width / double(take.places.size());
            takes.push_back(std::move(take));
        };
        for (std::size_t i = 0; i < places.size(); ++i) {
            if (pattern.lines() == 1) {
                if (!places[i].pair)
                    add({ i }, places[i].position, places[i].position);
                continue;
            }
            if (places[i].pair)
                add({ i }, places[i].position - 0.25 * places[i].width, places[i].position + 0.25 * places[i].width);
            for (std::size_t j = i + 1; j < places.size(); ++j)
                if (!places[i].pair && !places[j].pair)
                    add({ i, j }, std::min(places[i].position, places[j].position),
                        std::max(places[i].position, places[j].position));
        }
        return takes;
    }

    // The sites that may be dealt again: kinds of one or two lines placed without a scan.
    bool dealt(const Pattern& pattern)
    {
        return pattern.lines() == 1 || (pattern.lines() == 2 && pattern.spread >= 0 && pattern.settings.size() == 1);
    }

    // Every place the fit's dealt sites put a line and the clearest dips it leaves, each also as an unresolved pair.
    std::vector<Place> placesOf(
        const std::vector<Pattern>& patterns, const Profile& profile, const SpectrumData& data, const FitCurve& curve)
    {
        std::vector<Place> places;
        for (const FitCurve::Line& line : curve.lines)
            if (dealt(patterns[std::size_t(line.site)])) {
                places.push_back({ line.position, line.width, false });
                places.push_back({ line.position, line.width, true });
            }
        const Profile left = residualProfile(data, curve);
        const std::vector<double> none(left.velocity.size(), 0.0);
        const std::vector<double> dips = clearDips(left, none, 0.0, kResidualDip);
        for (std::size_t i = 0; i < dips.size() && i < kResidualDips; ++i) {
            places.push_back({ dips[i], profile.width, false });
            places.push_back({ dips[i], profile.width, true });
        }
        return places;
    }

    // A deal: the take of every site, and the quick fit of their lines.
    struct Deal {
        std::vector<std::size_t> pick;
        Start start;
        bool own = false; // the fit's own lines
    };

    // Every deal of the places to the sites' takes that uses a place once, sites of one kind in one order only.
    std::vector<Deal> dealsOf(const SiteModel& model, const std::vector<Pattern>& patterns, const Profile& profile,
        const std::vector<std::vector<Take>>& takes, const std::vector<std::vector<double>>& fittedPositions,
        std::size_t places)
    {
        std::vector<Deal> deals;
        std::vector<std::size_t> pick(patterns.size(), 0);
        for (;;) {
            bool usable = true;
            bool own = true;
            std::vector<bool> used(places, false);
            for (std::size_t s = 0; s < pick.size() && usable; ++s) {
                const Take& take = takes[s][pick[s]];
                for (std::size_t i : take.places) {
                    usable = usable && !used[i];
                    used[i] = true;
                }
                for (std::size_t t = s + 1; t < pick.size(); ++t)
                    usable = usable && (model.sites[s] != model.sites[t] || !dealt(patterns[s]) || pick[s] < pick[t]);
                for (std::size_t l = 0; l < take.positions.size(); ++l)
                    own = own && std::fabs(take.positions[l] - fittedPositions[s][l]) < 0.25 * take.width;
            }
            if (usable) {
                Deal deal { pick, {}, own };
                for (std::size_t s = 0; s < pick.size(); ++s) {
                    Candidate c;
                    c.column = takes[s][pick[s]].column;
                    deal.start.sites.push_back(std::move(c));
                }
                screen(patterns, profile, deal.start);
                if (deal.start.chi2 < 1e299)
                    deals.push_back(std::move(deal));
            }
            std::size_t s = 0;
            while (s < pick.size() && ++pick[s] == takes[s].size())
                pick[s++] = 0;
            if (s == pick.size())
                return deals;
        }
    }

    // The deal as the fit's vector: the fit's own values but for the dealt sites' places, every site's width its take's
    // and its area and the baseline the quick fit's.
    std::vector<double> dealtVector(const SiteModel& model, const std::vector<Pattern>& patterns,
        const std::vector<std::vector<Take>>& takes, const Deal& deal, const HyperfineFit& fit)
    {
        const std::vector<ParameterSlot> slots = parameterSlots(model);
        std::vector<double> vector = fit.modelValues;
        for (std::size_t i = 0; i < slots.size(); ++i) {
            const ParameterSlot& slot = slots[i];
            if (slot.site < 0) {
                if (slot.info == &kBaselineParameter)
                    vector[i] = deal.start.baseline;
                continue;
            }
            const std::size_t s = std::size_t(slot.site);
            const Take& take = takes[s][deal.pick[s]];
            const std::size_t j = std::size_t(slot.info - model.sites[s]->parameters().data());
            if (slot.info->role == ParameterRole::Width)
                vector[i] = std::max(take.width, slot.info->lowest);
            else if (slot.info->role == ParameterRole::Area)
                vector[i] = deal.start.absorbed[s] / deal.start.baseline * 0.5 * std::numbers::pi * take.width
                    * patterns[s].shares;
            else
                vector[i] = std::max(take.values[j], slot.info->lowest);
        }
        return vector;
    }

    // Two sites of one kind that are not dealt (sextets) may lie closer than the search told apart: each may also take
    // the stronger's values with its spread opened or closed by part of a line width's worth at its outer lines, as
    // sextets a few tesla apart lie.
    void addSplits(const SiteModel& model, const std::vector<Pattern>& patterns, const ModelLayout& layout,
        const HyperfineFit& fit, std::vector<std::vector<Take>>& takes)
    {
        for (std::size_t s = 0; s < patterns.size(); ++s)
            for (std::size_t t = s + 1; t < patterns.size(); ++t) {
                const Pattern& pattern = patterns[s];
                if (model.sites[s] != model.sites[t] || dealt(pattern) || pattern.spread < 0
                    || pattern.settings.empty())
                    continue;
                const bool first = fit.modelValues[std::size_t(layout.sites[s].area)]
                    >= fit.modelValues[std::size_t(layout.sites[t].area)];
                const Take from = takes[first ? s : t].front();
                double outer = 0.0;
                for (double per : pattern.settings.front().per)
                    outer = std::max(outer, std::fabs(per));
                const std::size_t k = std::size_t(pattern.spread);
                for (double part : kSplits)
                    for (double sign : { -1.0, 1.0 }) {
                        Take split = from;
                        split.values[k] += sign * part * from.width / outer;
                        if (!(split.values[k] >= pattern.kind->parameters()[k].lowest))
                            continue;
                        split.positions.clear();
                        for (const SiteLine<double>& line : pattern.kind->lines(split.values.data()))
                            split.positions.push_back(line.position);
                        takes[s].push_back(split);
                        takes[t].push_back(std::move(split));
                    }
            }
    }

    // Starts that deal the lines of the fit's sites of one or two lines (singlets, doublets) out among them again, with
    // the clearest dips its residuals leave: the pairings the first search missed (nested or crossed doublets, a
    // doublet on a dip and its shoulder, a singlet on a doublet's line, a weak site beside a strong one). The other
    // sites keep their fitted lines; the quick fit, each site at its own width, ranks the deals.
    std::vector<std::vector<double>> redealt(const SiteModel& model, const std::vector<Pattern>& patterns,
        const Profile& profile, const SpectrumData& data, const HyperfineFit& fit)
    {
        if (model.thickAbsorber || fit.modelValues.size() != parameterSlots(model).size())
            return {};
        const FitCurve curve = fitCurve(model, fit, data);
        const ModelLayout layout = modelLayout(model);
        const std::vector<Place> places = placesOf(patterns, profile, data, curve);
        std::vector<std::vector<Take>> takes(patterns.size());
        std::vector<std::vector<double>> fittedPositions(patterns.size());
        for (std::size_t s = 0; s < patterns.size(); ++s) {
            const std::vector<double> fitted = siteValues(layout, fit.modelValues.data(), int(s));
            const std::vector<AbsorptionLine> lines = siteLines(layout, fit.modelValues.data(), int(s));
            Take own { {}, fitted, {}, lines.empty() ? profile.width : lines.front().width, nullptr };
            for (const AbsorptionLine& line : lines)
                own.positions.push_back(line.position);
            fittedPositions[s] = own.positions;
            if (dealt(patterns[s]))
                takes[s] = takesOf(patterns[s], fitted, places);
            else
                takes[s].push_back(std::move(own));
            if (takes[s].empty())
                return {};
        }
        addSplits(model, patterns, layout, fit, takes);
        for (std::size_t s = 0; s < patterns.size(); ++s)
            for (Take& take : takes[s]) {
                Candidate c;
                c.positions = take.positions;
                take.column = columnOf(patterns[s], c, profile, take.width);
            }
        std::vector<Deal> deals = dealsOf(model, patterns, profile, takes, fittedPositions, places.size());
        std::stable_sort(
            deals.begin(), deals.end(), [](const Deal& a, const Deal& b) { return a.start.chi2 < b.start.chi2; });
        // As with the first starts, a deal whose quick fit leaves many times the fit's own has lines where the spectrum
        // has none.
        const auto own = std::find_if(deals.begin(), deals.end(), [](const Deal& deal) { return deal.own; });
        const double worst = own == deals.end() ? 1e300 : kHopelessStart * own->start.chi2;
        std::vector<std::vector<double>> vectors;
        for (std::size_t d = 0; d < deals.size() && vectors.size() < kRedealtStarts && deals[d].start.chi2 < worst; ++d)
            if (!deals[d].own)
                vectors.push_back(dealtVector(model, patterns, takes, deals[d], fit));
        return vectors;
    }

    const FittedParameter* parameter(const HyperfineFit& fit, const std::string& name)
    {
        for (const FittedParameter& p : fit.parameters)
            if (p.name == name)
                return &p;
        return nullptr;
    }

    // A fit refused before its sigmas were known still holds its values: a site's parameter from those, with no sigma
    // (an area not, which they hold in mm/s rather than as a share).
    std::optional<FittedParameter> parameterOf(const SiteModel& model, const HyperfineFit& fit, const std::string& name)
    {
        if (const FittedParameter* p = parameter(fit, name))
            return *p;
        if (!fit.parameters.empty())
            return std::nullopt;
        const std::vector<ParameterSlot> slots = parameterSlots(model);
        for (std::size_t i = 0; i < slots.size() && i < fit.modelValues.size(); ++i)
            if (slots[i].name == name && slots[i].info->role != ParameterRole::Area) {
                FittedParameter p;
                p.name = name;
                p.value = fit.modelValues[i];
                return p;
            }
        return std::nullopt;
    }

    std::string siteKey(const std::string& name, std::size_t& site)
    {
        site = 0;
        if (name.rfind("site", 0) != 0)
            return {};
        const std::size_t dot = name.find('.');
        site = std::size_t(std::stoi(name.substr(4, dot - 4))) - 1;
        return name.substr(dot + 1);
    }

    // Where two fits of one model part, under the matching of sites of one kind that parts them least: the
    // parameters more than kDistinctSigmas combined sigmas apart (empty: the same solution).
    std::vector<std::string> partings(const SiteModel& model, const HyperfineFit& a, const HyperfineFit& b)
    {
        std::vector<int> order(model.sites.size());
        std::iota(order.begin(), order.end(), 0);
        std::vector<std::string> least;
        bool first = true;
        do {
            bool sameKinds = true;
            for (std::size_t s = 0; s < order.size(); ++s)
                sameKinds = sameKinds && model.sites[std::size_t(order[s])] == model.sites[s];
            if (!sameKinds)
                continue;
            std::vector<std::string> parted;
            for (const FittedParameter& p : a.parameters) {
                std::size_t site = 0;
                const std::string key = siteKey(p.name, site);
                if (key.empty() || p.fixed)
                    continue;
                const std::optional<FittedParameter> q
                    = parameterOf(model, b, "site" + std::to_string(order[site] + 1) + "." + key);
                if (!q || std::fabs(p.value - q->value) <= kDistinctSigmas * std::hypot(p.sigma, q->sigma))
                    continue;
                parted.push_back(p.name + " " + formatDecimal(p.value, 3) + " or " + formatDecimal(q->value, 3));
            }
            if (first || parted.size() < least.size())
                least = std::move(parted);
            first = false;
        } while (std::next_permutation(order.begin(), order.end()));
        return least;
    }

    std::string joined(const std::vector<std::string>& parts)
    {
        std::string text;
        for (const std::string& part : parts)
            text += (text.empty() ? "" : ", ") + part;
        return text;
    }

    RivalSolution rivalOf(const HyperfineFit& fit)
    {
        return { fit.chi2, fit.chi2PerDegree, fit.parameters, fit.modelValues };
    }

    // The best of the fits (the first the fit's own), unless a better solution was refused or another fits as well.
    HyperfineFit bestOf(const HyperfineFitOptions& options, std::vector<HyperfineFit> fits)
    {
        const SiteModel& model = options.model;
        const HyperfineFit own = fits.front();
        std::stable_sort(
            fits.begin(), fits.end(), [](const HyperfineFit& a, const HyperfineFit& b) { return a.chi2 < b.chi2; });
        // The least chi2 any start reached, whether or not its fit passed its checks (one that did not converge has
        // none).
        const auto least
            = std::find_if(fits.begin(), fits.end(), [](const HyperfineFit& fit) { return fit.chi2 > 0.0; });
        const HyperfineFit reached = least == fits.end() ? own : *least;
        const std::size_t tried = fits.size();
        fits.erase(
            std::remove_if(fits.begin(), fits.end(), [](const HyperfineFit& fit) { return !fit.ok; }), fits.end());
        if (fits.empty() && tried > 1) {
            HyperfineFit failed = reached;
            failed.reason = "the search found no solution that passes the fit's checks from the fit's own start and "
                + std::to_string(tried - 1) + " more at the spectrum's dips; the best it reached"
                + (reached.chi2 > 0.0 ? " (chi2 " + formatDecimal(reached.chi2, 1) + ")" : std::string())
                + " is refused: " + reached.reason;
            return failed;
        }
        if (fits.empty())
            return own;
        // Rival solutions are reported as the rule numbers their sites; where two part does not depend on it.
        for (HyperfineFit& fit : fits)
            numberSites(fit, options);
        // The fit from its own start stands when it found the best solution, to the last digit.
        HyperfineFit best = own.ok && partings(model, own, fits.front()).empty() ? own : fits.front();
        numberSites(best, options);
        // A solution that fits clearly better was refused: the ones that pass are other minima, not the answer.
        if (!reached.ok && reached.chi2 > 0.0 && reached.chi2 < best.chi2 - kAmbiguousDeltaChi2) {
            HyperfineFit refused = reached;
            refused.reason = "the best solution the search found (chi2 " + formatDecimal(reached.chi2, 1)
                + ") is refused: " + reached.reason + "; those that pass fit worse (chi2 " + formatDecimal(best.chi2, 1)
                + ")";
            return refused;
        }
        // One that fits a little better but was refused is an answer as good as the best that passes.
        if (!reached.ok && reached.chi2 > 0.0 && reached.chi2 < best.chi2) {
            const std::vector<std::string> parted = partings(model, best, reached);
            if (!parted.empty()) {
                HyperfineFit refused = best;
                refused.ok = false;
                refused.reason = "two solutions fit equally well (chi2 " + formatDecimal(reached.chi2, 1) + " and "
                    + formatDecimal(best.chi2, 1) + ", within " + formatDecimal(kAmbiguousDeltaChi2, 0)
                    + "), the better refused (" + reached.reason + "): " + joined(parted)
                    + "; a constraint (--fix), a start (--start) or more counts would settle it";
                refused.rivals.push_back(rivalOf(best));
                if (!reached.parameters.empty())
                    refused.rivals.push_back(rivalOf(reached));
                return refused;
            }
        }
        // Each solution within reach that parts from the best and from those found before it.
        std::vector<const HyperfineFit*> found { &best };
        for (std::size_t i = 0; i < fits.size() && fits[i].chi2 - best.chi2 <= kAmbiguousDeltaChi2; ++i)
            if (std::all_of(found.begin(), found.end(),
                    [&](const HyperfineFit* known) { return !partings(model, *known, fits[i]).empty(); }))
                found.push_back(&fits[i]);
        if (found.size() == 1)
            return best;
        HyperfineFit refused = best;
        refused.ok = false;
        refused.reason = "two solutions fit equally well (chi2 " + formatDecimal(best.chi2, 1) + " and "
            + formatDecimal(found[1]->chi2, 1) + ", within " + formatDecimal(kAmbiguousDeltaChi2, 0)
            + "): " + joined(partings(model, best, *found[1]))
            + "; a constraint (--fix), a start (--start) or more counts would settle it";
        for (const HyperfineFit* fit : found)
            refused.rivals.push_back(rivalOf(*fit));
        return refused;
    }

} // namespace

namespace {

    // A local fit from a whole start vector, of the spectrum the search looks at.
    using FitFrom = std::function<HyperfineFit(const std::vector<double>& start)>;

    HyperfineFit searchData(
        const SpectrumData& data, const HyperfineFitOptions& options, HyperfineFit own, const FitFrom& fitFrom)
    {
        // The fit from its own start first: it also refuses what no start could mend.
        std::vector<HyperfineFit> fits { std::move(own) };
        if (!fits.front().ok && fits.front().chi2 == 0.0 && fits.front().iterations == 0)
            return fits.front();
        const Profile profile = profileOf(data);
        std::vector<Pattern> patterns;
        for (const SiteKind* kind : options.model.sites)
            patterns.push_back(patternOf(kind));
        std::vector<Start> starts = combinations(options.model, patterns, profile);
        for (const Look& look : kLooks)
            for (Start& start : searchStarts(options.model, patterns, profile, look))
                starts.push_back(std::move(start));
        for (Start& start : starts)
            screen(patterns, profile, start);
        std::stable_sort(starts.begin(), starts.end(), [](const Start& a, const Start& b) { return a.chi2 < b.chi2; });
        std::vector<std::vector<double>> tried;
        for (const Start& start : starts) {
            if (tried.size() == kFittedStarts || !(start.chi2 < 1e299)
                || start.chi2 > kHopelessStart * starts.front().chi2)
                break;
            std::vector<double> vector = startVector(options.model, patterns, start, profile.width);
            if (std::find(tried.begin(), tried.end(), vector) != tried.end())
                continue;
            fits.push_back(fitFrom(vector));
            tried.push_back(std::move(vector));
        }
        // The least chi2 reached, whether or not its fit passed its checks, dealt again while that improves it.
        double dealtChi2 = 1e300;
        for (int round = 0; round < kRedealRounds; ++round) {
            std::size_t least = fits.size();
            for (std::size_t i = 0; i < fits.size(); ++i)
                if (fits[i].chi2 > 0.0 && (least == fits.size() || fits[i].chi2 < fits[least].chi2))
                    least = i;
            if (least == fits.size() || !(fits[least].chi2 < dealtChi2 - kImproved))
                break;
            dealtChi2 = fits[least].chi2;
            for (std::vector<double>& vector : redealt(options.model, patterns, profile, data, fits[least])) {
                if (std::find(tried.begin(), tried.end(), vector) != tried.end())
                    continue;
                fits.push_back(fitFrom(vector));
                tried.push_back(std::move(vector));
            }
        }
        HyperfineFit best = bestOf(options, std::move(fits));
        numberSites(best, options);
        return best;
    }

} // namespace

HyperfineFit searchSpectrum(const std::uint64_t (&spectrum)[kHalf], const Calibration& calibration, std::int32_t shift,
    const HyperfineFitOptions& options)
{
    return searchData(spectrumData(spectrum, calibration, shift), options,
        fitSpectrum(spectrum, calibration, shift, options), [&](const std::vector<double>& start) {
            return fitSpectrumFrom(spectrum, calibration, shift, options, start);
        });
}

HyperfineFit searchVelocities(const SpectrumData& data, const HyperfineFitOptions& options)
{
    return searchData(data, options, fitVelocities(data, options),
        [&](const std::vector<double>& start) { return fitVelocitiesFrom(data, options, start); });
}

} // namespace velofold
