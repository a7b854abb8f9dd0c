// A site where a hyperfine field and an electric field gradient act together at any strengths: the 3/2 level's
// Hamiltonian diagonalised exactly (the 1/2 level has no quadrupole moment, so the field alone splits it), eight
// lines with their magnetic dipole intensities averaged over the directions of a powder.

#include "linekind.h"

#include "calibration/alphairon.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <complex>
#include <numbers>
#include <type_traits>
#include <utility>

namespace velofold {

namespace {

    constexpr double kIronField = 33.0;
    // The levels' splittings per unit of m and per tesla, from alpha-iron's lines, so that without a gradient the
    // lines are the sextet's: the ground level's between lines 3 and 5 (one excited level), the excited level's
    // between lines 5 and 6 (one ground level); the excited level's g factor is negative.
    constexpr double kGroundPerField = (kAlphaIronLines[4] - kAlphaIronLines[2]) / kIronField;
    constexpr double kExcitedPerField = (kAlphaIronLines[5] - kAlphaIronLines[4]) / kIronField;
    constexpr double kDegree = std::numbers::pi / 180.0;

    // The direction, in the gradient's principal axes, of the axis the texture spreads the beam about: by default
    // the principal axis itself; a single crystal's beam at texture 1 (--beam).
    constexpr ParameterInfo kBeamThetaParameter { "beam-theta", "beam-theta", "deg", { 2, 0 },
        -std::numeric_limits<double>::infinity(), CalibrationScaling::None, ParameterRole::Plain, 0.0, true, {}, false,
        false, std::numeric_limits<double>::infinity(), Request::Beam };
    constexpr ParameterInfo kBeamPhiParameter { "beam-phi", "beam-phi", "deg", { 2, 0 },
        -std::numeric_limits<double>::infinity(), CalibrationScaling::None, ParameterRole::Plain, 0.0, true, {}, false,
        false, std::numeric_limits<double>::infinity(), Request::Beam };

    using Complex = std::complex<double>;
    using Operator = std::array<std::array<Complex, 4>, 4>;

    // The spin-3/2 operators in the basis m = 3/2, 1/2, -1/2, -3/2 along the field: the six products the
    // quadrupole Hamiltonian (1/3) sum V_ij (I_i I_j + I_j I_i) / 2 is made of, V scaled to eQVzz/2.
    struct SpinProducts {
        Operator xx, yy, zz, xy, xz, yz;
    };

    Operator product(const Operator& a, const Operator& b)
    {
        Operator p {};
        for (int i = 0; i < 4; ++i)
            for (int j = 0; j < 4; ++j)
                for (int k = 0; k < 4; ++k)
                    p[i][j] += a[i][k] * b[k][j];
        return p;
    }

    Operator anticommutator(const Operator& a, const Operator& b)
    {
        Operator p = product(a, b);
        const Operator q = product(b, a);
        for (int i = 0; i < 4; ++i)
            for (int j = 0; j < 4; ++j)
                p[i][j] = 0.5 * (p[i][j] + q[i][j]);
        return p;
    }

    const SpinProducts& spinProducts()
    {
        static const SpinProducts products = [] {
            Operator x {}, y {}, z {};
            const double raising[3] = { std::sqrt(3.0), 2.0, std::sqrt(3.0) }; // <m+1|I+|m>
            for (int i = 0; i < 3; ++i) {
                x[i][i + 1] = x[i + 1][i] = 0.5 * raising[i];
                y[i][i + 1] = Complex(0.0, -0.5 * raising[i]);
                y[i + 1][i] = Complex(0.0, 0.5 * raising[i]);
            }
            for (int i = 0; i < 4; ++i)
                z[i][i] = 1.5 - i;
            return SpinProducts { anticommutator(x, x), anticommutator(y, y), anticommutator(z, z),
                anticommutator(x, y), anticommutator(x, z), anticommutator(y, z) };
        }();
        return products;
    }

    // A Hermitian matrix diagonalised by cyclic Jacobi rotations: eigenvalues ascending, eigenvectors the columns
    // of vectors. Each rotation first turns the pivot's phase away, then rotates as for a real symmetric matrix.
    void diagonalise(Operator a, double* values, Operator& vectors)
    {
        Operator u {};
        for (int i = 0; i < 4; ++i)
            u[i][i] = 1.0;
        for (int sweep = 0; sweep < 50; ++sweep) {
            double off = 0.0, whole = 0.0;
            for (int p = 0; p < 4; ++p)
                for (int q = 0; q < 4; ++q)
                    (p == q ? whole : off) += std::norm(a[p][q]);
            if (!(off > 1e-34 * (whole + off)))
                break;
            for (int p = 0; p < 3; ++p)
                for (int q = p + 1; q < 4; ++q) {
                    const double r = std::abs(a[p][q]);
                    if (!(r > 0.0))
                        continue;
                    const Complex phase = std::conj(a[p][q] / r);
                    const double zeta = (a[q][q].real() - a[p][p].real()) / (2.0 * r);
                    const double t = (zeta >= 0.0 ? 1.0 : -1.0) / (std::fabs(zeta) + std::sqrt(zeta * zeta + 1.0));
                    const double c = 1.0 / std::sqrt(1.0 + t * t);
                    const double s = t * c;
                    // The rotation's (p, q) block: [[c, s], [-s phase, c phase]].
                    const Complex upq = s, uqp = -s * phase, uqq = c * phase;
                    for (int i = 0; i < 4; ++i) {
                        const Complex ap = a[i][p], aq = a[i][q];
                        a[i][p] = ap * c + aq * uqp;
                        a[i][q] = ap * upq + aq * uqq;
                        const Complex vp = u[i][p], vq = u[i][q];
                        u[i][p] = vp * c + vq * uqp;
                        u[i][q] = vp * upq + vq * uqq;
                    }
                    for (int j = 0; j < 4; ++j) {
                        const Complex ap = a[p][j], aq = a[q][j];
                        a[p][j] = c * ap + std::conj(uqp) * aq;
                        a[q][j] = std::conj(upq) * ap + std::conj(uqq) * aq;
                    }
                    a[p][q] = a[q][p] = 0.0;
                }
        }
        int order[4] = { 0, 1, 2, 3 };
        std::sort(order, order + 4, [&](int i, int j) { return a[i][i].real() < a[j][j].real(); });
        for (int k = 0; k < 4; ++k) {
            values[k] = a[order[k]][order[k]].real();
            for (int i = 0; i < 4; ++i)
                vectors[i][k] = u[i][order[k]];
        }
    }

    // The excited level's four energies and each eigenstate's weight on m = 3/2 .. -3/2, from the Hamiltonian's
    // real and imaginary parts. In Jets, the derivatives by first-order perturbation: an energy's from the
    // Hamiltonian's derivative in its state, a state's from the others mixed in over their distance in energy.
    template <class T> struct Levels {
        T energy[4];
        T weight[4][4]; // [state][m]
        T coherence[4][4][4]; // [state][m][m']: the real part of the state's density matrix
        T imaginary[4][4][4]; // and its imaginary part
    };

    template <class T> Levels<T> excitedLevels(const T (&re)[4][4], const T (&im)[4][4])
    {
        Operator h;
        for (int i = 0; i < 4; ++i)
            for (int j = 0; j < 4; ++j)
                h[i][j] = Complex(valueOf(re[i][j]), valueOf(im[i][j]));
        double values[4];
        Operator u;
        diagonalise(h, values, u);
        Levels<T> levels;
        for (int k = 0; k < 4; ++k) {
            levels.energy[k] = T(values[k]);
            for (int i = 0; i < 4; ++i) {
                levels.weight[k][i] = T(std::norm(u[i][k]));
                for (int l = 0; l < 4; ++l) {
                    const Complex rho = u[i][k] * std::conj(u[l][k]);
                    levels.coherence[k][i][l] = T(rho.real());
                    levels.imaginary[k][i][l] = T(rho.imag());
                }
            }
        }
        if constexpr (!std::is_same_v<T, double>) {
            for (int p = 0; p < kMostSiteParameters; ++p) {
                Operator d;
                for (int i = 0; i < 4; ++i)
                    for (int j = 0; j < 4; ++j)
                        d[i][j] = Complex(re[i][j].v[p], im[i][j].v[p]);
                Operator m {}; // u^† d u
                for (int j = 0; j < 4; ++j)
                    for (int k = 0; k < 4; ++k)
                        for (int i = 0; i < 4; ++i)
                            for (int l = 0; l < 4; ++l)
                                m[j][k] += std::conj(u[i][j]) * d[i][l] * u[l][k];
                for (int k = 0; k < 4; ++k) {
                    levels.energy[k].v[p] = m[k][k].real();
                    Complex change[4] = {};
                    for (int i = 0; i < 4; ++i) {
                        // States of one energy (no field) mix among themselves freely: their sum is what the
                        // spectrum sees.
                        for (int j = 0; j < 4; ++j)
                            if (std::fabs(values[k] - values[j]) > 1e-12)
                                change[i] += u[i][j] * m[j][k] / (values[k] - values[j]);
                        levels.weight[k][i].v[p] = 2.0 * (std::conj(u[i][k]) * change[i]).real();
                    }
                    for (int i = 0; i < 4; ++i)
                        for (int l = 0; l < 4; ++l) {
                            const Complex rho = change[i] * std::conj(u[l][k]) + u[i][k] * std::conj(change[l]);
                            levels.coherence[k][i][l].v[p] = rho.real();
                            levels.imaginary[k][i][l].v[p] = rho.imag();
                        }
                }
            }
        }
        return levels;
    }

    // The gradient tensor scaled to eQVzz/2 in the frame of the field (z along it), from its principal values and
    // the field's polar and azimuthal angles in its principal axes.
    template <class T> void gradientAlongField(const T* v, T (&w)[3][3])
    {
        using std::cos;
        using std::sin;
        const T qs = v[2], eta = v[3];
        const T theta = v[4] * kDegree, phi = v[5] * kDegree;
        const T principal[3] = { 0.5 * qs * (eta - 1.0), -0.5 * qs * (eta + 1.0), qs };
        const T ct = cos(theta), st = sin(theta), cp = cos(phi), sp = sin(phi);
        const T axes[3][3] = { { ct * cp, ct * sp, -st }, { -sp, cp, T(0.0) }, { st * cp, st * sp, ct } };
        for (int a = 0; a < 3; ++a)
            for (int b = a; b < 3; ++b) {
                w[a][b] = principal[0] * axes[a][0] * axes[b][0] + principal[1] * axes[a][1] * axes[b][1]
                    + principal[2] * axes[a][2] * axes[b][2];
                w[b][a] = w[a][b];
            }
    }

    struct Combined {
        static constexpr std::string_view kName = "combined";
        static constexpr ParameterInfo kParameters[] = { kIsomerShiftParameter,
            { "hyperfine-field", "bhf", "T", { 3, 0 }, 0.0, CalibrationScaling::Scales, ParameterRole::Plain, 33.0 },
            { "quadrupole-splitting", "qs", "mm/s", {}, -std::numeric_limits<double>::infinity(),
                CalibrationScaling::Scales },
            // eta > 1 is a gradient of eta <= 1 with its axes relabelled, which would move the texture's axis and a
            // held beam with them: it is bounded rather than mapped.
            { "asymmetry", "eta", "", {}, 0.0, CalibrationScaling::None, ParameterRole::Plain, 0.0, false, {}, false,
                false, 1.0 },
            { "theta", "theta", "deg", { 2, 0 }, -std::numeric_limits<double>::infinity(), CalibrationScaling::None },
            { "phi", "phi", "deg", { 2, 0 }, -std::numeric_limits<double>::infinity(), CalibrationScaling::None },
            kTextureParameter, kBeamThetaParameter, kBeamPhiParameter, kWidthParameter, kAreaParameter };
        static constexpr int kTexture = 6, kBeamTheta = 7, kBeamPhi = 8, kWidth = 9;
        static constexpr int kLines = 8;

        // Line (k, g): excited state k (ascending energy) to ground state g (m = +1/2, then -1/2). A transition
        // from m to g has the square of its Clebsch-Gordan coefficient, times 3, summed over the three photon
        // polarisations with equal weight as a powder's random orientations give: 3:2:1 without a gradient.
        static constexpr double kStrength[2][4] = { { 3.0, 2.0, 1.0, 0.0 }, { 0.0, 1.0, 2.0, 3.0 } };
        // Where line (k, g) is listed: without a gradient, as the sextet's lines 1 to 6, then the two it lacks.
        static constexpr int kLineOf[4][2] = { { 6, 0 }, { 3, 1 }, { 4, 2 }, { 5, 7 } };

        // |a.J|^2 of line (k, g) for a real unit vector a in the field's frame, J the Cartesian components of the
        // dipole operator's matrix element, scaled as kStrength: the part of the line a beam along a does not see.
        // The spherical component q joins the ground level's m to m + q, with Clebsch-Gordan coefficient
        // sqrt(kStrength / 3), all positive. With a across the field's xz plane the amplitudes' cross terms need the
        // density matrix's imaginary part too.
        template <class T> static T alongAxis(const Levels<T>& levels, int k, int g, const T (&a)[3])
        {
            // a.T = sum_q b_q T_q, T_+-1 = -+(T_x +- i T_y)/sqrt2: b's real and imaginary parts for q = +1, 0, -1.
            const T re[3] = { -a[0] / std::sqrt(2.0), a[2], a[0] / std::sqrt(2.0) };
            const T im[3] = { a[1] / std::sqrt(2.0), T(0.0), a[1] / std::sqrt(2.0) };
            T sum = T(0.0);
            for (int q = 0; q < 3; ++q)
                for (int r = 0; r < 3; ++r) {
                    const int m = g + q, n = g + r; // the excited m's place from 3/2 down
                    const double s = std::sqrt(kStrength[g][m] * kStrength[g][n]);
                    // b_q conj(b_r) times rho_nm, rho = the state's density matrix, rho_nm = conj(rho_mn).
                    sum += (re[q] * re[r] + im[q] * im[r]) * s * levels.coherence[k][m][n]
                        + (im[q] * re[r] - re[q] * im[r]) * s * levels.imaginary[k][m][n];
                }
            return sum;
        }

        // The axis the beam's directions are spread about, given in the gradient's principal axes by the beam's
        // angles, in the field's frame (theta from the gradient's axis, phi about it).
        template <class T> static void beamAxis(const T* v, T (&a)[3])
        {
            using std::cos;
            using std::sin;
            const T theta = v[4] * kDegree, phi = v[5] * kDegree;
            const T bt = v[kBeamTheta] * kDegree, bp = v[kBeamPhi] * kDegree;
            const T ct = cos(theta), st = sin(theta), cp = cos(phi), sp = sin(phi);
            const T beam[3] = { sin(bt) * cos(bp), sin(bt) * sin(bp), cos(bt) };
            a[0] = ct * cp * beam[0] + ct * sp * beam[1] - st * beam[2];
            a[1] = -sp * beam[0] + cp * beam[1];
            a[2] = st * cp * beam[0] + st * sp * beam[1] + ct * beam[2];
        }

        template <class T> static void lines(const T* v, SiteLine<T>* lines)
        {
            T w[3][3];
            gradientAlongField(v, w);
            const SpinProducts& s = spinProducts();
            const T field = v[1];
            T re[4][4], im[4][4];
            for (int i = 0; i < 4; ++i)
                for (int j = 0; j < 4; ++j) {
                    const auto part = [&](auto of) {
                        return (w[0][0] * of(s.xx[i][j]) + w[1][1] * of(s.yy[i][j]) + w[2][2] * of(s.zz[i][j])
                                   + 2.0
                                       * (w[0][1] * of(s.xy[i][j]) + w[0][2] * of(s.xz[i][j])
                                           + w[1][2] * of(s.yz[i][j])))
                            / 3.0;
                    };
                    re[i][j] = part([](const Complex& c) { return c.real(); });
                    im[i][j] = part([](const Complex& c) { return c.imag(); });
                }
            for (int i = 0; i < 4; ++i)
                re[i][i] += kExcitedPerField * field * (1.5 - i);
            const Levels<T> levels = excitedLevels(re, im);
            const T ground[2] = { -0.5 * kGroundPerField * field, 0.5 * kGroundPerField * field };
            // A texture about the beam's axis (by default the gradient's principal axis); texture 1 a single beam.
            const T order = textureOrder(v[kTexture]);
            T axis[3];
            beamAxis(v, axis);
            for (int k = 0; k < 4; ++k)
                for (int g = 0; g < 2; ++g) {
                    T strength = levels.weight[k][0] * kStrength[g][0];
                    for (int i = 1; i < 4; ++i)
                        strength += levels.weight[k][i] * kStrength[g][i];
                    // |J|^2 - J.K.J over the beam's second moment K = 1/3 + order (3 a a - 1)/3, times 3/2 to be
                    // the powder's strength when order is 0.
                    strength += order * (0.5 * strength - 1.5 * alongAxis(levels, k, g, axis));
                    lines[kLineOf[k][g]] = { v[0] + levels.energy[k] - ground[g], v[kWidth], strength };
                }
        }

        // The first-order quadrupole shift 2 eps = n.V.n over eQVzz/2, at the values' angles and asymmetry.
        static double shiftPerSplitting(const double* v)
        {
            double w[3][3];
            const double unit[6] = { 0.0, 0.0, 1.0, v[3], v[4], v[5] };
            gradientAlongField(unit, w);
            return w[2][2];
        }

        // Where a fit starts away from the points where a derivative vanishes by symmetry (theta 0, eta 0, phi 0
        // or 90), with the splitting that gives the searched first-order shift.
        static void startAngles(double* values, double shift)
        {
            values[3] = 0.2;
            values[4] = 5.0;
            values[5] = 30.0;
            values[2] = shift / shiftPerSplitting(values);
        }

        static void heldStart(const double* searched, double* start)
        {
            const double to = shiftPerSplitting(start);
            if (start[2] == searched[2] && std::fabs(to) > 0.05)
                start[2] = searched[2] * shiftPerSplitting(searched) / to;
        }

        // The beam's second moment is symmetric about the gradient's principal axis: a powder, or a texture about
        // that axis.
        static bool axial(const double* values)
        {
            return textureOrder(values[kTexture]) == 0.0 || std::sin(values[kBeamTheta] * kDegree) == 0.0;
        }

        // theta and 180 - theta, phi and -phi, phi + 180 make one powder spectrum: both are given in 0..90.
        static double folded(double angle)
        {
            double a = std::fmod(angle, 180.0);
            a += a < 0.0 ? 180.0 : 0.0;
            return a > 90.0 ? 180.0 - a : a;
        }

        // A beam across the gradient's axis leaves only the field's reversal (theta, phi to 180 - theta, phi + 180),
        // which unpolarised intensities do not see: theta in 0..90, phi in -180..180.
        static void settle(double* values)
        {
            if (axial(values)) {
                values[4] = folded(values[4]);
                values[5] = folded(values[5]);
                return;
            }
            double theta = std::fmod(values[4], 360.0), phi = values[5];
            theta += theta < 0.0 ? 360.0 : 0.0;
            if (theta > 180.0) {
                theta = 360.0 - theta;
                phi += 180.0;
            }
            if (theta > 90.0) {
                theta = 180.0 - theta;
                phi += 180.0;
            }
            phi = std::fmod(phi, 360.0);
            phi += phi <= -180.0 ? 360.0 : phi > 180.0 ? -360.0 : 0.0;
            values[4] = theta;
            values[5] = phi;
        }

        // For spin 3/2 the square of the quadrupole Hamiltonian is a multiple of one, so a powder's lines depend on
        // eQVzz/2, eta, theta and phi only through E_Q = |eQVzz/2| sqrt(1 + eta^2/3), 2 eps = n.V.n and
        // d = n.V^2.n - (n.V.n)^2 = the squared components of V n across the field.
        template <class T> static void quadrupoleCombinations(const T* v, T* out)
        {
            T w[3][3];
            gradientAlongField(v, w);
            out[0] = (v[2] < T(0.0) ? -v[2] : v[2]) * sqrt(1.0 + v[3] * v[3] / 3.0);
            out[1] = w[2][2];
            out[2] = w[0][2] * w[0][2] + w[1][2] * w[1][2];
        }

        static std::vector<SiteCombination> combinations(const double* values)
        {
            SiteJet v[std::size(kParameters)];
            for (std::size_t j = 0; j < std::size(kParameters); ++j)
                v[j] = SiteJet(values[j], int(j));
            SiteJet out[3];
            quadrupoleCombinations(v, out);
            std::vector<SiteCombination> made = { { "quadrupole-energy", "mm/s", {}, 1, 0.0, {} },
                { "quadrupole-shift", "mm/s", {}, 1, 0.0, {} }, { "quadrupole-mixing", "(mm/s)^2", {}, 2, 0.0, {} } };
            for (int c = 0; c < 3; ++c) {
                made[std::size_t(c)].value = out[c].a;
                for (std::size_t j = 0; j < std::size(kParameters); ++j)
                    made[std::size_t(c)].gradient.push_back(out[c].v[int(j)]);
            }
            return made;
        }

        // A powder's: a texture, or a single crystal's beam, weighs the states' directions and tells the members
        // apart.
        static constexpr int kFamily[] = { 2, 3, 4, 5 };
        static constexpr std::string_view kFamilyHolds
            = "hold asymmetry and phi (--fix siteN.asymmetry=0 --fix siteN.phi=0) or theta (--fix siteN.theta=90)";
        static ParameterFamily family(const double* values)
        {
            return textureOrder(values[kTexture]) == 0.0 ? ParameterFamily { kFamily, kFamilyHolds }
                                                         : ParameterFamily {};
        }

        // First-order patterns: the sextet's lines at a field, moved by a shift 2 eps, over fields and centres.
        static void searchFirstOrder(PatternSearch& search, double fromField, double toField, double fieldStep,
            double fromCentre, double toCentre, double centreStep, std::initializer_list<double> shifts)
        {
            constexpr double kPerShift[6] = { 0.5, -0.5, -0.5, -0.5, -0.5, 0.5 };
            const double outer = -kAlphaIronLines[0] / kIronField;
            for (double field = fromField; field <= toField; field += fieldStep)
                for (double shift : shifts)
                    for (double v = std::max(fromCentre, search.low() + field * outer);
                         v <= std::min(toCentre, search.high() - field * outer); v += centreStep)
                        search.consider(
                            [&](int l) {
                                // The two lines without a gradient's intensity stand on line 1.
                                const int line = l < 6 ? l : 0;
                                return v + kPerShift[line] * shift + kAlphaIronLines[line] / kIronField * field;
                            },
                            [&](double* values) {
                                values[0] = v;
                                values[1] = field;
                                startAngles(values, shift);
                            });
        }

        // Coarse first-order patterns over the range, the best of them again at the grid's step, then exact ones.
        static void search(PatternSearch& search)
        {
            const double step = search.step();
            const double outer = -kAlphaIronLines[0] / kIronField;
            searchFirstOrder(search, 2.0 * search.width() / outer, 0.5 * (search.high() - search.low()) / outer,
                2.0 * step / outer, search.low(), search.high(), 2.0 * step, { 0.0, -0.4, 0.4, -1.0, 1.0, -2.0, 2.0 });
            if (!(search.depth() > 0.0))
                return;
            const std::vector<double> coarse = search.values();
            const double shift = coarse[2] * shiftPerSplitting(coarse.data());
            searchFirstOrder(search, coarse[1] - 2.0 * step / outer, coarse[1] + 2.0 * step / outer, step / outer,
                coarse[0] - 2.0 * step, coarse[0] + 2.0 * step, step, { shift });
            searchExactly(search);
        }

        // Beside the first-order patterns, the exact ones near the field they found, for a gradient too strong for
        // first order: eQVzz/2 over -4..4 mm/s and theta over 10..88 degrees (eta and phi at their start), each
        // shape scaled with the field. The search weighs a pattern's lines as without a gradient: a shape with a
        // line much weaker than that is left out (judged by fewer lines, it would outdo the right one), and the two
        // lines a field alone does not make stand on the strongest.
        static void searchExactly(PatternSearch& search)
        {
            const double step = search.step();
            const double v0 = search.values()[0];
            const double field0 = search.values()[1];
            static const std::vector<double> assumed = [] {
                double values[std::size(kParameters)];
                for (std::size_t j = 0; j < std::size(kParameters); ++j)
                    values[j] = kParameters[j].simulated;
                SiteLine<double> pure[kLines];
                lines(values, pure);
                std::vector<double> relative;
                for (const SiteLine<double>& line : pure)
                    relative.push_back(line.intensity / 3.0);
                return relative;
            }();
            for (double qs = -4.0; qs <= 4.0; qs += 0.25)
                for (double theta : { 10.0, 30.0, 50.0, 70.0, 88.0 }) {
                    double values[std::size(kParameters)]
                        = { 0.0, field0, qs, 0.2, theta, 30.0, kPowderTexture, 0.0, 0.0, 0.3, 1.0 };
                    SiteLine<double> shape[kLines];
                    lines(values, shape);
                    int strongest = 0;
                    for (int l = 1; l < kLines; ++l)
                        strongest = shape[l].intensity > shape[strongest].intensity ? l : strongest;
                    double at[kLines];
                    bool resembles = true;
                    for (int l = 0; l < kLines; ++l) {
                        const bool weak
                            = shape[l].intensity / shape[strongest].intensity < 0.6 * assumed[std::size_t(l)];
                        resembles = resembles && !weak;
                        at[l] = assumed[std::size_t(l)] > 0.0 ? shape[l].position : shape[strongest].position;
                    }
                    if (!resembles)
                        continue;
                    for (double scale = 0.75; scale <= 1.3; scale += 0.02)
                        for (double v = v0 - 1.5; v <= v0 + 1.5; v += step)
                            search.consider([&](int l) { return v + scale * at[l]; },
                                [&](double* found) {
                                    std::copy(values, values + 6, found);
                                    found[0] = v;
                                    found[1] = scale * field0;
                                    found[2] = scale * qs;
                                });
                }
        }

        static void fallback(const PatternSearch& search, double* values)
        {
            values[0] = search.middle();
            values[1] = 20.0;
            startAngles(values, 0.0);
        }
    };

} // namespace

const SiteKind& combinedKind()
{
    static const LineKind<Combined> kind;
    return kind;
}

} // namespace velofold
