// A JNIEnv of our own for driving the JNI library outside a JVM (the Windows
// build under Wine has none): float arrays, classes by name, thrown
// exceptions recorded, and a check that nothing but the release is called
// while an array is pinned. Only the entries the library calls are filled.
#pragma once

#include <jni.h>

#include <string>
#include <vector>

namespace tavorin::stretch::jni_host {

struct FloatArray : _jfloatArray {
  std::vector<float> data;
};

class MinimalJniEnv {
 public:
  MinimalJniEnv();
  JNIEnv* env() { return &env_; }
  jfloatArray array(FloatArray& a) { return &a; }

  // The class name of the exception thrown since the last take ("" if none).
  std::string takeException();
  // Calls made while an array was pinned, other than its release.
  int criticalViolations() const { return violations_; }

  // Used by the function table.
  static MinimalJniEnv& of(JNIEnv* env);
  void called() {
    if (pinned_ > 0) ++violations_;
  }
  int pinned_ = 0;
  int violations_ = 0;
  std::string thrown_;
  std::vector<std::string> classNames_;

 private:
  JNINativeInterface_ table_{};
  JNIEnv env_{};
};

}  // namespace tavorin::stretch::jni_host
