#include "hyperfine/temperaturelaw.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <numbers>

namespace velofold {
namespace {

    // kB / (M c) for 57Fe in mm/s per kelvin, and its recoil energy over kB in kelvin, from the constants written out.
    const double kHandShift = 1.380649e-23 / (56.9353928 * 1.66053906660e-27 * 299792458.0) * 1e3;
    const double kHandRecoil = 14412.5 * 14412.5 / (2.0 * 56.9353928 * 931.49410242e6) / 8.617333262e-5;

    // Simpson's rule on 200,000 intervals: another way to the same integral.
    double simpson(int n, double y)
    {
        const int steps = 200'000;
        const double h = y / steps;
        const auto f = [n](double x) { return x > 0.0 ? std::pow(x, n) / std::expm1(x) : (n == 1 ? 1.0 : 0.0); };
        double sum = f(0.0) + f(y);
        for (int k = 1; k < steps; ++k)
            sum += (k % 2 ? 4.0 : 2.0) * f(k * h);
        return sum * h / 3.0;
    }

    TEST(TemperatureLaw, DebyeIntegralsAndLawsMatchTheirLimitsAndAnotherQuadrature)
    {
        const double pi = std::numbers::pi;
        EXPECT_NEAR(debyeIntegral(3, 80.0), std::pow(pi, 4) / 15.0, 1e-12);
        EXPECT_NEAR(debyeIntegral(1, 80.0), pi * pi / 6.0, 1e-12);
        for (const double y : { 0.01, 0.7, 2.5, 9.0, 31.0 })
            for (const int n : { 1, 3 })
                EXPECT_NEAR(debyeIntegral(n, y), simpson(n, y), 1e-11 * std::max(1.0, simpson(n, y))) << n << " " << y;
        // Near 0: y^3 / 3 - y^4 / 8 + y^5 / 60 for n = 3.
        EXPECT_NEAR(debyeIntegral(3, 0.01), 1e-6 / 3.0 - 1e-8 / 8.0 + 1e-10 / 60.0, 1e-15);

        // The shift: -(3/2) kB / (M c) per kelvin far above thetaM (-7.3e-4 mm/s per K), and -(9/2) (kB T / M c)
        // (T / thetaM)^3 pi^4 / 15 far below it.
        EXPECT_NEAR(kHandShift * 1.5, 7.30e-4, 0.01e-4);
        const double slope = (secondOrderDopplerShift(4000.0, 400.0) - secondOrderDopplerShift(3900.0, 400.0)) / 100.0;
        EXPECT_NEAR(slope, -1.5 * kHandShift, 1e-3 * 1.5 * kHandShift);
        EXPECT_NEAR(secondOrderDopplerShift(8.0, 400.0),
            -4.5 * kHandShift * 8.0 * std::pow(8.0 / 400.0, 3) * std::pow(pi, 4) / 15.0, 1e-15);
        EXPECT_EQ(secondOrderDopplerShift(0.0, 400.0), 0.0);

        // The recoil-free fraction: exp(-3 ER / 2 kB thetaD) at 0 K, exp(-6 ER T / kB thetaD^2) far above it.
        EXPECT_NEAR(kHandRecoil, 22.7, 0.1);
        EXPECT_NEAR(recoilFreeFraction(0.0, 450.0), std::exp(-1.5 * kHandRecoil / 450.0), 1e-15);
        EXPECT_NEAR(std::log(recoilFreeFraction(9000.0, 300.0)), -6.0 * kHandRecoil * 9000.0 / (300.0 * 300.0),
            1e-3 * 6.0 * kHandRecoil * 9000.0 / (300.0 * 300.0));
    }

    // A portable normal deviate (Box-Muller on a 64-bit linear congruential generator).
    double normalDeviate(std::uint64_t& state)
    {
        const auto uniform = [&] {
            state = state * 6364136223846793005ULL + 1442695040888963407ULL;
            return (double(state >> 11) + 0.5) / 9007199254740992.0;
        };
        const double u = uniform();
        const double v = uniform();
        return std::sqrt(-2.0 * std::log(u)) * std::cos(2.0 * std::numbers::pi * v);
    }

    // Each law recovers its parameters exactly from exact values, and from values scattered by their sigmas its
    // sigmas are honest: over 200 draws the pulls' squares average 1.
    TEST(TemperatureLaw, FitsRecoverTheLawAndTheirSigmasAreHonest)
    {
        const std::vector<double> temperatures = { 20, 50, 80, 110, 140, 170, 200, 230, 260, 290 };
        const std::size_t n = temperatures.size();
        const struct {
            LawKind kind;
            std::vector<double> truth;
            double sigma;
        } laws[] = { { LawKind::DebyeShift, { 0.48, 450.0 }, 0.002 }, { LawKind::DebyeArea, { 1.2, 450.0 }, 0.004 },
            { LawKind::Power, { 52.0, 320.0, 0.35 }, 0.05 } };
        for (const auto& law : laws) {
            SCOPED_TRACE(lawName(law.kind));
            std::vector<double> exact;
            for (double t : temperatures)
                exact.push_back(lawValue(law.kind, law.truth, t));
            std::vector<double> covariance(n * n, 0.0);
            for (std::size_t i = 0; i < n; ++i)
                covariance[i * n + i] = law.sigma * law.sigma;
            const LawFit fit = fitTemperatureLaw(law.kind, temperatures, exact, covariance);
            ASSERT_TRUE(fit.ok) << fit.reason;
            for (std::size_t j = 0; j < law.truth.size(); ++j)
                EXPECT_NEAR(fit.parameters[j].value, law.truth[j], 1e-5 * std::fabs(law.truth[j]))
                    << fit.parameters[j].name;
            EXPECT_EQ(fit.dof, int(n - law.truth.size()));

            std::uint64_t state = 7;
            std::vector<double> pulls(law.truth.size(), 0.0);
            constexpr int kDraws = 200;
            for (int draw = 0; draw < kDraws; ++draw) {
                std::vector<double> scattered = exact;
                for (double& value : scattered)
                    value += law.sigma * normalDeviate(state);
                const LawFit noisy = fitTemperatureLaw(law.kind, temperatures, scattered, covariance);
                ASSERT_TRUE(noisy.ok) << noisy.reason;
                // The covariance's sigma, without the inflation by a chi2 above its degrees of freedom.
                const double inflation = std::sqrt(std::max(1.0, noisy.chi2 / noisy.dof));
                for (std::size_t j = 0; j < law.truth.size(); ++j)
                    pulls[j]
                        += std::pow(
                               (noisy.parameters[j].value - law.truth[j]) / (noisy.parameters[j].sigma / inflation), 2)
                        / kDraws;
            }
            for (std::size_t j = 0; j < law.truth.size(); ++j)
                EXPECT_NEAR(pulls[j], 1.0, 0.25) << fit.parameters[j].name;
        }
    }

    // The mean-field magnetisation: for S = 1/2 the root of m = tanh(m / t); near the transition m^2 = (10/3) (S +
    // 1)^2 / ((S + 1)^2 + S^2) (1 - t) for any S. A field following it over ten temperatures comes back exactly.
    TEST(TemperatureLaw, TheBrillouinLawIsTheMeanFieldMagnetisation)
    {
        for (const double t : { 0.05, 0.3, 0.7, 0.95 }) {
            const double m = brillouinMagnetisation(t, 0.5);
            EXPECT_NEAR(m, std::tanh(m / t), 1e-12) << t;
        }
        for (const double spin : { 0.5, 2.5 }) {
            const double t = 0.9999;
            const double m = brillouinMagnetisation(t, spin);
            const double slope = 10.0 / 3.0 * (spin + 1) * (spin + 1) / ((spin + 1) * (spin + 1) + spin * spin);
            EXPECT_NEAR(m * m / (1.0 - t), slope, 2e-3 * slope) << spin;
        }
        EXPECT_EQ(brillouinMagnetisation(0.0, 2.5), 1.0);
        EXPECT_EQ(brillouinMagnetisation(1.2, 2.5), 0.0);

        const std::vector<double> temperatures = { 20, 50, 80, 110, 140, 170, 200, 230, 260, 290 };
        std::vector<double> exact;
        for (double t : temperatures)
            exact.push_back(lawValue(LawKind::Brillouin, { 52.0, 320.0, 2.5 }, t));
        std::vector<double> covariance(100, 0.0);
        for (std::size_t i = 0; i < 10; ++i)
            covariance[i * 10 + i] = 0.05 * 0.05;
        const LawFit fit = fitTemperatureLaw(LawKind::Brillouin, temperatures, exact, covariance, 2.5);
        ASSERT_TRUE(fit.ok) << fit.reason;
        ASSERT_EQ(fit.parameters.size(), 2u);
        EXPECT_NEAR(fit.parameters[0].value, 52.0, 1e-5);
        EXPECT_NEAR(fit.parameters[1].value, 320.0, 1e-4);
        EXPECT_EQ(fit.parameters[1].name, "tn");
        std::string error;
        EXPECT_EQ(parseTemperatureLaw("site1.hyperfine-field=brillouin:2.5", error)->spin, 2.5);
        for (const char* bad : { "site1.hyperfine-field=brillouin:0.7", "site1.hyperfine-field=brillouin:4",
                 "site1.hyperfine-field=brillouin:" })
            EXPECT_FALSE(parseTemperatureLaw(bad, error)) << bad;
    }

    TEST(TemperatureLaw, RefusedNamingWhy)
    {
        std::string error;
        EXPECT_EQ(parseTemperatureLaw("site1.isomer-shift=debye", error)->kind, LawKind::DebyeShift);
        EXPECT_EQ(parseTemperatureLaw("total-area=debye", error)->kind, LawKind::DebyeArea);
        EXPECT_EQ(parseTemperatureLaw("site1.hyperfine-field=power", error)->kind, LawKind::Power);
        for (const char* bad : { "site1.width=debye", "site1.isomer-shift=einstein", "debye", "=debye" })
            EXPECT_FALSE(parseTemperatureLaw(bad, error)) << bad;
        const std::vector<double> t = { 100, 200, 300 };
        const std::vector<double> v = { 0.4, 0.35, 0.3 };
        const std::vector<double> unit = { 1e-6, 0, 0, 0, 1e-6, 0, 0, 0, 1e-6 };
        EXPECT_NE(fitTemperatureLaw(LawKind::Power, t, v, unit).reason.find("at least 4 runs"), std::string::npos);
        EXPECT_NE(fitTemperatureLaw(LawKind::DebyeShift, { 0, 200, 300 }, v, unit).reason.find("above 0 K"),
            std::string::npos);
        EXPECT_NE(fitTemperatureLaw(LawKind::DebyeShift, t, v, { 1, 2, 0, 2, 1, 0, 0, 0, 1 }).reason.find("positive"),
            std::string::npos);
    }

} // namespace
} // namespace velofold
