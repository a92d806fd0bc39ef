// Complex FFT of size W·c on split arrays, W a power of two and c ∈ {1, 3, 5}.
#pragma once

#include <cstddef>
#include <vector>

#include "power_of_two_fft.h"

namespace tavorin::stretch {

// Plan once with configure(), then transform without allocating. Forward is
// X[k] = Σ x[t]·e^(-2πi·k·t/Nc), inverse uses e^(+2πi·k·t/Nc); neither
// scales. Input and output must not overlap; the input is left unchanged.
// Sizes whose odd part is not 1, 3 or 5 are outside the plan.
class MixedRadixFft {
 public:
  enum class StepKind { whole, split, subFft, twiddle, radix };
  struct FftStep {
    StepKind kind;
    std::size_t offset;
  };

  void configure(std::size_t size);
  std::size_t size() const { return size_; }
  std::size_t powerOfTwo() const { return w_; }
  std::size_t oddFactor() const { return c_; }
  const std::vector<FftStep>& plan() const { return plan_; }

  void forward(const float* inRe, const float* inIm, float* outRe, float* outIm);
  void inverse(const float* inRe, const float* inIm, float* outRe, float* outIm);

  // For callers that can produce the input already decimated (saving the
  // split pass): block k < c of these arrays holds input element j·c + k at
  // index k·W + j. Fill them, then call forwardDecimated.
  float* decimatedRe() { return work_.data(); }
  float* decimatedIm() { return work_.data() + size_; }
  void forwardDecimated(float* outRe, float* outIm);

 private:
  template <bool Inverse>
  void run(const float* inRe, const float* inIm, float* outRe, float* outIm);
  void split(const float* inRe, const float* inIm);
  template <bool Inverse>
  void radix(float* outRe, float* outIm) const;

  std::size_t size_ = 0;
  std::size_t w_ = 1;
  std::size_t c_ = 1;
  PowerOfTwoFft pow2_;
  std::vector<float> work_;  // size_ real parts, then size_ imaginary parts
  // Entry (k - 1)·W + i is e^(-2πi·i·k/Nc), k = 1..c-1.
  std::vector<float> twiddleRe_;
  std::vector<float> twiddleIm_;
  std::vector<FftStep> plan_;
};

}  // namespace tavorin::stretch
