// The Kaiser window and the shape parameter the engine picks for an overlap.
// All design arithmetic is double precision; the window is stored as floats.
#pragma once

#include <cstddef>

namespace tavorin::stretch {

// I0(√x2) by its power series, stopping once a term falls to 1e-4 or below
// (an absolute threshold; the first term is always added).
double besselI0Series(double x2);

// Shape parameter for block length B and hop H: more overlap, narrower window.
// kaiserBeta(4H, H) ≈ 5.7356.
double kaiserBeta(std::size_t block, std::size_t interval);

// Fills window[0 .. block) with I0(beta·√(1 - t²))/I0(beta). For even block
// lengths the first sample sits at t = -1 and the peak at block/2; for odd
// lengths the samples are centred.
void kaiserWindow(float* window, std::size_t block, double beta);

}  // namespace tavorin::stretch
