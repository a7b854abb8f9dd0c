#pragma once

// The joint fit of several spectra from searched starts: each spectrum searched alone, as one spectrum's fit is, and
// the joint fit started where each one's search ended.

#include "fitdata.h"
#include "fitresult.h"

#include "calibration/calibration.h"

#include <vector>

namespace velofold {

// As fitSpectra, each spectrum starting at the best solution the search over its own starts found (searchVelocities
// with the options' model, settings and links; a solution refused as one of several that fit equally well still
// starts it, since what the spectra share may settle it), or at guessStart's where its search ended without one or
// found the fit from guessStart's best (every spectrum so: fitSpectra itself). When
// the joint fit from those starts is refused, the one from guessStart's alone is tried; its answer stands when it
// passes, else the first refusal does. Where a spectrum's search found solutions that fit it equally well, the joint
// fit is also made from each spectrum's second, third, ... of them at once, and refused naming both (its rivals the
// two joint fits) when another minimum fits within kAmbiguousDeltaChi2 of the best: what the spectra share did not
// settle what one of them alone could not.
HyperfineFit searchSpectra(
    const std::vector<SpectrumData>& spectra, const Calibration& calibration, const SpectraFitOptions& options);

} // namespace velofold
