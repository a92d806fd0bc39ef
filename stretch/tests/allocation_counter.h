// Counts calls of the global operator new in the test binary that links
// allocation_counter.cpp, so tests can check that a code path allocates nothing.
#pragma once

#include <cstddef>

namespace tavorin::stretch::testing {

std::size_t allocationCount();

}  // namespace tavorin::stretch::testing
