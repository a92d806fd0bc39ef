// StretchEngine: sizes and latencies, transposition factor, seek, the silence
// gate and its pass-through state, and allocation-free processing.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>

#include "allocation_counter.h"
#include "signal_analysis.h"
#include "stretch_engine.h"

namespace tavorin::stretch {
namespace {

using testing::Planar;

struct RateCase {
  int rate;
  std::size_t block, interval;
};

class EngineRateTest : public ::testing::TestWithParam<RateCase> {};

// B and H are 120 ms and 30 ms; input plus output latency is B.
TEST_P(EngineRateTest, SizesAndLatencies) {
  const RateCase c = GetParam();
  StretchEngine engine;
  engine.configure(2, c.rate);
  EXPECT_EQ(engine.blockLength(), c.block);
  EXPECT_EQ(engine.interval(), c.interval);
  EXPECT_EQ(static_cast<std::size_t>(engine.inputLatency() + engine.outputLatency()), c.block);
  if (c.rate == 44100) {
    EXPECT_EQ(engine.inputLatency(), 2646);
    EXPECT_EQ(engine.outputLatency(), 2646);
  }
  if (c.rate == 48000) {
    EXPECT_EQ(engine.inputLatency(), 2880);
    EXPECT_EQ(engine.outputLatency(), 2880);
  }
}

INSTANTIATE_TEST_SUITE_P(Rates, EngineRateTest,
                         ::testing::Values(RateCase{44100, 5292, 1323}, RateCase{48000, 5760, 1440},
                                           RateCase{8000, 960, 240}, RateCase{22050, 2646, 661},
                                           RateCase{96000, 11520, 2880}, RateCase{34, 4, 1}),
                         [](const auto& info) { return "Hz" + std::to_string(info.param.rate); });

TEST(StretchEngine, TransposeFactorFromSemitones) {
  StretchEngine engine;
  engine.configure(1, 44100);
  const std::pair<float, float> table[] = {{12.0f, 2.0f}, {-12.0f, 0.5f}, {0.0f, 1.0f}, {7.0f, 1.4983071f}};
  for (auto [semitones, factor] : table) {
    engine.setTranspose(semitones);
    EXPECT_FLOAT_EQ(engine.transposeFactor(), factor) << semitones;
  }
  engine.setTranspose(0.0f);
  EXPECT_EQ(engine.transposeFactor(), 1.0f);  // exactly: the map is off
}

// The first block after a seek uses 1/rate, or H when H·rate ≤ 1.
TEST(StretchEngine, SeekSetsTheTimeFactorOfTheNextBlock) {
  StretchEngine engine;
  engine.configure(2, 44100);
  Planar in = testing::tone(441.0, 44100, 4096, 0.5f, {0.0, 0.0});
  const float* inputs[] = {in[0].data(), in[1].data()};
  const std::pair<double, float> table[] = {{2.0, 0.5f}, {0.5, 2.0f}, {0.0001, 1323.0f}};
  for (auto [rate, factor] : table) {
    engine.seek(inputs, 4096, rate);
    EXPECT_FLOAT_EQ(engine.postSeekTimeFactor(), factor) << rate;
  }
}

// Silent input is processed normally for 2B samples, then passed through
// (cyclically when the output is longer); the first loud call resumes with a
// block at output index 0.
TEST(StretchEngine, SilenceGateAndResume) {
  StretchEngine engine;
  engine.configure(2, 44100);
  Planar loud = testing::tone(441.0, 44100, 1024, 0.5f, {0.0, 0.3});
  Planar quiet(2, std::vector<float>(512));
  for (std::size_t i = 0; i < 512; ++i) quiet[0][i] = quiet[1][i] = 1e-10f * float(i % 7);
  Planar out(2, std::vector<float>(1024));
  float* outputs[] = {out[0].data(), out[1].data()};
  const float* loudIn[] = {loud[0].data(), loud[1].data()};
  const float* quietIn[] = {quiet[0].data(), quiet[1].data()};

  for (int i = 0; i < 4; ++i) engine.process(loudIn, 1024, outputs, 1024);
  // 2B = 10584 silent samples are counted first: 21 calls of 512.
  for (int call = 0; call < 21; ++call) {
    engine.process(quietIn, 512, outputs, 1024);
    ASSERT_FALSE(engine.passingThrough()) << "call " << call;
  }
  engine.process(quietIn, 512, outputs, 1024);
  ASSERT_TRUE(engine.passingThrough());
  for (std::size_t ch = 0; ch < 2; ++ch) {
    for (std::size_t i = 0; i < 1024; ++i) ASSERT_EQ(out[ch][i], quiet[ch][i % 512]) << ch << " " << i;
  }
  engine.process(quietIn, 0, outputs, 100);
  EXPECT_EQ(out[0][0], 0.0f);  // no input: zeros

  engine.process(loudIn, 1000, outputs, 1000);
  EXPECT_FALSE(engine.passingThrough());
  EXPECT_EQ(engine.samplesSinceBlock(), 1000u);  // one block, started at index 0
}

// Without new input the output goes on from the last spectra.
TEST(StretchEngine, OutputWithoutInputContinuesTheSound) {
  StretchEngine engine;
  engine.configure(1, 44100);
  Planar in = testing::tone(441.0, 44100, 44100, 0.5f, {0.0});
  testing::stream(engine, in, 1.0, 44100 - 2048);
  Planar out(1, std::vector<float>(8192));
  float* outputs[] = {out[0].data()};
  const float* inputs[] = {in[0].data()};
  engine.process(inputs, 0, outputs, 8192);
  EXPECT_GT(testing::rms(out[0], 0, 8192), 0.1);
}

// After the first call, process (every speed, transposed or not, through
// seek and reset) allocates nothing.
TEST(StretchEngine, ProcessAllocatesNothing) {
  StretchEngine engine;
  engine.configure(2, 44100);
  Planar in = testing::tone(441.0, 44100, 8192, 0.5f, {0.0, 0.5});
  Planar out(2, std::vector<float>(8192));
  const float* inputs[] = {in[0].data(), in[1].data()};
  float* outputs[] = {out[0].data(), out[1].data()};
  engine.process(inputs, 1024, outputs, 1024);
  const std::size_t before = testing::allocationCount();
  const std::pair<std::size_t, std::size_t> calls[] = {{1024, 1024}, {2048, 1024}, {512, 1024},
                                                       {0, 2000},    {8192, 16},   {700, 3000}};
  for (int round = 0; round < 4; ++round) {
    engine.setTranspose(round % 2 == 0 ? 0.0f : 3.0f);
    for (auto [i, o] : calls) engine.process(inputs, i, outputs, o);
    engine.seek(inputs, 8192, 1.0);
  }
  engine.reset();
  engine.process(inputs, 1024, outputs, 1024);
  EXPECT_EQ(testing::allocationCount(), before);
}

}  // namespace
}  // namespace tavorin::stretch

namespace tavorin::stretch {
namespace {

// Random call sequences (chunk sizes from 0 to well past B + H, seeks of any
// length, resets, transpositions, silence) at odd rates and channel counts
// keep every output sample finite and bounded; under the sanitizers this also
// checks every buffer access.
TEST(StretchEngine, RandomCallSequencesStayFiniteAndBounded) {
  struct Setup {
    int channels, rate;
  };
  for (Setup setup : {Setup{1, 34}, Setup{3, 8000}, Setup{2, 44100}}) {
    StretchEngine engine;
    engine.configure(setup.channels, setup.rate);
    const std::size_t span = engine.blockLength() + engine.interval();
    const std::size_t longest = 2 * span + 700;
    std::mt19937 random(static_cast<unsigned>(setup.rate));
    Planar in(setup.channels, std::vector<float>(longest)), out(setup.channels, std::vector<float>(longest));
    std::vector<const float*> inputs(setup.channels);
    std::vector<float*> outputs(setup.channels);
    for (int ch = 0; ch < setup.channels; ++ch) {
      inputs[ch] = in[ch].data();
      outputs[ch] = out[ch].data();
    }
    std::uniform_int_distribution<std::size_t> length(0, longest);
    std::uniform_real_distribution<float> sample(-0.5f, 0.5f), semitones(-24.0f, 24.0f);
    for (int call = 0; call < 300; ++call) {
      const bool silent = random() % 5 == 0;
      for (auto& channel : in) {
        for (float& v : channel) v = silent ? 0.0f : sample(random);
      }
      switch (random() % 10) {
        case 0: engine.seek(inputs.data(), length(random), 0.25 + (random() % 8) * 0.25); break;
        case 1: engine.reset(); break;
        case 2: engine.setTranspose(random() % 2 ? 0.0f : semitones(random)); break;
        default: {
          const std::size_t i = length(random), o = length(random);
          engine.process(inputs.data(), i, outputs.data(), o);
          for (int ch = 0; ch < setup.channels; ++ch) {
            for (std::size_t k = 0; k < o; ++k) {
              ASSERT_TRUE(std::isfinite(out[ch][k]) && std::fabs(out[ch][k]) < 100.0f)
                  << "rate " << setup.rate << " call " << call << " sample " << k << ": " << out[ch][k];
            }
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace tavorin::stretch

namespace tavorin::stretch {
namespace {

using testing::Planar;

// One bad sample (NaN, an infinity, an absurd magnitude) in one call leaves
// every output sample finite, and once it has left the analysis window the
// tone comes back at its level.
TEST(StretchEngine, NonFiniteOrHugeInputDoesNotOutliveItsCall) {
  const float bad[] = {std::nanf(""), INFINITY, -INFINITY, 1e30f, -3e38f};
  for (float value : bad) {
    StretchEngine engine;
    engine.configure(2, 44100);
    Planar in = testing::tone(441.0, 44100, 44100 * 3, 0.5f, {0.0, 0.2});
    in[1][44100 + 100] = value;
    Planar out = testing::stream(engine, in, 1.0, 44100 * 3);
    for (std::size_t ch = 0; ch < 2; ++ch) {
      for (float v : out[ch]) ASSERT_TRUE(std::isfinite(v)) << value;
    }
    // A second after the bad sample the tone is back at 0.5/√2.
    EXPECT_NEAR(testing::rms(out[1], 2 * 44100, 22050), 0.5 / std::sqrt(2.0), 0.02) << value;
  }
}

// Transpositions beyond ±36 semitones are clamped to it and NaN counts as
// none; processing with any of them stays finite.
TEST(StretchEngine, AbsurdTranspositionsAreClamped) {
  const std::pair<float, float> table[] = {{std::nanf(""), 1.0f}, {INFINITY, 8.0f},  {-INFINITY, 0.125f},
                                           {1000.0f, 8.0f},       {-1000.0f, 0.125f}, {36.0f, 8.0f}};
  Planar in = testing::tone(441.0, 44100, 8192, 0.5f, {0.0});
  for (auto [semitones, factor] : table) {
    StretchEngine engine;
    engine.configure(1, 44100);
    engine.setTranspose(semitones);
    EXPECT_FLOAT_EQ(engine.transposeFactor(), factor) << semitones;
    Planar out = testing::stream(engine, in, 1.0, 8192);
    for (float v : out[0]) ASSERT_TRUE(std::isfinite(v)) << semitones;
  }
}

// At speed 4 the gate waits until the last audible frame has played out:
// nothing is cut mid-waveform, and when sound resumes no stale tail of the
// old sound plays first.
TEST(StretchEngine, SilenceGateWaitsForTheTailAtFastSpeeds) {
  StretchEngine engine;
  engine.configure(1, 44100);
  Planar loud = testing::tone(441.0, 44100, 4096, 0.5f, {0.0});
  Planar quiet(1, std::vector<float>(4096, 0.0f));
  Planar out(1, std::vector<float>(1024));
  const float* loudIn[] = {loud[0].data()};
  const float* quietIn[] = {quiet[0].data()};
  float* outputs[] = {out[0].data()};
  for (int i = 0; i < 20; ++i) engine.process(loudIn, 4096, outputs, 1024);
  float lastPeak = 0.0f;
  for (int call = 0; call < 40 && !engine.passingThrough(); ++call) {
    engine.process(quietIn, 4096, outputs, 1024);
    if (!engine.passingThrough()) lastPeak = *std::max_element(out[0].begin(), out[0].end());
  }
  ASSERT_TRUE(engine.passingThrough());
  EXPECT_LT(lastPeak, 1e-3f) << "the tail was still sounding when the gate closed";

  // Resume with quiet but audible input: the first output holds no old tail.
  std::fill(quiet[0].begin(), quiet[0].end(), 1e-4f);
  engine.process(quietIn, 4096, outputs, 1024);
  EXPECT_FALSE(engine.passingThrough());
  EXPECT_LT(*std::max_element(out[0].begin(), out[0].begin() + 256), 1e-3f);
}

}  // namespace
}  // namespace tavorin::stretch
