// The replacement of the global operator new and its deletes. It lives in a file of its own:
// inlined into a caller, the compiler would see memory from `new` handed to free().
#include "failing_alloc.hpp"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {
std::atomic<std::size_t> g_fail_above{0};
}

namespace murrelix::test {
void fail_allocations_above(std::size_t bytes) { g_fail_above.store(bytes, std::memory_order_relaxed); }
}  // namespace murrelix::test

void* operator new(std::size_t n) {
  if (auto limit = g_fail_above.load(std::memory_order_relaxed); limit != 0 && n > limit) throw std::bad_alloc();
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
