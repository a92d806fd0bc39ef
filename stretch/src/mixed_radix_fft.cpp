/*
 * Transforms W·c points by dealing the input into c interleaved blocks, running the power-of-two
 * FFT on each, and joining the results with twiddled 3- or 5-point DFTs. Planning fixes the
 * factors, tables and step list, and must come before a transform. Data then goes from the input
 * through work_ to the output, where the joining pass runs in place. A pure power of two skips
 * work_ and goes straight through the inner FFT, unless the caller filled the decimated arrays
 * itself. Because work_ is shared, one object cannot run two transforms at once.
 */
#include "mixed_radix_fft.h"

#include "complex_math.h"
#include "twiddle.h"

namespace tavorin::stretch {
namespace {

// c-point DFTs of the columns, in place on the values themselves.
template <bool Inverse, class V>
inline void dft3(V& r0, V& i0, V& r1, V& i1, V& r2, V& i2) {
  const V half = broadcast<V>(0.5f), sin60 = broadcast<V>(0.8660254f);
  V sr = r1 + r2, si = i1 + i2;
  V dr = (r1 - r2) * sin60, di = (i1 - i2) * sin60;
  V mr = r0 - sr * half, mi = i0 - si * half;
  // r0 and i0 may be overwritten only from here on, since mr and mi need their original values.
  r0 = r0 + sr;
  i0 = i0 + si;
  if constexpr (Inverse) {  // X1 = m + i·d, X2 = m - i·d
    r1 = mr - di;
    i1 = mi + dr;
    r2 = mr + di;
    i2 = mi - dr;
  } else {  // X1 = m - i·d, X2 = m + i·d
    r1 = mr + di;
    i1 = mi - dr;
    r2 = mr - di;
    i2 = mi + dr;
  }
}

template <bool Inverse, class V>
inline void dft5(V& r0, V& i0, V& r1, V& i1, V& r2, V& i2, V& r3, V& i3, V& r4, V& i4) {
  const V cos72 = broadcast<V>(0.309017f), cos36 = broadcast<V>(0.809017f);
  const V sin72 = broadcast<V>(0.95105654f), sin36 = broadcast<V>(0.58778524f);
  V s1r = r1 + r4, s1i = i1 + i4, d1r = r1 - r4, d1i = i1 - i4;
  V s2r = r2 + r3, s2i = i2 + i3, d2r = r2 - r3, d2i = i2 - i3;
  // Real-coefficient parts (cos 144° = -cos 36°) ...
  V a1r = r0 + s1r * cos72 - s2r * cos36, a1i = i0 + s1i * cos72 - s2i * cos36;
  // X2 turns the first pair by 144° and the second by 288°, whose cosine equals cos 72°, so the
  // two constants swap places against a1.
  V a2r = r0 - s1r * cos36 + s2r * cos72, a2i = i0 - s1i * cos36 + s2i * cos72;
  // ... and the parts multiplied by -i (sin 144° = sin 36°, sin 288° = -sin 72°).
  V b1r = d1r * sin72 + d2r * sin36, b1i = d1i * sin72 + d2i * sin36;
  V b2r = d1r * sin36 - d2r * sin72, b2i = d1i * sin36 - d2i * sin72;
  r0 = r0 + s1r + s2r;
  i0 = i0 + s1i + s2i;
  // The inverse differs only in the sign of the sine parts. Negating them here lets both
  // directions share the output lines below.
  if constexpr (Inverse) {
    b1r = -b1r;
    b1i = -b1i;
    b2r = -b2r;
    b2i = -b2i;
  }
  // X1 = a1 - i·b1, X4 = a1 + i·b1, X2 = a2 - i·b2, X3 = a2 + i·b2
  r1 = a1r + b1i;
  i1 = a1i - b1r;
  r4 = a1r - b1i;
  i4 = a1i + b1r;
  r2 = a2r + b2i;
  i2 = a2i - b2r;
  r3 = a2r - b2i;
  i3 = a2i + b2r;
}

}  // namespace

// Factors the size into w_·c_ by dividing out twos: 96 gives 32·3 and 80 gives 16·5. All buffers
// are sized here, so calling it again replaces the whole plan.
void MixedRadixFft::configure(std::size_t size) {
  size_ = size;
  w_ = 1;
  std::size_t r = size;
  // Zero is even and stays zero when halved, so without the first test this loop would not end.
  while (r != 0 && r % 2 == 0) {
    w_ *= 2;
    r /= 2;
  }
  // For size 0 this keeps c_ - 1 from wrapping around in the table sizes below.
  c_ = r == 0 ? 1 : r;
  pow2_.configure(w_);
  work_.assign(2 * size, 0.0f);
  twiddleRe_.assign((c_ - 1) * w_, 0.0f);
  twiddleIm_.assign((c_ - 1) * w_, 0.0f);
  // Row 0 would hold only ones, so it is not stored and row k sits at k - 1.
  for (std::size_t k = 1; k < c_; ++k) {
    for (std::size_t i = 0; i < w_; ++i) {
      // The largest i·k is (w_ - 1)·(c_ - 1), which is below size, so the angle stays within one
      // turn.
      Twiddle t = twiddleAt(-kTwoPi * static_cast<double>(i * k) / static_cast<double>(size));
      twiddleRe_[(k - 1) * w_ + i] = t.re;
      twiddleIm_[(k - 1) * w_ + i] = t.im;
    }
  }
  plan_.clear();
  if (c_ == 1) {
    plan_.push_back({StepKind::whole, 0});
  } else {
    plan_.push_back({StepKind::split, 0});
    // Size 12 has w_ = 4 and c_ = 3, which gives sub-transforms at offsets 0, 4 and 8.
    for (std::size_t k = 0; k < c_; ++k) plan_.push_back({StepKind::subFft, k * w_});
    plan_.push_back({StepKind::twiddle, 0});
    plan_.push_back({StepKind::radix, 0});
  }
}

void MixedRadixFft::forward(const float* inRe, const float* inIm, float* outRe, float* outIm) {
  run<false>(inRe, inIm, outRe, outIm);
}

void MixedRadixFft::inverse(const float* inRe, const float* inIm, float* outRe, float* outIm) {
  run<true>(inRe, inIm, outRe, outIm);
}

void MixedRadixFft::forwardDecimated(float* outRe, float* outIm) {
  float* workRe = work_.data();
  float* workIm = workRe + size_;
  for (const FftStep& step : plan_) {
    switch (step.kind) {
      case StepKind::whole:
        // With c_ = 1 the decimated order is the natural order, so work_ holds the plain input.
        pow2_.forward(workRe, workIm, outRe, outIm);
        break;
      case StepKind::split:  // already done by the caller
      case StepKind::twiddle:  // inside the radix step
        break;
      case StepKind::subFft:
        pow2_.forward(workRe + step.offset, workIm + step.offset, outRe + step.offset, outIm + step.offset);
        break;
      case StepKind::radix:
        radix<false>(outRe, outIm);
        break;
    }
  }
}

template <bool Inverse>
void MixedRadixFft::run(const float* inRe, const float* inIm, float* outRe, float* outIm) {
  float* workRe = work_.data();
  float* workIm = workRe + size_;
  for (const FftStep& step : plan_) {
    switch (step.kind) {
      case StepKind::whole:
        // This step reads the caller's input directly; work_ is not touched.
        if constexpr (Inverse) pow2_.inverse(inRe, inIm, outRe, outIm);
        else pow2_.forward(inRe, inIm, outRe, outIm);
        break;
      case StepKind::split:
        split(inRe, inIm);
        break;
      case StepKind::subFft: {
        std::size_t o = step.offset;
        if constexpr (Inverse) pow2_.inverse(workRe + o, workIm + o, outRe + o, outIm + o);
        else pow2_.forward(workRe + o, workIm + o, outRe + o, outIm + o);
        break;
      }
      case StepKind::twiddle:
        // Applied inside the radix step, column by column, so that the data
        // is read and written once for both.
        break;
      case StepKind::radix:
        radix<Inverse>(outRe, outIm);
        break;
    }
  }
}

// Decimation: block k of work gets every c-th input starting at k.
void MixedRadixFft::split(const float* inRe, const float* inIm) {
  float* workRe = work_.data();
  float* workIm = workRe + size_;
  const std::size_t w = w_;
  std::size_t start = 0;
  // Three-way blocks are dealt out with lanes: each round takes twelve consecutive inputs and
  // gives four to each block. With w = 4, block 1 receives inputs 1, 4, 7 and 10.
  if (c_ == 3) {
    auto splitThree = [w](const float* in, float* work) {
      for (std::size_t j = 0; j + 4 <= w; j += 4) {
        Lanes a, b, c;
        deinterleave3(load(in + 3 * j), load(in + 3 * j + 4), load(in + 3 * j + 8), a, b, c);
        store(work + j, a);
        store(work + w + j, b);
        store(work + 2 * w + j, c);
      }
    };
    splitThree(inRe, workRe);
    splitThree(inIm, workIm);
    // As w is a power of two, a remainder exists only for w = 1 or 2. Then start is 0 and the
    // scalar loop below does all the work; otherwise it has nothing left to do.
    start = w - w % 4;
  }
  for (std::size_t k = 0; k < c_; ++k) {
    for (std::size_t j = start; j < w_; ++j) {
      workRe[k * w_ + j] = inRe[j * c_ + k];
      workIm[k * w_ + j] = inIm[j * c_ + k];
    }
  }
}

template <bool Inverse>
void MixedRadixFft::radix(float* re, float* im) const {
  const std::size_t w = w_;
  // Handles column i, or columns i to i + 3 when the tag is Lanes; the tag's value is unused and
  // only its type matters. A column is loaded completely before it is stored and touches no other
  // column's elements, which is what makes working in place possible.
  auto column = [&](auto tag, std::size_t i) {
    using V = decltype(tag);
    auto get = [&](const float* p) {
      if constexpr (sizeof(V) == sizeof(float)) return p[0];
      else return load(p);
    };
    auto put = [&](float* p, V v) {
      if constexpr (sizeof(V) == sizeof(float)) p[0] = v;
      else store(p, v);
    };
    // Row k ≥ 1 of the column is first multiplied by e^(∓2πi·i·k/Nc).
    auto twiddled = [&](std::size_t k, V& r, V& m) {
      const std::size_t t = (k - 1) * w + i;
      multiplyBy<Inverse>(r, m, get(twiddleRe_.data() + t), get(twiddleIm_.data() + t));
    };
    // Factor 1 has no radix step in its plan, so for the supported sizes the other branch means 5.
    if (c_ == 3) {
      V r0 = get(re + i), i0 = get(im + i), r1 = get(re + w + i), i1 = get(im + w + i);
      V r2 = get(re + 2 * w + i), i2 = get(im + 2 * w + i);
      twiddled(1, r1, i1);
      twiddled(2, r2, i2);
      dft3<Inverse>(r0, i0, r1, i1, r2, i2);
      put(re + i, r0), put(im + i, i0), put(re + w + i, r1), put(im + w + i, i1);
      put(re + 2 * w + i, r2), put(im + 2 * w + i, i2);
    } else {
      V r0 = get(re + i), i0 = get(im + i), r1 = get(re + w + i), i1 = get(im + w + i);
      V r2 = get(re + 2 * w + i), i2 = get(im + 2 * w + i), r3 = get(re + 3 * w + i), i3 = get(im + 3 * w + i);
      V r4 = get(re + 4 * w + i), i4 = get(im + 4 * w + i);
      twiddled(1, r1, i1);
      twiddled(2, r2, i2);
      twiddled(3, r3, i3);
      twiddled(4, r4, i4);
      dft5<Inverse>(r0, i0, r1, i1, r2, i2, r3, i3, r4, i4);
      put(re + i, r0), put(im + i, i0), put(re + w + i, r1), put(im + w + i, i1);
      put(re + 2 * w + i, r2), put(im + 2 * w + i, i2), put(re + 3 * w + i, r3), put(im + 3 * w + i, i3);
      put(re + 4 * w + i, r4), put(im + 4 * w + i, i4);
    }
  };
  std::size_t i = 0;
  for (; i + 4 <= w; i += 4) column(Lanes{}, i);
  // Runs only when w is 1 or 2, because larger powers of two are used up by the four-wide loop.
  for (; i < w; ++i) column(0.0f, i);
}

}  // namespace tavorin::stretch
