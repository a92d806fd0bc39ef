// `tavorin stretch IN OUT [--speed S] [--semitones T]`: streams an audio file
// through the stretch engine the way the app's player does (chunks of 1024
// output frames, speed·1024 input frames each) and writes the result.
#include <sndfile.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "command.h"
#include "stretch_engine.h"

namespace tavorin::cli {
namespace {

constexpr std::size_t kChunk = 1024;  // output frames per call, a player's buffer

struct SndfileCloser {
  void operator()(SNDFILE* file) const { sf_close(file); }
};
using SoundFile = std::unique_ptr<SNDFILE, SndfileCloser>;

struct Options {
  const char* input = nullptr;
  const char* output = nullptr;
  double speed = 1.0;
  float semitones = 0.0f;
};

int usageError(const char* message) {
  std::fprintf(stderr, "tavorin stretch: %s\nusage: tavorin stretch IN.wav OUT.wav [--speed S] [--semitones T]\n",
               message);
  return 2;
}

bool parseNumber(const char* text, double& value) {
  char* end = nullptr;
  value = std::strtod(text, &end);
  return end != text && *end == '\0' && std::isfinite(value);
}

// Returns 0 on success, else the exit status after printing the problem.
int parseOptions(int argc, char** argv, Options& options) {
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    if (std::strcmp(arg, "--speed") == 0 || std::strcmp(arg, "--semitones") == 0) {
      double value = 0;
      if (i + 1 >= argc || !parseNumber(argv[i + 1], value)) return usageError("expected a number after an option");
      if (arg[2] == 's' && arg[3] == 'p') {
        if (value <= 0 || value > 16) return usageError("--speed must be above 0 and at most 16");
        options.speed = value;
      } else {
        // The range the engine serves well: beyond three octaves up, spurious
        // tones come within a few dB of the transposed one.
        if (std::fabs(value) > stretch::StretchEngine::kMaxTranspose) {
          return usageError("--semitones must be within ±36");
        }
        options.semitones = static_cast<float>(value);
      }
      ++i;
    } else if (arg[0] == '-' && arg[1] != '\0') {
      return usageError((std::string("unknown option ") + arg).c_str());
    } else if (!options.input) {
      options.input = arg;
    } else if (!options.output) {
      options.output = arg;
    } else {
      return usageError("too many arguments");
    }
  }
  if (!options.input || !options.output) return usageError("expected an input and an output file");
  return 0;
}

// Redrawn in place on a terminal; elsewhere (logs) drawn once, when done.
void drawProgress(std::size_t done, std::size_t total, int& shown) {
  const int percent = total == 0 ? 100 : static_cast<int>(100 * std::min(done, total) / total);
  if (percent == shown) return;
  static const bool terminal = isatty(fileno(stderr)) != 0;
  if (!terminal && percent < 100) return;
  shown = percent;
  char bar[41];
  const int filled = percent * 40 / 100;
  for (int i = 0; i < 40; ++i) bar[i] = i < filled ? '#' : '.';
  bar[40] = '\0';
  std::fprintf(stderr, "\r[%s] %3d%%", bar, percent);
  if (percent == 100) std::fputc('\n', stderr);
  std::fflush(stderr);
}

int stretchCommand(int argc, char** argv) {
  Options options;
  if (int status = parseOptions(argc, argv, options)) return status;

  SF_INFO inInfo{};
  SoundFile in(sf_open(options.input, SFM_READ, &inInfo));
  if (!in) {
    std::fprintf(stderr, "tavorin stretch: cannot read '%s': %s\n", options.input, sf_strerror(nullptr));
    return 1;
  }
  if (inInfo.channels < 1 || inInfo.channels > stretch::StretchEngine::kMaxChannels ||
      inInfo.samplerate < stretch::StretchEngine::kMinSampleRate ||
      inInfo.samplerate > stretch::StretchEngine::kMaxSampleRate) {
    std::fprintf(stderr, "tavorin stretch: '%s' has %d channels at %d Hz; need 1-%d channels at %d-%d Hz\n",
                 options.input, inInfo.channels, inInfo.samplerate, stretch::StretchEngine::kMaxChannels,
                 stretch::StretchEngine::kMinSampleRate, stretch::StretchEngine::kMaxSampleRate);
    return 1;
  }
  SF_INFO outInfo{};
  outInfo.samplerate = inInfo.samplerate;
  outInfo.channels = inInfo.channels;
  outInfo.format = SF_FORMAT_WAV | (inInfo.format & SF_FORMAT_SUBMASK);
  if (!sf_format_check(&outInfo)) outInfo.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
  SoundFile out(sf_open(options.output, SFM_WRITE, &outInfo));
  if (!out) {
    std::fprintf(stderr, "tavorin stretch: cannot write '%s': %s\n", options.output, sf_strerror(nullptr));
    return 1;
  }
  // Stretching moves peaks: a signal near full scale can come out slightly
  // above it. Integer formats clip it there instead of wrapping around.
  sf_command(out.get(), SFC_SET_CLIPPING, nullptr, SF_TRUE);

  const auto channels = static_cast<std::size_t>(inInfo.channels);
  const auto inputFrames = static_cast<std::size_t>(inInfo.frames);
  stretch::StretchEngine engine;
  engine.configure(inInfo.channels, inInfo.samplerate);
  engine.setTranspose(options.semitones);

  // Output sample t reflects input near (t - outputLatency)·speed - inputLatency,
  // so the first `skip` output frames precede the file's first sample.
  const auto skip = static_cast<std::size_t>(
      std::llround(engine.outputLatency() + engine.inputLatency() / options.speed));
  const auto wanted = static_cast<std::size_t>(std::llround(static_cast<double>(inputFrames) / options.speed));

  const std::size_t maxInput = static_cast<std::size_t>(std::ceil(kChunk * options.speed)) + 2;
  std::vector<float> interleavedIn(maxInput * channels), interleavedOut(kChunk * channels);
  std::vector<std::vector<float>> planarIn(channels, std::vector<float>(maxInput));
  std::vector<std::vector<float>> planarOut(channels, std::vector<float>(kChunk));
  std::vector<const float*> inPtrs(channels);
  std::vector<float*> outPtrs(channels);
  for (std::size_t ch = 0; ch < channels; ++ch) {
    inPtrs[ch] = planarIn[ch].data();
    outPtrs[ch] = planarOut[ch].data();
  }

  const auto cpuStart = std::clock();
  std::size_t produced = 0, written = 0, consumed = 0;
  int shown = -1;
  while (written < wanted) {
    const auto until = static_cast<std::size_t>(std::llround(static_cast<double>(produced + kChunk) * options.speed));
    const std::size_t take = until - consumed;
    std::fill(interleavedIn.begin(), interleavedIn.end(), 0.0f);  // zeros past the end of the file
    if (consumed < inputFrames) {
      sf_readf_float(in.get(), interleavedIn.data(), static_cast<sf_count_t>(std::min(take, inputFrames - consumed)));
    }
    for (std::size_t i = 0; i < take; ++i) {
      for (std::size_t ch = 0; ch < channels; ++ch) planarIn[ch][i] = interleavedIn[i * channels + ch];
    }
    engine.process(inPtrs.data(), take, outPtrs.data(), kChunk);
    consumed = until;

    // Drop the latency at the start, stop at the stretched length.
    const std::size_t from = produced < skip ? std::min(kChunk, skip - produced) : 0;
    const std::size_t count = std::min(kChunk - from, wanted - written);
    for (std::size_t i = 0; i < count; ++i) {
      for (std::size_t ch = 0; ch < channels; ++ch) interleavedOut[i * channels + ch] = planarOut[ch][from + i];
    }
    if (count > 0 && sf_writef_float(out.get(), interleavedOut.data(), static_cast<sf_count_t>(count)) !=
                         static_cast<sf_count_t>(count)) {
      std::fprintf(stderr, "\ntavorin stretch: writing '%s' failed: %s\n", options.output, sf_strerror(out.get()));
      return 1;
    }
    written += count;
    produced += kChunk;
    drawProgress(written, wanted, shown);
  }
  const double cpu = static_cast<double>(std::clock() - cpuStart) / CLOCKS_PER_SEC;
  const double seconds = static_cast<double>(inputFrames) / inInfo.samplerate;
  std::printf("stretched %s (%.2f s, %zu ch, %d Hz) to %s (%.2f s) at speed %g, %+g semitones: %.3f s CPU, %.0fx real time\n",
              options.input, seconds, channels, inInfo.samplerate, options.output,
              static_cast<double>(written) / inInfo.samplerate, options.speed, options.semitones, cpu,
              cpu > 0 ? seconds / cpu : 0.0);
  return 0;
}

}  // namespace

TAVORIN_COMMAND("stretch", "IN.wav OUT.wav [--speed S] [--semitones T]  time-stretch and transpose a file",
                stretchCommand);

}  // namespace tavorin::cli
