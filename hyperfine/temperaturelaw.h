#pragma once

// Laws of a fitted parameter over a series' temperatures: the second-order Doppler shift and the recoil-free fraction
// of a Debye solid, and a power law near a transition, each fitted to the runs' values by generalised least squares.

#include "fitresult.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velofold {

// The integral from 0 to y of x^n / (e^x - 1), n >= 1.
double debyeIntegral(int n, double y);

// The second-order Doppler shift of the 57Fe nucleus in a Debye solid of temperature thetaM at temperature T (mm/s),
// -(9 kB T / 2 M c) (T / thetaM)^3 times the integral of x^3 / (e^x - 1) to thetaM / T: 0 at 0 K, and -(3 kB / 2 M c) T
// (-7.3e-4 mm/s per K) far above thetaM. The zero-point motion's part, which does not change with T, is left to the
// shift at 0 K.
double secondOrderDopplerShift(double temperature, double thetaM);

// The recoil-free fraction of the 14.4 keV line in a Debye solid of temperature thetaD at temperature T:
// exp(-(6 ER / kB thetaD) (1/4 + (T / thetaD)^2 times the integral of x / (e^x - 1) to thetaD / T)), ER the free
// nucleus's recoil energy (1.956 meV, 22.7 K).
double recoilFreeFraction(double temperature, double thetaD);

enum class LawKind {
    DebyeShift, // delta(T) = delta0 + secondOrderDopplerShift(T, thetaM)
    DebyeArea, // A(T) = area0 * recoilFreeFraction(T, thetaD) / recoilFreeFraction(0, thetaD)
    Power, // P(T) = value0 * (1 - T / Tc)^beta below Tc
    Brillouin, // B(T) = value0 * m(T / TN), m = B_S(3 S / (S + 1) m T_N / T) the mean-field magnetisation of spin S
};

// The mean-field reduced magnetisation of spin S at T / TN = t: the root of m = B_S(3 S / (S + 1) m / t) in 0..1, 1
// at t = 0 and 0 from t = 1 on.
double brillouinMagnetisation(double t, double spin);

// --law NAME=LAW: "site1.isomer-shift=debye", "total-area=debye", "site1.hyperfine-field=power". Debye is the
// shift's law for an isomer shift and the area's for total-area, and nothing for another parameter;
// "site1.hyperfine-field=brillouin:2.5" the mean-field law of spin S (given, 1/2 to 7/2 in halves).
struct TemperatureLaw {
    std::string parameter; // as fit prints it
    LawKind kind = LawKind::Power;
    double spin = 0.5; // of a Brillouin law
};

// Nothing with the reason when the text cannot be read; the parameter's name is taken as it stands (the caller checks
// it against its model).
std::optional<TemperatureLaw> parseTemperatureLaw(std::string_view text, std::string& error);
std::string lawName(LawKind kind); // "debye (second-order Doppler shift)"

struct LawFit {
    bool ok = false;
    std::string reason;
    // delta0 (mm/s) and theta-m (K); area0 (mm/s) and theta-d (K); value0, tc (K) and beta; value0 and tn (K); each
    // sigma from the
    // covariance, scaled by sqrt(chi2 per degree of freedom) when that exceeds 1.
    std::vector<FittedParameter> parameters;
    double chi2 = 0.0;
    int dof = 0;
};

// The law fitted to values at temperatures (K) with their covariance (n x n, row-major): the runs' separate fits give
// a diagonal one, a joint fit its whole. Refuses fewer points than the law has parameters plus one, a temperature that
// is not positive, a covariance that is not positive definite, and a fit that does not converge.
// A Brillouin law's spin is given in spin.
LawFit fitTemperatureLaw(LawKind kind, const std::vector<double>& temperatures, const std::vector<double>& values,
    const std::vector<double>& covariance, double spin = 0.5);

// The law's value at T with the fitted parameters (a Brillouin law's spin after them), for drawing its curve.
double lawValue(LawKind kind, const std::vector<double>& parameters, double temperature);

} // namespace velofold
