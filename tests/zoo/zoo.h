#pragma once

// The zoo: a deterministic set of simulated mixtures of the sites spectroscopists meet every day, each fitted
// from automatic starts with the model that made it and scored right, refused or wrong. The tests run a fixed
// subset; bench/ runs the whole of it and prints the table by family.

#include "hyperfine/fitresult.h"

#include <cstdint>
#include <string>
#include <vector>

namespace velofold::zoo {

enum class Family { FerricFerrous, Magnetite, HematiteDoublet, QuadrupoleSextet, CloseSextets, SingletDoublet };
inline constexpr int kFamilies = 6;

const char* familyName(Family family);

enum class Kind { Singlet, Doublet, Sextet };

// A site as the case states it: the truth the fit is scored against.
struct Site {
    Kind kind = Kind::Singlet;
    double isomerShift = 0.0; // mm/s relative to the alpha-iron centroid
    double splitting = 0.0; // doublet: quadrupole splitting; sextet: quadrupole shift 2 eps; mm/s
    double field = 0.0; // sextet: T
    double width = 0.28; // full width at half maximum, mm/s
    double area = 1.0; // share of all sites' absorption area
};

struct Case {
    int index = 0;
    Family family = Family::FerricFerrous;
    std::vector<Site> sites;
    double vmax = 10.0; // drive amplitude, mm/s
    std::uint64_t counts = 0; // of the whole run
    std::int32_t shift = 0; // of the fold
    double depth = 0.2; // of the deepest line centre
    std::uint64_t seed = 1; // of the simulator
};

// Case index: the family is index mod kFamilies, its parameters drawn from a stream seeded by the index, so a case
// is the same on every machine and a larger zoo starts with a smaller one.
Case zooCase(int index);

// "doublet+doublet": the model of the case's sites in their order.
std::string modelOf(const Case& zooCase);
// "doublet:is=0.35,qs=0.7,width=0.28,area=0.4", as the simulator and the command line read a site.
std::string siteText(const Site& site);

// A line of a site: where it lies (mm/s relative to the alpha-iron centroid) and its share of the site's area.
struct Line {
    double position = 0.0;
    double share = 0.0;
};

// The site's lines from the written-down table of line positions (a sextet's per tesla of field, a doublet's at
// plus and minus half the splitting), lowest first for a pattern without quadrupole shift.
std::vector<Line> tableLines(const Site& site);

// The velocity range the fold of the case measures, relative to the alpha-iron centroid, without the channels
// where the shift's rotation wraps.
struct Range {
    double low = 0.0;
    double high = 0.0;
};
Range measuredRange(const Case& zooCase);

enum class Verdict { Right, Refused, Wrong };
const char* verdictName(Verdict verdict);

struct Score {
    Verdict verdict = Verdict::Refused;
    // Refused: the fit's reason. Otherwise the parameter farthest from the truth in sigmas, and how far.
    std::string detail;
    double worstPull = 0.0;
    double chi2 = 0.0; // the fit's, also where it refused one it reached; 0 when it reached none
    bool structured = false; // a fit that passed with structure found in its residuals (see residualStructure)
};

// Right when every site parameter lies within kRightPulls sigmas of the truth (sites of one kind matched in the
// order that fits best; a single site's area, always the whole, left out), refused when the fit said it cannot,
// wrong otherwise.
inline constexpr double kRightPulls = 4.0;
Score scoreFit(const Case& zooCase, const HyperfineFit& fit);

// How a case is fitted from automatic starts: the local fit from its own start (fitSpectrum), or from the search
// over starts (searchSpectrum).
enum class Starts { Own, Searched };

// Simulates the case's run, folds it with its shift over the resonant band, fits the case's model from automatic
// starts with the simulator's own calibration and scores the fit.
HyperfineFit fitCase(
    const Case& zooCase, Starts starts = Starts::Searched, const std::vector<ParameterSetting>& starting = {});
// The case's truth as starts for its model, areas as shares.
std::vector<ParameterSetting> truthStarts(const Case& zooCase);
Score runCase(const Case& zooCase, Starts starts = Starts::Searched);

// What tells a search that missed from data that favour another answer: the local solve started at the case's truth,
// scored, its chi2 beside the search's. Truth's chi2 below the search's: the search missed it; above: the data favour
// the search's answer, which then needs a rival named.
Score truthScore(const Case& zooCase);
// "chi2 found 451.1, from the truth 452.49 (right)", with the truth's reason or miss where it is not right.
std::string diagnosisText(const Score& searched, const Score& fromTruth);

} // namespace velofold::zoo
