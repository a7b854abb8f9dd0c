#pragma once

// The hyperfine fit from a search over starts: the spectrum's clear dips, the ways the model's sites can put their
// lines on them, a local fit (fitSpectrum) from each of the best, and the best of those by chi2, unless another,
// different solution fits about as well.

#include "fitdata.h"
#include "fitresult.h"

#include "calibration/calibration.h"

#include <cstdint>

namespace velofold {

// Two solutions whose chi2 differ by less than this are equally good for the data: a likelihood ratio of e^-2 at
// most, which the counts cannot overturn.
inline constexpr double kAmbiguousDeltaChi2 = 4.0;
// Two solutions are different when some site parameter differs by more than this many combined sigmas.
inline constexpr double kDistinctSigmas = 3.0;

// As fitSpectrum, from the best of the searched starts (the settings given narrow the search: a fixed or started
// parameter holds its value in every start). Refuses, naming both solutions with their chi2 and the parameters where
// they part, when another solution fits within kAmbiguousDeltaChi2; refuses as the best start's fit does when no
// start gives a fit that passes its checks.
HyperfineFit searchSpectrum(const std::uint64_t (&spectrum)[kHalf], const Calibration& calibration, std::int32_t shift,
    const HyperfineFitOptions& options);

// As searchSpectrum, for a spectrum whose velocities are given (fitVelocities).
HyperfineFit searchVelocities(const SpectrumData& data, const HyperfineFitOptions& options);

} // namespace velofold
