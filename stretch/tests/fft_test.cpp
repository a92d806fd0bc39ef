// The transforms against naive double-precision DFTs of their formulas.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <random>
#include <vector>

#include "allocation_counter.h"
#include "fft_size.h"
#include "half_bin_real_fft.h"
#include "mixed_radix_fft.h"

namespace tavorin::stretch {
namespace {

using Complex = std::complex<double>;
constexpr double kPi = 3.14159265358979323846;

// A given seed repeats the same samples on every run; callers use different seeds where two
// signals must differ.
std::vector<float> noise(std::size_t n, unsigned seed) {
  std::mt19937 random(seed);
  std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
  std::vector<float> v(n);
  for (float& x : v) x = uniform(random);
  return v;
}

// Largest |a - b| relative to the largest |b|.
double relativeError(const std::vector<Complex>& a, const std::vector<Complex>& b) {
  double err = 0, peak = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    err = std::max(err, std::abs(a[i] - b[i]));
    peak = std::max(peak, std::abs(b[i]));
  }
  // Dividing by the overall peak, not bin by bin, keeps bins near zero from inflating the error; b
  // needs at least one nonzero value.
  return err / peak;
}

TEST(FftSizeForBlock, PicksTheSmallestSupportedLength) {
  // For 5292, 5·1024 = 5120 is too short, so the next length of the form 1, 3 or 5 times a power
  // of two is 3·2048 = 6144.
  const std::pair<std::size_t, std::size_t> table[] = {
      {5292, 6144}, {5760, 6144}, {960, 1024}, {1323, 1536}, {2646, 3072}, {3840, 4096},
      {448, 512},  // quarter 112 = 16·7 is rounded up to 16·8
      {1, 4},      {64, 64},
  };
  for (auto [block, expected] : table) {
    EXPECT_EQ(fftSizeForBlock(block), expected) << "block " << block;
  }
  // The sweep checks only that the length suffices and has the right factors; that it is the
  // smallest one rests on the table above.
  for (std::size_t block = 1; block < 20000; block += 37) {
    std::size_t n = fftSizeForBlock(block);
    // Stripping the twos leaves the odd factor: 6144 gives 3072, then 3.
    std::size_t odd = n / 2;
    while (odd % 2 == 0) odd /= 2;
    EXPECT_GE(n, block);
    EXPECT_TRUE(odd == 1 || odd == 3 || odd == 5) << "block " << block << " gives " << n;
  }
}

class MixedRadixFftTest : public ::testing::TestWithParam<std::size_t> {};

// Both directions match Σ x[t]·e^(∓2πi·k·t/Nc), unscaled.
TEST_P(MixedRadixFftTest, MatchesNaiveDft) {
  const std::size_t size = GetParam();
  MixedRadixFft fft;
  fft.configure(size);
  std::vector<float> re = noise(size, 1), im = noise(size, 2);
  std::vector<float> outRe(size), outIm(size);
  for (int sign : {-1, +1}) {
    if (sign < 0) fft.forward(re.data(), im.data(), outRe.data(), outIm.data());
    else fft.inverse(re.data(), im.data(), outRe.data(), outIm.data());
    std::vector<Complex> got(size), want(size);
    for (std::size_t k = 0; k < size; ++k) {
      got[k] = {outRe[k], outIm[k]};
      for (std::size_t t = 0; t < size; ++t) {
        // Reducing k·t modulo size drops whole turns, so the reference angle stays below one turn
        // and keeps its precision: for size 8, k = 3, t = 5, 15 becomes 7, or 7/8 of a turn.
        double angle = sign * 2 * kPi * static_cast<double>((k * t) % size) / static_cast<double>(size);
        want[k] += Complex(re[t], im[t]) * std::polar(1.0, angle);
      }
    }
    // 2e-6 is about 17 times the float epsilon, which leaves room for single-precision rounding
    // but not for a wrong twiddle or a swapped output.
    EXPECT_LT(relativeError(got, want), 2e-6) << "size " << size << " sign " << sign;
  }
}

INSTANTIATE_TEST_SUITE_P(PowersOfTwoTimesOneThreeFive, MixedRadixFftTest,
                         ::testing::Values(1, 2, 4, 8, 16, 32, 64, 128, 512, 1024, 3, 6, 12, 24, 48, 96, 768,
                                           3072, 5, 10, 20, 40, 80, 640));

class HalfBinRealFftTest : public ::testing::TestWithParam<std::size_t> {};

// X[k] = Σ x[n]·e^(-2πi·(k + ½)·n/N), and inverse(forward(x)) = N·x.
TEST_P(HalfBinRealFftTest, ForwardMatchesFormulaAndInverseScalesByN) {
  // With real input, bin n-1-k is the conjugate of bin k, so n/2 complex bins hold everything;
  // stored as re, im pairs they fill exactly n floats.
  const std::size_t n = GetParam(), bands = n / 2;
  HalfBinRealFft fft;
  fft.configure(n);
  std::vector<float> x = noise(n, 3), spectrum(n), back(n);
  fft.forward(x.data(), spectrum.data());

  std::vector<Complex> got(bands), want(bands);
  for (std::size_t k = 0; k < bands; ++k) {
    got[k] = {spectrum[2 * k], spectrum[2 * k + 1]};
    for (std::size_t t = 0; t < n; ++t) {
      // The half bin makes the product a multiple of ½, which double holds exactly, so fmod
      // removes whole turns without error: n = 8, k = 2, t = 5 gives 12.5, then 4.5.
      double cycles = std::fmod((static_cast<double>(k) + 0.5) * static_cast<double>(t), static_cast<double>(n));
      want[k] += double(x[t]) * std::polar(1.0, -2 * kPi * cycles / static_cast<double>(n));
    }
  }
  EXPECT_LT(relativeError(got, want), 2e-6);

  fft.inverse(spectrum.data(), back.data());
  std::vector<Complex> roundTrip(n), scaled(n);
  for (std::size_t t = 0; t < n; ++t) {
    roundTrip[t] = back[t];
    // Neither direction divides by n, so the round trip is compared with n·x rather than x.
    scaled[t] = static_cast<double>(n) * x[t];
  }
  EXPECT_LT(relativeError(roundTrip, scaled), 2e-6);
}

// An impulse at 0 is 1 in every bin; one at 1 is e^(-2πi(k+½)/N).
TEST_P(HalfBinRealFftTest, ImpulseResponses) {
  const std::size_t n = GetParam();
  HalfBinRealFft fft;
  fft.configure(n);
  std::vector<float> x(n, 0.0f), spectrum(n);
  for (std::size_t at : {0, 1}) {
    std::fill(x.begin(), x.end(), 0.0f);
    x[at] = 1.0f;
    fft.forward(x.data(), spectrum.data());
    for (std::size_t k = 0; k < n / 2; ++k) {
      Complex want = std::polar(1.0, -2 * kPi * (static_cast<double>(k) + 0.5) * static_cast<double>(at) /
                                         static_cast<double>(n));
      // Every expected bin has magnitude 1, so an absolute tolerance serves; ASSERT ends the test
      // at the first bad bin instead of reporting each one.
      ASSERT_NEAR(spectrum[2 * k], want.real(), 1e-5) << "impulse at " << at << ", bin " << k;
      ASSERT_NEAR(spectrum[2 * k + 1], want.imag(), 1e-5) << "impulse at " << at << ", bin " << k;
    }
  }
}

// All sizes are even because the spectrum has n/2 bins; 4, 6 and 10 are the smallest here for the
// odd factors 1, 3 and 5.
INSTANTIATE_TEST_SUITE_P(PowersOfTwoTimesOneThreeFive, HalfBinRealFftTest,
                         ::testing::Values(4, 8, 16, 32, 1024, 2048, 6, 12, 24, 48, 96, 1536, 6144, 10, 20, 40, 80,
                                           1280));

// Planning allocates; transforming never does.
TEST(HalfBinRealFft, TransformsAllocateNothing) {
  for (std::size_t n : {1024, 1536, 1280, 6144}) {
    HalfBinRealFft fft;
    fft.configure(n);
    std::vector<float> x = noise(n, 4), spectrum(n), back(n);
    // The count is read after configure() and the vectors, whose allocations are expected, so only
    // the transforms fall between the two readings.
    std::size_t before = testing::allocationCount();
    for (int i = 0; i < 10; ++i) {
      fft.forward(x.data(), spectrum.data());
      fft.inverse(spectrum.data(), back.data());
    }
    EXPECT_EQ(testing::allocationCount(), before) << "size " << n;
  }
}

}  // namespace
}  // namespace tavorin::stretch
