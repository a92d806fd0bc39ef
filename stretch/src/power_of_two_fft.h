// Complex FFT of a power-of-two size on split arrays (real parts in one
// array, imaginary parts in another).
#pragma once

#include <cstddef>
#include <vector>

namespace tavorin::stretch {

// Plan once with configure(), then transform any number of times; the
// transforms allocate nothing. Neither direction scales: inverse(forward(x))
// is M·x. Forward uses e^(-2πi·k·t/M), inverse e^(+2πi·k·t/M). Input and
// output arrays must not overlap; the input is left unchanged. Sizes below 2
// make the transform a plain copy.
class PowerOfTwoFft {
 public:
  void configure(std::size_t size);
  std::size_t size() const { return size_; }

  void forward(const float* inRe, const float* inIm, float* outRe, float* outIm);
  void inverse(const float* inRe, const float* inIm, float* outRe, float* outIm);

 private:
  template <bool Inverse>
  void run(const float* inRe, const float* inIm, float* outRe, float* outIm);
  template <bool Inverse>
  void stridedPass(std::size_t n, std::size_t stride, const float* srcRe, const float* srcIm, float* dstRe,
                   float* dstIm) const;
  template <bool Inverse>
  void unitStridePass(const float* srcRe, const float* srcIm, float* dstRe, float* dstIm) const;
  template <bool Inverse>
  void radix2(std::size_t stride, const float* srcRe, const float* srcIm, float* dstRe, float* dstIm) const;

  std::size_t size_ = 0;
  // 3M/4 interleaved values, entry j = e^(-2πi·j/M).
  std::vector<float> twiddles_;
  // The same twiddles regrouped for the final, stride-1 pass: for m = 1..3,
  // M/4 real parts then M/4 imaginary parts of entry m·i.
  std::vector<float> unitStrideTwiddles_;
  // M real parts, then M imaginary parts.
  std::vector<float> work_;
};

}  // namespace tavorin::stretch
