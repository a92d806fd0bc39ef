// The Kaiser window's Bessel series, shape parameter and samples.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "kaiser_window.h"

namespace tavorin::stretch {
namespace {

// The series stops at an absolute term of 1e-4, so it is that close to I0.
TEST(BesselI0Series, AgreesWithTheLibraryBesselFunction) {
  for (double x : {0.0, 0.5, 1.0, 2.5, 5.7356, 9.0}) {
    EXPECT_NEAR(besselI0Series(x * x), std::cyl_bessel_i(0.0, x), 1e-4 * std::cyl_bessel_i(0.0, x) + 1e-4) << x;
  }
  EXPECT_EQ(besselI0Series(0.0), 1.0);  // the first term is always added
}

TEST(KaiserBeta, FollowsTheOverlapRatio) {
  EXPECT_NEAR(kaiserBeta(5292, 1323), 5.7356, 1e-4);
  EXPECT_NEAR(kaiserBeta(4, 1), 5.7356, 1e-4);
  // r = 1: c = 0.5 + 1 + 0.5 = 2 → beta = π·√(1 - 1) = 0 (a flat window).
  EXPECT_NEAR(kaiserBeta(100, 100), 0.0, 1e-12);
  EXPECT_GT(kaiserBeta(8, 1), kaiserBeta(4, 1));
}

// Even lengths start at t = -1 and peak at B/2; odd lengths are centred.
TEST(KaiserWindow, ShapeForEvenAndOddLengths) {
  const double beta = 5.7356;
  std::vector<float> even(16), odd(15);
  kaiserWindow(even.data(), even.size(), beta);
  kaiserWindow(odd.data(), odd.size(), beta);
  EXPECT_FLOAT_EQ(even[8], 1.0f);
  EXPECT_NEAR(even[0], 1.0 / besselI0Series(beta * beta), 1e-7);
  for (std::size_t i = 1; i < 8; ++i) EXPECT_FLOAT_EQ(even[8 - i], even[8 + i]);
  EXPECT_FLOAT_EQ(odd[7], 1.0f);
  for (std::size_t i = 0; i < 7; ++i) EXPECT_FLOAT_EQ(odd[i], odd[14 - i]);
  for (std::size_t i = 1; i <= 8; ++i) EXPECT_LT(even[i - 1], even[i]);
}

}  // namespace
}  // namespace tavorin::stretch
