// CPU time to stretch 60 s of stereo 44.1 kHz test music at speed 0.8 and
// +3 semitones: this engine against Rubber Band R2 and R3 (real-time mode)
// and SoundTouch, same input, same run, each fed in player-sized chunks.
#include <rubberband/RubberBandStretcher.h>
#include <soundtouch/SoundTouch.h>
#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <vector>

#include "stretch_engine.h"
#include "test_music.h"

namespace {

constexpr int kRate = 44100;
constexpr double kSeconds = 60.0;
constexpr double kSpeed = 0.8;
constexpr float kSemitones = 3.0f;
constexpr std::size_t kChunk = 1024;  // output frames per call, as a player asks

using Music = std::vector<std::vector<float>>;

// Counts processor time of the calling thread, so time spent waiting while other programs run is
// left out. Work an engine handed to threads of its own would not be seen either.
double threadCpuSeconds() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Runs `body` and returns its CPU seconds and the frames it produced.
struct Result {
  double cpu;
  std::size_t frames;
};

// The engines are built inside `body`, so their construction and setup are part of the figure.
Result timed(const std::function<std::size_t()>& body) {
  double start = threadCpuSeconds();
  std::size_t frames = body();
  return {threadCpuSeconds() - start, frames};
}

// Output size is fixed at kChunk per call and the input varies to give the speed. The frame count
// is therefore whole chunks, and includes whatever the engine puts out before the music begins.
std::size_t runOurs(const Music& music) {
  tavorin::stretch::StretchEngine engine;
  engine.configure(2, kRate);
  engine.setTranspose(kSemitones);
  const std::size_t total = music[0].size();
  std::vector<std::vector<float>> out(2, std::vector<float>(kChunk));
  float* outputs[] = {out[0].data(), out[1].data()};
  std::size_t consumed = 0, produced = 0;
  for (std::size_t call = 0; consumed < total; ++call) {
    // Rounds the running total, not each step, so the error does not pile up. 1024 output frames
    // need 819.2 input frames: the totals are 819, 1638 and 2458, so the calls take 819, 819 and
    // 820. Rounding each call alone would take 819 every time and drift from the speed.
    auto until = static_cast<std::size_t>(std::llround(static_cast<double>((call + 1) * kChunk) * kSpeed));
    std::size_t n = std::min(until, total) - consumed;
    const float* inputs[] = {music[0].data() + consumed, music[1].data() + consumed};
    engine.process(inputs, n, outputs, kChunk);
    consumed += n;
    produced += kChunk;
  }
  return produced;
}

std::size_t runRubberBand(const Music& music, RubberBand::RubberBandStretcher::Options engineOption) {
  using RubberBand::RubberBandStretcher;
  // Rubber Band takes a time ratio of output to input, so speed 0.8 becomes 1.25. Three semitones
  // become a frequency factor of 2^(3/12), about 1.189.
  RubberBandStretcher stretcher(kRate, 2, RubberBandStretcher::OptionProcessRealTime | engineOption, 1.0 / kSpeed,
                                std::pow(2.0, kSemitones / 12.0));
  stretcher.setMaxProcessSize(kChunk);
  const std::size_t total = music[0].size();
  std::vector<std::vector<float>> out(2, std::vector<float>(kChunk));
  float* outputs[] = {out[0].data(), out[1].data()};
  std::size_t consumed = 0, produced = 0;
  while (consumed < total) {
    // The engine may ask for 0 frames, and at least 1 is fed so that the loop moves on. The upper
    // limit keeps to the size promised by setMaxProcessSize.
    std::size_t want = std::min<std::size_t>(std::max<std::size_t>(stretcher.getSamplesRequired(), 1), kChunk);
    std::size_t n = std::min(want, total - consumed);
    const float* inputs[] = {music[0].data() + consumed, music[1].data() + consumed};
    // Advanced after the input pointers are taken but before process(), so the final flag comes
    // out true on exactly the last block.
    consumed += n;
    stretcher.process(inputs, n, consumed == total);
    // Emptied after each block, at most kChunk frames at a time, which is what `out` holds.
    // available() turns negative once the final output has been taken, and that ends the loop too.
    while (stretcher.available() > 0) {
      produced += stretcher.retrieve(outputs, std::min<std::size_t>(stretcher.available(), kChunk));
    }
  }
  return produced;
}

std::size_t runSoundTouch(const Music& music) {
  soundtouch::SoundTouch touch;
  touch.setSampleRate(kRate);
  touch.setChannels(2);
  touch.setTempo(kSpeed);
  touch.setPitchSemiTones(kSemitones);
  const std::size_t total = music[0].size();
  std::vector<float> interleaved(2 * kChunk), out(2 * kChunk);
  std::size_t consumed = 0, produced = 0;
  while (consumed < total) {
    std::size_t n = std::min(kChunk, total - consumed);
    // SoundTouch wants left and right alternating in one buffer, so this copying counts towards
    // its time. putSamples is given frames, not single values: n, not 2 * n.
    for (std::size_t i = 0; i < n; ++i) {
      interleaved[2 * i] = music[0][consumed + i];
      interleaved[2 * i + 1] = music[1][consumed + i];
    }
    touch.putSamples(interleaved.data(), static_cast<unsigned>(n));
    consumed += n;
    while (unsigned got = touch.receiveSamples(out.data(), kChunk)) produced += got;
  }
  // Pushes out what is still held inside, which would otherwise be missing from the frame count,
  // and so needs a second round of receiving.
  touch.flush();
  while (unsigned got = touch.receiveSamples(out.data(), kChunk)) produced += got;
  return produced;
}

}  // namespace

int main(int argc, char** argv) {
  // Rounds of all four contenders in turn; each keeps its best round, so that
  // load from other work on the machine hits every contender alike.
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  // Made once, outside the timed part, and read by all contenders.
  const Music music = tavorin::stretch::bench::testMusic(kSeconds, kRate);
  struct Entry {
    const char* name;
    std::function<std::size_t()> run;
    // Larger than any real time, so the first round replaces it.
    Result best{1e30, 0};
  };
  Entry entries[] = {
      {"tavorin", [&] { return runOurs(music); }},
      {"Rubber Band R2 (faster)",
       [&] { return runRubberBand(music, RubberBand::RubberBandStretcher::OptionEngineFaster); }},
      {"Rubber Band R3 (finer)",
       [&] { return runRubberBand(music, RubberBand::RubberBandStretcher::OptionEngineFiner); }},
      {"SoundTouch", [&] { return runSoundTouch(music); }},
  };
  for (int round = 0; round < rounds; ++round) {
    for (Entry& e : entries) {
      Result r = timed(e.run);
      // The whole result is replaced, so the printed frames belong to the same round as the time.
      if (r.cpu < e.best.cpu) e.best = r;
    }
  }
  std::printf("%.0f s of stereo %d Hz test music, speed %.1f, %+.0f semitones, %zu-frame calls, best of %d rounds\n",
              kSeconds, kRate, kSpeed, double(kSemitones), kChunk, rounds);
  std::printf("%-26s %10s %12s %12s\n", "engine", "CPU s", "x real time", "out frames");
  for (const Entry& e : entries) {
    // Seconds of music per second of processor time: 0.3 s for the 60 s would print 200.0.
    std::printf("%-26s %10.3f %12.1f %12zu\n", e.name, e.best.cpu, kSeconds / e.best.cpu, e.best.frames);
  }
  // The ratios pick contenders by position, so a change to the order of `entries` has to be
  // carried over here. The goals are printed for the reader and do not affect the exit code.
  const double ours = entries[0].best.cpu;
  std::printf("ours / Rubber Band R2: %.3f (goal ≤ 0.2)\n", ours / entries[1].best.cpu);
  std::printf("ours / Rubber Band R3: %.3f (goal ≤ 0.1)\n", ours / entries[2].best.cpu);
  std::printf("ours / SoundTouch:     %.2f (goal ≤ 4)\n", ours / entries[3].best.cpu);
  return 0;
}
