// Real transform of even size N whose bins sit half a bin above the usual
// ones: bin k is centred on (k + ½)/N cycles per sample, so there is no DC or
// Nyquist bin and all N/2 bins are complex.
#pragma once

#include <cstddef>
#include <vector>

#include "mixed_radix_fft.h"

namespace tavorin::stretch {

// forward:  X[k] = Σ_{n<N} x[n]·e^(-2πi·(k + ½)·n/N), k < N/2, unscaled.
// inverse:  y[n] = 2·Re Σ_{k<N/2} X[k]·e^(+2πi·(k + ½)·n/N),
// so inverse(forward(x)) = N·x. Spectra are N/2 interleaved (re, im) pairs.
// N/2 must be 2^k, 3·2^k or 5·2^k. configure() allocates; the transforms do
// not. Input and output must not overlap.
class HalfBinRealFft {
 public:
  void configure(std::size_t size);
  std::size_t size() const { return size_; }

  void forward(const float* samples, float* spectrum);
  void inverse(const float* spectrum, float* samples);

 private:
  std::size_t size_ = 0;
  std::size_t half_ = 0;
  MixedRadixFft complex_;
  // Entry m = e^(-2πi·m/N), m < N/2, split into real and imaginary arrays.
  std::vector<float> preRe_, preIm_;
  // The same in the complex transform's decimated order (m = j·c + k at k·W + j).
  std::vector<float> preDecimatedRe_, preDecimatedIm_;
  // Entry k = e^(i·(-2π(k + ½)/N - π/2)), k ≤ N/4, split likewise.
  std::vector<float> postRe_, postIm_;
  // N/2 real parts then N/2 imaginary parts each.
  std::vector<float> packed_, unpacked_;
};

}  // namespace tavorin::stretch
