// The JNI library's eight exports, loaded by name the way a JVM binds them:
// dlopen/dlsym on Linux, LoadLibrary/GetProcAddress on Windows.
#pragma once

#include <jni.h>

#include <string>

namespace tavorin::stretch::jni_host {

struct StretcherLibrary {
  jlong(JNICALL* create)(JNIEnv*, jclass, jint, jint) = nullptr;
  void(JNICALL* destroy)(JNIEnv*, jclass, jlong) = nullptr;
  jint(JNICALL* inputLatency)(JNIEnv*, jclass, jlong) = nullptr;
  jint(JNICALL* outputLatency)(JNIEnv*, jclass, jlong) = nullptr;
  void(JNICALL* process)(JNIEnv*, jclass, jlong, jfloatArray, jint, jfloatArray, jint) = nullptr;
  void(JNICALL* reset)(JNIEnv*, jclass, jlong) = nullptr;
  void(JNICALL* seek)(JNIEnv*, jclass, jlong, jfloatArray, jint, jdouble) = nullptr;
  void(JNICALL* setTranspose)(JNIEnv*, jclass, jlong, jfloat) = nullptr;
};

// Loads the library at `path` and finds all eight exports; on failure returns
// false with the reason in `error`.
bool loadStretcherLibrary(const std::string& path, StretcherLibrary& library, std::string& error);

}  // namespace tavorin::stretch::jni_host
