/*
 * Computes power-of-two FFTs as a chain of radix-4 passes, with one radix-2 pass first when the
 * size is not a power of four. Each pass reorders the data while combining it, so no separate
 * bit-reversal is needed. The first pass reads the caller's input, and later ones bounce between
 * work_ and the output. Planning must come first, because it sizes work_ and both twiddle tables.
 * The passes themselves only read the tables, but work_ is shared, so concurrent transforms need
 * separate objects.
 */
#include "power_of_two_fft.h"

#include <algorithm>

#include "complex_math.h"
#include "twiddle.h"

namespace tavorin::stretch {

void PowerOfTwoFft::configure(std::size_t size) {
  size_ = size;
  // The highest entry a pass reads is 3·(size/4 - 1), so three quarters of the circle are enough.
  // Size 16 stores 12 entries and reads up to entry 9.
  twiddles_.assign(2 * (3 * size / 4), 0.0f);
  for (std::size_t j = 0; j < 3 * size / 4; ++j) {
    Twiddle t = twiddleAt(-kTwoPi * static_cast<double>(j) / static_cast<double>(size));
    twiddles_[2 * j] = t.re;
    twiddles_[2 * j + 1] = t.im;
  }
  // Sizes below 4 give zero here and leave the regrouped table empty; they do not reach the pass
  // that reads it.
  std::size_t quarter = size / 4;
  unitStrideTwiddles_.assign(6 * quarter, 0.0f);
  for (std::size_t m = 1; m <= 3; ++m) {
    // For size 16, quarter is 4, so the m = 2 group has its real parts at 8 and its imaginary
    // parts at 12. unitStridePass walks the same layout with its pointers.
    float* re = unitStrideTwiddles_.data() + (m - 1) * 2 * quarter;
    float* im = re + quarter;
    for (std::size_t i = 0; i < quarter; ++i) {
      re[i] = twiddles_[2 * m * i];
      im[i] = twiddles_[2 * m * i + 1];
    }
  }
  work_.assign(2 * size, 0.0f);
}

void PowerOfTwoFft::forward(const float* inRe, const float* inIm, float* outRe, float* outIm) {
  run<false>(inRe, inIm, outRe, outIm);
}

void PowerOfTwoFft::inverse(const float* inRe, const float* inIm, float* outRe, float* outIm) {
  run<true>(inRe, inIm, outRe, outIm);
}

// The recursion T(n, s) = T(n/4, 4s) into scratch, then a radix-4 pass into
// the destination, unrolled: level l has n = M/4^l and stride 4^l, and the
// destinations alternate between the output (even levels) and work (odd).
template <bool Inverse>
void PowerOfTwoFft::run(const float* inRe, const float* inIm, float* outRe, float* outIm) {
  const std::size_t m = size_;
  if (m < 2) {
    std::copy(inRe, inRe + m, outRe);
    std::copy(inIm, inIm + m, outIm);
    return;
  }
  std::size_t levels = 0;
  std::size_t deepest = m;
  // Divides by 4 until 2 or 4 is left: 32 goes 8, 2 with two levels, and 16 goes to 4 with one.
  // The remainder decides which first pass is needed.
  while (deepest >= 8) {
    deepest /= 4;
    ++levels;
  }
  float* workRe = work_.data();
  float* workIm = workRe + m;
  // Level 0 is even, so the last pass lands in the output without a closing copy. Neighbouring
  // levels differ in parity, so a pass never reads the array it writes.
  auto destRe = [&](std::size_t level) { return level % 2 == 0 ? outRe : workRe; };
  auto destIm = [&](std::size_t level) { return level % 2 == 0 ? outIm : workIm; };

  if (deepest == 2) {
    // For size 32 this writes the output at stride 16, then the n = 8 pass writes work_ at stride
    // 4, and the n = 32 pass returns to the output.
    radix2<Inverse>(m / 2, inRe, inIm, destRe(levels), destIm(levels));
  } else {
    stridedPass<Inverse>(4, m / 4, inRe, inIm, destRe(levels), destIm(levels));
  }
  std::size_t n = deepest;
  // The body sees levels - 1 down to 0. Sizes 2 and 4 have no levels and are already finished by
  // the first pass.
  for (std::size_t level = levels; level-- > 0;) {
    n *= 4;
    const std::size_t stride = m / n;
    // The unit-stride pass takes four butterflies at a time, so it needs n / 4 to be a multiple of
    // 4. Size 8 has only two butterflies in its last pass and goes through the strided code.
    if (stride == 1 && n >= 16) {
      unitStridePass<Inverse>(destRe(level + 1), destIm(level + 1), destRe(level), destIm(level));
    } else {
      stridedPass<Inverse>(n, stride, destRe(level + 1), destIm(level + 1), destRe(level), destIm(level));
    }
  }
}

// Combines elements half the array apart, as 2-point DFTs that need no twiddles.
template <bool Inverse>
void PowerOfTwoFft::radix2(std::size_t stride, const float* srcRe, const float* srcIm, float* dstRe,
                           float* dstIm) const {
  std::size_t j = 0;
  for (; j + 4 <= stride; j += 4) {
    Lanes ar = load(srcRe + j), ai = load(srcIm + j), br = load(srcRe + stride + j), bi = load(srcIm + stride + j);
    store(dstRe + j, ar + br);
    store(dstIm + j, ai + bi);
    store(dstRe + stride + j, ar - br);
    store(dstIm + stride + j, ai - bi);
  }
  // Reached with work left only for size 2, where the stride is 1.
  for (; j < stride; ++j) {
    float ar = srcRe[j], ai = srcIm[j], br = srcRe[stride + j], bi = srcIm[stride + j];
    dstRe[j] = ar + br;
    dstIm[j] = ai + bi;
    dstRe[stride + j] = ar - br;
    dstIm[stride + j] = ai - bi;
  }
}

// One radix-4 pass (n, s): the four inputs of butterfly (i, j) sit at
// (4i + m)·s + j, the outputs at (i + m·n/4)·s + j. For a stride of 4 or more
// the j loop runs four lanes at a time with the butterfly's twiddles shared.
template <bool Inverse>
void PowerOfTwoFft::stridedPass(std::size_t n, std::size_t stride, const float* srcRe, const float* srcIm,
                                float* dstRe, float* dstIm) const {
  const std::size_t q = n / 4;
  for (std::size_t i = 0; i < q; ++i) {
    // Since n·stride is the full size, the angle i/n of a turn is entry i·stride of the table.
    // With size 32, n = 8 and stride 4, butterfly 1 uses entries 4, 8 and 12.
    const float* t1 = twiddles_.data() + 2 * (i * stride);
    const float* t2 = twiddles_.data() + 2 * (2 * i * stride);
    const float* t3 = twiddles_.data() + 2 * (3 * i * stride);
    const float* sr = srcRe + 4 * i * stride;
    const float* si = srcIm + 4 * i * stride;
    float* dr = dstRe + i * stride;
    float* di = dstIm + i * stride;
    std::size_t j = 0;
    // The strides run() passes are powers of four, so a stride is either 1 or completely covered
    // by the lanes.
    if (stride % 4 == 0) {
      const Lanes t1r = splat(t1[0]), t1i = splat(t1[1]), t2r = splat(t2[0]), t2i = splat(t2[1]);
      const Lanes t3r = splat(t3[0]), t3i = splat(t3[1]);
      for (; j < stride; j += 4) {
        Lanes r0 = load(sr + j), i0 = load(si + j);
        Lanes r1 = load(sr + stride + j), i1 = load(si + stride + j);
        Lanes r2 = load(sr + 2 * stride + j), i2 = load(si + 2 * stride + j);
        Lanes r3 = load(sr + 3 * stride + j), i3 = load(si + 3 * stride + j);
        // Butterfly 0 has twiddles of 1, so its multiplications are skipped. The first radix-4
        // pass, with n = 4, consists of this butterfly alone.
        if (i != 0) {
          multiplyBy<Inverse>(r1, i1, t1r, t1i);
          multiplyBy<Inverse>(r2, i2, t2r, t2i);
          multiplyBy<Inverse>(r3, i3, t3r, t3i);
        }
        dft4<Inverse>(r0, i0, r1, i1, r2, i2, r3, i3);
        store(dr + j, r0);
        store(di + j, i0);
        store(dr + q * stride + j, r1);
        store(di + q * stride + j, i1);
        store(dr + 2 * q * stride + j, r2);
        store(di + 2 * q * stride + j, i2);
        store(dr + 3 * q * stride + j, r3);
        store(di + 3 * q * stride + j, i3);
      }
    }
    // Does the stride-1 passes of sizes 4 and 8, which are too short for unitStridePass.
    for (; j < stride; ++j) {
      float r0 = sr[j], i0 = si[j];
      float r1 = sr[stride + j], i1 = si[stride + j];
      float r2 = sr[2 * stride + j], i2 = si[2 * stride + j];
      float r3 = sr[3 * stride + j], i3 = si[3 * stride + j];
      multiplyBy<Inverse>(r1, i1, t1[0], t1[1]);
      multiplyBy<Inverse>(r2, i2, t2[0], t2[1]);
      multiplyBy<Inverse>(r3, i3, t3[0], t3[1]);
      dft4<Inverse>(r0, i0, r1, i1, r2, i2, r3, i3);
      dr[j] = r0;
      di[j] = i0;
      dr[q * stride + j] = r1;
      di[q * stride + j] = i1;
      dr[2 * q * stride + j] = r2;
      di[2 * q * stride + j] = i2;
      dr[3 * q * stride + j] = r3;
      di[3 * q * stride + j] = i3;
    }
  }
}

// The last pass has stride 1, so four consecutive butterflies run side by
// side instead: their sixteen inputs are contiguous and are transposed into
// lanes, and their outputs land contiguously in each quarter.
template <bool Inverse>
void PowerOfTwoFft::unitStridePass(const float* srcRe, const float* srcIm, float* dstRe, float* dstIm) const {
  // The full size can stand in for n because a stride of 1 means n equals it.
  const std::size_t q = size_ / 4;
  const float* t1re = unitStrideTwiddles_.data();
  const float* t1im = t1re + q;
  const float* t2re = t1im + q;
  const float* t2im = t2re + q;
  const float* t3re = t2im + q;
  const float* t3im = t3re + q;
  for (std::size_t i = 0; i < q; i += 4) {
    Lanes r0 = load(srcRe + 4 * i), r1 = load(srcRe + 4 * i + 4);
    Lanes r2 = load(srcRe + 4 * i + 8), r3 = load(srcRe + 4 * i + 12);
    Lanes i0 = load(srcIm + 4 * i), i1 = load(srcIm + 4 * i + 4);
    Lanes i2 = load(srcIm + 4 * i + 8), i3 = load(srcIm + 4 * i + 12);
    // Before this, each register holds the four inputs of one butterfly; afterwards r1 holds input
    // 1 of butterflies i to i + 3, matching the twiddles loaded from i onwards.
    transpose(r0, r1, r2, r3);
    transpose(i0, i1, i2, i3);
    multiplyBy<Inverse>(r1, i1, load(t1re + i), load(t1im + i));
    multiplyBy<Inverse>(r2, i2, load(t2re + i), load(t2im + i));
    multiplyBy<Inverse>(r3, i3, load(t3re + i), load(t3im + i));
    dft4<Inverse>(r0, i0, r1, i1, r2, i2, r3, i3);
    store(dstRe + i, r0);
    store(dstIm + i, i0);
    store(dstRe + q + i, r1);
    store(dstIm + q + i, i1);
    store(dstRe + 2 * q + i, r2);
    store(dstIm + 2 * q + i, i2);
    store(dstRe + 3 * q + i, r3);
    store(dstIm + 3 * q + i, i3);
  }
}

}  // namespace tavorin::stretch
