// Stft: window normalisation, the pre-loaded window sum, frame placement and
// the analysis/synthesis round trip.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "allocation_counter.h"
#include "stft.h"

namespace tavorin::stretch {
namespace {

struct Sizes {
  std::size_t block, interval, offset;
};

// 44.1 kHz, 48 kHz and two odd-sized configurations.
const Sizes kSizes[] = {{5292, 1323, 2646}, {5760, 1440, 2880}, {1323, 330, 659}, {2646, 661, 1324}};

Stft makeStft(std::size_t channels, std::size_t block, std::size_t interval) {
  Stft stft;
  stft.configure(channels, block, interval);
  stft.setInterval(interval);
  stft.reset(0.1f);
  return stft;
}

class StftSizesTest : public ::testing::TestWithParam<Sizes> {};

// Every phase of the window has unit sum of squares, and the peak offset is
// where the window is largest (ties keep B/2).
TEST_P(StftSizesTest, WindowIsNormalisedPerPhaseAndOffsetIsItsPeak) {
  const Sizes s = GetParam();
  Stft stft = makeStft(1, s.block, s.interval);
  const std::vector<float>& w = stft.window();
  for (std::size_t phase = 0; phase < s.interval; ++phase) {
    double sum = 0;
    for (std::size_t i = phase; i < s.block; i += s.interval) sum += double(w[i]) * w[i];
    ASSERT_NEAR(sum, 1.0, 1e-6) << "phase " << phase;
  }
  EXPECT_EQ(stft.windowOffset(), s.offset);
}

// After reset(0.1), positions H … B-1 hold a tenth of the steady-state sum
// of window products and positions 0 … H-1 are empty.
TEST_P(StftSizesTest, ResetPreloadsATenthOfTheSteadyWindowSum) {
  const Sizes s = GetParam();
  Stft stft = makeStft(1, s.block, s.interval);
  const std::vector<float>& w = stft.window();
  const std::vector<float>& sum = stft.windowSum();
  const double n = static_cast<double>(stft.fftSize());
  for (std::size_t i = 0; i < s.interval; ++i) ASSERT_EQ(sum[i], 1e-30f) << i;
  for (std::size_t i = s.interval; i < s.block; ++i) {
    double expected = 0;
    for (std::size_t j = i; j < s.block; j += s.interval) expected += n * double(w[j]) * w[j];
    ASSERT_NEAR(sum[i], 0.1 * expected, 1e-5 * expected) << i;
  }
  EXPECT_EQ(stft.outputPos(), s.interval);
}

INSTANTIATE_TEST_SUITE_P(Rates, StftSizesTest, ::testing::ValuesIn(kSizes), [](const auto& info) {
  return "B" + std::to_string(info.param.block) + "H" + std::to_string(info.param.interval);
});

// An impulse sitting B - windowOffset (+ delay) samples before the newest
// input lands at the window peak, i.e. at time 0: every bin is w[o].
TEST(Stft, AnalysisRefersPhasesToTheWindowPeak) {
  for (std::size_t delay : {std::size_t{0}, std::size_t{330}}) {
    Stft stft = makeStft(2, 1323, 330);
    const std::size_t back = stft.blockLength() - stft.windowOffset() + delay;
    std::vector<float> left(back, 0.0f), right(back, 0.0f);
    left[0] = 1.0f;   // channel 0: the impulse
    right[1] = 1.0f;  // channel 1: one sample later
    const float* input[] = {left.data(), right.data()};
    stft.pushInput(input, back);
    stft.analyseFrame(0, delay);
    stft.analyseFrame(1, delay);
    const float peak = stft.window()[stft.windowOffset()];
    const double n = static_cast<double>(stft.fftSize());
    for (std::size_t k = 0; k < stft.bands(); k += 97) {
      EXPECT_NEAR(stft.spectrum(0)[2 * k], peak, 1e-6);
      EXPECT_NEAR(stft.spectrum(0)[2 * k + 1], 0.0f, 1e-6);
      // One sample later is a delay by one: phase -2π(k + ½)/N.
      const float w = stft.window()[stft.windowOffset() + 1];
      const double angle = -2 * 3.14159265358979 * (k + 0.5) / n;
      EXPECT_NEAR(stft.spectrum(1)[2 * k], w * std::cos(angle), 1e-5) << k;
      EXPECT_NEAR(stft.spectrum(1)[2 * k + 1], w * std::sin(angle), 1e-5) << k;
    }
  }
}

// A constant in, analysed and synthesised unchanged, comes out as the same
// constant once no frame pre-loaded by reset overlaps; less while one does.
TEST(Stft, ConstantInputRoundTrip) {
  const std::size_t b = 1323, h = 330;
  const float level = 0.25f;
  Stft stft = makeStft(2, b, h);
  std::vector<float> chunk(b, level), minus(b, -level);
  const float* input[] = {chunk.data(), minus.data()};
  stft.pushInput(input, b);

  std::size_t emitted = 0;
  const std::size_t before = testing::allocationCount();
  for (int frame = 0; frame < 20; ++frame) {
    stft.analyseFrame(0, 0);
    stft.analyseFrame(1, 0);
    stft.synthesiseFrame(0);
    stft.synthesiseFrame(1);
    for (std::size_t i = 0; i < h; ++i, ++emitted) {
      float left = stft.readOutputSample(0), right = stft.readOutputSample(1);
      stft.retireOutput(1);
      if (emitted < b - h) {
        ASSERT_LE(left, level) << emitted;
        if (emitted < (b - h) / 2) {
          ASSERT_LT(left, level * 0.999f) << emitted;
        }
      } else {
        ASSERT_NEAR(left, level, 1e-5f * level) << emitted;
        ASSERT_NEAR(right, -level, 1e-5f * level) << emitted;
      }
    }
    stft.pushInput(input, h);
  }
  EXPECT_EQ(testing::allocationCount(), before);
}

}  // namespace
}  // namespace tavorin::stretch
