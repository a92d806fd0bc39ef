// What a listener would notice: pitch after transposition, pitch and level
// after stretching, and the stereo image.
#include <gtest/gtest.h>

#include <cmath>
#include <ostream>
#include <string>

#include "signal_analysis.h"
#include "stretch_engine.h"

namespace tavorin::stretch {
namespace {

using namespace testing;

constexpr double kRate = 44100;
constexpr std::size_t kOutput = 3 * 44100;  // three seconds of output
constexpr std::size_t kSteady = 44100;      // measured after the first second

struct TransposeCase {
  float semitones;
  double expectedHz;
};

class TransposeTest : public ::testing::TestWithParam<TransposeCase> {};

// A 441 Hz tone comes out at 441·2^(semitones/12) Hz within 0.5%.
TEST_P(TransposeTest, ToneMovesToTheTransposedFrequency) {
  const TransposeCase c = GetParam();
  StretchEngine engine;
  engine.configure(1, static_cast<int>(kRate));
  engine.setTranspose(c.semitones);
  Planar out = stream(engine, tone(441.0, kRate, kOutput + 2048, 0.5f, {0.0}), 1.0, kOutput);
  EXPECT_NEAR(dominantFrequency(out[0], kSteady, kRate), c.expectedHz, 0.005 * c.expectedHz);
}

INSTANTIATE_TEST_SUITE_P(Semitones, TransposeTest,
                         ::testing::Values(TransposeCase{12.0f, 882.0},
                                           TransposeCase{-7.0f, 441.0 * std::pow(2.0, -7.0 / 12.0)},
                                           TransposeCase{3.0f, 441.0 * std::pow(2.0, 3.0 / 12.0)}),
                         [](const auto& info) {
                           const int t = static_cast<int>(info.param.semitones);
                           return (t < 0 ? "Minus" : "Plus") + std::to_string(std::abs(t));
                         });

class SpeedTest : public ::testing::TestWithParam<double> {};

// Speeds from 0.4 (random lock spacings) to 2.0 keep a steady tone's pitch within 0.5% and its level
// within 1 dB.
TEST_P(SpeedTest, ToneKeepsPitchAndLevel) {
  const double speed = GetParam();
  StretchEngine engine;
  engine.configure(2, static_cast<int>(kRate));
  const std::size_t inputFrames = static_cast<std::size_t>(double(kOutput) * speed) + 2048;
  Planar out = stream(engine, tone(441.0, kRate, inputFrames, 0.5f, {0.0, 0.0}), speed, kOutput);
  for (std::size_t ch = 0; ch < 2; ++ch) {
    EXPECT_NEAR(dominantFrequency(out[ch], kSteady, kRate), 441.0, 0.005 * 441.0) << "channel " << ch;
    const double levelDb = 20 * std::log10(rms(out[ch], kSteady, 65536) / (0.5 / std::sqrt(2.0)));
    EXPECT_NEAR(levelDb, 0.0, 1.0) << "channel " << ch;
  }
}

INSTANTIATE_TEST_SUITE_P(Speeds, SpeedTest, ::testing::Values(0.4, 0.5, 0.8, 2.0), [](const auto& info) {
  return "Percent" + std::to_string(static_cast<int>(info.param * 100));
});

// A tone panned with a phase offset keeps its inter-channel phase difference
// through stretching (alone and with a transposition).
TEST(StretchQuality, InterChannelPhaseSurvives) {
  const double offset = 1.0;  // radians, right ahead of left
  for (float semitones : {0.0f, 4.0f}) {
    StretchEngine engine;
    engine.configure(2, static_cast<int>(kRate));
    engine.setTranspose(semitones);
    const double speed = 0.75;
    const std::size_t inputFrames = static_cast<std::size_t>(double(kOutput) * speed) + 2048;
    Planar in = tone(441.0, kRate, inputFrames, 0.4f, {0.0, offset});
    for (float& v : in[1]) v *= 0.6f;  // panned left
    Planar out = stream(engine, in, speed, kOutput);
    const double frequency = 441.0 * std::pow(2.0, semitones / 12.0);
    auto left = toneAt(out[0], kSteady, 65536, frequency, kRate);
    auto right = toneAt(out[1], kSteady, 65536, frequency, kRate);
    EXPECT_NEAR(std::remainder(std::arg(right * std::conj(left)) - offset, 2 * kPi), 0.0, 0.05)
        << semitones << " semitones";
    EXPECT_NEAR(std::abs(right) / std::abs(left), 0.6, 0.03) << semitones << " semitones";
  }
}

}  // namespace
}  // namespace tavorin::stretch

namespace tavorin::stretch {
namespace {

using namespace testing;

// With many channels the loudest one (here the 36th) leads the phase locking
// and every channel keeps the tone's pitch and level.
TEST(StretchQuality, ManyChannelsKeepPitchAndLevel) {
  const std::size_t channels = 40, loudest = 35;
  const double speed = 0.8;
  StretchEngine engine;
  engine.configure(static_cast<int>(channels), static_cast<int>(kRate));
  const std::size_t inputFrames = static_cast<std::size_t>(double(kOutput) * speed) + 2048;
  Planar in = tone(441.0, kRate, inputFrames, 0.25f, std::vector<double>(channels, 0.0));
  for (float& v : in[loudest]) v *= 2.0f;
  Planar out = stream(engine, in, speed, kOutput);
  for (std::size_t ch : {std::size_t{0}, loudest, channels - 1}) {
    const double expected = (ch == loudest ? 0.5 : 0.25) / std::sqrt(2.0);
    EXPECT_NEAR(dominantFrequency(out[ch], kSteady, kRate), 441.0, 0.005 * 441.0) << "channel " << ch;
    EXPECT_NEAR(20 * std::log10(rms(out[ch], kSteady, 65536) / expected), 0.0, 1.0) << "channel " << ch;
  }
}

}  // namespace
}  // namespace tavorin::stretch

namespace tavorin::stretch {
namespace {

using namespace testing;

struct PartialsCase {
  const char* name;
  int rate;
  double speed;
  float semitones;
  friend std::ostream& operator<<(std::ostream& out, const PartialsCase& c) { return out << c.name; }
};

const std::vector<Partial> kChord = {{220.0, 0.2f}, {261.63, 0.2f}, {329.63, 0.2f}};
const std::vector<Partial> kBassLowE = {{41.2, 0.3f}, {82.4, 0.15f}, {123.6, 0.1f}, {164.8, 0.075f}, {206.0, 0.06f}};

class PartialsTest : public ::testing::TestWithParam<PartialsCase> {};

// Partials a few bins apart (the notes of a chord, a bass note's harmonics)
// keep their pitch within 5 cents and their level within 1 dB when
// stretched or transposed (measured: at most 0.4 cents when stretched; 1.9
// at 44.1 kHz and 4.7 at 48 kHz, both on the 41.2 Hz fundamental, at −3
// semitones).
TEST_P(PartialsTest, ChordAndBassPartialsKeepPitchAndLevel) {
  const PartialsCase c = GetParam();
  const double factor = std::pow(2.0, c.semitones / 12.0);
  const std::size_t outputFrames = 2 * static_cast<std::size_t>(c.rate) + 65536;
  for (const auto* parts : {&kChord, &kBassLowE}) {
    StretchEngine engine;
    engine.configure(1, c.rate);
    engine.setTranspose(c.semitones);
    const std::size_t inputFrames = static_cast<std::size_t>(double(outputFrames) * c.speed) + 4096;
    Planar out = stream(engine, partials(*parts, c.rate, inputFrames, 1), c.speed, outputFrames);
    for (const Partial& p : *parts) {
      const Partial got = partialNear(out[0], static_cast<std::size_t>(c.rate), p.frequency * factor, c.rate);
      EXPECT_NEAR(cents(got.frequency, p.frequency * factor), 0.0, 5.0) << p.frequency << " Hz";
      EXPECT_NEAR(20 * std::log10(got.amplitude / p.amplitude), 0.0, 1.0) << p.frequency << " Hz";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Settings, PartialsTest,
                         ::testing::Values(PartialsCase{"Speed80", 44100, 0.8, 0.0f},
                                           PartialsCase{"Speed125", 44100, 1.25, 0.0f},
                                           PartialsCase{"Minus3Semitones", 44100, 1.0, -3.0f},
                                           PartialsCase{"Speed80At48kHz", 48000, 0.8, 0.0f},
                                           PartialsCase{"Minus3SemitonesAt48kHz", 48000, 1.0, -3.0f}),
                         [](const auto& info) { return std::string(info.param.name); });

// A held tone's level stays steady at the slowest speeds, where the lock
// step's spacings are random: the RMS of 30 ms windows varies by under 5%.
TEST(StretchQuality, HeldToneLevelIsSteadyAtSlowSpeeds) {
  for (double speed : {0.25, 0.2}) {
    StretchEngine engine;
    engine.configure(1, static_cast<int>(kRate));
    const std::size_t outputFrames = 4 * 44100;
    Planar out = stream(engine, tone(441.0, kRate, outputFrames, 0.5f, {0.0}), speed, outputFrames);
    const std::size_t window = 1323;
    std::vector<double> levels;
    for (std::size_t at = 44100; at + window <= outputFrames; at += window) levels.push_back(rms(out[0], at, window));
    double mean = 0, square = 0;
    for (double l : levels) mean += l / double(levels.size());
    for (double l : levels) square += (l - mean) * (l - mean) / double(levels.size());
    EXPECT_LT(std::sqrt(square) / mean, 0.05) << "speed " << speed;
  }
}

}  // namespace
}  // namespace tavorin::stretch
