#pragma once
// Allocations that fail as when memory runs out, for the tests of the commands' error answers.
#include <cstddef>

namespace murrelix::test {

// While not 0, every allocation through the global operator new above this many bytes throws
// std::bad_alloc.
void fail_allocations_above(std::size_t bytes);

}  // namespace murrelix::test
