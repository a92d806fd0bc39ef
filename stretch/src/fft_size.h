// Transform length for an analysis block.
#pragma once

#include <cstddef>

namespace tavorin::stretch {

// The smallest length of the form 4·p·m (p a power of two, m ∈ {1, 2, 3, 4,
// 5, 6, 8}) that the quarter-block rounding below gives; always ≥ block, and
// its half has odd part 1, 3 or 5. 5292 → 6144, 960 → 1024, 448 → 512.
std::size_t fftSizeForBlock(std::size_t block);

}  // namespace tavorin::stretch
