// Pulls over the zoo: each family's first cases, each simulated with several seeds and fitted from automatic starts
// (the search the fit runs) or from the truth, and for every fit the zoo scores right (from the truth: that passes)
// the pulls (fitted - true) / sigma of each site's isomer shift, splitting (a doublet's QS, a sextet's 2eps), field,
// width and area, pooled by family: their mean and standard deviation, 0 and 1 for honest sigmas. Usage:
// velofold-pulls [CASES] [SEEDS] [JOBS] [truth]: CASES of each family (default 50), or a list of the zoo's case
// indices with a comma ("115,121" or "115,"), pooled by case; SEEDS runs of each (default 4); truth fits from the
// truth's values.

#include "zoo.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <numeric>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using namespace velofold;

// The parameters the table holds, by the fit's key; the target applies to all but the width.
struct Column {
    const char* key;
    const char* label;
};
constexpr Column kColumns[] = { { "isomer-shift", "IS" }, { "quadrupole-splitting", "QS" },
    { "quadrupole-shift", "2eps" }, { "hyperfine-field", "Bhf" }, { "area", "area" }, { "width", "width" } };
constexpr int kColumnCount = int(std::size(kColumns));
constexpr int kWidthColumn = kColumnCount - 1;
constexpr double kLowestSpread = 0.85;
constexpr double kHighestSpread = 1.15;

// The site's true value of column c; NaN where its kind has none.
double truthOf(const zoo::Site& site, int c)
{
    const std::string_view key = kColumns[c].key;
    const bool doublet = site.kind == zoo::Kind::Doublet;
    const bool sextet = site.kind == zoo::Kind::Sextet;
    if (key == "isomer-shift")
        return site.isomerShift;
    if ((key == "quadrupole-splitting" && doublet) || (key == "quadrupole-shift" && sextet))
        return site.splitting;
    if (key == "hyperfine-field" && sextet)
        return site.field;
    if (key == "width")
        return site.width;
    if (key == "area")
        return site.area;
    return std::numeric_limits<double>::quiet_NaN();
}

const FittedParameter* parameter(const HyperfineFit& fit, const std::string& name)
{
    for (const FittedParameter& p : fit.parameters)
        if (p.name == name)
            return &p;
    return nullptr;
}

// Per column, the pulls of one fit: its site s + 1 against the truth's site order[s]. A single site's area (the whole)
// is none, and of two sites' shares, which move together, only the one of the truth's first site counts.
using Pulls = std::vector<std::vector<double>>;

Pulls pullsInOrder(const zoo::Case& c, const HyperfineFit& fit, const std::vector<int>& order)
{
    Pulls pulls(kColumnCount);
    for (std::size_t s = 0; s < order.size(); ++s)
        for (int col = 0; col < kColumnCount; ++col) {
            const zoo::Site& site = c.sites[std::size_t(order[s])];
            const double truth = truthOf(site, col);
            const bool area = std::string_view(kColumns[col].key) == "area";
            if (std::isnan(truth) || (area && (c.sites.size() == 1 || order[s] != 0)))
                continue;
            const FittedParameter* p = parameter(fit, "site" + std::to_string(s + 1) + "." + kColumns[col].key);
            if (p && p->statisticalSigma > 0.0)
                pulls[std::size_t(col)].push_back((p->value - truth) / p->statisticalSigma);
        }
    return pulls;
}

double squares(const Pulls& pulls)
{
    double sum = 0.0;
    for (const std::vector<double>& column : pulls)
        for (double pull : column)
            sum += pull * pull;
    return sum;
}

// The fit's sites matched to the truth's as the zoo matches them: in the truth's order or, for two sites of one kind
// (no case of the zoo has more sites), swapped where that makes the squared pulls less.
Pulls matchedPulls(const zoo::Case& c, const HyperfineFit& fit)
{
    std::vector<int> order(c.sites.size());
    std::iota(order.begin(), order.end(), 0);
    Pulls best = pullsInOrder(c, fit, order);
    if (c.sites.size() == 2 && c.sites[0].kind == c.sites[1].kind) {
        Pulls swapped = pullsInOrder(c, fit, { 1, 0 });
        if (squares(swapped) < squares(best))
            best = std::move(swapped);
    }
    return best;
}

struct Run {
    zoo::Case zooCase;
    zoo::Verdict verdict = zoo::Verdict::Refused;
    Pulls pulls;
};

// "115,121,": the zoo's cases listed; none where the text lists none.
std::vector<int> listedCases(std::string_view text)
{
    std::vector<int> listed;
    if (text.find(',') == std::string_view::npos)
        return listed;
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t end = std::min(text.find(',', at), text.size());
        int index = 0;
        const auto result = std::from_chars(text.data() + at, text.data() + end, index);
        if (result.ec != std::errc() || result.ptr != text.data() + end || index < 0)
            return {};
        listed.push_back(index);
        at = end + 1;
    }
    return listed;
}

int argument(const char* text, int fallback)
{
    int value = 0;
    const std::string_view view(text);
    const auto result = std::from_chars(view.data(), view.data() + view.size(), value);
    return result.ec == std::errc() && result.ptr == view.data() + view.size() && value > 0 ? value : fallback;
}

void printRow(const char* family, int col, std::vector<double> pulls)
{
    const double n = double(pulls.size());
    if (pulls.size() < 2)
        return;
    const double mean = std::accumulate(pulls.begin(), pulls.end(), 0.0) / n;
    double squares = 0.0;
    for (double pull : pulls)
        squares += (pull - mean) * (pull - mean);
    const double sd = std::sqrt(squares / (n - 1.0));
    std::sort(pulls.begin(), pulls.end(), [](double a, double b) { return std::fabs(a) < std::fabs(b); });
    const bool held = col != kWidthColumn;
    const char* verdict = !held ? "" : sd >= kLowestSpread && sd <= kHighestSpread ? "in" : "OUT";
    std::printf("%-18s %-6s %6zu %8.3f %7.3f %7.3f %9.2f  %s\n", family, kColumns[col].label, pulls.size(), mean, sd,
        sd / std::sqrt(2.0 * (n - 1.0)), std::fabs(pulls.back()), verdict);
}

// "115 magnetite 2e6": the case, its family and its counts.
std::string caseName(const zoo::Case& c)
{
    char counts[16];
    std::snprintf(counts, sizeof counts, "%.2g", double(c.counts));
    return std::to_string(c.index) + " " + zoo::familyName(c.family) + " " + counts;
}

template <typename Member> void printGroup(const char* name, const std::vector<Run>& runs, Member member)
{
    int tally[3] = {};
    Pulls pooled(kColumnCount);
    for (const Run& run : runs) {
        if (!member(run))
            continue;
        ++tally[int(run.verdict)];
        for (int col = 0; col < kColumnCount && !run.pulls.empty(); ++col)
            pooled[std::size_t(col)].insert(
                pooled[std::size_t(col)].end(), run.pulls[std::size_t(col)].begin(), run.pulls[std::size_t(col)].end());
    }
    for (int col = 0; col < kColumnCount; ++col)
        printRow(name, col, pooled[std::size_t(col)]);
    std::printf("%-18s fits: %d right, %d refused, %d wrong\n", name, tally[int(zoo::Verdict::Right)],
        tally[int(zoo::Verdict::Refused)], tally[int(zoo::Verdict::Wrong)]);
}

} // namespace

int main(int argc, char** argv)
{
    const std::vector<int> listed = argc > 1 ? listedCases(argv[1]) : std::vector<int>();
    const int cases = argc > 1 ? argument(argv[1], 50) : 50;
    const int seeds = argc > 2 ? argument(argv[2], 4) : 4;
    const int jobs = argc > 3 ? argument(argv[3], 1) : int(std::max(1u, std::thread::hardware_concurrency() / 2));
    const bool fromTruth = argc > 4 && std::string_view(argv[4]) == "truth";
    std::vector<int> indices = listed;
    for (int i = 0; listed.empty() && i < cases * zoo::kFamilies; ++i)
        indices.push_back(i);
    std::vector<Run> runs;
    for (int i : indices)
        for (int s = 0; s < seeds; ++s) {
            Run run { zoo::zooCase(i), zoo::Verdict::Refused, {} };
            run.zooCase.seed += std::uint64_t(s) * 0x9e37'79b9'7f4a'7c15ull; // seed 0 is the zoo's own run
            runs.push_back(std::move(run));
        }
    std::atomic<std::size_t> next { 0 };
    const auto work = [&] {
        for (std::size_t r = next++; r < runs.size(); r = next++) {
            const zoo::Case& c = runs[r].zooCase;
            const HyperfineFit fit
                = fromTruth ? zoo::fitCase(c, zoo::Starts::Own, zoo::truthStarts(c)) : zoo::fitCase(c);
            runs[r].verdict = zoo::scoreFit(c, fit).verdict;
            // From the truth, every fit that passes is the truth's own minimum: leaving out those beyond the zoo's
            // 4 sigmas would hide the tails that too small sigmas make.
            if (runs[r].verdict == zoo::Verdict::Right || (fromTruth && fit.ok))
                runs[r].pulls = matchedPulls(c, fit);
        }
    };
    std::vector<std::thread> workers;
    for (int j = 1; j < jobs; ++j)
        workers.emplace_back(work);
    work();
    for (std::thread& worker : workers)
        worker.join();

    const char* which = fromTruth ? "pass" : "the zoo scores right";
    if (listed.empty())
        std::printf("pulls (fitted - true) / statistical sigma of the fits that %s, fitted from %s; %d "
                    "cases of each family, %d seeds each\n",
            which, fromTruth ? "the truth" : "automatic starts", cases, seeds);
    else
        std::printf("pulls (fitted - true) / statistical sigma of the fits that %s, fitted from %s; the "
                    "zoo's cases listed, %d seeds each\n",
            which, fromTruth ? "the truth" : "automatic starts", seeds);
    std::printf("%-18s %-6s %6s %8s %7s %7s %9s  %s\n", listed.empty() ? "family" : "case", "param", "pulls", "mean",
        "sd", "sd err", "largest", "sd in 0.85-1.15");
    const int groups = listed.empty() ? zoo::kFamilies : int(listed.size());
    for (int g = 0; g <= groups; ++g) {
        const std::string name = g == groups ? std::string("all")
            : listed.empty()                 ? std::string(zoo::familyName(zoo::Family(g)))
                                             : caseName(zoo::zooCase(listed[std::size_t(g)]));
        printGroup(name.c_str(), runs, [&](const Run& run) {
            return g == groups
                || (listed.empty() ? int(run.zooCase.family) == g : run.zooCase.index == listed[std::size_t(g)]);
        });
    }
    return 0;
}
