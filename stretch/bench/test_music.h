// Deterministic stereo test music for benchmarks and the demo: changing
// chords, noise bursts and decaying clicks.
#pragma once

#include <cmath>
#include <cstddef>
#include <random>
#include <vector>

namespace tavorin::stretch::bench {

// Planar stereo: result[0] is left, result[1] right.
inline std::vector<std::vector<float>> testMusic(double seconds, int sampleRate) {
  const auto frames = static_cast<std::size_t>(seconds * sampleRate);
  std::vector<std::vector<float>> out(2, std::vector<float>(frames, 0.0f));
  // The fixed seed repeats the same noise on each run; normal_distribution's algorithm is left to
  // the library, so values may differ between standard libraries.
  std::mt19937 random(20261220);
  std::normal_distribution<float> noise(0.0f, 1.0f);
  const double chords[4][3] = {{220.0, 277.18, 329.63}, {196.0, 246.94, 293.66},
                               {174.61, 220.0, 261.63}, {164.81, 207.65, 246.94}};
  const double twoPi = 6.283185307179586;
  // Phases carry on across chord changes, so a tone changes frequency without a jump in its
  // waveform.
  double phase[3] = {0, 0, 0};
  for (std::size_t i = 0; i < frames; ++i) {
    const double t = static_cast<double>(i) / sampleRate;
    // A chord lasts 2 s and the four repeat every 8 s: t = 9 gives 4 % 4, the first again.
    const auto& chord = chords[static_cast<std::size_t>(t / 2.0) % 4];
    double left = 0, right = 0;
    for (int k = 0; k < 3; ++k) {
      phase[k] += twoPi * chord[k] / sampleRate;
      double tone = std::sin(phase[k]) + 0.3 * std::sin(2 * phase[k]) + 0.1 * std::sin(3 * phase[k]);
      left += tone * (0.12 + 0.04 * k);
      right += tone * (0.2 - 0.04 * k);
    }
    const double burst = std::fmod(t, 1.5);
    if (burst < 0.1) {
      // The level falls linearly from 0.15 to 0 over 0.1 s; each channel draws its own noise, left
      // first.
      const double level = 0.15 * (1.0 - burst / 0.1);
      left += level * noise(random);
      right += level * noise(random);
    }
    const double click = std::fmod(t, 0.5);
    // Starts at 0.5 every half second and falls by a factor e each 5 ms.
    const double decay = std::exp(-click * 200.0) * 0.5;
    left += decay * std::sin(twoPi * 1800.0 * click);
    right += decay * std::sin(twoPi * 2400.0 * click);
    out[0][i] = static_cast<float>(left);
    out[1][i] = static_cast<float>(right);
  }
  return out;
}

}  // namespace tavorin::stretch::bench
