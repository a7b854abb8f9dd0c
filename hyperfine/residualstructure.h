#pragma once

// A test of structure in a fit's normalised residuals: their sum over windows of about a line width, where a site the
// model lacks leaves a dip (the counts below the model) and a line the data lack a bump. chi2 per degree of freedom
// spreads such a window over every channel; the window's own sum names where it is.

#include <vector>

namespace velofold {

// Counting noise alone puts a window this far out, somewhere in the spectrum, once in a thousand fits.
inline constexpr double kStructureChance = 0.001;

struct ResidualStructure {
    bool found = false; // the farthest window's chance lies below kStructureChance
    int spectrum = 0; // of the farthest window, in the order given
    double velocity = 0.0; // mm/s, the farthest window's centre
    // Its residuals' sum over the square root of its channels, normal (0, 1) under counting noise: below zero the
    // counts lie below the model (a dip the model lacks), above it the model absorbs where the data do not.
    double sigmas = 0.0;
    double chance = 1.0; // of a window at least as far out among all looked at, by counting noise alone
    int channels = 0; // a window's
    int windows = 0; // looked at, in every spectrum
};

// Residuals (counts - model) / sigma per spectrum and channel, in the channels' order, with their velocities (mm/s).
// Windows of `width` mm/s (at least two channels) lie side by side, independent under counting noise; each one's
// sum is two-sided normal, and the chance of the farthest is corrected for the number of windows, 1 - (1 - p)^N.
ResidualStructure residualStructure(const std::vector<std::vector<double>>& residuals,
    const std::vector<std::vector<double>>& velocities, double width);

} // namespace velofold
