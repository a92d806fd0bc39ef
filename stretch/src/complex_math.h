// Complex arithmetic on separate real and imaginary values, written once for
// single floats and for four lanes at a time.
#pragma once

#include <type_traits>

#include "four_lanes.h"

namespace tavorin::stretch {

template <class V>
inline V broadcast(float x) {
  if constexpr (std::is_same_v<V, float>) return x;
  else return splat(x);
}

// (r, i) ← (r, i)·t, or ·conj(t) when Conjugate.
template <bool Conjugate, class V>
inline void multiplyBy(V& r, V& i, V tr, V ti) {
  V nr, ni;
  if constexpr (Conjugate) {
    nr = r * tr + i * ti;
    ni = i * tr - r * ti;
  } else {
    nr = r * tr - i * ti;
    ni = r * ti + i * tr;
  }
  r = nr;
  i = ni;
}

// Four-point DFT in place: inputs (x0..x3) become (y0..y3) with
// y_k = Σ_m x_m·e^(∓2πi·k·m/4), minus sign forward, plus sign inverse.
template <bool Inverse, class V>
inline void dft4(V& r0, V& i0, V& r1, V& i1, V& r2, V& i2, V& r3, V& i3) {
  V sr = r0 + r2, si = i0 + i2;  // x0 + x2
  V dr = r0 - r2, di = i0 - i2;  // x0 - x2
  V tr = r1 + r3, ti = i1 + i3;  // x1 + x3
  V ur = r1 - r3, ui = i1 - i3;  // x1 - x3
  r0 = sr + tr;
  i0 = si + ti;
  r2 = sr - tr;
  i2 = si - ti;
  if constexpr (Inverse) {  // y1 = d + i·u, y3 = d - i·u
    r1 = dr - ui;
    i1 = di + ur;
    r3 = dr + ui;
    i3 = di - ur;
  } else {  // y1 = d - i·u, y3 = d + i·u
    r1 = dr + ui;
    i1 = di - ur;
    r3 = dr - ui;
    i3 = di + ur;
  }
}

}  // namespace tavorin::stretch
