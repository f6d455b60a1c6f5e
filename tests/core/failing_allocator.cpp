#include "failing_allocator.hpp"

#include <algorithm>
#include <cstdlib>
#include <new>

namespace worktree_runtime::failing_allocator {
namespace {

std::size_t allocations_left = 0;  // until the failing one; 0 when disarmed
bool failed = false;

bool fails_now() {
  if (allocations_left == 0 || --allocations_left != 0) return false;
  failed = true;
  return true;
}

// Memory at a multiple of `alignment`, given back by release_aligned: the C
// library of Windows keeps such blocks apart from malloc's.
void* allocate_aligned(std::size_t size, std::size_t alignment) noexcept {
  alignment = std::max(alignment, sizeof(void*));
#ifdef _WIN32
  return ::_aligned_malloc(size, alignment);
#else
  void* memory = nullptr;
  return ::posix_memalign(&memory, alignment, size) == 0 ? memory : nullptr;
#endif
}

void release_aligned(void* memory) noexcept {
#ifdef _WIN32
  ::_aligned_free(memory);
#else
  std::free(memory);
#endif
}

void* allocate(std::size_t size) noexcept {
  if (fails_now()) return nullptr;
  return std::malloc(size == 0 ? 1 : size);
}

void* allocate(std::size_t size, std::align_val_t alignment) noexcept {
  if (fails_now()) return nullptr;
  return allocate_aligned(size == 0 ? 1 : size, static_cast<std::size_t>(alignment));
}

template <class... Alignment>
void* allocate_or_throw(std::size_t size, Alignment... alignment) {
  void* memory = allocate(size, alignment...);
  if (memory == nullptr) throw std::bad_alloc();
  return memory;
}

}  // namespace

void arm(std::size_t k) {
  failed = false;
  allocations_left = k;
}

bool disarm() {
  allocations_left = 0;
  return failed;
}

}  // namespace worktree_runtime::failing_allocator

using worktree_runtime::failing_allocator::allocate;
using worktree_runtime::failing_allocator::allocate_or_throw;
using worktree_runtime::failing_allocator::release_aligned;

void* operator new(std::size_t size) { return allocate_or_throw(size); }
void* operator new[](std::size_t size) { return allocate_or_throw(size); }
void* operator new(std::size_t size, std::align_val_t alignment) { return allocate_or_throw(size, alignment); }
void* operator new[](std::size_t size, std::align_val_t alignment) { return allocate_or_throw(size, alignment); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
void* operator new(std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  return allocate(size, alignment);
}
void* operator new[](std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  return allocate(size, alignment);
}

void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete[](void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete(void* memory, const std::nothrow_t&) noexcept { std::free(memory); }
void operator delete[](void* memory, const std::nothrow_t&) noexcept { std::free(memory); }
void operator delete(void* memory, std::align_val_t) noexcept { release_aligned(memory); }
void operator delete[](void* memory, std::align_val_t) noexcept { release_aligned(memory); }
void operator delete(void* memory, std::size_t, std::align_val_t) noexcept { release_aligned(memory); }
void operator delete[](void* memory, std::size_t, std::align_val_t) noexcept { release_aligned(memory); }
void operator delete(void* memory, std::align_val_t, const std::nothrow_t&) noexcept { release_aligned(memory); }
void operator delete[](void* memory, std::align_val_t, const std::nothrow_t&) noexcept { release_aligned(memory); }
