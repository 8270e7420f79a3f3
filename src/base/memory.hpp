// Zero-filled float blocks, the allocator of a call's arrays and huge-page advice, shared by
// every matrix and result type.
#pragma once

#include <algorithm>
#include <cstddef>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

namespace rwr {

/// Bytes of one transparent huge page on x86-64.
inline constexpr std::size_t kHugePageBytes = std::size_t{2} << 20;

/// Releases a FloatBuffer's block: munmap for a mapped block (mapped_bytes > 0); a heap block
/// of heap_bytes goes to the releasing thread's block cache (see keep_freed_blocks) or to
/// free.
struct BlockDeleter {
  std::size_t mapped_bytes = 0;
  std::size_t heap_bytes = 0;
  void operator()(float* p) const noexcept;
};

/// Whether the calling thread keeps the blocks it frees (heap blocks and mappings) for its own
/// next allocations (on by default): a call allocates and frees the same few blocks, which
/// the C library or the kernel would otherwise take back and fault in again on the next
/// call. A thread keeps at most 64 MiB, released when it exits or when it turns keeping off.
/// Threads that live as long as the process and free blocks of other threads' calls (the
/// pool's workers) turn it off.
void keep_freed_blocks(bool keep) noexcept;

/// One block of `size` floats, allocated zero-filled (calloc, a block this thread freed
/// before and now clears, or a fresh anonymous mapping for large blocks). Throws std::bad_alloc
/// when the byte count overflows or the allocation fails.
struct FloatBuffer {
  std::unique_ptr<float[], BlockDeleter> ptr;
  std::size_t size = 0;

  FloatBuffer() = default;
  explicit FloatBuffer(std::size_t count);
  FloatBuffer(FloatBuffer&& o) noexcept : ptr(std::move(o.ptr)), size(std::exchange(o.size, 0)) {}
  FloatBuffer& operator=(FloatBuffer&& o) noexcept {
    ptr = std::move(o.ptr);
    size = std::exchange(o.size, 0);
    return *this;
  }
  float* data() noexcept { return ptr.get(); }
  const float* data() const noexcept { return ptr.get(); }
  float& operator[](std::size_t i) noexcept { return ptr[i]; }
  float operator[](std::size_t i) const noexcept { return ptr[i]; }
};

/// A block of `count` floats whose contents are unspecified (every element must be written
/// before it is read); same allocation rules and failures as FloatBuffer(count).
FloatBuffer uninitialized_floats(std::size_t count);

/// Returns an independent copy of `b`, bit for bit.
FloatBuffer clone(const FloatBuffer& b);

/// A heap block of at least `bytes` (malloc's alignment), from the calling thread's freed
/// blocks (see keep_freed_blocks) or malloc; its contents are unspecified. Throws
/// std::bad_alloc when the allocation fails.
void* allocate_block(std::size_t bytes);

/// Releases a block of allocate_block, `bytes` as requested, to the releasing thread's block
/// cache or to free.
void release_block(void* p, std::size_t bytes) noexcept;

/// An allocator whose blocks come from allocate_block: the arrays that every call builds and
/// drops (compressed rows, groups, sort orders) are then reused by the thread's next call
/// instead of being faulted in again. With kZeroed false, an element made without a value is
/// left uninitialised (resize() writes nothing), for arrays whose every element is written
/// before it is read.
template <class T, bool kZeroed = true>
struct BlockAllocator {
  using value_type = T;
  template <class U>
  struct rebind {
    using other = BlockAllocator<U, kZeroed>;
  };
  BlockAllocator() = default;
  template <class U>
  BlockAllocator(const BlockAllocator<U, kZeroed>&) noexcept {}
  T* allocate(std::size_t count) {
    if (count > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_alloc();
    return static_cast<T*>(allocate_block(count * sizeof(T)));
  }
  void deallocate(T* p, std::size_t count) noexcept { release_block(p, count * sizeof(T)); }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    if constexpr (!kZeroed && sizeof...(Args) == 0) {
      ::new (static_cast<void*>(p)) U;
    } else {
      ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
  }
  template <class U>
  bool operator==(const BlockAllocator<U, kZeroed>&) const noexcept {
    return true;
  }
};

/// A vector of a call's own arrays; see BlockAllocator.
template <class T>
using BlockVector = std::vector<T, BlockAllocator<T>>;

/// A BlockVector whose resize() leaves the new elements uninitialised.
template <class T>
using ScratchVector = std::vector<T, BlockAllocator<T, false>>;

/// Element-wise equality of a vector with an allocator of this project's (a block, scratch or
/// result vector) and a plain vector.
template <class T, class A>
requires(!std::is_same_v<A, std::allocator<T>>) bool operator==(const std::vector<T, A>& a,
                                                                const std::vector<T>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

/// Asks for huge pages over the whole 2 MiB pages inside [p, p + bytes); advisory only.
void advise_huge_pages(void* p, std::size_t bytes) noexcept;

}  // namespace rwr
