// Drives the JNI library through its eight exports with a JNIEnv of our own,
// as a JVM would: every bad call must raise its Java exception, and a fixed
// input at four settings is stretched.
//   stretch_jni_host LIBRARY                  checks only
//   stretch_jni_host LIBRARY --write DIR      also writes each setting's output to DIR/<name>.f32
//   stretch_jni_host LIBRARY --compare DIR    also compares each output with DIR/<name>.f32
// The Linux build writes the reference; the Windows build, under Wine,
// compares with it. Exits non-zero at any failure.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "minimal_jni_env.h"
#include "stretcher_library.h"

using namespace tavorin::stretch::jni_host;

namespace {

constexpr int kRate = 44100;
constexpr int kChunk = 1024;
constexpr int kOutputFrames = 2 * kRate;
int failures = 0;

// How closely two builds' outputs must agree, as RMS of the difference over
// RMS of the reference. The math libraries differ in the last bits (the
// transforms' twiddles come from single-precision sine and cosine), and the
// phase each block carries into the next lets that add up over two seconds:
// measured 2e-5 to 2e-4 between the mingw build under Wine and Linux.
constexpr double kMatch = 1e-3;

void expect(bool condition, const std::string& what) {
  std::printf("%s: %s\n", condition ? "ok" : "FAILED", what.c_str());
  if (!condition) ++failures;
}

// Stereo input built from exactly rounded float operations only (a rotating
// phasor per tone, an integer noise generator), so that every platform makes
// the same samples bit for bit: a chord with a bass note, and noise bursts.
std::vector<float> fixedInput(int frames) {
  struct Phasor {
    float re, im, c, s, gain;
  };
  // cos and sin of 2π·f/44100 for 82.4, 220, 261.63 and 329.63 Hz.
  Phasor tones[] = {{1, 0, 0.99986042f, 0.01174001f, 0.25f},
                    {1, 0, 0.99900524f, 0.04459278f, 0.15f},
                    {1, 0, 0.99859353f, 0.05301839f, 0.15f},
                    {1, 0, 0.99776846f, 0.06676874f, 0.15f}};
  std::vector<float> out(2 * static_cast<std::size_t>(frames));
  unsigned noise = 12345;
  for (int i = 0; i < frames; ++i) {
    float left = 0, right = 0;
    for (int k = 0; k < 4; ++k) {
      Phasor& p = tones[k];
      const float re = p.re * p.c - p.im * p.s, im = p.re * p.s + p.im * p.c;
      p.re = re, p.im = im;
      left += p.gain * p.im;
      right += p.gain * (k % 2 ? p.re : p.im);
    }
    if (i % 22050 < 2205) {
      noise = noise * 1664525u + 1013904223u;
      left += 0.1f * (static_cast<float>(noise >> 8) * (1.0f / 8388608.0f) - 1.0f);
    }
    out[2 * i] = left;
    out[2 * i + 1] = right;
  }
  return out;
}

struct Setting {
  const char* name;
  double speed;
  float semitones;
};

// Only blocks whose time factor exceeds 2 draw random numbers. At these
// settings that is the very first block after creation (its time factor is
// the hop, since no input has advanced yet); it analyses an empty history,
// so every term the draws weight is zero and the output does not depend on
// them. So these outputs are the same on every run and every platform.
const Setting kSettings[] = {
    {"speed-0.8", 0.8, 0.0f}, {"speed-1.25", 1.25, 0.0f}, {"plus-3-semitones", 1.0, 3.0f}, {"minus-3-semitones", 1.0, -3.0f}};

std::vector<float> stretch(const StretcherLibrary& lib, MinimalJniEnv& jni, const Setting& setting) {
  JNIEnv* env = jni.env();
  const jlong handle = lib.create(env, nullptr, 2, kRate);
  lib.setTranspose(env, nullptr, handle, setting.semitones);
  const int inputFrames = static_cast<int>((kOutputFrames + kChunk) * setting.speed) + kChunk;
  FloatArray input, output;
  const std::vector<float> all = fixedInput(inputFrames);
  output.data.resize(2 * kChunk);
  std::vector<float> result;
  long consumed = 0;
  for (int done = 0; done < kOutputFrames; done += kChunk) {
    const long until = std::lround((done + kChunk) * setting.speed);
    const int take = static_cast<int>(until - consumed);
    input.data.assign(all.begin() + 2 * consumed, all.begin() + 2 * until);
    lib.process(env, nullptr, handle, &input, take, &output, kChunk);
    result.insert(result.end(), output.data.begin(), output.data.end());
    consumed = until;
  }
  lib.destroy(env, nullptr, handle);
  return result;
}

// Each bad call raises its exception and nothing else happens.
void checkBadCalls(const StretcherLibrary& lib, MinimalJniEnv& jni) {
  JNIEnv* env = jni.env();
  const std::string illegalArgument = "java/lang/IllegalArgumentException";
  const std::string nullPointer = "java/lang/NullPointerException";
  const std::string illegalState = "java/lang/IllegalStateException";
  const jlong live = lib.create(env, nullptr, 2, kRate);
  expect(live != 0 && jni.takeException().empty(), "nativeCreate(2, 44100) gives a handle");
  expect(lib.inputLatency(env, nullptr, live) == 2646 && lib.outputLatency(env, nullptr, live) == 2646,
         "latencies at 44.1 kHz are 2646");
  FloatArray shortArray, full;
  shortArray.data.resize(2 * 100 - 1);
  full.data.resize(2 * 100);
  const jlong gone = lib.create(env, nullptr, 1, 48000);
  lib.destroy(env, nullptr, gone);

  struct Case {
    const char* what;
    std::string exception;
    void (*call)(const StretcherLibrary&, JNIEnv*, jlong, jlong, FloatArray&, FloatArray&);
  };
  const Case cases[] = {
      {"input shorter than frames × channels", illegalArgument,
       [](auto& l, JNIEnv* e, jlong h, jlong, FloatArray& s, FloatArray& f) { l.process(e, nullptr, h, &s, 100, &f, 100); }},
      {"output shorter than frames × channels", illegalArgument,
       [](auto& l, JNIEnv* e, jlong h, jlong, FloatArray& s, FloatArray& f) { l.process(e, nullptr, h, &f, 100, &s, 100); }},
      {"null input", nullPointer,
       [](auto& l, JNIEnv* e, jlong h, jlong, FloatArray&, FloatArray& f) { l.process(e, nullptr, h, nullptr, 0, &f, 100); }},
      {"negative frames", illegalArgument,
       [](auto& l, JNIEnv* e, jlong h, jlong, FloatArray&, FloatArray& f) { l.seek(e, nullptr, h, &f, -1, 1.0); }},
      {"channels 0", illegalArgument,
       [](auto& l, JNIEnv* e, jlong, jlong, FloatArray&, FloatArray&) { l.create(e, nullptr, 0, 44100); }},
      {"sample rate 33 Hz", illegalArgument,
       [](auto& l, JNIEnv* e, jlong, jlong, FloatArray&, FloatArray&) { l.create(e, nullptr, 2, 33); }},
      {"transposition NaN", illegalArgument,
       [](auto& l, JNIEnv* e, jlong h, jlong, FloatArray&, FloatArray&) { l.setTranspose(e, nullptr, h, std::nanf("")); }},
      {"a call after nativeDestroy", illegalState,
       [](auto& l, JNIEnv* e, jlong, jlong g, FloatArray&, FloatArray& f) { l.process(e, nullptr, g, &f, 100, &f, 100); }},
      {"nativeDestroy twice", illegalState,
       [](auto& l, JNIEnv* e, jlong, jlong g, FloatArray&, FloatArray&) { l.destroy(e, nullptr, g); }},
      {"an invented handle", illegalState,
       [](auto& l, JNIEnv* e, jlong, jlong, FloatArray&, FloatArray&) { l.reset(e, nullptr, 12345); }},
  };
  for (const Case& c : cases) {
    c.call(lib, env, live, gone, shortArray, full);
    const std::string thrown = jni.takeException();
    expect(thrown == c.exception, std::string(c.what) + " throws " + c.exception + " (got '" + thrown + "')");
  }
  lib.destroy(env, nullptr, 0);
  expect(jni.takeException().empty(), "nativeDestroy(0) does nothing");
  lib.destroy(env, nullptr, live);
}

bool readFloats(const std::string& path, std::vector<float>& values) {
  FILE* file = std::fopen(path.c_str(), "rb");
  if (!file) return false;
  float v;
  while (std::fread(&v, sizeof v, 1, file) == 1) values.push_back(v);
  std::fclose(file);
  return true;
}

bool writeFloats(const std::string& path, const std::vector<float>& values) {
  FILE* file = std::fopen(path.c_str(), "wb");
  if (!file) return false;
  const bool ok = std::fwrite(values.data(), sizeof(float), values.size(), file) == values.size();
  return std::fclose(file) == 0 && ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 && argc != 4) {
    std::fprintf(stderr, "usage: stretch_jni_host LIBRARY [--write DIR | --compare DIR]\n");
    return 2;
  }
  const std::string mode = argc == 4 ? argv[2] : "", dir = argc == 4 ? argv[3] : "";
  StretcherLibrary lib;
  std::string error;
  if (!loadStretcherLibrary(argv[1], lib, error)) {
    std::printf("FAILED: loading %s: %s\n", argv[1], error.c_str());
    return 1;
  }
  MinimalJniEnv jni;
  checkBadCalls(lib, jni);
  for (const Setting& setting : kSettings) {
    const std::vector<float> output = stretch(lib, jni, setting);
    double peak = 0;
    for (float v : output) peak = std::max(peak, std::fabs(double(v)));
    expect(jni.takeException().empty() && peak > 0.1 && peak < 2, std::string(setting.name) + " sounds (peak " +
                                                                        std::to_string(peak) + ")");
    const std::string path = dir + "/" + setting.name + ".f32";
    if (mode == "--write") expect(writeFloats(path, output), "wrote " + path);
    if (mode == "--compare") {
      std::vector<float> reference;
      expect(readFloats(path, reference) && reference.size() == output.size(), "read " + path);
      if (reference.size() != output.size()) continue;
      double worst = 0, difference = 0, level = 0;
      for (std::size_t i = 0; i < output.size(); ++i) {
        const double d = double(output[i]) - reference[i];
        worst = std::max(worst, std::fabs(d));
        difference += d * d;
        level += double(reference[i]) * reference[i];
      }
      const double relative = std::sqrt(difference / level);
      char line[200];
      std::snprintf(line, sizeof line, "%s matches the reference (difference %.2g of its RMS, largest %.2g)",
                    setting.name, relative, worst);
      expect(relative <= kMatch, line);
    }
  }
  expect(jni.criticalViolations() == 0, "no JNI call while an array is pinned");
  return failures == 0 ? 0 : 1;
}
