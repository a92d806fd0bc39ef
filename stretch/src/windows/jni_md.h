/* The platform part of the JNI header for 64-bit Windows, where the JDK's
   own is not at hand when cross-building: how exports are marked and the
   widths of the types that differ by platform (Windows is LLP64: long is
   32 bits). The calling convention keyword is ignored on x64. */
#ifndef TAVORIN_WINDOWS_JNI_MD_H
#define TAVORIN_WINDOWS_JNI_MD_H

#define JNIEXPORT __declspec(dllexport)
#define JNIIMPORT __declspec(dllimport)
#define JNICALL __stdcall

typedef long jint;
typedef long long jlong;
typedef signed char jbyte;

#endif
