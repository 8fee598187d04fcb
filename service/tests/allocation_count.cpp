// Counts every allocation the test program makes, so that a test can tell a
// stretch of work allocated nothing. In a file of its own: the replaced
// operators are then never inlined into their callers.
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace {
std::atomic<std::uint64_t> allocations{0};
}  // namespace

std::uint64_t allocationsSoFar() { return allocations.load(); }

// The replaced operators hand out and take back what malloc owns.
void* operator new(std::size_t n) {
  ++allocations;
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;  // NOLINT(cppcoreguidelines-owning-memory): operator new's own
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }  // NOLINT(cppcoreguidelines-owning-memory): as new took it
void operator delete(void* p, std::size_t) noexcept { std::free(p); }  // NOLINT(cppcoreguidelines-owning-memory): as new took it
