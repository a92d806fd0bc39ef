/*
 * Computes a real transform of N samples through one complex transform of length Nc = N/2.
 * forward() packs sample pairs into complex values, shifts them by half a bin, transforms them and
 * separates the even and odd samples' spectra using mirrored bins; inverse() undoes these steps in
 * reverse order. configure() must run first, as it builds the tables and sizes the work arrays.
 * Both directions write to `unpacked_`, so one object cannot run two transforms at once.
 */
#include "half_bin_real_fft.h"

#include "complex_math.h"
#include "twiddle.h"

namespace tavorin::stretch {

void HalfBinRealFft::configure(std::size_t size) {
  size_ = size;
  half_ = size / 2;
  complex_.configure(half_);
  preRe_.assign(half_, 0.0f);
  preIm_.assign(half_, 0.0f);
  // At bin k + ½ the even sample 2m needs e^(-2πi·(k + ½)·m/Nc), which is the complex transform's
  // own factor times this e^(-2πi·m/N).
  for (std::size_t m = 0; m < half_; ++m) {
    Twiddle t = twiddleAt(-kTwoPi * static_cast<double>(m) / static_cast<double>(size));
    preRe_[m] = t.re;
    preIm_[m] = t.im;
  }
  // A copy in the order forward() fills, so that its factors load four in a row. With w = 4 and c
  // = 3, m = 7 is j = 2, k = 1 and lands at index 6.
  const std::size_t w = complex_.powerOfTwo(), c = complex_.oddFactor();
  preDecimatedRe_.assign(half_, 0.0f);
  preDecimatedIm_.assign(half_, 0.0f);
  for (std::size_t k = 0; k < c; ++k) {
    for (std::size_t j = 0; j < w; ++j) {
      preDecimatedRe_[k * w + j] = preRe_[j * c + k];
      preDecimatedIm_[k * w + j] = preIm_[j * c + k];
    }
  }
  // The pair loops can reach k = Nc/2 itself, hence one entry past half: Nc = 4 uses k = 0, 1 and
  // 2.
  std::size_t posts = half_ / 2 + 1;
  postRe_.assign(posts, 0.0f);
  postIm_.assign(posts, 0.0f);
  for (std::size_t k = 0; k < posts; ++k) {
    // The extra quarter turn is a factor -i: D in forward() holds i times the odd samples'
    // spectrum, and this cancels the i while applying their delay of one sample.
    double angle = -kTwoPi * (static_cast<double>(k) + 0.5) / static_cast<double>(size) - kTwoPi / 4;
    Twiddle t = twiddleAt(angle);
    postRe_[k] = t.re;
    postIm_[k] = t.im;
  }
  packed_.assign(2 * half_, 0.0f);
  unpacked_.assign(2 * half_, 0.0f);
}

void HalfBinRealFft::forward(const float* x, float* spectrum) {
  const std::size_t nc = half_;
  const std::size_t w = complex_.powerOfTwo(), c = complex_.oddFactor();
  // Even samples as real parts, odd ones as imaginary, times e^(-2πi·m/N),
  // written straight into the complex transform's decimated input.
  float* pr = complex_.decimatedRe();
  float* pi = complex_.decimatedIm();
  const float* twRe = preDecimatedRe_.data();
  const float* twIm = preDecimatedIm_.data();
  // j outlives the vector loops: the scalar loop after them starts where they stopped, which is 0
  // when c is 5 or w is below 4.
  std::size_t j = 0;
  if (c == 1) {
    for (; j + 4 <= w; j += 4) {
      Lanes a = load(x + 2 * j), b = load(x + 2 * j + 4);
      Lanes r = evenLanes(a, b), i = oddLanes(a, b);
      multiplyBy<false>(r, i, load(twRe + j), load(twIm + j));
      store(pr + j, r);
      store(pi + j, i);
    }
  } else if (c == 3) {
    // Four columns j: 24 samples, split into real and imaginary parts, then
    // by m mod 3.
    for (; j + 4 <= w; j += 4) {
      const float* s = x + 6 * j;
      Lanes re0 = evenLanes(load(s), load(s + 4)), im0 = oddLanes(load(s), load(s + 4));
      Lanes re1 = evenLanes(load(s + 8), load(s + 12)), im1 = oddLanes(load(s + 8), load(s + 12));
      Lanes re2 = evenLanes(load(s + 16), load(s + 20)), im2 = oddLanes(load(s + 16), load(s + 20));
      Lanes r[3], i[3];
      // For j = 4 the loads cover m = 12..23, and r[1] receives m = 13, 16, 19, 22, which are
      // columns 4..7 of row 1.
      deinterleave3(re0, re1, re2, r[0], r[1], r[2]);
      deinterleave3(im0, im1, im2, i[0], i[1], i[2]);
      for (std::size_t k = 0; k < 3; ++k) {
        multiplyBy<false>(r[k], i[k], load(twRe + k * w + j), load(twIm + k * w + j));
        store(pr + k * w + j, r[k]);
        store(pi + k * w + j, i[k]);
      }
    }
  }
  for (std::size_t k = 0; k < c; ++k) {
    for (std::size_t jj = j; jj < w; ++jj) {
      const std::size_t m = jj * c + k;
      float r = x[2 * m], i = x[2 * m + 1];
      multiplyBy<false>(r, i, twRe[k * w + jj], twIm[k * w + jj]);
      pr[k * w + jj] = r;
      pi[k * w + jj] = i;
    }
  }

  float* zr = unpacked_.data();
  float* zi = zr + nc;
  complex_.forwardDecimated(zr, zi);

  // Untangle bins k and Nc-1-k: E = (A + conj B)/2, D = (A - conj B)/2,
  // T = post[k]·D, X[k] = E + T, X[Nc-1-k] = conj(E - T). Four k at a
  // time, their mirror partners read and written in reverse lane order.
  const std::size_t pairs = nc / 2 + 1;
  std::size_t k = 0;
  const Lanes half = splat(0.5f);
  for (; k + 4 <= pairs && k + 4 <= nc; k += 4) {
    std::size_t mirror = nc - 4 - k;  // lanes hold Nc-1-k .. Nc-4-k reversed
    Lanes ar = load(zr + k), ai = load(zi + k);
    Lanes br = reversed(load(zr + mirror)), bi = reversed(load(zi + mirror));
    Lanes er = (ar + br) * half, ei = (ai - bi) * half;
    Lanes dr = (ar - br) * half, di = (ai + bi) * half;
    multiplyBy<false>(dr, di, load(postRe_.data() + k), load(postIm_.data() + k));
    Lanes xr = er + dr, xi = ei + di;
    store(spectrum + 2 * k, interleaveLow(xr, xi));
    store(spectrum + 2 * k + 4, interleaveHigh(xr, xi));
    Lanes yr = reversed(er - dr), yi = reversed(di - ei);
    store(spectrum + 2 * mirror, interleaveLow(yr, yi));
    store(spectrum + 2 * mirror + 4, interleaveHigh(yr, yi));
  }
  // Takes what the vector loop left, which is every pair when Nc is below 6.
  for (; k < pairs && k < nc; ++k) {
    std::size_t mirror = nc - 1 - k;
    float ar = zr[k], ai = zi[k], br = zr[mirror], bi = zi[mirror];
    float er = (ar + br) * 0.5f, ei = (ai - bi) * 0.5f;
    float dr = (ar - br) * 0.5f, di = (ai + bi) * 0.5f;
    multiplyBy<false>(dr, di, postRe_[k], postIm_[k]);
    spectrum[2 * k] = er + dr;
    spectrum[2 * k + 1] = ei + di;
    spectrum[2 * mirror] = er - dr;
    spectrum[2 * mirror + 1] = di - ei;
  }
}

void HalfBinRealFft::inverse(const float* spectrum, float* y) {
  const std::size_t nc = half_;
  float* pr = packed_.data();
  float* pi = pr + nc;
  // Re-tangle: S = P + conj Q, U = conj(post[k])·(P - conj Q),
  // packed[k] = S + U, packed[Nc-1-k] = conj(S - U).
  const std::size_t pairs = nc / 2 + 1;
  std::size_t k = 0;
  for (; k + 4 <= pairs && k + 4 <= nc; k += 4) {
    std::size_t mirror = nc - 4 - k;
    Lanes p0 = load(spectrum + 2 * k), p1 = load(spectrum + 2 * k + 4);
    Lanes q0 = load(spectrum + 2 * mirror), q1 = load(spectrum + 2 * mirror + 4);
    Lanes ppr = evenLanes(p0, p1), ppi = oddLanes(p0, p1);
    Lanes qr = reversed(evenLanes(q0, q1)), qi = reversed(oddLanes(q0, q1));
    // Without the ½ of forward(), packed holds twice the complex spectrum; this is the 2 in the
    // round trip's factor N = 2·Nc.
    Lanes sr = ppr + qr, si = ppi - qi;
    Lanes ur = ppr - qr, ui = ppi + qi;
    multiplyBy<true>(ur, ui, load(postRe_.data() + k), load(postIm_.data() + k));
    store(pr + k, sr + ur);
    store(pi + k, si + ui);
    store(pr + mirror, reversed(sr - ur));
    store(pi + mirror, reversed(ui - si));
  }
  for (; k < pairs && k < nc; ++k) {
    std::size_t mirror = nc - 1 - k;
    float ppr = spectrum[2 * k], ppi = spectrum[2 * k + 1];
    float qr = spectrum[2 * mirror], qi = spectrum[2 * mirror + 1];
    float sr = ppr + qr, si = ppi - qi;
    float ur = ppr - qr, ui = ppi + qi;
    multiplyBy<true>(ur, ui, postRe_[k], postIm_[k]);
    pr[k] = sr + ur;
    pi[k] = si + ui;
    pr[mirror] = sr - ur;
    pi[mirror] = ui - si;
  }

  float* zr = unpacked_.data();
  float* zi = zr + nc;
  complex_.inverse(pr, pi, zr, zi);

  // v = z[m]·conj(pre[m]); y[2m] = Re v, y[2m+1] = Im v.
  std::size_t m = 0;
  for (; m + 4 <= nc; m += 4) {
    Lanes r = load(zr + m), i = load(zi + m);
    // The conjugate takes the half-bin shift back out, leaving even samples in r and odd ones in
    // i. The table in plain order of m serves here, because z is read in that order.
    multiplyBy<true>(r, i, load(preRe_.data() + m), load(preIm_.data() + m));
    store(y + 2 * m, interleaveLow(r, i));
    store(y + 2 * m + 4, interleaveHigh(r, i));
  }
  for (; m < nc; ++m) {
    float r = zr[m], i = zi[m];
    multiplyBy<true>(r, i, preRe_[m], preIm_[m]);
    y[2 * m] = r;
    y[2 * m + 1] = i;
  }
}

}  // namespace tavorin::stretch
