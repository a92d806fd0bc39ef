/*
 * Stands in for a JVM's function table: the constructor fills table_ and points env_ at it, so
 * library calls made through env() land in the functions here. Each of them finds its
 * MinimalJniEnv through of(), and all but the release report to called(), which counts a violation
 * while an array is pinned. A thrown exception stays in thrown_ until takeException() empties it.
 */
#include "minimal_jni_env.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace tavorin::stretch::jni_host {
namespace {

// A class is its index in classNames_, + 1, disguised as a pointer.
struct ClassTag : _jclass {};

jclass JNICALL findClass(JNIEnv* env, const char* name) {
  MinimalJniEnv& self = MinimalJniEnv::of(env);
  self.called();
  // A repeated name gets a new entry; earlier handles stay valid because nothing is removed.
  self.classNames_.emplace_back(name);
  return reinterpret_cast<jclass>(static_cast<std::uintptr_t>(self.classNames_.size()));
}

jint JNICALL throwNew(JNIEnv* env, jclass type, const char*) {
  MinimalJniEnv& self = MinimalJniEnv::of(env);
  self.called();
  self.thrown_ = self.classNames_.at(reinterpret_cast<std::uintptr_t>(type) - 1);
  return 0;
}

jboolean JNICALL exceptionCheck(JNIEnv* env) {
  MinimalJniEnv& self = MinimalJniEnv::of(env);
  self.called();
  return self.thrown_.empty() ? JNI_FALSE : JNI_TRUE;
}

jsize JNICALL getArrayLength(JNIEnv* env, jarray array) {
  MinimalJniEnv::of(env).called();
  return static_cast<jsize>(static_cast<FloatArray*>(static_cast<_jfloatArray*>(array))->data.size());
}

void* JNICALL getCritical(JNIEnv* env, jarray array, jboolean* isCopy) {
  MinimalJniEnv& self = MinimalJniEnv::of(env);
  self.called();
  // Raised after called(), so a first pin is no violation but a second one, taken while the first
  // is held, is.
  ++self.pinned_;
  if (isCopy) *isCopy = JNI_FALSE;
  return static_cast<FloatArray*>(static_cast<_jfloatArray*>(array))->data.data();
}

void JNICALL releaseCritical(JNIEnv* env, jarray, void*, jint) { --MinimalJniEnv::of(env).pinned_; }

}  // namespace

MinimalJniEnv::MinimalJniEnv() {
  // of() finds its way back through this pointer, so a copied object would still lead to the
  // original.
  table_.reserved0 = this;
  table_.FindClass = findClass;
  table_.ThrowNew = throwNew;
  table_.ExceptionCheck = exceptionCheck;
  table_.GetArrayLength = getArrayLength;
  table_.GetPrimitiveArrayCritical = getCritical;
  table_.ReleasePrimitiveArrayCritical = releaseCritical;
  env_.functions = &table_;
}

MinimalJniEnv& MinimalJniEnv::of(JNIEnv* env) { return *static_cast<MinimalJniEnv*>(env->functions->reserved0); }

std::string MinimalJniEnv::takeException() {
  std::string thrown;
  thrown.swap(thrown_);
  return thrown;
}

}  // namespace tavorin::stretch::jni_host
