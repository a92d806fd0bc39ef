// Four float lanes processed together. With GCC or Clang this is a native
// 16-byte vector (SSE on x86-64); other compilers get a plain struct with the
// same operations, so every loop written on `Lanes` also has a scalar path.
#pragma once

#include <cstring>

namespace tavorin::stretch {

#if (defined(__GNUC__) || defined(__clang__)) && !defined(TAVORIN_SCALAR_LANES)

typedef float Lanes __attribute__((vector_size(16)));
// The same vector at float alignment, for loads and stores anywhere in a
// float array. Its accesses alias floats only, so the compiler keeps other
// pointers in registers across them (a memcpy would alias everything).
typedef float UnalignedLanes __attribute__((vector_size(16), aligned(4)));

inline Lanes load(const float* p) { return *reinterpret_cast<const UnalignedLanes*>(p); }
inline void store(float* p, Lanes v) { *reinterpret_cast<UnalignedLanes*>(p) = v; }

inline Lanes splat(float x) { return Lanes{x, x, x, x}; }

// (a0 b0 a1 b1), (a2 b2 a3 b3)
inline Lanes interleaveLow(Lanes a, Lanes b) { return __builtin_shufflevector(a, b, 0, 4, 1, 5); }
inline Lanes interleaveHigh(Lanes a, Lanes b) { return __builtin_shufflevector(a, b, 2, 6, 3, 7); }
// (a0 a2 b0 b2), (a1 a3 b1 b3)
inline Lanes evenLanes(Lanes a, Lanes b) { return __builtin_shufflevector(a, b, 0, 2, 4, 6); }
inline Lanes oddLanes(Lanes a, Lanes b) { return __builtin_shufflevector(a, b, 1, 3, 5, 7); }
inline Lanes reversed(Lanes a) { return __builtin_shufflevector(a, a, 3, 2, 1, 0); }
// (a0 a1 b0 b1), (a2 a3 b2 b3)
inline Lanes lowHalves(Lanes a, Lanes b) { return __builtin_shufflevector(a, b, 0, 1, 4, 5); }
inline Lanes highHalves(Lanes a, Lanes b) { return __builtin_shufflevector(a, b, 2, 3, 6, 7); }

// Twelve consecutive floats v0 v1 v2 split by index mod 3.
inline void deinterleave3(Lanes v0, Lanes v1, Lanes v2, Lanes& a, Lanes& b, Lanes& c) {
  a = __builtin_shufflevector(__builtin_shufflevector(v0, v1, 0, 3, 6, 7), v2, 0, 1, 2, 5);
  b = __builtin_shufflevector(__builtin_shufflevector(v0, v1, 1, 4, 7, 7), v2, 0, 1, 2, 6);
  c = __builtin_shufflevector(__builtin_shufflevector(v0, v1, 2, 5, 5, 5), v2, 0, 1, 4, 7);
}

#else

struct Lanes {
  float v[4];
  float& operator[](int i) { return v[i]; }
  float operator[](int i) const { return v[i]; }
};

inline Lanes splat(float x) { return Lanes{{x, x, x, x}}; }
inline Lanes operator+(Lanes a, Lanes b) { return {{a[0] + b[0], a[1] + b[1], a[2] + b[2], a[3] + b[3]}}; }
inline Lanes operator-(Lanes a, Lanes b) { return {{a[0] - b[0], a[1] - b[1], a[2] - b[2], a[3] - b[3]}}; }
inline Lanes operator*(Lanes a, Lanes b) { return {{a[0] * b[0], a[1] * b[1], a[2] * b[2], a[3] * b[3]}}; }
inline Lanes operator-(Lanes a) { return {{-a[0], -a[1], -a[2], -a[3]}}; }
inline Lanes& operator+=(Lanes& a, Lanes b) { return a = a + b; }
inline Lanes& operator-=(Lanes& a, Lanes b) { return a = a - b; }
inline Lanes& operator*=(Lanes& a, Lanes b) { return a = a * b; }
inline Lanes interleaveLow(Lanes a, Lanes b) { return {{a[0], b[0], a[1], b[1]}}; }
inline Lanes interleaveHigh(Lanes a, Lanes b) { return {{a[2], b[2], a[3], b[3]}}; }
inline Lanes evenLanes(Lanes a, Lanes b) { return {{a[0], a[2], b[0], b[2]}}; }
inline Lanes oddLanes(Lanes a, Lanes b) { return {{a[1], a[3], b[1], b[3]}}; }
inline Lanes reversed(Lanes a) { return {{a[3], a[2], a[1], a[0]}}; }
inline Lanes lowHalves(Lanes a, Lanes b) { return {{a[0], a[1], b[0], b[1]}}; }
inline Lanes highHalves(Lanes a, Lanes b) { return {{a[2], a[3], b[2], b[3]}}; }

inline void deinterleave3(Lanes v0, Lanes v1, Lanes v2, Lanes& a, Lanes& b, Lanes& c) {
  a = {{v0[0], v0[3], v1[2], v2[1]}};
  b = {{v0[1], v1[0], v1[3], v2[2]}};
  c = {{v0[2], v1[1], v2[0], v2[3]}};
}

inline Lanes load(const float* p) {
  Lanes v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

inline void store(float* p, Lanes v) { std::memcpy(p, &v, sizeof v); }

#endif

// Rows a, b, c, d become columns: afterwards a holds the old lane 0 of each.
inline void transpose(Lanes& a, Lanes& b, Lanes& c, Lanes& d) {
  Lanes t0 = interleaveLow(a, b), t1 = interleaveHigh(a, b);
  Lanes t2 = interleaveLow(c, d), t3 = interleaveHigh(c, d);
  a = lowHalves(t0, t2);
  b = highHalves(t0, t2);
  c = lowHalves(t1, t3);
  d = highHalves(t1, t3);
}

}  // namespace tavorin::stretch
