#pragma once

namespace velofold {

// The six absorption lines of alpha-iron (natural iron foil) at room temperature, in mm/s relative to the
// centroid of the six, lowest velocity first. The separations, 10.657 mm/s for lines 1-6, 6.167 mm/s for 2-5 and
// 1.677 mm/s for 3-4, are those of C. E. Violet and D. N. Pipkorn, J. Appl. Phys. 42, 4339 (1971), the values
// that calibration foils are quoted against. They follow from a ground-state splitting of 3.922 mm/s and an
// excited-state splitting of 2.245 mm/s per unit of m: cubic iron has no quadrupole shift, so the pattern is
// symmetric about its centroid.
inline constexpr double kAlphaIronLines[6] = { -5.3285, -3.0835, -0.8385, 0.8385, 3.0835, 5.3285 };

// Relative areas of the lines in a thin foil with randomly oriented moments.
inline constexpr double kAlphaIronIntensities[6] = { 3.0, 2.0, 1.0, 1.0, 2.0, 3.0 };

// Where the alpha-iron centroid sits on the velocity scale of a cobalt-in-rhodium source, mm/s.
inline constexpr double kAlphaIronShiftFromRhodium = -0.11;

} // namespace velofold
