// The eight native methods of com.tavorin.audio.Stretcher. The engine crosses
// to the host as its address in a jlong (0 = none). Host arrays are
// interleaved by frame (sample i of channel ch at i·C + ch); they are pinned
// only while being copied to or from the engine's planar staging buffers.
// Nothing is validated: the host passes live handles, arrays of at least
// frames × C elements and non-negative frame counts. No C++ exception crosses
// into the JVM: a failed allocation becomes a pending OutOfMemoryError, and
// an array the JVM cannot pin (it has then already raised its own error)
// ends the call.
#include <jni.h>

#include <new>

#include "stretch_engine.h"

using tavorin::stretch::StretchEngine;

namespace {

StretchEngine* engineOf(jlong handle) { return reinterpret_cast<StretchEngine*>(handle); }

void throwOutOfMemory(JNIEnv* env) {
  if (env->ExceptionCheck()) return;
  if (jclass error = env->FindClass("java/lang/OutOfMemoryError")) env->ThrowNew(error, "tavorinstretch: out of memory");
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
  StretchEngine* engine = nullptr;
  try {
    engine = new StretchEngine();
    engine->jniChannels = channels;
    engine->configure(channels, sampleRate);
  } catch (const std::bad_alloc&) {
    delete engine;
    throwOutOfMemory(env);
    return 0;
  }
  return reinterpret_cast<jlong>(engine);
}

JNIEXPORT void JNICALL Java_com_tavorin_audio_Stretcher_nativeDestroy(JNIEnv*, jclass, jlong handle) {
  delete engineOf(handle);  // deleting a null handle does nothing
}

JNIEXPORT jint JNICALL Java_com_tavorin_audio_Stretcher_nativeInputLatency(JNIEnv*, jclass, jlong handle) {
  return engineOf(handle)->inputLatency();
}

JNIEXPORT jint JNICALL Java_com_tavorin_audio_Stretcher_nativeOutputLatency(JNIEnv*, jclass, jlong handle) {
  return engineOf(handle)->outputLatency();
}

JNIEXPORT void JNICALL Java_com_tavorin_audio_Stretcher_nativeProcess(JNIEnv* env, jclass, jlong handle,
                                                                      jfloatArray input, jint inputFrames,
                                                                      jfloatArray output, jint outputFrames) {
  StretchEngine& engine = *engineOf(handle);
  const auto in = static_cast<std::size_t>(inputFrames), out = static_cast<std::size_t>(outputFrames);
  try {
    prepare(engine, in, out);
  } catch (const std::bad_alloc&) {
    return throwOutOfMemory(env);
  }
  if (!deinterleaveInput(env, engine, input, in)) return;
  // The stretching runs outside the critical sections.
  engine.process(engine.inputPointers.data(), in, engine.outputPointers.data(), out);
  interleaveOutput(env, engine, output, out);
}

JNIEXPORT void JNICALL Java_com_tavorin_audio_Stretcher_nativeReset(JNIEnv*, jclass, jlong handle) {
  engineOf(handle)->reset();
}

JNIEXPORT void JNICALL Java_com_tavorin_audio_Stretcher_nativeSeek(JNIEnv* env, jclass, jlong handle,
                                                                   jfloatArray input, jint inputFrames,
                                                                   jdouble playbackRate) {
  StretchEngine& engine = *engineOf(handle);
  const auto in = static_cast<std::size_t>(inputFrames);
  try {
    prepare(engine, in, 1);
  } catch (const std::bad_alloc&) {
    return throwOutOfMemory(env);
  }
  if (!deinterleaveInput(env, engine, input, in)) return;
  engine.seek(engine.inputPointers.data(), in, playbackRate);
}

JNIEXPORT void JNICALL Java_com_tavorin_audio_Stretcher_nativeSetTranspose(JNIEnv*, jclass, jlong handle,
                                                                           jfloat semitones) {
  engineOf(handle)->setTranspose(semitones);
}

}  // extern "C"
