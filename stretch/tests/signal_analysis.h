// Measuring test signals: streaming through an engine, dominant frequency,
// level and phase of a tone, the partials of a chord, the spread of a click.
#pragma once

#include <cmath>
#include <algorithm>
#include <complex>
#include <cstddef>
#include <vector>

#include "half_bin_real_fft.h"
#include "stretch_engine.h"

namespace tavorin::stretch::testing {

using Planar = std::vector<std::vector<float>>;
constexpr double kPi = 3.14159265358979323846;

// channels × frames of amplitude·sin(2π·frequency·t + phase[ch]).
inline Planar tone(double frequency, double rate, std::size_t frames, float amplitude,
                   const std::vector<double>& phases) {
  Planar out(phases.size(), std::vector<float>(frames));
  for (std::size_t ch = 0; ch < phases.size(); ++ch) {
    for (std::size_t i = 0; i < frames; ++i) {
      out[ch][i] = amplitude * static_cast<float>(std::sin(2 * kPi * frequency * double(i) / rate + phases[ch]));
    }
  }
  return out;
}

// Streams `input` through the engine as a player does: every call asks for
// `chunk` output frames and hands over the next speed·chunk input frames.
inline Planar stream(StretchEngine& engine, const Planar& input, double speed, std::size_t outputFrames,
                     std::size_t chunk = 1024) {
  const std::size_t c = input.size();
  Planar out(c, std::vector<float>(outputFrames));
  std::size_t consumed = 0;
  std::vector<const float*> in(c);
  std::vector<float*> outPtrs(c);
  for (std::size_t done = 0; done < outputFrames; done += chunk) {
    const std::size_t n = std::min(chunk, outputFrames - done);
    const auto until = static_cast<std::size_t>(std::llround(double(done + n) * speed));
    const std::size_t take = std::min(until, input[0].size()) - consumed;
    for (std::size_t ch = 0; ch < c; ++ch) {
      in[ch] = input[ch].data() + consumed;
      outPtrs[ch] = out[ch].data() + done;
    }
    engine.process(in.data(), take, outPtrs.data(), n);
    consumed += take;
  }
  return out;
}

// Frequency of the strongest partial, from a Hann-windowed 65536-point
// transform with parabolic interpolation of the log magnitude.
inline double dominantFrequency(const std::vector<float>& x, std::size_t from, double rate) {
  const std::size_t n = 65536;
  HalfBinRealFft fft;
  fft.configure(n);
  std::vector<float> windowed(n), spectrum(n);
  for (std::size_t i = 0; i < n; ++i) {
    windowed[i] = x[from + i] * static_cast<float>(0.5 - 0.5 * std::cos(2 * kPi * double(i) / double(n)));
  }
  fft.forward(windowed.data(), spectrum.data());
  auto magnitude = [&](std::size_t k) {
    return std::log(std::hypot(double(spectrum[2 * k]), double(spectrum[2 * k + 1])) + 1e-30);
  };
  std::size_t best = 1;
  for (std::size_t k = 1; k + 1 < n / 2; ++k) {
    if (magnitude(k) > magnitude(best)) best = k;
  }
  const double l = magnitude(best - 1), c = magnitude(best), r = magnitude(best + 1);
  const double delta = 0.5 * (l - r) / (l - 2 * c + r);
  return (double(best) + 0.5 + delta) * rate / double(n);
}

inline double rms(const std::vector<float>& x, std::size_t from, std::size_t count) {
  double sum = 0;
  for (std::size_t i = from; i < from + count; ++i) sum += double(x[i]) * x[i];
  return std::sqrt(sum / double(count));
}

// Complex amplitude of the tone at this frequency over [from, from + count).
inline std::complex<double> toneAt(const std::vector<float>& x, std::size_t from, std::size_t count,
                                   double frequency, double rate) {
  std::complex<double> sum;
  for (std::size_t i = from; i < from + count; ++i) {
    sum += double(x[i]) * std::polar(1.0, -2 * kPi * frequency * double(i) / rate);
  }
  return sum;
}


// Sum of amplitude·sin(2π·f·t) over the given partials, the same in every channel.
struct Partial {
  double frequency;
  float amplitude;
};

inline Planar partials(const std::vector<Partial>& parts, double rate, std::size_t frames, std::size_t channels) {
  Planar out(channels, std::vector<float>(frames));
  for (std::size_t i = 0; i < frames; ++i) {
    double v = 0;
    for (const Partial& p : parts) v += p.amplitude * std::sin(2 * kPi * p.frequency * double(i) / rate);
    for (auto& channel : out) channel[i] = static_cast<float>(v);
  }
  return out;
}

// The partial found within ±60 cents of `expected` in [from, from + 65536):
// its frequency from a Hann-windowed transform (Gaussian interpolation of the
// peak) and its amplitude from the Hann-weighted projection at that frequency.
inline Partial partialNear(const std::vector<float>& x, std::size_t from, double expected, double rate) {
  const std::size_t n = 65536;
  std::vector<double> hann(n);
  for (std::size_t i = 0; i < n; ++i) hann[i] = 0.5 - 0.5 * std::cos(2 * kPi * double(i) / double(n));
  auto logMagnitude = [&](double frequency) {
    std::complex<double> sum;
    const std::complex<double> step = std::polar(1.0, -2 * kPi * frequency / rate);
    std::complex<double> rotor(1.0, 0.0);
    for (std::size_t i = 0; i < n; ++i, rotor *= step) sum += hann[i] * double(x[from + i]) * rotor;
    return std::log(std::abs(sum) + 1e-30);
  };
  // Scan the ±60 cent range on the transform's bin grid, then interpolate.
  const double spacing = rate / double(n);
  const double lo = expected * std::pow(2.0, -0.05), hi = expected * std::pow(2.0, 0.05);
  double best = lo, bestLevel = -1e300;
  for (double f = lo; f <= hi; f += spacing) {
    const double level = logMagnitude(f);
    if (level > bestLevel) best = f, bestLevel = level;
  }
  const double l = logMagnitude(best - spacing), r = logMagnitude(best + spacing);
  const double denominator = l - 2 * bestLevel + r;
  const double delta = denominator < 0 ? std::clamp(0.5 * (l - r) / denominator, -0.5, 0.5) : 0.0;
  const double frequency = best + delta * spacing;
  return {frequency, static_cast<float>(2 * std::exp(logMagnitude(frequency)) / (double(n) / 2))};
}

inline double cents(double frequency, double reference) { return 1200 * std::log2(frequency / reference); }

// How far a click has been smeared, in samples: the span from the first to
// the last `window`-sample RMS level (hop window/2) within `range` dB of the
// loudest one in x[from, from + count).
inline double clickSpread(const std::vector<float>& x, std::size_t from, std::size_t count, std::size_t window,
                          double range) {
  std::vector<double> levels;
  for (std::size_t at = from; at + window <= from + count; at += window / 2) levels.push_back(rms(x, at, window));
  if (levels.empty()) return 0.0;
  const double floor = *std::max_element(levels.begin(), levels.end()) * std::pow(10.0, -range / 20);
  std::size_t first = levels.size(), last = 0;
  for (std::size_t i = 0; i < levels.size(); ++i) {
    if (levels[i] >= floor) first = std::min(first, i), last = i;
  }
  return double(last - first) * double(window / 2) + double(window);
}

}  // namespace tavorin::stretch::testing
