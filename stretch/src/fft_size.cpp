#include "fft_size.h"

namespace tavorin::stretch {

std::size_t fftSizeForBlock(std::size_t block) {
  const std::size_t q = (((block + 1) >> 1) + 1) >> 1;  // ⌈⌈B/2⌉/2⌉
  std::size_t p = 1;
  while (p < q) {
    p *= 2;
    if (p >= 16) break;
  }
  while (8 * p < q) p *= 2;
  std::size_t m = (q + p - 1) / p;
  if (m == 7) m = 8;  // the complex transform has no radix 7
  return 4 * p * m;
}

}  // namespace tavorin::stretch
