/*
 * Fits one of four temperature laws to values measured at several temperatures, weighing them by
 * their full covariance, and evaluates the laws themselves. Text of the form PARAMETER=LAW is
 * parsed into a kind, and for a Brillouin law a spin. The fit then scans a coarse grid for a
 * start, refines it by damped least squares and reads the sigmas off the curvature at the end
 * point. lawValue is the one model that the grid, the residuals and the derivatives all go
 * through, so they share its parameter order: amplitude first, temperature second, then the
 * exponent or the spin.
 */
#include "temperaturelaw.h"

#include <Eigen/Dense>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>

namespace velofold {

namespace {

    // CODATA 2018: Boltzmann's constant, the atomic mass unit and the speed of light; 57Fe's atomic mass (AME2020),
    // the 14.4 keV line's energy.
    constexpr double kBoltzmann = 1.380649e-23; // J/K
    constexpr double kBoltzmannEv = 8.617333262e-5; // eV/K
    constexpr double kAtomicMass = 1.66053906660e-27; // kg
    constexpr double kAtomicMassEv = 931.49410242e6; // eV
    constexpr double kLight = 299792458.0; // m/s
    constexpr double kIron57 = 56.9353928; // u
    constexpr double kGammaEnergy = 14412.5; // eV

    // kB / (M c) in mm/s per kelvin.
    constexpr double kShiftPerKelvin = kBoltzmann / (kIron57 * kAtomicMass * kLight) * 1e3;
    // The free nucleus's recoil energy over kB, in kelvin.
    constexpr double kRecoilKelvin = kGammaEnergy * kGammaEnergy / (2.0 * kIron57 * kAtomicMassEv) / kBoltzmannEv;

    using Dense = Eigen::MatrixXd;
    using Vector = Eigen::VectorXd;

    // The law's parameters' names and units, in its order.
    struct Named {
        const char* name;
        const char* unit;
    };
    // The number of names is also the number of fitted parameters. Brillouin lists two although
    // its vector holds three values, which is what keeps the spin fixed; a new name here must
    // match the order lawValue reads.
    std::vector<Named> namesOf(LawKind kind)
    {
        switch (kind) {
        case LawKind::DebyeShift:
            return { { "delta0", "mm/s" }, { "theta-m", "K" } };
        case LawKind::DebyeArea:
            return { { "area0", "mm/s" }, { "theta-d", "K" } };
        case LawKind::Power:
            return { { "value0", "" }, { "tc", "K" }, { "beta", "" } };
        case LawKind::Brillouin:
            return { { "value0", "" }, { "tn", "K" } };
        }
        return {};
    }

    // Where the law holds: a Debye temperature above 0, Tc above every temperature and an exponent above 0.
    bool admissible(LawKind kind, const std::vector<double>& p, double hottest)
    {
        // At or above the transition lawValue is flat zero and says nothing about tc, so a step
        // that puts tc at or below the hottest run is turned down.
        if (kind == LawKind::Power)
            return p[1] > hottest && p[2] > 0.0 && p[2] < 5.0;
        if (kind == LawKind::Brillouin)
            return p[1] > hottest;
        return p[1] > 0.0;
    }

    // With the covariance factored as L L^T, solving L z = r gives independent residuals of unit
    // variance, and their squared length is r^T C^-1 r. For a single value of variance 0.04 and
    // residual 0.4, L is 0.2, z is 2 and chi2 is 4.
    struct Whitened {
        Eigen::LLT<Dense> cholesky;
        double chi2(const Vector& r) const { return cholesky.matrixL().solve(r).squaredNorm(); }
    };

    // Measured minus model: the fit adds its step to the parameters, which relies on this sign.
    Vector residualsAt(
        LawKind kind, const std::vector<double>& p, const std::vector<double>& temperatures, const Vector& values)
    {
        Vector r(values.size());
        for (Eigen::Index i = 0; i < values.size(); ++i)
            r(i) = values(i) - lawValue(kind, p, temperatures[std::size_t(i)]);
        return r;
    }

    // A start: over a grid of the law's temperature (and exponent), the amplitude that fits best, linear in it.
    std::vector<double> startOf(LawKind kind, const std::vector<double>& temperatures, const Vector& values,
        const Whitened& whitened, double hottest, double spin)
    {
        std::vector<double> best;
        // Stays infinite, and best stays empty, unless some grid point gives a finite chi2; the
        // caller tests for the empty vector.
        double bestChi2 = INFINITY;
        const Eigen::Index n = values.size();
        const auto consider = [&](std::vector<double> p) {
            // The amplitude solved for with the rest held: delta0 is an offset, the others a scale.
            std::vector<double> unit = p;
            // With this amplitude the law returns its bare shape: the shift without its offset, or
            // the curve for a scale of one.
            unit[0] = kind == LawKind::DebyeShift ? 0.0 : 1.0;
            Vector shape(n);
            for (Eigen::Index i = 0; i < n; ++i)
                shape(i) = lawValue(kind, unit, temperatures[std::size_t(i)]);
            const Vector ones = Vector::Ones(n);
            const Vector w1 = whitened.cholesky.solve(kind == LawKind::DebyeShift ? ones : shape);
            // The closed-form weighted least-squares amplitude: the weighted mean of what the
            // shape leaves for an offset, the weighted projection onto the shape for a scale. Only
            // the nonlinear parameters therefore need a grid.
            p[0] = kind == LawKind::DebyeShift ? w1.dot(values - shape) / w1.dot(ones) : w1.dot(values) / w1.dot(shape);
            const double chi2 = whitened.chi2(residualsAt(kind, p, temperatures, values));
            // A shape that is zero at every run makes the amplitude 0/0; the finite test drops
            // such a point.
            if (std::isfinite(chi2) && chi2 < bestChi2) {
                bestChi2 = chi2;
                best = std::move(p);
            }
        };
        if (kind == LawKind::Brillouin) {
            // Transition temperatures start 0.2% above the hottest run, so each start is already
            // admissible, and go up in ratios to three times it. The spin rides along unchanged as
            // the third value.
            for (double over = 1.002; over < 3.0; over *= 1.02)
                consider({ 0.0, hottest * over, spin });
        } else if (kind == LawKind::Power) {
            for (double over = 1.002; over < 3.0; over *= 1.05)
                for (double beta = 0.05; beta < 1.0; beta += 0.025)
                    consider({ 0.0, hottest * over, beta });
        } else {
            // Equal ratios rather than equal steps: about a hundred trials cover 20 K to 3000 K,
            // each 5% above the last.
            for (double theta = 20.0; theta < 3000.0; theta *= 1.05)
                consider({ 0.0, theta });
        }
        return best;
    }

    // By the law's free parameters, the first `free` of p.
    Dense jacobianAt(LawKind kind, const std::vector<double>& p, const std::vector<double>& temperatures,
        Eigen::Index n, std::size_t free)
    {
        Dense jacobian(n, Eigen::Index(free));
        for (std::size_t j = 0; j < free; ++j) {
            // The step is relative for large parameters and absolute below one: 4e-4 K for a
            // temperature of 400 K, 1e-6 for an exponent of 0.3. An amplitude of zero still gets a
            // usable step.
            const double h = 1e-6 * std::max(std::fabs(p[j]), 1.0);
            std::vector<double> up = p;
            std::vector<double> down = p;
            up[j] += h;
            down[j] -= h;
            for (Eigen::Index i = 0; i < n; ++i)
                jacobian(i, Eigen::Index(j)) = (lawValue(kind, up, temperatures[std::size_t(i)])
                                                   - lawValue(kind, down, temperatures[std::size_t(i)]))
                    / (2.0 * h);
        }
        return jacobian;
    }

} // namespace

// Cuts the range into equal pieces at most one wide and applies eight-point Gauss-Legendre
// quadrature to each. An upper limit of 2.5 gives three pieces of 0.833.
double debyeIntegral(int n, double y)
{
    // The negated test also sends NaN to zero.
    if (!(y > 0.0))
        return 0.0;
    // Beyond 60 the integrand is below 60^n e^-60: nothing in a double's sum.
    const double upper = std::min(y, 60.0);
    static constexpr std::array<double, 4> kNodes
        = { 0.1834346424956498, 0.5255324099163290, 0.7966664774136267, 0.9602898564975363 };
    static constexpr std::array<double, 4> kWeights
        = { 0.3626837833783620, 0.3137066458778873, 0.2223810344533745, 0.1012285362903763 };
    const int pieces = std::max(1, int(std::ceil(upper)));
    const double step = upper / pieces;
    double sum = 0.0;
    for (int k = 0; k < pieces; ++k) {
        const double middle = (k + 0.5) * step;
        for (std::size_t q = 0; q < kNodes.size(); ++q)
            for (const double sign : { -1.0, 1.0 }) {
                // The nodes are given for -1..1 and in positive halves only, so each is used with
                // both signs and scaled by half the piece. They lie strictly inside it, so x never
                // reaches 0, where the integrand would be 0/0; expm1 keeps the denominator
                // accurate near there.
                const double x = middle + sign * kNodes[q] * 0.5 * step;
                sum += kWeights[q] * 0.5 * step * std::pow(x, n) / std::expm1(x);
            }
    }
    return sum;
}

double secondOrderDopplerShift(double temperature, double thetaM)
{
    if (!(temperature > 0.0))
        return 0.0;
    const double ratio = temperature / thetaM;
    // For T far above thetaM the integral tends to (thetaM / T)^3 / 3, which cancels the cubed
    // ratio and leaves -1.5 kShiftPerKelvin T, about -0.22 mm/s at 300 K.
    return -4.5 * kShiftPerKelvin * temperature * ratio * ratio * ratio * debyeIntegral(3, 1.0 / ratio);
}

double recoilFreeFraction(double temperature, double thetaD)
{
    const double ratio = temperature > 0.0 ? temperature / thetaD : 0.0;
    // The 0.25 is the zero-point motion and remains at 0 K, so the fraction there is below one:
    // for thetaD = 400 K it is exp(-1.5 * 22.7 / 400), about 0.92.
    const double motion = 0.25 + (ratio > 0.0 ? ratio * ratio * debyeIntegral(1, 1.0 / ratio) : 0.0);
    return std::exp(-6.0 * kRecoilKelvin / thetaD * motion);
}

double lawValue(LawKind kind, const std::vector<double>& p, double temperature)
{
    switch (kind) {
    case LawKind::DebyeShift:
        return p[0] + secondOrderDopplerShift(temperature, p[1]);
    case LawKind::DebyeArea:
        // Dividing by the fraction at 0 K makes p[0] the area at 0 K itself.
        return p[0] * recoilFreeFraction(temperature, p[1]) / recoilFreeFraction(0.0, p[1]);
    case LawKind::Power:
        // The branch keeps the base of the power positive; a fractional power of a negative number
        // would be NaN. With p[0] = 33, tc = 1000 K and beta = 0.5, the value at 750 K is 16.5.
        return temperature < p[1] ? p[0] * std::pow(1.0 - temperature / p[1], p[2]) : 0.0;
    case LawKind::Brillouin:
        return p[0] * brillouinMagnetisation(temperature / p[1], p[2]);
    }
    return NAN;
}

// Solves the self-consistency equation by bisection, for a spin above 0. For spin 0.5 it reduces
// to m = tanh(m / t), whose root at t = 0.5 is about 0.958.
double brillouinMagnetisation(double t, double spin)
{
    if (!(t < 1.0))
        return 0.0;
    if (!(t > 0.0))
        return 1.0;
    const double a = (2.0 * spin + 1.0) / (2.0 * spin);
    const double b = 1.0 / (2.0 * spin);
    const auto brillouin = [&](double x) { return a / std::tanh(a * x) - b / std::tanh(b * x); };
    // m - B_S(c m / t) is negative just above 0 below the transition and positive at 1: bisection.
    const double c = 3.0 * spin / (spin + 1.0) / t;
    // Not 0: there both coth terms are infinite and their difference is NaN. m = 0 also solves the
    // equation, and starting just above it leads to the other root.
    double low = 1e-12;
    double high = 1.0;
    for (int i = 0; i < 200 && high - low > 1e-15; ++i) {
        // A negative difference means the root lies higher, so the middle becomes the new low end.
        // About 50 halvings bring the interval below 1e-15.
        const double middle = 0.5 * (low + high);
        (middle - brillouin(c * middle) < 0.0 ? low : high) = middle;
    }
    return 0.5 * (low + high);
}

std::optional<TemperatureLaw> parseTemperatureLaw(std::string_view text, std::string& error)
{
    const std::size_t equals = text.find('=');
    if (equals == std::string_view::npos || equals == 0) {
        error = "'" + std::string(text) + "' is not PARAMETER=LAW";
        return std::nullopt;
    }
    TemperatureLaw law;
    law.parameter = std::string(text.substr(0, equals));
    const std::string_view name = text.substr(equals + 1);
    const bool shift = law.parameter.ends_with(".isomer-shift");
    const bool area = law.parameter == "total-area";
    if (name == "power") {
        law.kind = LawKind::Power;
    } else if (name == "debye" && (shift || area)) {
        // For any other parameter the name debye falls through to its own message further down, so
        // that test has to stay after this one.
        law.kind = shift ? LawKind::DebyeShift : LawKind::DebyeArea;
    } else if (name.rfind("brillouin:", 0) == 0) {
        const std::string_view spin = name.substr(10);
        const auto parsed = std::from_chars(spin.data(), spin.data() + spin.size(), law.spin);
        const double twice = 2.0 * law.spin;
        // The whole text must be consumed, so "2.5x" is refused, and twice the spin must be whole,
        // so 1.3 is refused. The negated range tests also catch a parsed NaN.
        if (parsed.ec != std::errc() || parsed.ptr != spin.data() + spin.size() || !(law.spin >= 0.5)
            || !(law.spin <= 3.5) || twice != std::floor(twice)) {
            error = "'" + std::string(text) + "': the spin S of brillouin:S is one of 0.5, 1, ... 3.5";
            return std::nullopt;
        }
        law.kind = LawKind::Brillouin;
    } else if (name == "debye") {
        error = "'" + std::string(text)
            + "': a Debye law is the second-order Doppler shift of an isomer shift or the recoil-free fraction of "
              "total-area";
        return std::nullopt;
    } else {
        error = "'" + std::string(text) + "': '" + std::string(name) + "' is not debye, power or brillouin:S";
        return std::nullopt;
    }
    return law;
}

std::string lawName(LawKind kind)
{
    switch (kind) {
    case LawKind::DebyeShift:
        return "debye (second-order Doppler shift)";
    case LawKind::DebyeArea:
        return "debye (recoil-free fraction)";
    case LawKind::Power:
        return "power (value0 (1 - T/tc)^beta)";
    case LawKind::Brillouin:
        return "brillouin (value0 times the mean-field magnetisation at T/tn)";
    }
    return {};
}

LawFit fitTemperatureLaw(LawKind kind, const std::vector<double>& temperatures, const std::vector<double>& values,
    const std::vector<double>& covariance, double spin)
{
    LawFit fit;
    const std::vector<Named> names = namesOf(kind);
    const Eigen::Index n = Eigen::Index(values.size());
    const auto refuse = [&](std::string reason) {
        fit.reason = std::move(reason);
        return fit;
    };
    if (temperatures.size() != values.size() || covariance.size() != values.size() * values.size())
        return refuse("the temperatures, values and covariance do not match");
    // One run more than parameters keeps the degrees of freedom at least 1; chi2 is divided by
    // them below.
    if (values.size() < names.size() + 1)
        return refuse("a law of " + std::to_string(names.size()) + " parameters needs at least "
            + std::to_string(names.size() + 1) + " runs, not " + std::to_string(values.size()));
    if (std::any_of(temperatures.begin(), temperatures.end(), [](double t) { return !(t > 0.0 && std::isfinite(t)); }))
        return refuse("every run's temperature must be above 0 K");
    const double hottest = *std::max_element(temperatures.begin(), temperatures.end());
    // The map reads the row-major covariance as column-major, which makes no difference for a
    // symmetric matrix; the factorisation uses just one triangle.
    Whitened whitened { Eigen::LLT<Dense>(Eigen::Map<const Dense>(covariance.data(), n, n)) };
    if (whitened.cholesky.info() != Eigen::Success)
        return refuse("the values' covariance is not positive definite");
    const Vector y = Eigen::Map<const Vector>(values.data(), n);
    std::vector<double> p = startOf(kind, temperatures, y, whitened, hottest, spin);
    const std::size_t free = names.size();
    if (p.empty())
        return refuse("no start for the law");
    // Levenberg-Marquardt on the whitened residuals.
    double chi2 = whitened.chi2(residualsAt(kind, p, temperatures, y));
    double lambda = 1e-3;
    bool converged = false;
    for (int iteration = 0; iteration < 500 && !converged; ++iteration) {
        const Dense a = whitened.cholesky.matrixL().solve(jacobianAt(kind, p, temperatures, n, free));
        const Vector b = whitened.cholesky.matrixL().solve(residualsAt(kind, p, temperatures, y));
        Dense normal = a.transpose() * a;
        // Scaling the diagonal, rather than adding a constant to it, damps each parameter in its
        // own units, so kelvins and exponents can differ by orders of magnitude.
        normal.diagonal() *= 1.0 + lambda;
        const Vector step = normal.ldlt().solve(a.transpose() * b);
        std::vector<double> next = p;
        for (std::size_t j = 0; j < free; ++j)
            next[j] += step(Eigen::Index(j));
        // An inadmissible step counts as infinitely bad: it is rejected, the damping grows and a
        // shorter step is tried from the same point.
        const double nextChi2
            = admissible(kind, next, hottest) ? whitened.chi2(residualsAt(kind, next, temperatures, y)) : INFINITY;
        // Equality is accepted so that a step which changes nothing ends the fit as converged. A
        // NaN fails the comparison and is treated as a rejection.
        if (nextChi2 <= chi2) {
            converged = chi2 - nextChi2 <= 1e-12 * std::max(chi2, 1.0);
            p = next;
            chi2 = nextChi2;
            lambda = std::max(lambda / 10.0, 1e-12);
        } else {
            lambda *= 10.0;
            // With damping this strong the step is negligible, so finding no improvement is taken
            // as being at the minimum.
            converged = lambda > 1e12;
        }
    }
    if (!converged)
        return refuse("the law's fit did not converge");
    // Derivatives are taken afresh at the final parameters and without damping, which would make
    // the sigmas too small.
    const Dense a = whitened.cholesky.matrixL().solve(jacobianAt(kind, p, temperatures, n, free));
    const Eigen::LDLT<Dense> curvature(a.transpose() * a);
    const Dense inverse = curvature.solve(Dense::Identity(a.cols(), a.cols()));
    fit.chi2 = chi2;
    fit.dof = int(values.size() - names.size());
    // Scatter beyond the given errors widens the sigmas, but a good fit never narrows them: chi2 =
    // 9 with 4 degrees of freedom gives 2.25, so sigmas grow by 1.5.
    const double inflation = std::max(1.0, chi2 / fit.dof);
    for (std::size_t j = 0; j < free; ++j) {
        FittedParameter parameter;
        parameter.name = names[j].name;
        parameter.unit = names[j].unit;
        parameter.value = p[j];
        parameter.statisticalSigma = std::sqrt(inflation * std::max(0.0, inverse(Eigen::Index(j), Eigen::Index(j))));
        parameter.sigma = parameter.statisticalSigma;
        parameter.precision = std::string_view(names[j].unit) == "K" ? Precision { 1, 0 } : Precision { 4, 0 };
        fit.parameters.push_back(parameter);
    }
    fit.ok = true;
    return fit;
}

} // namespace velofold
