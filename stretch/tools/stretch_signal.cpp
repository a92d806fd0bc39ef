// Test signals for the demo and tests: writes a tone, a chord, a sweep near
// full scale or the benchmark's test music as a 16-bit WAV file, and
// describes a WAV file (length, strongest partial, level).
//   stretch_signal tone|chord|sweep|music OUT.wav SECONDS
//   stretch_signal describe FILE.wav
#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "half_bin_real_fft.h"
#include "test_music.h"

namespace {

constexpr int kRate = 44100;
constexpr double kTwoPi = 6.283185307179586;

int write(const char* kind, const char* path, double seconds) {
  const auto frames = static_cast<std::size_t>(seconds * kRate);
  std::vector<std::vector<float>> planar;
  if (std::strcmp(kind, "music") == 0) {
    planar = tavorin::stretch::bench::testMusic(seconds, kRate);
  } else if (std::strcmp(kind, "sweep") == 0) {
    // 100 Hz to 5 kHz, exponentially, at -0.26 dBFS.
    planar.assign(2, std::vector<float>(frames));
    const double rate = std::log(50.0) / seconds;
    for (std::size_t i = 0; i < frames; ++i) {
      const double t = static_cast<double>(i) / kRate;
      const double phase = kTwoPi * 100.0 * (std::exp(rate * t) - 1.0) / rate;
      planar[0][i] = planar[1][i] = static_cast<float>(0.9705 * std::sin(phase));
    }
  } else {
    const bool chord = std::strcmp(kind, "chord") == 0;
    if (!chord && std::strcmp(kind, "tone") != 0) return 2;
    const double notes[] = {220.0, 261.63, 329.63};  // A minor
    planar.assign(2, std::vector<float>(frames));
    for (std::size_t i = 0; i < frames; ++i) {
      const double t = static_cast<double>(i) / kRate;
      double v = 0;
      if (chord) {
        for (double f : notes) v += 0.2 * std::sin(kTwoPi * f * t) + 0.06 * std::sin(2 * kTwoPi * f * t);
      } else {
        v = 0.5 * std::sin(kTwoPi * 441.0 * t);
      }
      planar[0][i] = planar[1][i] = static_cast<float>(v);
    }
  }
  SF_INFO info{};
  info.samplerate = kRate;
  info.channels = 2;
  info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  SNDFILE* file = sf_open(path, SFM_WRITE, &info);
  if (!file) {
    std::fprintf(stderr, "stretch_signal: cannot write '%s': %s\n", path, sf_strerror(nullptr));
    return 1;
  }
  std::vector<float> interleaved(2 * frames);
  for (std::size_t i = 0; i < frames; ++i) {
    interleaved[2 * i] = planar[0][i];
    interleaved[2 * i + 1] = planar[1][i];
  }
  sf_writef_float(file, interleaved.data(), static_cast<sf_count_t>(frames));
  sf_close(file);
  std::printf("wrote %s: %s, %.1f s, stereo, %d Hz\n", path, kind, seconds, kRate);
  return 0;
}

int describe(const char* path) {
  SF_INFO info{};
  SNDFILE* file = sf_open(path, SFM_READ, &info);
  if (!file) {
    std::fprintf(stderr, "stretch_signal: cannot read '%s': %s\n", path, sf_strerror(nullptr));
    return 1;
  }
  std::vector<float> interleaved(static_cast<std::size_t>(info.frames) * info.channels);
  sf_readf_float(file, interleaved.data(), info.frames);
  sf_close(file);
  const std::size_t frames = static_cast<std::size_t>(info.frames);
  std::vector<float> left(frames);
  double sum = 0;
  for (std::size_t i = 0; i < frames; ++i) {
    left[i] = interleaved[i * info.channels];
    sum += double(left[i]) * left[i];
  }
  const double levelDb = 10 * std::log10(sum / double(frames) + 1e-30);
  // Strongest partials of the middle of the file, from a Hann-windowed long transform.
  std::size_t n = 65536;
  while (n > 1024 && n > frames) n /= 2;
  std::string partials;
  if (frames >= n) {
    tavorin::stretch::HalfBinRealFft fft;
    fft.configure(n);
    std::vector<float> windowed(n), spectrum(n);
    const std::size_t from = (frames - n) / 2;
    for (std::size_t i = 0; i < n; ++i) {
      windowed[i] = left[from + i] * static_cast<float>(0.5 - 0.5 * std::cos(kTwoPi * double(i) / double(n)));
    }
    fft.forward(windowed.data(), spectrum.data());
    std::vector<double> power(n / 2);
    for (std::size_t k = 0; k < n / 2; ++k) {
      power[k] = double(spectrum[2 * k]) * spectrum[2 * k] + double(spectrum[2 * k + 1]) * spectrum[2 * k + 1];
    }
    // The three strongest local maxima, louder first.
    std::vector<std::size_t> peaks;
    for (std::size_t k = 1; k + 1 < n / 2; ++k) {
      if (power[k] > power[k - 1] && power[k] >= power[k + 1]) peaks.push_back(k);
    }
    std::sort(peaks.begin(), peaks.end(), [&](std::size_t a, std::size_t b) { return power[a] > power[b]; });
    for (std::size_t i = 0; i < peaks.size() && i < 3; ++i) {
      char text[32];
      std::snprintf(text, sizeof text, "%s%.1f", i ? ", " : "", (double(peaks[i]) + 0.5) * info.samplerate / double(n));
      partials += text;
    }
  }
  std::printf("%s: %.2f s, %d ch, %d Hz, level %.1f dBFS, strongest partials %s Hz\n", path,
              double(frames) / info.samplerate, info.channels, info.samplerate, levelDb, partials.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "describe") == 0) return describe(argv[2]);
  if (argc == 4) {
    int status = write(argv[1], argv[2], std::atof(argv[3]));
    if (status != 2) return status;
  }
  std::fprintf(stderr, "usage: stretch_signal tone|chord|sweep|music OUT.wav SECONDS\n       stretch_signal describe FILE.wav\n");
  return 2;
}
