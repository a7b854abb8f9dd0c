#pragma once

// The line shape of a thick absorber, which the calibration's foil and every sample share: the transmission integral
//   T(v) = integral of L_s(E - v) exp(-S(E)) dE,
// L_s the source's line (a Lorentzian of full width W_s and unit area) and S(E) = t_a sigma(E) / sigma_0 the
// absorber's cross-section: its lines, each a Lorentzian of its own width W with peak t_a s_l Gamma_0 / W for the
// line's share s_l of the absorption. A line keeps the area of a line of natural width Gamma_0 (kNaturalLineWidth)
// however broad it is, so that t_a is the absorber's effective thickness n sigma_0 f_a d summed over its lines.
//
// T = 1 - integral of L_s(E - v) (1 - exp(-S(E))) dE, taken by the trapezoid rule on uniform nodes over the channels'
// range and a margin (exact to exp(-2 pi a / step) for features of half width a, as both factors are analytic in a
// strip of that half width) and by Gauss-Legendre nodes mapped onto the two tails beyond, where both factors fall as
// powers. When the channels' velocities lie on one lattice (a linear drive's), so do the uniform nodes, a whole
// number of them per step of it: their part of the integral is then a convolution with the source's line, taken by
// FFT; else (a sine drive's) every node has its weight at every channel.

#include "lineshape.h"

#include <memory>
#include <mutex>
#include <vector>

namespace velofold {

// Trapezoid nodes per natural width (or per source width, when narrower), at least: with the source's weights summing
// its line to 1, relative errors of the integral stay below 1e-6 down to lines of natural width at t_a 30, for lines
// within the margin of the channels' range (those beyond fall on the tails' nodes: about 1e-5).
inline constexpr double kNodesPerWidth = 4.9;

// The integral's nodes and weights for one set of channel velocities and one source width.
struct TransmissionNodes {
    std::vector<double> velocity; // the channels'
    double sourceWidth = 0.0;
    std::vector<double> energy; // the nodes, mm/s

    // out(k, c) = sum over the nodes j of weight_j L_s(E_j - v_k) values(j, c): for every channel k the integral of
    // each of `columns` functions given at the nodes. values is energy.size() x columns, out velocity.size() x
    // columns, both row-major. Calls from several threads take turns.
    void integrate(const double* values, int columns, double* out) const;

    struct Weights;
    std::shared_ptr<Weights> weights;
};

TransmissionNodes transmissionNodes(const double* velocity, int n, double sourceWidth);

// What a thick model keeps between evaluations, shared by its copies.
class TransmissionCache {
public:
    // The nodes for these velocities, made anew only when they or the width changed. Locked by the caller.
    const TransmissionNodes& nodes(const double* velocity, int n, double sourceWidth);
    std::mutex& lock() { return m_lock; }

private:
    std::mutex m_lock;
    TransmissionNodes m_nodes;
};

} // namespace velofold
