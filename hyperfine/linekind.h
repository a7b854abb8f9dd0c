#pragma once

// What a kind whose absorption is a few Lorentzian lines is made of: the kind writes its lines once, templated on
// the scalar, and LineKind evaluates them in doubles for the lines and in Ceres' Jets for their derivatives by the
// site's parameters, once per evaluation of the model rather than once per channel. Included by the kinds' files
// alone.

#include "sitekind.h"

#include <ceres/jet.h>

#include <iterator>

namespace velofold {

// The most parameters one site may have (a combined magnetic and quadrupole site has eleven).
inline constexpr int kMostSiteParameters = 11;
using SiteJet = ceres::Jet<double, kMostSiteParameters>;

inline double valueOf(double x) { return x; }
inline double valueOf(const SiteJet& x) { return x.a; }

// (3 cos^2 - 1) / 2 of a texture (the mean cos^2, sitekind.h), which scales how far a textured site's intensities
// stand from a powder's. At a powder's 1/3 it is 0 exactly (1.5 times the double nearest 1/3 rounds to 0.5), so
// that the intensities are then the powder's to the last bit.
template <class T> T textureOrder(const T& texture) { return 1.5 * texture - 0.5; }

// The lines of a site readied at one set of values: the Lorentzians' places, widths and depths, and the non-zero
// derivatives of each by the site's parameters.
class LineAbsorption final : public SiteAbsorption {
public:
    LineAbsorption(const SiteLine<SiteJet>* lines, int count, const double* values, const int* places,
        std::span<const ParameterInfo> parameters);
    void accumulate(double velocity, double& sum, double factor, double* row) const override;
    // A line at a time over every velocity, in accumulate's arithmetic.
    void accumulateAll(
        const double* velocity, int n, double* sums, const double* factors, double* rows, int stride) const override;

private:
    struct Derivative {
        int place;
        double by; // d centre, d width or d depth (at a fixed width) by the parameter
    };
    struct Line {
        double centre;
        double width;
        double inverseHalf;
        double depth;
        // Into m_derivatives: those of the centre from `centre`, of the width from `width`, of the depth from
        // `depth` to `end`.
        std::size_t byCentre, byWidth, byDepth, end;
    };
    std::vector<Line> m_lines;
    std::vector<Derivative> m_derivatives;
};

// The kind K's lines convolved with a Gaussian (voigtkind.h); none where K has the most parameters a site may have.
template <class K> const SiteKind* gaussianTwin();

// What a kind written as a table of parameters and templated lines has from its K: the name, the table, the search
// and fallback, and the values as Jets that differentiate the lines.
template <class K> class TableKind : public SiteKind {
public:
    static constexpr int kCount = int(std::size(K::kParameters));
    static_assert(kCount <= kMostSiteParameters);

    std::string_view name() const override { return K::kName; }
    std::span<const ParameterInfo> parameters() const override { return K::kParameters; }
    void search(PatternSearch& search) const override { K::search(search); }
    void fallback(const PatternSearch& search, double* values) const override { K::fallback(search, values); }

    // What a kind gives beyond its lines, when it does.
    void heldStart(const double* searched, double* start) const override
    {
        if constexpr (requires { K::heldStart(searched, start); })
            K::heldStart(searched, start);
    }
    void settle(double* values) const override
    {
        if constexpr (requires { K::settle(values); })
            K::settle(values);
    }
    std::vector<SiteCombination> combinations(const double* values) const override
    {
        if constexpr (requires { K::combinations(values); })
            return K::combinations(values);
        else
            return {};
    }
    ParameterFamily family(const double* values) const override
    {
        if constexpr (requires { K::family(values); })
            return K::family(values);
        else
            return {};
    }

protected:
    static void jetsOf(const double* values, SiteJet* jets)
    {
        for (int j = 0; j < kCount; ++j)
            jets[j] = SiteJet(values[j], j);
    }
};

// K gives kName, kParameters (an array of ParameterInfo), kLines, `template <class T> static void lines(const T*
// values, SiteLine<T>* lines)`, and search and fallback as SiteKind declares them.
template <class K> class LineKind final : public TableKind<K> {
public:
    std::vector<SiteLine<double>> lines(const double* values) const override
    {
        std::vector<SiteLine<double>> lines(static_cast<std::size_t>(K::kLines));
        K::lines(values, lines.data());
        return lines;
    }

    std::unique_ptr<SiteAbsorption> absorption(const double* values, const int* places) const override
    {
        SiteJet jets[TableKind<K>::kCount];
        TableKind<K>::jetsOf(values, jets);
        SiteLine<SiteJet> lines[K::kLines];
        K::lines(jets, lines);
        return std::make_unique<LineAbsorption>(lines, K::kLines, values, places, this->parameters());
    }

    const SiteKind* withGaussianWidth() const override { return gaussianTwin<K>(); }
};

} // namespace velofold

// Every line kind has its Gaussian twin, made where the kind is.
#include "voigtkind.h"
