// The local solve of a folded table, timed inside the program for bench/fityk-compare, which times another fitting
// program's solve of the same table beside it. Usage:
//   velofold-localsolve start TABLE MODEL             the fit's own start for the model: one "NAME VALUE" line each
//   velofold-localsolve solve TABLE MODEL FITS V...   FITS solves from the start V... (the model's order and units)
// solve prints the CPU seconds of each solve ("seconds T..."), then where the last ended: "chi2 X",
// "iterations N", "converged 0|1" and a "NAME VALUE" line per parameter.

#include "files/spectrumfile.h"
#include "hyperfine/fitguess.h"
#include "hyperfine/hyperfinefit.h"

#include <charconv>
#include <cstdio>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace velofold;

std::string number(double value)
{
    char text[32];
    return std::string(text, std::to_chars(text, text + sizeof text, value).ptr);
}

bool parse(std::string_view text, double& value)
{
    const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
    return result.ec == std::errc() && result.ptr == text.data() + text.size();
}

int usage()
{
    std::fputs("usage: velofold-localsolve start TABLE MODEL | solve TABLE MODEL FITS VALUE...\n", stderr);
    return 2;
}

void printValues(const ModelLayout& layout, const std::vector<double>& values)
{
    for (int i = 0; i < layout.count; ++i)
        std::printf("%s %s\n", layout.slots[std::size_t(i)].name.c_str(), number(values[std::size_t(i)]).c_str());
}

int solveTimes(const SpectrumData& data, const ModelLayout& layout, int fits, const std::vector<double>& start)
{
    std::vector<double> values;
    LocalSolve solve;
    std::string seconds = "seconds";
    for (int k = 0; k < fits; ++k) {
        values = start;
        const std::clock_t begin = std::clock();
        solve = solveLocally(data, layout.model, values);
        seconds += ' ';
        seconds += number(double(std::clock() - begin) / CLOCKS_PER_SEC);
    }
    std::printf("%s\nchi2 %s\niterations %d\nconverged %d\n", seconds.c_str(), number(solve.chi2).c_str(),
        solve.iterations, solve.converged ? 1 : 0);
    printValues(layout, values);
    return solve.converged ? 0 : 1;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 4)
        return usage();
    const std::string_view mode = argv[1];
    const Result<FoldedTable> table = readFoldedTableFile(argv[2]);
    if (!table) {
        std::fprintf(stderr, "%s\n", table.error().c_str());
        return 1;
    }
    std::string error;
    const std::optional<SiteModel> model = parseSiteModel(argv[3], error);
    if (!model) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 2;
    }
    const SpectrumData data = velocityData(table->velocity, table->counts);
    const ModelLayout layout = modelLayout(*model);
    if (mode == "start" && argc == 4) {
        printValues(layout, guessStart(layout, data));
        return 0;
    }
    double fits = 0.0;
    if (mode != "solve" || argc != 5 + layout.count || !parse(argv[4], fits) || !(fits >= 1.0))
        return usage();
    std::vector<double> start(std::size_t(layout.count));
    for (int i = 0; i < layout.count; ++i)
        if (!parse(argv[5 + i], start[std::size_t(i)]))
            return usage();
    return solveTimes(data, layout, int(fits), start);
}
