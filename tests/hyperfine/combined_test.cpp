// The combined site against a diagonalisation written here apart from it: the full Hamiltonians in the gradient's
// principal axes (the field along theta, phi, complex where eta and phi make it so), Eigen's solver, and the lines'
// intensities as the magnetic dipole amplitudes of photons averaged over beam directions and polarisations by
// quadrature. The kind works in the field's frame, with its own Jacobi solver and the levels' weights on m.

#include "calibration/alphairon.h"
#include "hyperfine/hyperfinefit.h"
#include "hyperfine/sitemodel.h"
#include "simulatedfold.h"

#include <Eigen/Dense>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <numbers>
#include <string>
#include <vector>

namespace velofold {
namespace {

    using Complex = std::complex<double>;
    constexpr double kDegree = std::numbers::pi / 180.0;

    struct Values {
        double is, bhf, qs, eta, theta, phi;
    };

    // Spin operators for spin j in the basis m = j, j-1, ..., -j.
    std::array<Eigen::MatrixXcd, 3> spin(double j)
    {
        const int n = int(std::lround(2.0 * j + 1.0));
        Eigen::MatrixXcd plus = Eigen::MatrixXcd::Zero(n, n), z = Eigen::MatrixXcd::Zero(n, n);
        for (int i = 0; i < n; ++i) {
            const double m = j - i;
            z(i, i) = m;
            if (i > 0) // <m+1| J+ |m>
                plus(i - 1, i) = std::sqrt(j * (j + 1.0) - m * (m + 1.0));
        }
        const Eigen::MatrixXcd minus = plus.adjoint();
        return { (plus + minus) / 2.0, (plus - minus) / Complex(0.0, 2.0), z };
    }

    // <1/2 mg; 1 q | 3/2 me>, from the closed form for coupling 1 to 1/2.
    double clebschGordan(double mg, double me)
    {
        const double q = me - mg;
        if (std::fabs(q) > 1.0)
            return 0.0;
        if (std::fabs(me) == 1.5)
            return 1.0;
        return std::fabs(q) == 1.0 ? std::sqrt(1.0 / 3.0) : std::sqrt(2.0 / 3.0);
    }

    // The beam at every direction of a powder, or (textureAngle from 0 to 90) at that angle from the gradient's
    // principal axis, every azimuth about it.
    std::vector<SiteLine<double>> referenceLines(const Values& v, double width = 0.3, double textureAngle = -1.0)
    {
        const double field = v.bhf / 33.0;
        const double excited = (kAlphaIronLines[5] - kAlphaIronLines[4]) * field;
        const double ground = (kAlphaIronLines[4] - kAlphaIronLines[2]) * field;
        const double t = v.theta * kDegree, p = v.phi * kDegree;
        const double n[3] = { std::sin(t) * std::cos(p), std::sin(t) * std::sin(p), std::cos(t) };
        const auto e = spin(1.5);
        const auto g = spin(0.5);
        const Eigen::MatrixXcd one = Eigen::MatrixXcd::Identity(4, 4);
        const Eigen::MatrixXcd he = v.qs / 6.0 * (3.0 * e[2] * e[2] - 3.75 * one + v.eta * (e[0] * e[0] - e[1] * e[1]))
            + excited * (n[0] * e[0] + n[1] * e[1] + n[2] * e[2]);
        const Eigen::MatrixXcd hg = -ground * (n[0] * g[0] + n[1] * g[1] + n[2] * g[2]);
        const Eigen::SelfAdjointEigenSolver<Eigen::MatrixXcd> se(he), sg(hg);
        // The spherical components T_q of the rank-one operator from 1/2 to 3/2, then Cartesian.
        std::array<Eigen::MatrixXcd, 3> spherical; // q = -1, 0, 1
        for (int q = 0; q < 3; ++q) {
            spherical[std::size_t(q)] = Eigen::MatrixXcd::Zero(4, 2);
            for (int a = 0; a < 4; ++a)
                for (int b = 0; b < 2; ++b)
                    if (std::lround(2.0 * ((1.5 - a) - (0.5 - b))) == 2 * (q - 1))
                        spherical[std::size_t(q)](a, b) = clebschGordan(0.5 - b, 1.5 - a);
        }
        const Eigen::MatrixXcd tx = (spherical[0] - spherical[2]) / std::sqrt(2.0);
        const Eigen::MatrixXcd ty = Complex(0.0, 1.0) * (spherical[0] + spherical[2]) / std::sqrt(2.0);
        const Eigen::MatrixXcd& tz = spherical[1];
        // Beam directions k by Gauss-Legendre in cos and even steps in azimuth, exact for the amplitudes' squares;
        // the photon's magnetic field along the two directions across k.
        std::vector<double> nodes
            = { -0.8611363115940526, -0.3399810435848563, 0.3399810435848563, 0.8611363115940526 };
        std::vector<double> weights
            = { 0.3478548451374538, 0.6521451548625461, 0.6521451548625461, 0.3478548451374538 };
        if (textureAngle >= 0.0) {
            nodes = { std::cos(textureAngle * kDegree) };
            weights = { 2.0 };
        }
        std::vector<SiteLine<double>> lines;
        double total = 0.0;
        for (int a = 0; a < 4; ++a)
            for (int b = 0; b < 2; ++b) {
                double strength = 0.0;
                for (std::size_t c = 0; c < nodes.size(); ++c)
                    for (int s = 0; s < 8; ++s) {
                        const double ct = nodes[c], st = std::sqrt(1.0 - ct * ct), az = s * std::numbers::pi / 4.0;
                        const double across[2][3]
                            = { { ct * std::cos(az), ct * std::sin(az), -st }, { -std::sin(az), std::cos(az), 0.0 } };
                        for (const auto& u : across) {
                            const Eigen::MatrixXcd t = u[0] * tx + u[1] * ty + u[2] * tz;
                            const Complex amplitude
                                = (se.eigenvectors().col(a).adjoint() * t * sg.eigenvectors().col(b))(0, 0);
                            strength += weights[c] / 8.0 * std::norm(amplitude);
                        }
                    }
                lines.push_back({ v.is + se.eigenvalues()(a) - sg.eigenvalues()(b), width, strength });
                total += strength;
            }
        for (SiteLine<double>& line : lines)
            line.intensity *= 12.0 / total;
        return lines;
    }

    const SiteKind& combined() { return *findSiteKind("combined"); }

    std::vector<SiteLine<double>> kindLines(const SiteKind& kind, std::vector<double> values)
    {
        return kind.lines(values.data());
    }

    std::vector<SiteLine<double>> combinedLines(const Values& v, double width = 0.3, double texture = kPowderTexture)
    {
        return kindLines(combined(), { v.is, v.bhf, v.qs, v.eta, v.theta, v.phi, texture, width, 1.0 });
    }

    // The absorption of lines of shares intensity / sum, on a grid: what a spectrum sees of them, whatever their
    // order and however a level's degenerate states share a line.
    double largestDifference(const std::vector<SiteLine<double>>& a, const std::vector<SiteLine<double>>& b)
    {
        const auto curve = [](const std::vector<SiteLine<double>>& lines, double v) {
            double sum = 0.0, total = 0.0;
            for (const SiteLine<double>& line : lines)
                total += line.intensity;
            for (const SiteLine<double>& line : lines) {
                const double x = 2.0 * (v - line.position) / line.width;
                sum += line.intensity / total / (1.0 + x * x);
            }
            return sum;
        };
        double largest = 0.0;
        for (double v = -14.0; v <= 14.0; v += 0.005)
            largest = std::max(largest, std::fabs(curve(a, v) - curve(b, v)));
        return largest;
    }

    std::vector<double> sortedPositions(const std::vector<SiteLine<double>>& lines, double least = -1.0)
    {
        std::vector<double> positions;
        for (const SiteLine<double>& line : lines)
            if (line.intensity > least)
                positions.push_back(line.position);
        std::sort(positions.begin(), positions.end());
        return positions;
    }

    TEST(CombinedSite, LinesMatchAnIndependentDiagonalisation)
    {
        const Values cases[] = {
            { 1.2, 33.0, 1.5, 0.0, 45.0, 0.0 },
            { 1.0, 20.0, 3.0, 0.3, 90.0, 30.0 },
            { 0.5, 18.0, 2.0, 0.0, 0.0, 0.0 },
            { 0.3, 12.0, -2.2, 0.7, 63.0, 71.0 }, // complex: eta and phi off the axes
            { 0.0, 2.0, 3.0, 0.9, 35.0, 20.0 }, // the gradient far above the field
            { -0.1, 45.0, 0.4, 1.0, 120.0, -40.0 },
        };
        for (const Values& v : cases) {
            SCOPED_TRACE(testing::Message()
                << "bhf " << v.bhf << " qs " << v.qs << " eta " << v.eta << " theta " << v.theta << " phi " << v.phi);
            const auto own = combinedLines(v);
            const auto reference = referenceLines(v);
            const auto a = sortedPositions(own), b = sortedPositions(reference);
            ASSERT_EQ(a.size(), 8u);
            for (std::size_t l = 0; l < a.size(); ++l)
                EXPECT_NEAR(a[l], b[l], 1e-12);
            EXPECT_LT(largestDifference(own, reference), 1e-12);
        }
    }

    // A texture about the gradient's principal axis against the reference's beams at one angle from it, every
    // azimuth about it, the texture that angle's cos^2; averaged over the angle's cosine, the powder's lines.
    TEST(CombinedSite, TexturedLinesMatchTheReferencesBeams)
    {
        const Values cases[] = {
            { 1.2, 33.0, 1.5, 0.0, 45.0, 0.0 }, { 1.0, 20.0, 3.0, 0.3, 90.0, 30.0 },
            { 0.3, 12.0, -2.2, 0.7, 63.0, 71.0 }, { 0.0, 2.0, 3.0, 0.9, 35.0, 20.0 },
            { 0.4, 0.0, 0.9, 0.4, 20.0, 10.0 }, // no field: degenerate levels
        };
        for (const Values& v : cases)
            for (double angle : { 0.0, 25.0, 54.735610317245346, 70.0, 90.0 }) {
                SCOPED_TRACE(testing::Message() << "bhf " << v.bhf << " qs " << v.qs << " eta " << v.eta << " theta "
                                                << v.theta << " phi " << v.phi << " texture " << angle);
                const auto own = combinedLines(v, 0.3, std::pow(std::cos(angle * kDegree), 2));
                EXPECT_LT(largestDifference(own, referenceLines(v, 0.3, angle)), 1e-12);
                for (const SiteLine<double>& line : own)
                    EXPECT_GE(line.intensity, -1e-12);
            }
        // Three-point Gauss-Legendre in the cosine over 0..1 is exact for the intensities' cos^2.
        const double nodes[3] = { 0.1127016653792583, 0.5, 0.8872983346207417 };
        const double weights[3] = { 5.0 / 18.0, 8.0 / 18.0, 5.0 / 18.0 };
        for (const Values& v : cases) {
            std::vector<SiteLine<double>> averaged = combinedLines(v);
            for (SiteLine<double>& line : averaged)
                line.intensity = 0.0;
            for (int k = 0; k < 3; ++k) {
                const auto at = combinedLines(v, 0.3, nodes[k] * nodes[k]);
                for (std::size_t l = 0; l < at.size(); ++l)
                    averaged[l].intensity += weights[k] * at[l].intensity;
            }
            const auto powder = combinedLines(v);
            for (std::size_t l = 0; l < powder.size(); ++l)
                EXPECT_NEAR(averaged[l].intensity, powder[l].intensity, 1e-12) << l;
        }
    }

    // A field along the gradient's axis and the beam along both: the Delta m = 0 lines, the sextet's 2 and 5, vanish;
    // across it they are 4 of the 3:4:1:1:4:3, however strong the gradient (axial, it keeps m good).
    TEST(CombinedSite, AFieldAlongTheBeamLeavesNoSecondAndFifthLines)
    {
        for (double qs : { 0.0, 0.8, -1.5 }) {
            SCOPED_TRACE(testing::Message() << "qs " << qs);
            const Values v { 0.2, 30.0, qs, 0.0, 0.0, 0.0 };
            // In the order of their places, without the two a field along the gradient's axis forbids.
            const auto shares = [&](double angle) {
                std::vector<SiteLine<double>> lines = combinedLines(v, 0.3, angle);
                std::sort(
                    lines.begin(), lines.end(), [](const auto& a, const auto& b) { return a.position < b.position; });
                std::vector<double> made;
                for (const SiteLine<double>& line : lines)
                    made.push_back(line.intensity);
                return made;
            };
            const std::vector<double> along = shares(1.0), across = shares(0.0), powder = shares(kPowderTexture);
            const double alongShares[6] = { 3.0, 0.0, 1.0, 1.0, 0.0, 3.0 };
            const double acrossShares[6] = { 3.0, 4.0, 1.0, 1.0, 4.0, 3.0 };
            std::vector<double> a, c;
            for (std::size_t l = 0; l < powder.size(); ++l)
                if (powder[l] > 1e-12) {
                    a.push_back(along[l]);
                    c.push_back(across[l]);
                } else {
                    EXPECT_NEAR(along[l] + across[l], 0.0, 1e-12) << l;
                }
            ASSERT_EQ(a.size(), 6u);
            for (std::size_t l = 0; l < 6; ++l) {
                EXPECT_NEAR(a[l] / a[0], alongShares[l] / 3.0, 1e-12) << l;
                EXPECT_NEAR(c[l] / c[0], acrossShares[l] / 3.0, 1e-12) << l;
            }
        }
    }

    // The pure limits to 1e-9 mm/s: no gradient gives the sextet, no field the doublet of E_Q, a small gradient
    // the sextet moved by the first-order 2 eps = eQVzz/2 ((3 cos^2 theta - 1) / 2 + eta sin^2 theta cos 2 phi / 2).
    TEST(CombinedSite, PureLimitsAreTheSextetAndTheDoublet)
    {
        const SiteKind& sextet = *findSiteKind("sextet");
        const SiteKind& doublet = *findSiteKind("doublet");
        struct Case {
            Values v;
            std::vector<double> same; // the sextet's or the doublet's values
            bool isSextet;
        };
        const auto firstOrder = [](const Values& v) {
            const double t = v.theta * kDegree;
            return v.qs
                * (0.5 * (3.0 * std::cos(t) * std::cos(t) - 1.0)
                    + 0.5 * v.eta * std::sin(t) * std::sin(t) * std::cos(2.0 * v.phi * kDegree));
        };
        std::vector<Case> cases = {
            { { 0.3, 33.0, 0.0, 0.0, 0.0, 0.0 }, {}, true },
            { { -0.2, 51.7, 0.0, 0.4, 33.0, 12.0 }, {}, true },
            { { 0.4, 0.0, 0.9, 0.0, 20.0, 0.0 }, { 0.4, 0.9, 1.0, kPowderTexture, 0.3, 1.0 }, false },
            { { 1.1, 0.0, -2.6, 0.8, 70.0, 40.0 },
                { 1.1, 2.6 * std::sqrt(1.0 + 0.64 / 3.0), 1.0, kPowderTexture, 0.3, 1.0 }, false },
            { { 0.3, 33.0, 1e-5, 0.0, 45.0, 0.0 }, {}, true },
            { { 0.3, 20.0, -1e-5, 0.6, 80.0, 25.0 }, {}, true },
        };
        for (Case& c : cases)
            if (c.isSextet)
                c.same = { c.v.is, c.v.bhf, firstOrder(c.v), 2.0, 3.0, kPowderTexture, 0.3, 1.0 };
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << "bhf " << c.v.bhf << " qs " << c.v.qs);
            const auto own = combinedLines(c.v);
            const auto pure = kindLines(c.isSextet ? sextet : doublet, c.same);
            // The lines with intensity; a doublet's two are each made of four.
            const auto a = sortedPositions(own, 1e-6);
            const auto b = sortedPositions(pure);
            ASSERT_EQ(a.size(), c.isSextet ? 6u : 8u);
            for (std::size_t l = 0; l < a.size(); ++l)
                EXPECT_NEAR(a[l], b[c.isSextet ? l : l / 4], 1e-9);
            EXPECT_LT(largestDifference(own, pure), 1e-9);
        }
    }

    // A member of the family of the first: the same E_Q, 2 eps and d at another asymmetry (and sign of eQVzz/2),
    // its angles from the squared direction cosines that give them.
    Values familyMember(const Values& v, double eta, double sign)
    {
        const double t = v.theta * kDegree, p = v.phi * kDegree;
        const double n2[3] = { std::pow(std::sin(t) * std::cos(p), 2), std::pow(std::sin(t) * std::sin(p), 2),
            std::pow(std::cos(t), 2) };
        const double l0[3] = { 0.5 * v.qs * (v.eta - 1.0), -0.5 * v.qs * (v.eta + 1.0), v.qs };
        double shift = 0.0, square = 0.0;
        for (int i = 0; i < 3; ++i) {
            shift += l0[i] * n2[i];
            square += l0[i] * l0[i] * n2[i];
        }
        const double energy = std::fabs(v.qs) * std::sqrt(1.0 + v.eta * v.eta / 3.0);
        const double qs = sign * energy / std::sqrt(1.0 + eta * eta / 3.0);
        const double l[3] = { 0.5 * qs * (eta - 1.0), -0.5 * qs * (eta + 1.0), qs };
        Eigen::Matrix3d m;
        m << 1.0, 1.0, 1.0, l[0], l[1], l[2], l[0] * l[0], l[1] * l[1], l[2] * l[2];
        const Eigen::Vector3d w = m.colPivHouseholderQr().solve(Eigen::Vector3d(1.0, shift, square));
        EXPECT_GE(w.minCoeff(), -1e-12) << "no member at eta " << eta;
        const Eigen::Vector3d c = w.cwiseMax(0.0);
        return { v.is, v.bhf, qs, eta, std::acos(std::sqrt(c(2))) / kDegree,
            std::atan2(std::sqrt(c(1)), std::sqrt(c(0))) / kDegree };
    }

    TEST(CombinedSite, MembersOfOneFamilyMakeOneSpectrum)
    {
        struct Case {
            Values v;
            double eta;
            double sign;
        };
        const Values first = { 1.2, 33.0, 1.5, 0.0, 45.0, 0.0 };
        const Case cases[] = {
            { first, 0.5, 1.0 }, { first, 1.0, 1.0 },
            { first, 0.7, -1.0 }, // the branch of negative eQVzz, eta 0.49 to 1
            { { 1.0, 20.0, 3.0, 0.3, 90.0, 30.0 }, 0.2, 1.0 }, // eta 0.14 to 0.3 only
        };
        for (const Case& c : cases) {
            const Values other = familyMember(c.v, c.eta, c.sign);
            SCOPED_TRACE(testing::Message()
                << "qs " << other.qs << " eta " << other.eta << " theta " << other.theta << " phi " << other.phi);
            EXPECT_GT(std::fabs(other.qs - c.v.qs) + std::fabs(other.theta - c.v.theta), 0.01);
            EXPECT_LT(largestDifference(combinedLines(c.v), combinedLines(other)), 1e-12);
            EXPECT_LT(largestDifference(referenceLines(c.v), referenceLines(other)), 1e-12);
            const std::vector<double> a
                = { other.is, other.bhf, other.qs, other.eta, other.theta, other.phi, kPowderTexture, 0.3, 1.0 };
            const std::vector<double> b
                = { c.v.is, c.v.bhf, c.v.qs, c.v.eta, c.v.theta, c.v.phi, kPowderTexture, 0.3, 1.0 };
            const auto ca = combined().combinations(a.data()), cb = combined().combinations(b.data());
            ASSERT_EQ(ca.size(), 3u);
            for (std::size_t k = 0; k < ca.size(); ++k)
                EXPECT_NEAR(ca[k].value, cb[k].value, 1e-12) << ca[k].name;
        }
    }

    // E_Q, 2 eps and d by hand for an axial gradient: |qs|, qs (3 cos^2 - 1) / 2 and (9/4) qs^2 sin^2 cos^2; the
    // gradients against central differences.
    TEST(CombinedSite, CombinationsAndTheirGradients)
    {
        const std::vector<double> values = { 0.3, 25.0, -1.7, 0.0, 38.0, 10.0, kPowderTexture, 0.3, 1.0 };
        const auto made = combined().combinations(values.data());
        ASSERT_EQ(made.size(), 3u);
        const double c = std::cos(38.0 * kDegree), s = std::sin(38.0 * kDegree);
        EXPECT_EQ(made[0].name, "quadrupole-energy");
        EXPECT_NEAR(made[0].value, 1.7, 1e-14);
        EXPECT_EQ(made[1].name, "quadrupole-shift");
        EXPECT_NEAR(made[1].value, -1.7 * (3.0 * c * c - 1.0) / 2.0, 1e-14);
        EXPECT_EQ(made[2].name, "quadrupole-mixing");
        EXPECT_NEAR(made[2].value, 2.25 * 1.7 * 1.7 * s * s * c * c, 1e-14);
        const std::vector<double> general = { 0.3, 25.0, 2.1, 0.6, 52.0, 33.0, kPowderTexture, 0.3, 1.0 };
        for (const std::vector<double>* at : { &values, &general })
            for (std::size_t j = 0; j < at->size(); ++j) {
                std::vector<double> up = *at, down = *at;
                const double h = 1e-6 * std::max(1.0, std::fabs((*at)[j]));
                up[j] += h;
                down[j] -= h;
                const auto u = combined().combinations(up.data()), d = combined().combinations(down.data());
                const auto here = combined().combinations(at->data());
                for (std::size_t k = 0; k < 3; ++k)
                    EXPECT_NEAR(here[k].gradient[j], (u[k].value - d[k].value) / (2.0 * h), 1e-6)
                        << here[k].name << " by parameter " << j;
            }
    }

    TEST(CombinedSite, SettlesTheAnglesInZeroToNinetyWithTheSpectrumKept)
    {
        struct Case {
            double theta, phi, settledTheta, settledPhi;
        };
        const Case cases[] = { { 135.0, -30.0, 45.0, 30.0 }, { 200.0, 250.0, 20.0, 70.0 }, { -10.0, 95.0, 10.0, 85.0 },
            { 60.0, 30.0, 60.0, 30.0 } };
        for (const Case& c : cases) {
            std::vector<double> values = { 0.3, 25.0, 2.1, 0.6, c.theta, c.phi, kPowderTexture, 0.3, 1.0 };
            const auto before = combined().lines(values.data());
            combined().settle(values.data());
            EXPECT_NEAR(values[4], c.settledTheta, 1e-12);
            EXPECT_NEAR(values[5], c.settledPhi, 1e-12);
            EXPECT_LT(largestDifference(before, combined().lines(values.data())), 1e-12);
        }
    }

    // The reference as a kind of site, for the simulator to draw spectra the fitted kind did not make.
    class ReferenceCombined final : public SiteKind {
    public:
        std::string_view name() const override { return "reference-combined"; }
        std::span<const ParameterInfo> parameters() const override { return combined().parameters(); }
        std::vector<SiteLine<double>> lines(const double* v) const override
        {
            return referenceLines({ v[0], v[1], v[2], v[3], v[4], v[5] }, v[7]);
        }
        std::unique_ptr<SiteAbsorption> absorption(const double*, const int*) const override { return nullptr; }
        void search(PatternSearch&) const override { }
        void fallback(const PatternSearch&, double*) const override { }
    };

    const FittedParameter& named(const std::vector<FittedParameter>& parameters, const std::string& name)
    {
        const auto found = std::find_if(
            parameters.begin(), parameters.end(), [&](const FittedParameter& p) { return p.name == name; });
        if (found == parameters.end())
            throw std::runtime_error("no parameter " + name);
        return *found;
    }

    void expectWithinThreeSigma(const FittedParameter& p, double truth)
    {
        EXPECT_GT(p.sigma, 0.0) << p.name;
        EXPECT_LT(std::fabs(p.value - truth), 3.0 * p.sigma)
            << p.name << " " << p.value << " +- " << p.sigma << ", true " << truth;
    }

    // From automatic starts: with nothing held the fit names the family and gives the shift, field, width and the
    // three combinations; with the holds it names, every free parameter. The truths of the combinations by hand.
    TEST(CombinedSite, FitsTheIssuesThreeSpectraFromAutomaticStarts)
    {
        struct Case {
            Values v;
            std::vector<ParameterSetting> holds;
            std::uint64_t seed;
        };
        const Case cases[] = {
            { { 1.2, 33.0, 1.5, 0.0, 45.0, 0.0 }, { { "site1.asymmetry", 0.0, true }, { "site1.phi", 0.0, true } },
                41 },
            { { 1.0, 20.0, 3.0, 0.3, 90.0, 30.0 }, { { "site1.theta", 90.0, true } }, 42 },
            { { 0.5, 18.0, 2.0, 0.0, 0.0, 0.0 }, { { "site1.asymmetry", 0.0, true }, { "site1.phi", 0.0, true } }, 43 },
        };
        static const ReferenceCombined reference;
        std::string error;
        HyperfineFitOptions options;
        options.model = *parseSiteModel("combined", error);
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << "bhf " << c.v.bhf << " qs " << c.v.qs << " theta " << c.v.theta);
            SiteSpec site { &reference,
                { c.v.is, c.v.bhf, c.v.qs, c.v.eta, c.v.theta, c.v.phi, kPowderTexture, 0.3, 0.0 }, 1.0 };
            const test::Folded folded = test::foldedRun({ site }, c.seed, 12.0, 0, 300'000'000, 0.15);
            const double t = c.v.theta * kDegree, p = c.v.phi * kDegree;
            const double n[3] = { std::sin(t) * std::cos(p), std::sin(t) * std::sin(p), std::cos(t) };
            const double l[3] = { 0.5 * c.v.qs * (c.v.eta - 1.0), -0.5 * c.v.qs * (c.v.eta + 1.0), c.v.qs };
            double shift = 0.0, square = 0.0;
            for (int i = 0; i < 3; ++i) {
                shift += l[i] * n[i] * n[i];
                square += l[i] * l[i] * n[i] * n[i];
            }
            const double truths[3]
                = { std::fabs(c.v.qs) * std::sqrt(1.0 + c.v.eta * c.v.eta / 3.0), shift, square - shift * shift };
            const char* combinations[3] = { "quadrupole-energy", "quadrupole-shift", "quadrupole-mixing" };

            options.settings.clear();
            const HyperfineFit free = fitSpectrum(folded.counts, test::trueCalibration(12.0), 0, options);
            ASSERT_FALSE(free.ok);
            EXPECT_NE(free.reason.find("not quadrupole-splitting, asymmetry, theta and phi apart"), std::string::npos)
                << free.reason;
            EXPECT_NE(free.reason.find("--fix site1.theta=90"), std::string::npos) << free.reason;
            EXPECT_LT(free.chi2PerDegree, 1.15);
            for (const char* name : { "site1.isomer-shift", "site1.hyperfine-field", "site1.width" }) {
                const int j = name[6] == 'i' ? 0 : name[6] == 'h' ? 1 : 7;
                expectWithinThreeSigma(named(free.parameters, name), site.values[std::size_t(j)]);
            }
            for (int k = 0; k < 3; ++k)
                expectWithinThreeSigma(named(free.combinations, std::string("site1.") + combinations[k]), truths[k]);
            EXPECT_TRUE(std::isinf(named(free.parameters, "site1.theta").sigma));

            options.settings = c.holds;
            const HyperfineFit held = fitSpectrum(folded.counts, test::trueCalibration(12.0), 0, options);
            ASSERT_TRUE(held.ok) << held.reason;
            EXPECT_LT(held.chi2PerDegree, 1.15);
            const std::span<const ParameterInfo> parameters = combined().parameters();
            for (std::size_t j = 0; j + 1 < parameters.size(); ++j) {
                if (parameters[j].onRequest)
                    continue;
                const FittedParameter& fitted = named(held.parameters, "site1." + std::string(parameters[j].name));
                if (!fitted.fixed)
                    expectWithinThreeSigma(fitted, site.values[j]);
            }
            for (int k = 0; k < 3; ++k)
                expectWithinThreeSigma(named(held.combinations, std::string("site1.") + combinations[k]), truths[k]);
        }
    }

} // namespace
} // namespace velofold
