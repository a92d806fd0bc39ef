// What a listener hears, in figures: chord tones and bass harmonics (pitch in
// cents, level in dB), how far clicks are smeared, how faithfully speech's
// spectrum is kept, and how steady a held tone's level is at slow speeds.
//   stretch_quality_bench
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

#include "signal_analysis.h"
#include "stretch_engine.h"

namespace {

using namespace tavorin::stretch;
using namespace tavorin::stretch::testing;

struct Setting {
  const char* name;
  double speed;
  float semitones;
};

const Setting kSettings[] = {{"speed 0.8", 0.8, 0.0f}, {"speed 1.25", 1.25, 0.0f}, {"-3 semitones", 1.0, -3.0f}};

Planar run(const Planar& input, int rate, double speed, float semitones, std::size_t outputFrames) {
  StretchEngine engine;
  engine.configure(static_cast<int>(input.size()), rate);
  engine.setTranspose(semitones);
  return stream(engine, input, speed, outputFrames);
}

std::size_t inputFor(std::size_t outputFrames, double speed) {
  return static_cast<std::size_t>(double(outputFrames) * speed) + 4096;
}

// Each partial's pitch error and level change after stretching.
void partialTable(const char* title, const std::vector<Partial>& parts, int rate) {
  std::printf("%s\n", title);
  std::printf("  %-14s", "setting");
  for (const Partial& p : parts) std::printf(" %14.1f Hz", p.frequency);
  std::printf("\n");
  const std::size_t outputFrames = 3 * static_cast<std::size_t>(rate) + 65536;
  for (const Setting& s : kSettings) {
    Planar out = run(partials(parts, rate, inputFor(outputFrames, s.speed), 1), rate, s.speed, s.semitones,
                     outputFrames);
    const double factor = std::pow(2.0, s.semitones / 12.0);
    std::printf("  %-14s", s.name);
    for (const Partial& p : parts) {
      const Partial got = partialNear(out[0], 2 * static_cast<std::size_t>(rate), p.frequency * factor, rate);
      std::printf(" %+6.1fc %+6.1fdB", cents(got.frequency, p.frequency * factor),
                  20 * std::log10(got.amplitude / p.amplitude + 1e-12));
    }
    std::printf("\n");
  }
}

// Clicks every half second of input over a faint hum (80 dB down, so that
// the silence gate stays out of it): single samples, and 1.8 kHz bursts
// decaying by 200/s as in the benchmark music. The figure is the span of each
// click's output within 30 dB of its loudest millisecond, averaged over the
// clicks, beside the same span of the input.
void clickTable(int rate) {
  std::printf("clicks: span within 30 dB of the loudest millisecond\n");
  for (bool burst : {false, true}) {
    for (double speed : {0.5, 0.8, 1.25}) {
      const std::size_t outputFrames = 8 * static_cast<std::size_t>(rate);
      Planar in = tone(100.0, rate, inputFor(outputFrames, speed), 1e-4f, {0.0});
      const std::size_t every = static_cast<std::size_t>(rate) / 2;
      for (std::size_t at = every; at < in[0].size(); at += every) {
        if (!burst) {
          in[0][at] = 0.9f;
          continue;
        }
        for (std::size_t i = 0; i < every / 2 && at + i < in[0].size(); ++i) {
          const double t = double(i) / rate;
          in[0][at + i] += static_cast<float>(0.5 * std::exp(-200 * t) * std::sin(2 * kPi * 1800 * t));
        }
      }
      StretchEngine engine;
      engine.configure(1, rate);
      Planar out = stream(engine, in, speed, outputFrames);
      const double latencyIn = engine.inputLatency(), latencyOut = engine.outputLatency();
      const auto half = static_cast<std::size_t>(0.2 * rate);
      const auto ms = static_cast<std::size_t>(rate) / 1000;
      double sum = 0, input = 0;
      int clicks = 0;
      for (std::size_t at = 2 * every; at + every < in[0].size(); at += every) {
        const auto centre = static_cast<std::size_t>((double(at) + latencyIn) / speed + latencyOut);
        if (centre + half >= outputFrames) break;
        sum += testing::clickSpread(out[0], centre - half, 2 * half, ms, 30.0);
        input += testing::clickSpread(in[0], at - every / 2, every, ms, 30.0);
        ++clicks;
      }
      std::printf("  %-8s speed %-5.2f %6.1f ms (input %.1f ms)\n", burst ? "burst" : "impulse", speed,
                  1000.0 * sum / clicks / rate, 1000.0 * input / clicks / rate);
    }
  }
}

// Voiced speech: a glottal pulse train gliding around 120 Hz through three
// formants that move from vowel to vowel, in 4 Hz syllables.
Planar speech(int rate, std::size_t frames) {
  const double vowels[][3] = {{730, 1090, 2440}, {270, 2290, 3010}, {300, 870, 2240}, {530, 1840, 2480}};
  Planar out(1, std::vector<float>(frames));
  double phase = 0;
  for (std::size_t i = 0; i < frames; ++i) {
    const double t = double(i) / rate;
    const double f0 = 120 + 25 * std::sin(2 * kPi * 0.6 * t);
    phase += 2 * kPi * f0 / rate;
    const double position = t / 0.25;
    const auto v = static_cast<std::size_t>(position);
    const double blend = position - double(v);
    double formants[3];
    for (int j = 0; j < 3; ++j) formants[j] = vowels[v % 4][j] * (1 - blend) + vowels[(v + 1) % 4][j] * blend;
    double value = 0;
    for (int k = 1; k * f0 < 4500; ++k) {
      const double f = k * f0;
      double gain = 0;
      for (int j = 0; j < 3; ++j) gain += 1 / (1 + std::pow((f - formants[j]) / (60 + 20 * j), 2));
      value += gain / k * std::sin(k * phase);
    }
    out[0][i] = static_cast<float>(0.15 * value * (0.55 - 0.45 * std::cos(2 * kPi * 4 * t)));
  }
  return out;
}

// Third-octave band levels (dB) of the long-term spectrum of x[from, from + count).
std::vector<double> bandLevels(const std::vector<float>& x, std::size_t from, std::size_t count, int rate) {
  const std::size_t n = 4096;
  HalfBinRealFft fft;
  fft.configure(n);
  std::vector<float> frame(n), spectrum(n);
  std::vector<double> power(n / 2, 0.0);
  for (std::size_t at = from; at + n <= from + count; at += n / 2) {
    for (std::size_t i = 0; i < n; ++i) frame[i] = x[at + i] * float(0.5 - 0.5 * std::cos(2 * kPi * double(i) / double(n)));
    fft.forward(frame.data(), spectrum.data());
    for (std::size_t k = 0; k < n / 2; ++k) power[k] += double(spectrum[2 * k]) * spectrum[2 * k] + double(spectrum[2 * k + 1]) * spectrum[2 * k + 1];
  }
  std::vector<double> bands;
  for (double lo = 100; lo < 4000; lo *= std::pow(2.0, 1.0 / 3)) {
    const double hi = lo * std::pow(2.0, 1.0 / 3);
    double sum = 0;
    for (std::size_t k = 0; k < n / 2; ++k) {
      const double f = (double(k) + 0.5) * rate / double(n);
      if (f >= lo && f < hi) sum += power[k];
    }
    bands.push_back(10 * std::log10(sum / double(count) + 1e-30));
  }
  return bands;
}

void speechSpectrum(int rate) {
  std::printf("speech (synthetic vowels): RMS difference of third-octave band levels, 100 Hz - 4 kHz\n");
  const std::size_t inputFrames = 6 * static_cast<std::size_t>(rate);
  const Planar in = speech(rate, inputFrames);
  const std::vector<double> reference = bandLevels(in[0], rate, inputFrames - 2 * rate, rate);
  for (const Setting& s : kSettings) {
    const auto outputFrames = static_cast<std::size_t>(double(inputFrames - 4096) / s.speed);
    Planar out = run(in, rate, s.speed, s.semitones, outputFrames);
    const std::size_t from = rate, count = outputFrames - 2 * rate;
    // Transposition moves the spectrum; compare the formant envelope only at speed changes.
    if (s.semitones != 0.0f) continue;
    std::vector<double> got = bandLevels(out[0], from, count, rate);
    double sum = 0;
    for (std::size_t b = 0; b < got.size(); ++b) sum += (got[b] - reference[b]) * (got[b] - reference[b]);
    std::printf("  %-14s %5.2f dB\n", s.name, std::sqrt(sum / double(got.size())));
  }
}

// A held 441 Hz tone: standard deviation over mean of its level in 30 ms windows.
void levelFlutter(int rate) {
  std::printf("level flutter of a held tone (std/mean of 30 ms RMS)\n");
  for (double speed : {0.2, 0.25, 0.4, 0.5, 0.8}) {
    const std::size_t outputFrames = 6 * static_cast<std::size_t>(rate);
    Planar out = run(tone(441.0, rate, inputFor(outputFrames, speed), 0.5f, {0.0}), rate, speed, 0.0f, outputFrames);
    const std::size_t window = static_cast<std::size_t>(0.03 * rate);
    std::vector<double> levels;
    for (std::size_t at = 2 * static_cast<std::size_t>(rate); at + window <= outputFrames; at += window) {
      levels.push_back(rms(out[0], at, window));
    }
    double mean = 0, square = 0;
    for (double l : levels) mean += l;
    mean /= double(levels.size());
    for (double l : levels) square += (l - mean) * (l - mean);
    std::printf("  speed %-5.2f %5.1f%%\n", speed, 100 * std::sqrt(square / double(levels.size())) / mean);
  }
}

}  // namespace

int main() {
  partialTable("chord 220/262/330 Hz at 0.2 each, 44.1 kHz (pitch error, level change)",
               {{220.0, 0.2f}, {261.63, 0.2f}, {329.63, 0.2f}}, 44100);
  partialTable("the same chord at 48 kHz", {{220.0, 0.2f}, {261.63, 0.2f}, {329.63, 0.2f}}, 48000);
  partialTable("bass low E with harmonics, 44.1 kHz",
               {{41.2, 0.3f}, {82.4, 0.15f}, {123.6, 0.1f}, {164.8, 0.075f}, {206.0, 0.06f}}, 44100);
  clickTable(44100);
  speechSpectrum(44100);
  levelFlutter(44100);
  return 0;
}
