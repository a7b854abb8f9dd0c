#pragma once

// What a kind whose lines are Voigt profiles is made of: each line a Lorentzian spread by a Gaussian of its
// position, as a Gaussian distribution of a field or a splitting that the line's place follows linearly spreads
// it. The kind writes its lines and their spreads once, templated on the scalar, as a LineKind writes its lines;
// VoigtKind differentiates them through Ceres' Jets once per evaluation and the profile by hand at every velocity.
// Included by the kinds' files alone.

#include "linekind.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>

namespace velofold {

// The lines of a site readied at one set of values, each with its Gaussian spread (standard deviation, mm/s).
class VoigtAbsorption final : public SiteAbsorption {
public:
    VoigtAbsorption(const SiteLine<SiteJet>* lines, const SiteJet* spreads, int count, const double* values,
        const int* places, std::span<const ParameterInfo> parameters);
    void accumulate(double velocity, double& sum, double factor, double* row) const override;

private:
    struct Derivative {
        int place;
        double by;
    };
    struct Line {
        double centre;
        double spread;
        double halfWidth;
        double area; // the site's area times the line's share
        // Into m_derivatives: those of the centre, the spread, the full width and the area, each up to the next.
        std::size_t byCentre, bySpread, byWidth, byArea, end;
    };
    std::vector<Line> m_lines;
    std::vector<Derivative> m_derivatives;
};

// K gives kName, kParameters, kLines, kSpread (the place of the parameter that spreads the lines), `template <class T>
// static void lines(const T* values, SiteLine<T>* lines, T* spreads)`, `static const SiteKind& discrete()`, and search
// and fallback as SiteKind declares them.
template <class K> class VoigtKind final : public TableKind<K> {
public:
    // The lines at the distribution's centre, which the start values and the range check read.
    std::vector<SiteLine<double>> lines(const double* values) const override
    {
        std::vector<SiteLine<double>> lines(static_cast<std::size_t>(K::kLines));
        double spreads[K::kLines];
        K::lines(values, lines.data(), spreads);
        return lines;
    }

    std::unique_ptr<SiteAbsorption> absorption(const double* values, const int* places) const override
    {
        SiteJet jets[TableKind<K>::kCount];
        TableKind<K>::jetsOf(values, jets);
        SiteLine<SiteJet> lines[K::kLines];
        SiteJet spreads[K::kLines];
        K::lines(jets, lines, spreads);
        return std::make_unique<VoigtAbsorption>(lines, spreads, K::kLines, values, places, this->parameters());
    }

    bool linesAreAbsorption() const override { return false; }
    const SiteKind* discrete() const override { return &K::discrete(); }

    // The pattern K's search finds, its spread set to take what of the deepest dip's width the Lorentzian's start
    // (the kind's simulated width, which the start values hold, see fitguess.cpp) leaves: a spread started at zero
    // would stay there, where the profile's slope by it vanishes.
    void search(PatternSearch& search) const override
    {
        K::search(search);
        std::vector<double>& values = search.values();
        double lorentzian = 0.0;
        for (const ParameterInfo& parameter : K::kParameters)
            if (parameter.role == ParameterRole::Width)
                lorentzian = parameter.simulated;
        values[K::kSpread] = 1.0;
        SiteLine<double> lines[K::kLines];
        double spreads[K::kLines];
        K::lines(values.data(), lines, spreads);
        double widest = 0.0;
        for (double spread : spreads)
            widest = std::max(widest, std::fabs(spread));
        // Olivero and Longbothum's width of a Voigt profile, W = 0.5346 L + sqrt(0.2166 L^2 + G^2), solved for G;
        // a quarter of the Lorentzian's where the dip is no wider than it.
        const double left = search.width() - 0.5346 * lorentzian;
        const double gaussian
            = std::sqrt(std::max(left * left - 0.2166 * lorentzian * lorentzian, 0.0625 * lorentzian * lorentzian));
        values[K::kSpread] = gaussian / (2.0 * std::sqrt(2.0 * std::numbers::ln2) * widest);
    }
};

// The full width of a Gaussian that every line of a site is convolved with (--lineshape voigt): a spread of the
// absorber's lines beyond the Lorentzian, from a disorder too small to split them.
inline constexpr ParameterInfo kGaussianWidthParameter { "gaussian-width", "gwidth", "mm/s", {}, 0.0,
    CalibrationScaling::Scales, ParameterRole::Plain, 0.1, false, {}, true };

// A line kind K with the Gaussian width after its own parameters, so that K's lines read their values where they
// were.
template <class K> struct GaussianLines {
    static constexpr int kBase = int(std::size(K::kParameters));
    static constexpr std::string_view kName = K::kName;
    static constexpr std::array<ParameterInfo, std::size_t(kBase + 1)> kParameters = [] {
        std::array<ParameterInfo, std::size_t(kBase + 1)> all {};
        for (int j = 0; j < kBase; ++j)
            all[std::size_t(j)] = K::kParameters[j];
        all[std::size_t(kBase)] = kGaussianWidthParameter;
        return all;
    }();
    static constexpr int kSpread = kBase;
    static constexpr int kLines = K::kLines;

    template <class T> static void lines(const T* v, SiteLine<T>* lines, T* spreads)
    {
        K::lines(v, lines);
        for (int l = 0; l < kLines; ++l)
            spreads[l] = v[kBase] * (0.5 / std::sqrt(2.0 * std::numbers::ln2));
    }

    static const SiteKind& discrete();
    static void search(PatternSearch& search) { K::search(search); }
    static void fallback(const PatternSearch& search, double* values) { K::fallback(search, values); }
};

template <class K> const SiteKind* gaussianTwin()
{
    if constexpr (LineKind<K>::kCount < kMostSiteParameters) {
        static const VoigtKind<GaussianLines<K>> twin;
        return &twin;
    } else {
        return nullptr;
    }
}

template <class K> const SiteKind& GaussianLines<K>::discrete()
{
    static const LineKind<K> plain;
    return plain;
}

} // namespace velofold
