// The eight native methods of com.tavorin.audio.Stretcher. Host arrays are
// interleaved by frame (sample i of channel ch at i·C + ch); they are pinned
// only while being copied to or from the engine's planar staging buffers.
//
// Every argument is checked before any memory is touched, and a bad one
// becomes the exception a Java caller expects, with nothing else done:
//   IllegalArgumentException  channels outside 1…64, a sample rate outside
//                             8000…384000 Hz, a negative frame count, an
//                             array shorter than frames × channels, a
//                             transposition that is not finite or beyond ±36
//   NullPointerException      a null array
//   IllegalStateException     a handle that names no live engine (0, one
//                             already destroyed, one never issued), except
//                             nativeDestroy(0), which does nothing
//   OutOfMemoryError          an allocation that failed
// No C++ exception crosses into the JVM; one that is none of the above
// becomes a RuntimeException. An array the JVM cannot pin (it has then
// raised its own error) ends the call.
#include <jni.h>

#include <cmath>
#include <cstdint>
#include <exception>
#include <new>

#include "engine_handles.h"
#include "stretch_engine.h"

using tavorin::stretch::StretchEngine;
namespace engine_handles = tavorin::stretch::engine_handles;

namespace {

void throwJava(JNIEnv* env, const char* className, const char* message) {
  if (env->ExceptionCheck()) return;
  if (jclass type = env->FindClass(className)) env->ThrowNew(type, message);
}

void throwIllegalArgument(JNIEnv* env, const char* message) {
  throwJava(env, "java/lang/IllegalArgumentException", message);
}

// Runs `body`, turning whatever C++ exception it lets out into a Java one.
template <class Body>
void guarded(JNIEnv* env, Body&& body) {
  try {
    body();
  } catch (const std::bad_alloc&) {
    throwJava(env, "java/lang/OutOfMemoryError", "tavorinstretch: out of memory");
  } catch (const std::exception& e) {
    throwJava(env, "java/lang/RuntimeException", e.what());
  } catch (...) {
    throwJava(env, "java/lang/RuntimeException", "tavorinstretch: unexpected failure");
  }
}

StretchEngine* liveEngine(JNIEnv* env, jlong handle) {
  StretchEngine* engine = engine_handles::find(handle);
  if (!engine) {
    throwJava(env, "java/lang/IllegalStateException",
              "tavorinstretch: the handle names no live engine (destroyed, or never created)");
  }
  return engine;
}

// Whether `array` can hold `frames` frames of the engine's channels; throws
// the matching exception when not.
bool holdsFrames(JNIEnv* env, const StretchEngine& engine, jfloatArray array, jint frames, const char* name) {
  if (!array) {
    throwJava(env, "java/lang/NullPointerException", name);
    return false;
  }
  if (frames < 0) {
    throwIllegalArgument(env, "tavorinstretch: frame counts must not be negative");
    return false;
  }
  const std::int64_t needed = static_cast<std::int64_t>(frames) * engine.jniChannels;
  if (env->GetArrayLength(array) < needed) {
    throwIllegalArgument(env, "tavorinstretch: an array is shorter than frames × channels");
    return false;
  }
  return true;
}

// Grows the planar staging to at least these lengths (never shrinks it) and
// refreshes the pointer lists.
void prepare(StretchEngine& engine, std::size_t inputFrames, std::size_t outputFrames) {
  const auto c = static_cast<std::size_t>(engine.jniChannels);
  engine.inputBuffers.resize(c);
  engine.outputBuffers.resize(c);
  for (auto& buffer : engine.inputBuffers) {
    if (buffer.size() < inputFrames) buffer.resize(inputFrames, 0.0f);
  }
  for (auto& buffer : engine.outputBuffers) {
    if (buffer.size() < outputFrames) buffer.resize(outputFrames, 0.0f);
  }
  engine.inputPointers.resize(c);
  engine.outputPointers.resize(c);
  for (std::size_t ch = 0; ch < c; ++ch) {
    engine.inputPointers[ch] = engine.inputBuffers[ch].data();
    engine.outputPointers[ch] = engine.outputBuffers[ch].data();
  }
}

// The critical sections hold only these copies: no JNI call, nothing that throws.
bool deinterleaveInput(JNIEnv* env, StretchEngine& engine, jfloatArray input, std::size_t frames) {
  const auto c = static_cast<std::size_t>(engine.jniChannels);
  auto* samples = static_cast<const float*>(env->GetPrimitiveArrayCritical(input, nullptr));
  if (!samples) return false;
  for (std::size_t ch = 0; ch < c; ++ch) {
    float* planar = engine.inputBuffers[ch].data();
    for (std::size_t i = 0; i < frames; ++i) planar[i] = samples[i * c + ch];
  }
  env->ReleasePrimitiveArrayCritical(input, const_cast<float*>(samples), JNI_ABORT);
  return true;
}

void interleaveOutput(JNIEnv* env, StretchEngine& engine, jfloatArray output, std::size_t frames) {
  const auto c = static_cast<std::size_t>(engine.jniChannels);
  auto* samples = static_cast<float*>(env->GetPrimitiveArrayCritical(output, nullptr));
  if (!samples) return;
  for (std::size_t ch = 0; ch < c; ++ch) {
    const float* planar = engine.outputBuffers[ch].data();
    for (std::size_t i = 0; i < frames; ++i) samples[i * c + ch] = planar[i];
  }
  env->ReleasePrimitiveArrayCritical(output, samples, 0);
}

}  // namespace

extern "C" {

JNIEXPORT jlong JNICALL Java_com_tavorin_audio_Stretcher_nativeCreate(JNIEnv* env, jclass, jint channels,
                                                                      jint sampleRate) {
  if (channels < 1 || channels > StretchEngine::kMaxChannels) {
    throwIllegalArgument(env, "tavorinstretch: channels must be within 1…64");
    return 0;
  }
  if (sampleRate < StretchEngine::kMinSampleRate || sampleRate > StretchEngine::kMaxSampleRate) {
    throwIllegalArgument(env, "tavorinstretch: the sample rate must be within 8000…384000 Hz");
    return 0;
  }
  jlong handle = 0;
  guarded(env, [&] {
    auto engine = std::make_unique<StretchEngine>();
    engine->jniChannels = channels;
    engine->configure(channels, sampleRate);
    handle = engine_handles::add(std::move(engine));
    if (handle == 0) throw std::bad_alloc();  // the handle table is full
  });
  return handle;
}

JNIEXPORT void JNICALL Java_com_tavorin_audio_Stretcher_nativeDestroy(JNIEnv* env, jclass, jlong handle) {
  if (handle == 0) return;
  if (!engine_handles::remove(handle)) {
    throwJava(env, "java/lang/IllegalStateException",
              "tavorinstretch: the handle names no live engine (destroyed already, or never created)");
  }
}

JNIEXPORT jint JNICALL Java_com_tavorin_audio_Stretcher_nativeInputLatency(JNIEnv* env, jclass, jlong handle) {
  StretchEngine* engine = liveEngine(env, handle);
  return engine ? engine->inputLatency() : 0;
}

JNIEXPORT jint JNICALL Java_com_tavorin_audio_Stretcher_nativeOutputLatency(JNIEnv* env, jclass, jlong handle) {
  StretchEngine* engine = liveEngine(env, handle);
  return engine ? engine->outputLatency() : 0;
}

JNIEXPORT void JNICALL Java_com_tavorin_audio_Stretcher_nativeProcess(JNIEnv* env, jclass, jlong handle,
                                                                      jfloatArray input, jint inputFrames,
                                                                      jfloatArray output, jint outputFrames) {
  StretchEngine* engine = liveEngine(env, handle);
  if (!engine || !holdsFrames(env, *engine, input, inputFrames, "tavorinstretch: input is null") ||
      !holdsFrames(env, *engine, output, outputFrames, "tavorinstretch: output is null")) {
    return;
  }
  const auto in = static_cast<std::size_t>(inputFrames), out = static_cast<std::size_t>(outputFrames);
  guarded(env, [&] { prepare(*engine, in, out); });
  if (env->ExceptionCheck() || !deinterleaveInput(env, *engine, input, in)) return;
  // The stretching runs outside the critical sections.
  engine->process(engine->inputPointers.data(), in, engine->outputPointers.data(), out);
  interleaveOutput(env, *engine, output, out);
}

JNIEXPORT void JNICALL Java_com_tavorin_audio_Stretcher_nativeReset(JNIEnv* env, jclass, jlong handle) {
  if (StretchEngine* engine = liveEngine(env, handle)) engine->reset();
}

JNIEXPORT void JNICALL Java_com_tavorin_audio_Stretcher_nativeSeek(JNIEnv* env, jclass, jlong handle,
                                                                   jfloatArray input, jint inputFrames,
                                                                   jdouble playbackRate) {
  StretchEngine* engine = liveEngine(env, handle);
  if (!engine || !holdsFrames(env, *engine, input, inputFrames, "tavorinstretch: input is null")) return;
  const auto in = static_cast<std::size_t>(inputFrames);
  guarded(env, [&] { prepare(*engine, in, 1); });
  if (env->ExceptionCheck() || !deinterleaveInput(env, *engine, input, in)) return;
  engine->seek(engine->inputPointers.data(), in, playbackRate);
}

JNIEXPORT void JNICALL Java_com_tavorin_audio_Stretcher_nativeSetTranspose(JNIEnv* env, jclass, jlong handle,
                                                                           jfloat semitones) {
  StretchEngine* engine = liveEngine(env, handle);
  if (!engine) return;
  if (!(std::fabs(semitones) <= StretchEngine::kMaxTranspose)) {
    return throwIllegalArgument(env, "tavorinstretch: semitones must be finite and within ±36");
  }
  engine->setTranspose(semitones);
}

}  // extern "C"
