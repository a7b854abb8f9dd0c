#include "hyperfine/absorber.h"
#include "hyperfine/hyperfinefit.h"
#include "hyperfine/hyperfinemodel.h"
#include "simulatedfold.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

namespace velofold {
namespace {

    // Every 0.037 mm/s from -8 to 8.
    std::vector<double> derivativeVelocities()
    {
        std::vector<double> velocity;
        for (double v = -8.0; v <= 8.0; v += 0.037)
            velocity.push_back(v);
        return velocity;
    }

    // The derivatives of the model's counts by p against central differences, at velocities from -8 to 8 mm/s.
    void expectDerivativesMatch(const ModelLayout& layout, const std::vector<double>& p,
        const std::vector<double>& velocity = derivativeVelocities())
    {
        ASSERT_EQ(int(p.size()), layout.count);
        std::vector<double> u;
        for (const double v : velocity)
            u.push_back(v / 8.0);
        const int n = int(velocity.size());
        std::vector<double> counts(static_cast<std::size_t>(n));
        std::vector<double> jacobian(std::size_t(n) * std::size_t(layout.count));
        modelCounts(layout, p.data(), velocity.data(), u.data(), n, counts.data(), jacobian.data());
        for (int j = 0; j < layout.count; ++j) {
            const double h = 1e-6 * std::max(1.0, std::fabs(p[std::size_t(j)]));
            std::vector<double> up = p;
            std::vector<double> down = p;
            up[std::size_t(j)] += h;
            down[std::size_t(j)] -= h;
            std::vector<double> countsUp(static_cast<std::size_t>(n));
            std::vector<double> countsDown(static_cast<std::size_t>(n));
            modelCounts(layout, up.data(), velocity.data(), u.data(), n, countsUp.data());
            modelCounts(layout, down.data(), velocity.data(), u.data(), n, countsDown.data());
            for (int k = 0; k < n; ++k) {
                const double numeric = (countsUp[std::size_t(k)] - countsDown[std::size_t(k)]) / (2.0 * h);
                const double analytic = jacobian[std::size_t(k) * std::size_t(layout.count) + std::size_t(j)];
                ASSERT_NEAR(analytic, numeric, 1e-5 * std::max(1.0, std::fabs(numeric)))
                    << layout.slots[std::size_t(j)].name << " at " << velocity[std::size_t(k)];
            }
        }
    }

    // The model's derivatives (the kinds' lines through Ceres' Jets, the absorber and the baseline by hand) against
    // central differences: every kind of parameter at once, then every registered kind alone and with its lines
    // convolved with a Gaussian.
    TEST(HyperfineModel, DerivativesMatchDifferences)
    {
        std::string error;
        SiteModel model = *parseSiteModel("sextet+doublet+singlet", error);
        model.parabolicBaseline = true;
        model.freeLineRatio = true;
        // baseline, slope, curvature; sextet is, bhf, 2eps, ratio, width, area; doublet is, qs, ratio, width, area;
        // singlet is, width, area.
        expectDerivativesMatch(modelLayout(model),
            { 1000.0, 0.05, -0.1, 0.3, 33.0, 0.12, 2.5, 0.31, 0.4, 0.5, 0.8, 1.3, 0.33, 0.2, -0.4, 0.25, 0.1 });
        std::vector<std::pair<const SiteKind*, const char*>> kinds;
        for (const SiteKind* kind : siteKinds()) {
            kinds.push_back({ kind, "" });
            if (const SiteKind* twin = kind->withGaussianWidth())
                kinds.push_back({ twin, " with a Gaussian width" });
        }
        for (const auto& [kind, twin] : kinds) {
            SCOPED_TRACE(std::string(kind->name()) + twin);
            SiteModel alone;
            alone.sites = { kind };
            alone.freeLineRatio = true;
            alone.freeOuterRatio = true;
            alone.texture = true;
            alone.coupledShift = { true };
            const ModelLayout layout = modelLayout(alone);
            // Each value off the kind's simulated one, so that no derivative vanishes by symmetry.
            std::vector<double> p = { 1000.0 };
            for (std::size_t i = 1; i < layout.slots.size(); ++i) {
                const ParameterInfo& info = *layout.slots[i].info;
                p.push_back(info.role == ParameterRole::Area ? 0.3 : info.simulated + 0.2 + 0.1 * double(i));
            }
            expectDerivativesMatch(layout, p);
        }
    }

    // A singlet whose absorption is a function of velocity with derivatives it works out itself, the way a kind that
    // is no few lines (a distribution) gives them: not registered, it stands beside the registered singlet.
    class HandSinglet final : public SiteKind {
    public:
        std::string_view name() const override { return "hand-singlet"; }
        std::span<const ParameterInfo> parameters() const override { return kParameters; }
        std::vector<SiteLine<double>> lines(const double* v) const override { return { { v[0], v[1], 1.0 } }; }

        std::unique_ptr<SiteAbsorption> absorption(const double* v, const int* places) const override
        {
            return std::make_unique<Absorption>(v, places);
        }

        void search(PatternSearch& search) const override
        {
            for (double v = search.low(); v <= search.high(); v += search.step())
                search.consider([&](int) { return v; }, [&](double* values) { values[0] = v; });
        }

        void fallback(const PatternSearch& search, double* values) const override { values[0] = search.middle(); }

    private:
        static constexpr ParameterInfo kParameters[] = { kIsomerShiftParameter, kWidthParameter, kAreaParameter };

        class Absorption final : public SiteAbsorption {
        public:
            Absorption(const double* v, const int* places)
                : m_centre(v[0])
                , m_width(v[1])
                , m_area(v[2])
                , m_places { places[0], places[1], places[2] }
            {
            }

            void accumulate(double velocity, double& sum, double factor, double* row) const override
            {
                const double x = 2.0 * (velocity - m_centre) / m_width;
                const double shape = 1.0 / (1.0 + x * x);
                const double term = m_area * 2.0 / (std::numbers::pi * m_width) * shape;
                sum += term;
                if (!row)
                    return;
                const double by[3] = { term * 2.0 * x * shape * 2.0 / m_width,
                    term / m_width * (2.0 * x * x * shape - 1.0), term / m_area };
                for (int j = 0; j < 3; ++j)
                    if (m_places[j] >= 0)
                        row[m_places[j]] += factor * by[j];
            }

        private:
            double m_centre;
            double m_width;
            double m_area;
            int m_places[3];
        };
    };

    // The general path (a kind's own absorption and derivatives) against the lines' (Jets): the same counts, the
    // same derivatives, the same fit.
    TEST(SiteKind, AnAbsorptionWithItsOwnDerivativesFitsAsTheLinesDo)
    {
        static const HandSinglet hand;
        std::string error;
        HyperfineFitOptions byLines;
        byLines.model = *parseSiteModel("singlet", error);
        HyperfineFitOptions byHand;
        byHand.model.sites = { &hand };
        const ModelLayout lines = modelLayout(byLines.model);
        const ModelLayout own = modelLayout(byHand.model);
        const std::vector<double> p = { 1000.0, 0.2, 0.4, 0.1 };
        std::vector<double> velocity;
        for (double v = -3.0; v <= 3.0; v += 0.05)
            velocity.push_back(v);
        const int n = int(velocity.size());
        const std::vector<double> u(velocity.size(), 0.0);
        std::vector<double> counts[2] = { std::vector<double>(velocity.size()), std::vector<double>(velocity.size()) };
        std::vector<double> jacobian[2]
            = { std::vector<double>(velocity.size() * 4), std::vector<double>(velocity.size() * 4) };
        modelCounts(lines, p.data(), velocity.data(), u.data(), n, counts[0].data(), jacobian[0].data());
        modelCounts(own, p.data(), velocity.data(), u.data(), n, counts[1].data(), jacobian[1].data());
        for (std::size_t k = 0; k < velocity.size(); ++k) {
            EXPECT_NEAR(counts[1][k], counts[0][k], 1e-9) << velocity[k];
            for (std::size_t j = 0; j < 4; ++j)
                EXPECT_NEAR(jacobian[1][k * 4 + j], jacobian[0][k * 4 + j],
                    1e-9 * std::max(1.0, std::fabs(jacobian[0][k * 4 + j])))
                    << lines.slots[j].name << " at " << velocity[k];
        }
        const test::Folded folded = test::foldedRun(test::sitesOf({ "singlet:is=-0.12,width=0.3" }), 11, 4.0);
        const HyperfineFit fits[2] = { fitSpectrum(folded.counts, test::trueCalibration(4.0), 0, byLines),
            fitSpectrum(folded.counts, test::trueCalibration(4.0), 0, byHand) };
        ASSERT_TRUE(fits[0].ok && fits[1].ok) << fits[0].reason << fits[1].reason;
        EXPECT_EQ(fits[1].model, "hand-singlet");
        ASSERT_EQ(fits[1].parameters.size(), fits[0].parameters.size());
        for (std::size_t i = 0; i < fits[0].parameters.size(); ++i) {
            EXPECT_EQ(fits[1].parameters[i].name, fits[0].parameters[i].name);
            EXPECT_NEAR(fits[1].parameters[i].value, fits[0].parameters[i].value, 1e-6 * fits[0].parameters[i].sigma);
            EXPECT_NEAR(fits[1].parameters[i].sigma, fits[0].parameters[i].sigma, 1e-6 * fits[0].parameters[i].sigma);
        }
    }

    // The thin absorber takes every velocity at once, and a kind of lines a line at a time over them: the counts and
    // derivatives must be those a velocity at a time makes, to the last bit, or every fit's figures move in their last
    // digits. Lines of every kind, a parabolic baseline and a free ratio, and a Voigt site that evaluates a velocity
    // at a time beside them.
    TEST(Absorber, ThinTakesAllVelocitiesAtOnceToTheLastBit)
    {
        class OneAtATime final : public Absorber {
        public:
            double transmission(const CrossSection& sum, double v, double scale, double* row) const override
            {
                return thinAbsorber().transmission(sum, v, scale, row);
            }
        } oneAtATime;
        std::string error;
        SiteModel model = *parseSiteModel("sextet+doublet+singlet", error);
        model.parabolicBaseline = true;
        model.freeLineRatio = true;
        const std::vector<double> p
            = { 1000.0, 0.05, -0.1, 0.3, 33.0, 0.12, 2.5, 0.31, 0.4, 0.5, 0.8, 1.3, 0.33, 0.2, -0.4, 0.25, 0.1 };
        for (const bool voigt : { false, true }) {
            SiteModel withVoigt = model;
            if (voigt)
                withVoigt.sites[2] = withVoigt.sites[2]->withGaussianWidth();
            const ModelLayout layout = modelLayout(withVoigt);
            std::vector<double> values = p;
            values.resize(std::size_t(layout.count), 0.15);
            std::vector<double> velocity, u;
            for (double v = -8.0; v <= 8.0; v += 0.037) {
                velocity.push_back(v);
                u.push_back(v / 8.0);
            }
            const int n = int(velocity.size());
            std::vector<double> counts[2], jacobian[2];
            for (int way = 0; way < 2; ++way) {
                counts[way].resize(std::size_t(n));
                jacobian[way].resize(std::size_t(n) * std::size_t(layout.count));
                modelCounts(layout, values.data(), velocity.data(), u.data(), n, counts[way].data(),
                    jacobian[way].data(), way == 0 ? thinAbsorber() : oneAtATime);
            }
            SCOPED_TRACE(voigt ? "with a Voigt site" : "lines alone");
            for (std::size_t k = 0; k < counts[0].size(); ++k)
                ASSERT_EQ(counts[0][k], counts[1][k]) << "counts at " << velocity[k];
            for (std::size_t i = 0; i < jacobian[0].size(); ++i)
                ASSERT_EQ(jacobian[0][i], jacobian[1][i]) << layout.slots[i % std::size_t(layout.count)].name << " at "
                                                          << velocity[i / std::size_t(layout.count)];
        }
    }

    // The absorber turns the summed absorption into counts. The thin one by hand: a singlet of area A and width W is
    // A / (pi W / 2) deep at its centre, half that half a width away and 1 / (1 + (2 * 49.8 / W)^2) of it far out.
    TEST(Absorber, ThinTakesTheSumOffTheBaselineAndAnotherPlugsIntoTheSameSeam)
    {
        std::string error;
        const ModelLayout layout = modelLayout(*parseSiteModel("singlet", error));
        const std::vector<double> p = { 1000.0, 0.2, 0.4, 0.1 }; // baseline, isomer shift, width, area
        const double depth = 0.1 / (std::numbers::pi * 0.4 / 2.0);
        const double velocity[] = { 0.2, 0.4, 50.0 };
        const double u[] = { 0.0, 0.0, 0.0 };
        double counts[3];
        modelCounts(layout, p.data(), velocity, u, 3, counts);
        EXPECT_NEAR(counts[0], 1000.0 * (1.0 - depth), 1e-9);
        EXPECT_NEAR(counts[1], 1000.0 * (1.0 - depth / 2.0), 1e-9);
        EXPECT_NEAR(counts[2], 1000.0 * (1.0 - depth / (1.0 + std::pow(2.0 * 49.8 / 0.4, 2))), 1e-9);

        // A saturating absorber, exp(-sum), through the same seam: its counts and the derivatives it chains through
        // the sum's.
        class Saturating final : public Absorber {
        public:
            double transmission(const CrossSection& sum, double v, double scale, double* row) const override
            {
                const double transmitted = std::exp(-sum.at(v));
                if (row)
                    sum.add(v, -scale * transmitted, row);
                return transmitted;
            }
        } saturating;
        std::vector<double> jacobian(3 * p.size());
        modelCounts(layout, p.data(), velocity, u, 3, counts, jacobian.data(), saturating);
        EXPECT_NEAR(counts[0], 1000.0 * std::exp(-depth), 1e-9);
        for (std::size_t j = 0; j < p.size(); ++j) {
            const double h = 1e-6 * std::max(1.0, std::fabs(p[j]));
            std::vector<double> up = p;
            std::vector<double> down = p;
            up[j] += h;
            down[j] -= h;
            double countsUp[3];
            double countsDown[3];
            modelCounts(layout, up.data(), velocity, u, 3, countsUp, nullptr, saturating);
            modelCounts(layout, down.data(), velocity, u, 3, countsDown, nullptr, saturating);
            for (int k = 0; k < 3; ++k)
                EXPECT_NEAR(jacobian[std::size_t(k) * p.size() + j], (countsUp[k] - countsDown[k]) / (2.0 * h),
                    1e-5 * std::max(1.0, std::fabs(jacobian[std::size_t(k) * p.size() + j])))
                    << layout.slots[j].name << " at " << velocity[k];
        }
    }

} // namespace
} // namespace velofold
