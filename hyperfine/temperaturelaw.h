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
};

// --law NAME=LAW: "site1.isomer-shift=debye", "total-area=debye", "site1.hyperfine-field=power". Debye is the
// shift's law for an isomer shift and the area's for total-area, and nothing for another parameter.
struct TemperatureLaw {
    std::string parameter; // as fit prints it
    LawKind kind = LawKind::Power;
};

// Nothing with the reason when the text cannot be read; the parameter's name is taken as it stands (the caller checks
// it against its model).
std::optional<TemperatureLaw> parseTemperatureLaw(std::string_view text, std::string& error);
std::string lawName(LawKind kind); // "debye (second-order Doppler shift)"

struct LawFit {
    bool ok = false;
    std::string reason;
    // delta0 (mm/s) and theta-m (K); area0 (mm/s) and theta-d (K); value0, tc (K) and beta; each sigma from the
    // covariance, scaled by sqrt(chi2 per degree of freedom) when that exceeds 1.
    std::vector<FittedParameter> parameters;
    double chi2 = 0.0;
    int dof = 0;
};

// The law fitted to values at temperatures (K) with their covariance (n x n, row-major): the runs' separate fits give
// a diagonal one, a joint fit its whole. Refuses fewer points than the law has parameters plus one, a temperature that
// is not positive, a covariance that is not positive definite, and a fit that does not converge.
LawFit fitTemperatureLaw(LawKind kind, const std::vector<double>& temperatures, const std::vector<double>& values,
    const std::vector<double>& covariance);

// The law's value at T with the fitted parameters, for drawing its curve.
double lawValue(LawKind kind, const std::vector<double>& parameters, double temperature);

} // namespace velofold
