/*
 * Builds a Kaiser window for a given block and overlap. Both steps work in double precision: one
 * derives a shape parameter from the overlap ratio, the other samples the window through a Bessel
 * power series.
 */
#include "kaiser_window.h"

#include <algorithm>
#include <cmath>

namespace tavorin::stretch {

double besselI0Series(double x2) {
  double sum = 0.0, term = 1.0;
  double k = 0.0;
  do {
    k += 1.0;
    sum += term;
    // Each term follows from the previous one, so no factorial is formed.
    term = term * x2 / (4.0 * k * k);
  } while (term > 1e-4);
  return sum;
}

double kaiserBeta(std::size_t block, std::size_t interval) {
  const double r = static_cast<double>(block) / static_cast<double>(interval);
  double c = 8.0 / ((r + 3.0) * (r + 3.0)) + r + std::max(3.0 - r, 0.0) * 0.25;
  // A floor of 2 keeps the square root's argument at zero or above.
  c = std::max(c, 2.0);
  return 3.14159265358979323846 * std::sqrt(c * c * 0.25 - 1.0);
}

void kaiserWindow(float* window, std::size_t block, double beta) {
  // Length 4 samples t = -1, -0.5, 0, 0.5; length 3 samples -2/3, 0, 2/3.
  const double h0 = block % 2 == 1 ? 1.0 : 0.0;
  const double inverseLength = 1.0 / static_cast<double>(block);
  const double beta2 = beta * beta;
  const double norm = besselI0Series(beta2);
  for (std::size_t i = 0; i < block; ++i) {
    const double t = (h0 + 2.0 * static_cast<double>(i)) * inverseLength - 1.0;
    window[i] = static_cast<float>(besselI0Series((1.0 - t * t) * beta2) / norm);
  }
}

}  // namespace tavorin::stretch
