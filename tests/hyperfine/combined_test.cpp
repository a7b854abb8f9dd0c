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

    // A beam's direction in the gradient's principal axes and its weight among the beams averaged.
    struct Beam {
        Eigen::Vector3d k;
        double weight;
    };

    Eigen::Vector3d direction(double theta, double phi)
    {
        const double t = theta * kDegree, p = phi * kDegree;
        return { std::sin(t) * std::cos(p), std::sin(t) * std::sin(p), std::cos(t) };
    }

    // Beams at one angle from an axis, at eight even azimuths about it (exact for the amplitudes' squares, which
    // are quadratic in the beam's direction).
    std::vector<Beam> beamsAbout(const Eigen::Vector3d& axis, double angle, double weight = 1.0)
    {
        const Eigen::Vector3d across = axis.unitOrthogonal(), other = axis.cross(across);
        std::vector<Beam> beams;
        for (int s = 0; s < 8; ++s) {
            const double az = s * std::numbers::pi / 4.0;
            beams.push_back({ std::cos(angle * kDegree) * axis
                    + std::sin(angle * kDegree) * (std::cos(az) * across + std::sin(az) * other),
                weight / 8.0 });
        }
        return beams;
    }

    // Every direction of a powder: Gauss-Legendre in the cosine of the angle from the principal axis.
    std::vector<Beam> powderBeams()
    {
        const double nodes[4] = { -0.8611363115940526, -0.3399810435848563, 0.3399810435848563, 0.8611363115940526 };
        const double weights[4] = { 0.3478548451374538, 0.6521451548625461, 0.6521451548625461, 0.3478548451374538 };
        std::vector<Beam> beams;
        for (int c = 0; c < 4; ++c)
            for (const Beam& beam : beamsAbout(Eigen::Vector3d::UnitZ(), std::acos(nodes[c]) / kDegree, weights[c]))
                beams.push_back(beam);
        return beams;
    }

    // The lines for the beams given: for each, the photon's magnetic field along the two directions across it.
    std::vector<SiteLine<double>> referenceLines(const Values& v, double width, const std::vector<Beam>& beams)
    {
        const double field = v.bhf / 33.0;
        const double excited = (kAlphaIronLines[5] - kAlphaIronLines[4]) * field;
        const double ground = (kAlphaIronLines[4] - kAlphaIronLines[2]) * field;
        const Eigen::Vector3d n = direction(v.theta, v.phi);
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
        std::vector<SiteLine<double>> lines;
        double total = 0.0;
        for (int a = 0; a < 4; ++a)
            for (int b = 0; b < 2; ++b) {
                double strength = 0.0;
                for (const Beam& beam : beams) {
                    const Eigen::Vector3d k = beam.k.normalized();
                    const Eigen::Vector3d first = k.unitOrthogonal();
                    for (const Eigen::Vector3d& u : { first, Eigen::Vector3d(k.cross(first)) }) {
                        const Eigen::MatrixXcd t = u[0] * tx + u[1] * ty + u[2] * tz;
                        const Complex amplitude
                            = (se.eigenvectors().col(a).adjoint() * t * sg.eigenvectors().col(b))(0, 0);
                        strength += beam.weight * std::norm(amplitude);
                    }
                }
                lines.push_back({ v.is + se.eigenvalues()(a) - sg.eigenvalues()(b), width, strength });
                total += strength;
            }
        for (SiteLine<double>& line : lines)
            line.intensity *= 12.0 / total;
        return lines;
    }

    // A powder, or (textureAngle from 0 to 90) the beam at that angle from the gradient's principal axis, every
    // azimuth about it.
    std::vector<SiteLine<double>> referenceLines(const Values& v, double width = 0.3, double textureAngle = -1.0)
    {
        return referenceLines(
            v, width, textureAngle < 0.0 ? powderBeams() : beamsAbout(Eigen::Vector3d::UnitZ(), textureAngle));
    }

    const SiteKind& combined() { return *findSiteKind("combined"); }

    std::vector<SiteLine<double>> kindLines(const SiteKind& kind, std::vector<double> values)
    {
        return kind.lines(values.data());
    }

    // In the kind's order: the beam's angles after the texture, the width and area last.
    std::vector<double> combinedValues(
        const Values& v, double texture = kPowderTexture, double beamTheta = 0.0, double beamPhi = 0.0)
    {
        return { v.is, v.bhf, v.qs, v.eta, v.theta, v.phi, texture, beamTheta, beamPhi, 0.3, 1.0 };
    }

    std::vector<SiteLine<double>> combinedLines(const Values& v, double width = 0.3, double texture = kPowderTexture)
    {
        std::vector<double> values = combinedValues(v, texture);
        values[9] = width;
        return kindLines(combined(), values);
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

    // A single crystal's beam (texture 1 about the beam's direction) and an oriented foil's (a texture about a
    // tilted axis) against the reference's beams, the directions across the field's xz plane where the density
    // matrices' imaginary parts reach the intensities.
    TEST(CombinedSite, ABeamsLinesMatchTheReferencesBeams)
    {
        const Values cases[] = {
            { 1.2, 33.0, 1.5, 0.0, 45.0, 0.0 }, { 1.0, 20.0, 3.0, 0.3, 90.0, 30.0 },
            { 0.3, 12.0, -2.2, 0.7, 63.0, 71.0 }, { 0.0, 2.0, 3.0, 0.9, 35.0, 20.0 },
            { 0.4, 0.0, 0.9, 0.4, 20.0, 10.0 }, // no field: degenerate levels
        };
        struct Direction {
            double theta, phi, angle; // the beam's axis in the principal axes; the beams' angle from it
        };
        const Direction directions[]
            = { { 0.0, 0.0, 0.0 }, { 90.0, 0.0, 0.0 }, { 90.0, 90.0, 0.0 }, { 50.0, 30.0, 0.0 }, { 120.0, -75.0, 0.0 },
                  { 33.0, 200.0, 0.0 }, { 50.0, 30.0, 40.0 }, { 75.0, -20.0, 90.0 } };
        for (const Values& v : cases)
            for (const Direction& d : directions) {
                SCOPED_TRACE(testing::Message()
                    << "bhf " << v.bhf << " qs " << v.qs << " eta " << v.eta << " theta " << v.theta << " phi " << v.phi
                    << " beam " << d.theta << "," << d.phi << " at " << d.angle);
                const double texture = std::pow(std::cos(d.angle * kDegree), 2);
                const auto own = kindLines(combined(), combinedValues(v, texture, d.theta, d.phi));
                const auto reference = referenceLines(v, 0.3, beamsAbout(direction(d.theta, d.phi), d.angle));
                EXPECT_LT(largestDifference(own, reference), 1e-12);
                for (const SiteLine<double>& line : own)
                    EXPECT_GE(line.intensity, -1e-12);
            }
    }

    // The field along the beam: the photon's field lies across it, so the Delta m = 0 lines, the sextet's 2 and 5,
    // vanish, and with them the two a field alone forbids, wherever the field lies in the gradient's axes (the
    // reference's own rule), exactly when the field lies along a principal axis at any strength of the gradient
    // (it then mixes only m with m +- 2), and as the square of the gradient over the field off the axes.
    TEST(CombinedSite, AFieldAlongASinglesBeamLeavesNoSecondAndFifthLines)
    {
        // The lines' shares, listed as the sextet's lines 1 to 6, then the two it lacks.
        const auto shares = [](const Values& v) {
            const auto own = kindLines(combined(), combinedValues(v, 1.0, v.theta, v.phi));
            EXPECT_LT(
                largestDifference(own, referenceLines(v, 0.3, { Beam { direction(v.theta, v.phi), 1.0 } })), 1e-12);
            double total = 0.0;
            for (const SiteLine<double>& line : own)
                total += line.intensity;
            std::vector<double> made;
            for (const SiteLine<double>& line : own)
                made.push_back(line.intensity / total);
            return made;
        };
        const Values alongAxes[] = {
            { 0.2, 30.0, 2.0, 0.4, 90.0, 0.0 }, // along x
            { 0.2, 30.0, -3.0, 0.7, 90.0, 90.0 }, // along y
            { 0.2, 8.0, 2.5, 0.9, 0.0, 0.0 }, // along z, the gradient above the field
        };
        for (const Values& v : alongAxes) {
            SCOPED_TRACE(testing::Message() << "qs " << v.qs << " eta " << v.eta << " theta " << v.theta);
            int none = 0;
            for (double share : shares(v)) {
                none += std::fabs(share) < 1e-12 ? 1 : 0;
                EXPECT_TRUE(std::fabs(share) < 1e-12 || share > 0.01) << share;
            }
            EXPECT_EQ(none, 4);
        }
        // Off the axes the sextet's order holds: lines 2, 5, 7 and 8 go as (qs / bhf)^2.
        const std::vector<double> weak = shares({ 0.2, 30.0, 0.02, 0.5, 50.0, 30.0 });
        const std::vector<double> stronger = shares({ 0.2, 30.0, 0.2, 0.5, 50.0, 30.0 });
        for (int l : { 1, 4, 6, 7 }) {
            EXPECT_LT(weak[std::size_t(l)], 1e-5) << "line " << l + 1;
            EXPECT_NEAR(stronger[std::size_t(l)] / weak[std::size_t(l)], 100.0, 5.0) << "line " << l + 1;
        }
        for (int l : { 0, 2, 3, 5 })
            EXPECT_GT(weak[std::size_t(l)], 0.05) << "line " << l + 1;
    }

    // eta above 1 is a gradient of eta at most 1 with its principal axes relabelled (the largest principal value
    // taken as z): the same lines, by the reference's diagonalisation, so the kind bounds eta at 1 and a fit loses
    // no spectrum by it; a setting above 1 is refused.
    TEST(CombinedSite, AnAsymmetryAboveOneIsAGradientWithItsAxesRelabelled)
    {
        const Values cases[] = { { 0.3, 20.0, 1.4, 1.6, 40.0, 25.0 }, { 0.3, 5.0, -2.0, 4.0, 70.0, 60.0 },
            { 0.3, 30.0, 0.8, 1.0, 30.0, 10.0 } };
        for (const Values& v : cases) {
            SCOPED_TRACE(testing::Message() << "qs " << v.qs << " eta " << v.eta);
            const double principal[3] = { 0.5 * v.qs * (v.eta - 1.0), -0.5 * v.qs * (v.eta + 1.0), v.qs };
            const Eigen::Vector3d n = direction(v.theta, v.phi);
            int order[3] = { 0, 1, 2 };
            std::sort(
                order, order + 3, [&](int a, int b) { return std::fabs(principal[a]) < std::fabs(principal[b]); });
            // A right-handed frame of the relabelled axes, x the smallest; the field's direction in it.
            const Eigen::Vector3d x = Eigen::Vector3d::Unit(order[0]), z = Eigen::Vector3d::Unit(order[2]);
            const Eigen::Vector3d y = z.cross(x);
            const double qs = principal[order[2]];
            const double eta = (principal[order[0]] - principal[order[1]]) / qs;
            const Values relabelled { v.is, v.bhf, qs, eta, std::acos(z.dot(n)) / kDegree,
                std::atan2(y.dot(n), x.dot(n)) / kDegree };
            EXPECT_GE(eta, 0.0);
            EXPECT_LE(eta, 1.0 + 1e-15);
            EXPECT_LT(largestDifference(referenceLines(v), referenceLines(relabelled)), 1e-12);
            EXPECT_LT(largestDifference(referenceLines(v), combinedLines(relabelled)), 1e-12);
        }
        const ParameterInfo& asymmetry = combined().parameters()[3];
        EXPECT_EQ(asymmetry.name, "asymmetry");
        EXPECT_EQ(asymmetry.lowest, 0.0);
        EXPECT_EQ(asymmetry.highest, 1.0);
        std::string error;
        const SiteModel model = *parseSiteModel("combined", error);
        EXPECT_NE(checkSettings(model, { { "site1.asymmetry", 1.2, false } }).find("at most 1"), std::string::npos);
        EXPECT_EQ(checkSettings(model, { { "site1.asymmetry", 1.0, true } }), "");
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
            const std::vector<double> a = combinedValues(other), b = combinedValues(c.v);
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
        const std::vector<double> values = combinedValues({ 0.3, 25.0, -1.7, 0.0, 38.0, 10.0 });
        const auto made = combined().combinations(values.data());
        ASSERT_EQ(made.size(), 3u);
        const double c = std::cos(38.0 * kDegree), s = std::sin(38.0 * kDegree);
        EXPECT_EQ(made[0].name, "quadrupole-energy");
        EXPECT_NEAR(made[0].value, 1.7, 1e-14);
        EXPECT_EQ(made[1].name, "quadrupole-shift");
        EXPECT_NEAR(made[1].value, -1.7 * (3.0 * c * c - 1.0) / 2.0, 1e-14);
        EXPECT_EQ(made[2].name, "quadrupole-mixing");
        EXPECT_NEAR(made[2].value, 2.25 * 1.7 * 1.7 * s * s * c * c, 1e-14);
        const std::vector<double> general = combinedValues({ 0.3, 25.0, 2.1, 0.6, 52.0, 33.0 });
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

    // A powder's (and a texture's about the gradient's axis) angles in 0..90; a beam across that axis leaves only
    // the field's reversal, theta in 0..90 and phi in -180..180.
    TEST(CombinedSite, SettlesTheAnglesInTheirRangeWithTheSpectrumKept)
    {
        struct Case {
            double theta, phi, texture, beamTheta, settledTheta, settledPhi;
        };
        const Case cases[]
            = { { 135.0, -30.0, kPowderTexture, 0.0, 45.0, 30.0 }, { 200.0, 250.0, kPowderTexture, 0.0, 20.0, 70.0 },
                  { -10.0, 95.0, kPowderTexture, 0.0, 10.0, 85.0 }, { 60.0, 30.0, kPowderTexture, 0.0, 60.0, 30.0 },
                  { 135.0, -30.0, 0.8, 0.0, 45.0, 30.0 }, { 135.0, -30.0, 1.0, 50.0, 45.0, 150.0 },
                  { 200.0, 250.0, 1.0, 50.0, 20.0, -110.0 }, { -10.0, 95.0, 0.6, 120.0, 10.0, -85.0 },
                  { 60.0, 30.0, 1.0, 50.0, 60.0, 30.0 }, { 60.0, 530.0, 1.0, 50.0, 60.0, 170.0 } };
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message()
                << "theta " << c.theta << " phi " << c.phi << " texture " << c.texture << " beam " << c.beamTheta);
            std::vector<double> values
                = combinedValues({ 0.3, 25.0, 2.1, 0.6, c.theta, c.phi }, c.texture, c.beamTheta, 20.0);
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
            const Values at { v[0], v[1], v[2], v[3], v[4], v[5] };
            if (v[6] == kPowderTexture)
                return referenceLines(at, v[9]);
            return referenceLines(at, v[9], beamsAbout(direction(v[7], v[8]), std::acos(std::sqrt(v[6])) / kDegree));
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
            SiteSpec site { &reference, combinedValues(c.v), 1.0 };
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
                const int j = name[6] == 'i' ? 0 : name[6] == 'h' ? 1 : 9;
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

    // A single crystal's spectrum tells the family's members apart: with the beam given the fit holds nothing else
    // and finds every parameter from automatic starts; the same beams held at a powder's texture leave the family.
    TEST(CombinedSite, ABeamGivenFitsWhatAPowdersFamilyLeavesOpen)
    {
        struct Case {
            Values v;
            double beamTheta, beamPhi;
            std::uint64_t seed;
            bool resolved;
        };
        const Case cases[] = {
            { { 1.0, 20.0, 3.0, 0.3, 90.0, 30.0 }, 50.0, 20.0, 44, true },
            { { 0.4, 25.0, -1.8, 0.6, 55.0, 35.0 }, 70.0, -40.0, 45, true },
            { { 1.0, 20.0, 3.0, 0.3, 70.0, 30.0 }, 0.0, 0.0, 46, false }, // held at a powder's
        };
        static const ReferenceCombined reference;
        std::string error;
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << "qs " << c.v.qs << " eta " << c.v.eta << " theta " << c.v.theta
                                            << " beam " << c.beamTheta << "," << c.beamPhi);
            SiteSpec site { &reference, combinedValues(c.v, c.resolved ? 1.0 : kPowderTexture, c.beamTheta, c.beamPhi),
                1.0 };
            const test::Folded folded = test::foldedRun({ site }, c.seed, 12.0, 0, 300'000'000, 0.15);
            HyperfineFitOptions options;
            options.model = *parseSiteModel("combined", error);
            options.model.beam = std::array<double, 2> { c.beamTheta, c.beamPhi };
            options.settings = { { "site1.beam-theta", c.beamTheta, true }, { "site1.beam-phi", c.beamPhi, true },
                { "site1.texture", c.resolved ? 1.0 : kPowderTexture, true } };
            const HyperfineFit fit = fitSpectrum(folded.counts, test::trueCalibration(12.0), 0, options);
            EXPECT_LT(fit.chi2PerDegree, 1.15);
            if (!c.resolved) {
                EXPECT_FALSE(fit.ok);
                EXPECT_NE(
                    fit.reason.find("not quadrupole-splitting, asymmetry, theta and phi apart"), std::string::npos)
                    << fit.reason;
                continue;
            }
            ASSERT_TRUE(fit.ok) << fit.reason;
            // The field reversed makes the same spectrum: the truth as the one of the two nearer the fitted angles.
            std::vector<double> truth = site.values;
            const double phi = named(fit.parameters, "site1.phi").value;
            if (std::fabs(std::remainder(phi - truth[5], 360.0)) > 90.0) {
                truth[4] = 180.0 - truth[4];
                truth[5] += 180.0;
            }
            truth[5] = phi + std::remainder(truth[5] - phi, 360.0);
            const std::span<const ParameterInfo> parameters = combined().parameters();
            for (std::size_t j = 0; j + 1 < parameters.size(); ++j) {
                const FittedParameter& fitted = named(fit.parameters, "site1." + std::string(parameters[j].name));
                if (fitted.fixed)
                    EXPECT_EQ(fitted.value, truth[j]) << fitted.name;
                else
                    expectWithinThreeSigma(fitted, truth[j]);
            }
        }
    }

} // namespace
} // namespace velofold
