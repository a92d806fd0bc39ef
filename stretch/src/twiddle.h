// Twiddle factors: the angle is worked out in double precision and rounded to
// float, then its cosine and sine are taken in single precision.
#pragma once

#include <cmath>

namespace tavorin::stretch {

inline constexpr double kTwoPi = 6.283185307179586476925286766559;

struct Twiddle {
  float re;
  float im;
};

inline Twiddle twiddleAt(double angle) {
  float a = static_cast<float>(angle);
  return {std::cos(a), std::sin(a)};
}

}  // namespace tavorin::stretch
