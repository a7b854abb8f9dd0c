// The whole zoo fitted from automatic starts: the table of right, refused and wrong by family, then every case that
// was not right with what the fit said or the parameter that missed, and the chi2 it found beside that of the local
// fit started at the case's truth. Usage: velofold-zoo [CASES] [JOBS] [own]; own fits from the fit's own start alone
// instead of the search over starts.

#include "zoo.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdio>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using namespace velofold;

int argument(const char* text, int fallback)
{
    int value = 0;
    const std::string_view view(text);
    const auto result = std::from_chars(view.data(), view.data() + view.size(), value);
    return result.ec == std::errc() && result.ptr == view.data() + view.size() && value > 0 ? value : fallback;
}

void printTable(const std::vector<zoo::Case>& cases, const std::vector<zoo::Score>& scores)
{
    // The last two columns: right and wrong fits whose residuals hold structure (a false alarm, a caught miss).
    std::printf("%-18s %6s %6s %8s %6s %8s %12s %12s\n", "family", "cases", "right", "refused", "wrong", "right %",
        "right-warned", "wrong-warned");
    for (int f = 0; f <= zoo::kFamilies; ++f) {
        int tally[3] = {};
        int warned[3] = {};
        for (std::size_t i = 0; i < cases.size(); ++i)
            if (f == zoo::kFamilies || int(cases[i].family) == f) {
                ++tally[int(scores[i].verdict)];
                warned[int(scores[i].verdict)] += scores[i].structured ? 1 : 0;
            }
        const int total = tally[0] + tally[1] + tally[2];
        const char* name = f == zoo::kFamilies ? "all" : zoo::familyName(zoo::Family(f));
        std::printf("%-18s %6d %6d %8d %6d %8.1f %12d %12d\n", name, total, tally[int(zoo::Verdict::Right)],
            tally[int(zoo::Verdict::Refused)], tally[int(zoo::Verdict::Wrong)],
            total > 0 ? 100.0 * tally[int(zoo::Verdict::Right)] / total : 0.0, warned[int(zoo::Verdict::Right)],
            warned[int(zoo::Verdict::Wrong)]);
    }
}

} // namespace

int main(int argc, char** argv)
{
    const int count = argc > 1 ? argument(argv[1], 600) : 600;
    const int jobs = argc > 2 ? argument(argv[2], 1) : int(std::max(1u, std::thread::hardware_concurrency() / 2));
    const zoo::Starts starts
        = argc > 3 && std::string_view(argv[3]) == "own" ? zoo::Starts::Own : zoo::Starts::Searched;
    std::vector<zoo::Case> cases;
    for (int i = 0; i < count; ++i)
        cases.push_back(zoo::zooCase(i));
    std::vector<zoo::Score> scores(cases.size());
    std::vector<zoo::Score> truths(cases.size());
    std::atomic<std::size_t> next { 0 };
    std::vector<std::thread> workers;
    for (int j = 0; j < jobs; ++j)
        workers.emplace_back([&] {
            for (std::size_t i = next++; i < cases.size(); i = next++) {
                scores[i] = zoo::runCase(cases[i], starts);
                if (scores[i].verdict != zoo::Verdict::Right)
                    truths[i] = zoo::truthScore(cases[i]);
            }
        });
    for (std::thread& worker : workers)
        worker.join();

    printTable(cases, scores);
    std::printf("\n%5s %-18s %-8s %-26s %8s %5s %10s  %s\n", "case", "family", "verdict", "model", "vmax", "shift",
        "counts", "why");
    for (std::size_t i = 0; i < cases.size(); ++i) {
        if (scores[i].verdict == zoo::Verdict::Right)
            continue;
        const zoo::Case& c = cases[i];
        std::printf("%5d %-18s %-8s %-26s %8.2f %5d %10.3g  %s\n", c.index, zoo::familyName(c.family),
            zoo::verdictName(scores[i].verdict), zoo::modelOf(c).c_str(), c.vmax, c.shift, double(c.counts),
            scores[i].detail.c_str());
        std::printf("      %s\n", zoo::diagnosisText(scores[i], truths[i]).c_str());
        for (const zoo::Site& site : c.sites)
            std::printf("      %s\n", zoo::siteText(site).c_str());
    }
    return 0;
}
