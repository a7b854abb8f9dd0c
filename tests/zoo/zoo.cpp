/*
 * Makes simulated spectra whose site parameters are known, fits them and scores each fit by its
 * distance from those parameters in sigmas. zooCase turns an index into a Case, fitCase simulates,
 * folds and fits it, and scoreFit gives the verdict. The draws of a case share one random stream,
 * so a draw added or dropped changes the values drawn after it. truth() supplies the parameter
 * keys both for starting values and for scoring, which keeps the two in step with the fit's names.
 */
#include "zoo.h"

#include "calibration/alphairon.h"
#include "hyperfine/globalsearch.h"
#include "hyperfine/hyperfinefit.h"
#include "sim/poisson.h"
#include "sim/simulate.h"
#include "store/reduction.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <memory>
#include <numeric>
#include <stdexcept>

namespace velofold::zoo {

namespace {

    // A sextet's lines per tesla of hyperfine field, mm/s: alpha-iron's at 33 T (ground-state splitting 3.922
    // mm/s, excited 2.245 mm/s per unit of m; line 1 at -(3.922 + 3 * 2.245) / 2 = -5.3285, line 2 at
    // -(3.922 + 2.245) / 2 = -3.0835, line 3 at -(3.922 - 2.245) / 2 = -0.8385) over 33, written out by hand.
    constexpr double kSextetPerTesla[6] = { -0.1614697, -0.0934394, -0.0254091, 0.0254091, 0.0934394, 0.1614697 };
    // A quadrupole shift eps moves lines 1 and 6 up by eps and lines 2 to 5 down by it; the parameter is 2 eps.
    constexpr double kSextetPerTwoEps[6] = { 0.5, -0.5, -0.5, -0.5, -0.5, 0.5 };
    // Powder areas 3:2:1:1:2:3.
    constexpr double kSextetShares[6] = { 3.0 / 12, 2.0 / 12, 1.0 / 12, 1.0 / 12, 2.0 / 12, 3.0 / 12 };
    constexpr double kLn10 = 2.302585092994046;
    // fitCase puts these two into the store's AmpLow and AmpHigh before it reduces, the same for
    // every case.
    constexpr int kBandLow = 40;
    constexpr int kBandHigh = 72;

    // Draws of one case: a stream seeded by the case's index alone.
    class Draw {
    public:
        explicit Draw(int index)
            : m_random(0x5a00'0000'0000'0000ull + std::uint64_t(index))
        {
        }

        double uniform(double low, double high) { return low + (high - low) * m_random.uniform(); }
        // Both ends are included: -20 to 20 gives a modulus of 41, so remainders 0 to 40 land on
        // -20 to 20. high must not be below low, as high = low - 1 would make the modulus zero.
        int integer(int low, int high) { return low + int(m_random.next() % std::uint64_t(high - low + 1)); }
        // 10^6 to 10^9, even in the logarithm; portableExp, so that a case has its counts on every machine.
        std::uint64_t counts() { return std::uint64_t(std::llround(portableExp(uniform(6.0, 9.0) * kLn10))); }
        std::uint64_t seed() { return m_random.next(); }

    private:
        RandomStream m_random;
    };

    // splitting is the quadrupole splitting of a doublet but 2 eps of a sextet; callers pass 0 for
    // what a kind does not have.
    Site site(Kind kind, double isomerShift, double splitting, double field, double width, double area)
    {
        return { kind, isomerShift, splitting, field, width, area };
    }

    // The largest distance of a line of the sites from zero velocity, mm/s.
    double reach(const std::vector<Site>& sites)
    {
        double far = 0.0;
        for (const Site& s : sites)
            for (const Line& line : tableLines(s))
                far = std::max(far, std::fabs(line.position) + s.width);
        return far;
    }

    // Fe3+ and Fe2+ doublets over drives of +-4 to +-12 mm/s: the ferric lines inside the ferrous ones, crossing
    // them or beside them as the ferrous splitting falls.
    void ferricFerrous(Draw& draw, Case& c)
    {
        const double ferric = draw.uniform(0.2, 0.8);
        // Lines lie at the isomer shift plus and minus half the splitting. Ferric 0.35 and 0.8
        // gives -0.05 and 0.75, inside the ferrous -0.3 and 2.5 of 1.1 and 2.8; a ferrous
        // splitting of 1.4 moves those to 0.4 and 1.8, across the ferric line at 0.75.
        c.sites = { site(Kind::Doublet, draw.uniform(0.2, 0.5), draw.uniform(0.4, 1.2), 0.0, draw.uniform(0.25, 0.45),
                        ferric),
            site(Kind::Doublet, draw.uniform(0.9, 1.3), draw.uniform(1.4, 3.2), 0.0, draw.uniform(0.25, 0.45),
                1.0 - ferric) };
        // The farthest line can be at 1.3 + 1.6 = 2.9 mm/s, 3.35 with its width, so the narrowest
        // drive still covers it.
        c.vmax = draw.uniform(4.0, 12.0);
    }

    // Magnetite above its Verwey transition: the tetrahedral A site near 49 T and the octahedral B site near 46 T
    // with about twice its area.
    void magnetite(Draw& draw, Case& c)
    {
        const double a = draw.uniform(0.3, 0.4);
        // The site of higher field comes first, and the pulls test reads the fitted sites in this
        // order. At 49 and 46 T with shifts 0.28 and 0.66 the first lines stand apart, at -7.63
        // and -6.77, while the sixth nearly coincide, at 8.19 and 8.09.
        c.sites = { site(Kind::Sextet, draw.uniform(0.25, 0.31), draw.uniform(-0.04, 0.04), draw.uniform(48.5, 49.5),
                        draw.uniform(0.28, 0.4), a),
            site(Kind::Sextet, draw.uniform(0.62, 0.7), draw.uniform(-0.04, 0.04), draw.uniform(45.5, 46.5),
                draw.uniform(0.3, 0.45), 1.0 - a) };
        c.vmax = draw.uniform(9.5, 12.0);
    }

    // Hematite with 5 to 30 % of a superparamagnetic doublet.
    void hematiteDoublet(Draw& draw, Case& c)
    {
        const double doublet = draw.uniform(0.05, 0.3);
        c.sites = { site(Kind::Sextet, draw.uniform(0.35, 0.39), draw.uniform(-0.25, -0.15), draw.uniform(50.0, 52.0),
                        draw.uniform(0.26, 0.36), 1.0 - doublet),
            site(Kind::Doublet, draw.uniform(0.28, 0.42), draw.uniform(0.5, 0.9), 0.0, draw.uniform(0.3, 0.5),
                doublet) };
        c.vmax = draw.uniform(9.8, 12.0);
    }

    // One sextet of any field with a quadrupole shift 2 eps from -0.8 to 0.8 mm/s.
    void quadrupoleSextet(Draw& draw, Case& c)
    {
        c.sites = { site(Kind::Sextet, draw.uniform(0.0, 0.8), draw.uniform(-0.8, 0.8), draw.uniform(20.0, 52.0),
            draw.uniform(0.25, 0.4), 1.0) };
        // Needs c.sites filled first, since the drive is fitted around the lines just drawn.
        c.vmax = reach(c.sites) + draw.uniform(1.0, 4.0);
    }

    // Two sextets 1.5 to 3 T apart.
    void closeSextets(Draw& draw, Case& c)
    {
        const double field = draw.uniform(30.0, 50.0);
        const double first = draw.uniform(0.3, 0.7);
        // 1.5 to 3 T moves the outer lines by 0.24 to 0.48 mm/s, about one width, so they overlap
        // unless the isomer shifts part them.
        c.sites = { site(Kind::Sextet, draw.uniform(0.0, 0.5), draw.uniform(-0.2, 0.2), field, draw.uniform(0.25, 0.35),
                        first),
            site(Kind::Sextet, draw.uniform(0.0, 0.5), draw.uniform(-0.2, 0.2), field - draw.uniform(1.5, 3.0),
                draw.uniform(0.25, 0.35), 1.0 - first) };
        c.vmax = reach(c.sites) + draw.uniform(1.0, 3.0);
    }

    // A weak singlet (5 to 20 %) beside a doublet, at least a line width from the doublet's lines.
    void singletDoublet(Draw& draw, Case& c)
    {
        const double singlet = draw.uniform(0.05, 0.2);
        // The area of 0 is a placeholder; this site only supplies the line positions, and the
        // doublet stored in the case gets 1 - singlet.
        const Site doublet
            = site(Kind::Doublet, draw.uniform(0.3, 1.1), draw.uniform(0.5, 2.5), 0.0, draw.uniform(0.25, 0.4), 0.0);
        const double width = draw.uniform(0.25, 0.4);
        const double lowLine = doublet.isomerShift - 0.5 * doublet.splitting;
        const double highLine = doublet.isomerShift + 0.5 * doublet.splitting;
        double position = 0.0;
        // Redraws until the singlet is two widths from both lines. It ends because the range goes
        // 1.5 mm/s past each line and two widths are at most 0.8, which leaves room outside even
        // when there is none between them. The number of draws used varies from case to case.
        do {
            position = draw.uniform(lowLine - 1.5, highLine + 1.5);
        } while (std::fabs(position - lowLine) < 2.0 * width || std::fabs(position - highLine) < 2.0 * width);
        c.sites = { site(Kind::Doublet, doublet.isomerShift, doublet.splitting, 0.0, doublet.width, 1.0 - singlet),
            site(Kind::Singlet, position, 0.0, 0.0, width, singlet) };
        // The upper end rises with the lower so that the interval is at least 1 mm/s wide: a reach
        // of 1.5 gives 3 to 6, a reach of 4.2 gives 5.2 to 6.2.
        const double low = std::max(3.0, reach(c.sites) + 1.0);
        c.vmax = draw.uniform(low, std::max(6.0, low + 1.0));
    }

    // Shortest round trip, or as many significant digits as asked; locale-free either way.
    // In the order of Family.
    constexpr const char* kFamilyNames[kFamilies]
        = { "ferric+ferrous", "magnetite", "hematite+doublet", "sextet 2eps", "close sextets", "singlet+doublet" };
    // Indexed by the same Family value as kFamilyNames, so a new family needs the same place in
    // both tables.
    void (*const kFamilyDraws[kFamilies])(Draw&, Case&)
        = { ferricFerrous, magnetite, hematiteDoublet, quadrupoleSextet, closeSextets, singletDoublet };

    // siteText uses the default, so that the parser reads back the very double drawn; the messages
    // ask for a few digits.
    std::string number(double value, int digits = 0)
    {
        char text[32];
        const auto result = digits > 0
            ? std::to_chars(text, text + sizeof text, value, std::chars_format::general, digits)
            : std::to_chars(text, text + sizeof text, value);
        // to_chars writes no terminating NUL, so the end must come from result.ptr.
        return std::string(text, result.ptr);
    }

    // These words are also input for parseSiteSpec and parseSiteModel, through siteText and
    // modelOf, so they are syntax and not just labels.
    const char* kindName(Kind kind)
    {
        constexpr const char* kNames[] = { "singlet", "doublet", "sextet" };
        return kNames[int(kind)];
    }

    // The case's true values by the fit's parameter key.
    std::vector<std::pair<std::string, double>> truth(const Site& s)
    {
        std::vector<std::pair<std::string, double>> values { { "isomer-shift", s.isomerShift } };
        if (s.kind == Kind::Doublet)
            values.push_back({ "quadrupole-splitting", s.splitting });
        if (s.kind == Kind::Sextet) {
            values.push_back({ "hyperfine-field", s.field });
            values.push_back({ "quadrupole-shift", s.splitting });
        }
        values.push_back({ "width", s.width });
        values.push_back({ "area", s.area });
        return values;
    }

    // The pointer goes into fit.parameters and lasts only as long as that vector is unchanged; a
    // name that is not there gives nullptr.
    const FittedParameter* parameter(const HyperfineFit& fit, const std::string& name)
    {
        for (const FittedParameter& p : fit.parameters)
            if (p.name == name)
                return &p;
        return nullptr;
    }

    // sumSquares ranks the site orders against each other; worst alone decides the verdict.
    struct Pulls {
        double sumSquares = 0.0;
        double worst = 0.0;
        std::string worstName;
    };

    // The pulls of the fit's site s + 1 against the truth's site order[s], for every s.
    Pulls pulls(const Case& c, const HyperfineFit& fit, const std::vector<int>& order)
    {
        Pulls result;
        for (std::size_t s = 0; s < c.sites.size(); ++s)
            for (const auto& [key, value] : truth(c.sites[std::size_t(order[s])])) {
                // A lone site's area is not scored, and truthStarts leaves it out likewise.
                if (key == "area" && c.sites.size() == 1)
                    continue;
                const std::string name = "site" + std::to_string(s + 1) + "." + key;
                const FittedParameter* p = parameter(fit, name);
                if (!p)
                    throw std::runtime_error("the fit of case " + std::to_string(c.index) + " has no " + name);
                // A sigma that is zero, negative or NaN counts as a huge pull, so a parameter
                // without a usable error cannot pass as right.
                const double pull = p->sigma > 0.0 ? std::fabs(p->value - value) / p->sigma : 1e300;
                // The square of 1e300 overflows to infinity; the cap keeps each term finite, so
                // that orders can still be compared.
                result.sumSquares += std::min(pull * pull, 1e300);
                // The empty-name test takes the first parameter even at a pull of 0, so the score
                // has a detail for a perfect fit too.
                if (pull > result.worst || result.worstName.empty()) {
                    result.worst = pull;
                    result.worstName = name + " " + number(p->value, 6) + " +- " + number(p->sigma, 2) + ", true "
                        + number(value, 6) + " (" + number(pull, 3) + " sigma)";
                }
            }
        return result;
    }

} // namespace

const char* familyName(Family family) { return kFamilyNames[int(family)]; }

Case zooCase(int index)
{
    Draw draw(index);
    Case c;
    c.index = index;
    // The families take turns by index: with six, case 121 gives 121 % 6 = 1, magnetite. The index
    // must not be negative, or the remainder would point before the tables.
    c.family = Family(index % kFamilies);
    kFamilyDraws[int(c.family)](draw, c);
    c.counts = draw.counts();
    c.shift = draw.integer(-20, 20);
    c.depth = draw.uniform(0.1, 0.3);
    // Separate from the stream of the case: the pulls test changes it to repeat the same sites
    // under other seeds.
    c.seed = draw.seed();
    return c;
}

std::string modelOf(const Case& zooCase)
{
    std::string model;
    for (const Site& s : zooCase.sites)
        model += (model.empty() ? "" : "+") + std::string(kindName(s.kind));
    return model;
}

// Gives text such as sextet:is=0.37,qs=-0.2,bhf=51,width=0.3,area=0.9, where a sextet's qs is its
// 2 eps.
std::string siteText(const Site& site)
{
    std::string text = std::string(kindName(site.kind)) + ":is=" + number(site.isomerShift);
    if (site.kind != Kind::Singlet)
        text += ",qs=" + number(site.splitting);
    if (site.kind == Kind::Sextet)
        text += ",bhf=" + number(site.field);
    return text + ",width=" + number(site.width) + ",area=" + number(site.area);
}

// The weights are shares within the site and add up to 1; the site's area is not applied.
std::vector<Line> tableLines(const Site& site)
{
    switch (site.kind) {
    case Kind::Singlet:
        return { { site.isomerShift, 1.0 } };
    case Kind::Doublet:
        return { { site.isomerShift - 0.5 * site.splitting, 0.5 }, { site.isomerShift + 0.5 * site.splitting, 0.5 } };
    case Kind::Sextet: {
        std::vector<Line> lines;
        for (int l = 0; l < 6; ++l)
            lines.push_back({ site.isomerShift + kSextetPerTesla[l] * site.field + kSextetPerTwoEps[l] * site.splitting,
                kSextetShares[l] });
        return lines;
    }
    }
    return {};
}

Range measuredRange(const Case& zooCase)
{
    // Folded channel k sees (255.5 - k) * vmax / 256 from the source, the alpha-iron centroid at
    // kAlphaIronShiftFromRhodium of it.
    const ChannelRange wrapped = wrappedChannels(zooCase.shift);
    // Wrapped channels are cut from the end where they lie: a block starting at 0 with 5 channels
    // leaves 5 as the first measured one, and any other block ends the range just before its own
    // start.
    const int first = wrapped.count > 0 && wrapped.first == 0 ? wrapped.count : 0;
    const int last = wrapped.count > 0 && wrapped.first > 0 ? wrapped.first - 1 : kHalf - 1;
    const auto velocity
        = [&](int k) { return (255.5 - double(k)) * zooCase.vmax / 256.0 - kAlphaIronShiftFromRhodium; };
    // Velocity falls as the channel rises, by 0.039 mm/s a channel at vmax 10, so the last channel
    // gives the lower bound.
    return { velocity(last), velocity(first) };
}

const char* verdictName(Verdict verdict)
{
    constexpr const char* kNames[] = { "right", "refused", "wrong" };
    return kNames[int(verdict)];
}

Score scoreFit(const Case& zooCase, const HyperfineFit& fit)
{
    if (!fit.ok)
        return { Verdict::Refused, fit.reason, 0.0, fit.chi2 };
    // Sites of one kind may come out in either order: score the order that matches best.
    std::vector<int> order(zooCase.sites.size());
    // next_permutation visits all orders only when it starts from the sorted one.
    std::iota(order.begin(), order.end(), 0);
    Pulls best;
    best.sumSquares = -1.0;
    do {
        bool sameKinds = true;
        for (std::size_t s = 0; s < order.size(); ++s)
            sameKinds = sameKinds && zooCase.sites[std::size_t(order[s])].kind == zooCase.sites[s].kind;
        // In a do-while, continue still runs the condition, so the next order is tried. The
        // starting order matches itself, so at least one is scored; for a sextet and a doublet it
        // is the only one.
        if (!sameKinds)
            continue;
        const Pulls candidate = pulls(zooCase, fit, order);
        if (best.sumSquares < 0.0 || candidate.sumSquares < best.sumSquares)
            best = candidate;
    } while (std::next_permutation(order.begin(), order.end()));
    return { best.worst <= kRightPulls ? Verdict::Right : Verdict::Wrong, best.worstName, best.worst, fit.chi2,
        fit.structure.found };
}

std::vector<ParameterSetting> truthStarts(const Case& zooCase)
{
    std::vector<ParameterSetting> settings;
    for (std::size_t s = 0; s < zooCase.sites.size(); ++s)
        for (const auto& [key, value] : truth(zooCase.sites[s]))
            if (key != "area" || zooCase.sites.size() > 1)
                settings.push_back({ "site" + std::to_string(s + 1) + "." + key, value, false });
    return settings;
}

// Throws when a site or the areas are rejected, which marks a broken case; a fit that fails comes
// back with ok false instead.
HyperfineFit fitCase(const Case& zooCase, Starts starts, const std::vector<ParameterSetting>& starting)
{
    SimulationSettings settings;
    std::string error;
    for (const Site& s : zooCase.sites) {
        const auto spec = parseSiteSpec(siteText(s), error);
        if (!spec)
            throw std::runtime_error(error);
        settings.sites.push_back(*spec);
    }
    if (!settleAreas(settings.sites, error))
        throw std::runtime_error(error);
    settings.seed = zooCase.seed;
    settings.vmax = zooCase.vmax;
    settings.shift = zooCase.shift;
    settings.counts = zooCase.counts;
    settings.depth = zooCase.depth;
    auto store = std::make_unique<SpectrumStore>();
    simulateRun(settings, store->SumMatrix);
    // The window must be set before Reduce, which makes the FoldedSpectrum that the fit reads. The
    // shift passed to it is the simulated one, so folding adds no error of its own.
    store->AmpLow = kBandLow;
    store->AmpHigh = kBandHigh;
    Reduce(*store, zooCase.shift);

    // The simulator's own drive, exactly.
    Calibration calibration;
    calibration.drive = DriveShape::Linear;
    calibration.velocityPerChannel = -zooCase.vmax / 256.0;
    // Solves (255.5 - k) * vmax / 256 = shift for k, the zero of measuredRange's velocity. At vmax
    // 8 a shift of -0.1 mm/s would give 255.5 + 3.2 = 258.7.
    calibration.zeroChannel = 255.5 - kAlphaIronShiftFromRhodium * 256.0 / zooCase.vmax;
    HyperfineFitOptions options;
    options.model = *parseSiteModel(modelOf(zooCase), error);
    options.settings = starting;
    return starts == Starts::Own ? fitSpectrum(store->FoldedSpectrum, calibration, zooCase.shift, options)
                                 : searchSpectrum(store->FoldedSpectrum, calibration, zooCase.shift, options);
}

Score runCase(const Case& zooCase, Starts starts) { return scoreFit(zooCase, fitCase(zooCase, starts)); }

Score truthScore(const Case& zooCase) { return scoreFit(zooCase, fitCase(zooCase, Starts::Own, truthStarts(zooCase))); }

// A chi2 found above the one from the truth shows that the search missed a better minimum; a chi2
// that is not positive is printed as none.
std::string diagnosisText(const Score& searched, const Score& fromTruth)
{
    const auto chi2 = [](const Score& score) { return score.chi2 > 0.0 ? number(score.chi2, 5) : std::string("none"); };
    return "chi2 found " + chi2(searched) + ", from the truth " + chi2(fromTruth) + " ("
        + verdictName(fromTruth.verdict) + (fromTruth.verdict == Verdict::Right ? "" : ": " + fromTruth.detail) + ")";
}

} // namespace velofold::zoo
