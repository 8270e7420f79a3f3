// Allocation of float blocks: calloc for small ones, 2 MiB-aligned anonymous mappings advised
// to use huge pages for large ones.
#include "base/memory.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include "base/failure.hpp"

namespace rwr {
namespace {

// Blocks from this size on get an anonymous mapping of their own, advised to use huge pages:
// with small pages the first touch of a large buffer costs a page fault per 4 KiB, which
// dominated whole walks on virtual machines, whereas a fresh mapping is zero-filled by the
// kernel 2 MiB at a time.
constexpr std::size_t kMappedBytes = std::size_t{4} << 20;

// The blocks a thread has freed, heap blocks and mappings, for its next allocations; see
// keep_freed_blocks. A block is reused for a request of its own kind (heap or mapped) of at
// least half its size, so little is held in vain. Only blocks of kCachedMinBytes or more are
// kept: the C library serves smaller ones from its own per-thread caches. Reusing a block
// already faulted in spares the page faults of a fresh one, which the pool's threads, writing
// the block side by side, take under the page table's lock, and a mapping's unmapping, which
// interrupts every CPU the process runs on; at 200 kb, 15 threads calling the module side by
// side spent a sixth of their time in the kernel with a cache of 8 MiB per thread.
constexpr std::size_t kCachedBlocks = 32;
constexpr std::size_t kCachedBytes = std::size_t{64} << 20;
constexpr std::size_t kCachedMinBytes = std::size_t{64} << 10;

class BlockCache {
 public:
  ~BlockCache() {
    release();
    t_gone = true;
  }

  // A cached block of the kind asked for, of at least `bytes` and at most twice that, or null.
  float* take(std::size_t bytes, bool mapped, std::size_t& capacity) noexcept {
    std::size_t best = count_;
    for (std::size_t k = 0; k < count_; ++k) {
      if (blocks_[k].mapped == mapped && blocks_[k].bytes >= bytes &&
          blocks_[k].bytes / 2 <= bytes &&
          (best == count_ || blocks_[k].bytes < blocks_[best].bytes)) {
        best = k;
      }
    }
    if (best == count_) return nullptr;
    float* p = blocks_[best].p;
    capacity = blocks_[best].bytes;
    total_ -= capacity;
    blocks_[best] = blocks_[--count_];
    return p;
  }

  // Keeps the block (of kCachedMinBytes or more, the cache on), or returns false when the
  // cache is full.
  bool keep(float* p, std::size_t bytes, bool mapped) noexcept {
    if (count_ == kCachedBlocks || total_ + bytes > kCachedBytes) return false;
    t_used = true;
    blocks_[count_++] = {p, bytes, mapped};
    total_ += bytes;
    return true;
  }

  void release() noexcept {
    for (std::size_t k = 0; k < count_; ++k) release_now(blocks_[k]);
    count_ = 0;
    total_ = 0;
  }

  // Trivially destructible, so still readable while other thread-local objects are
  // destroyed after the cache.
  static thread_local bool t_gone;
  static thread_local bool t_off;
  static thread_local bool t_used;

 private:
  struct Block {
    float* p;
    std::size_t bytes;
    bool mapped;
  };
  static void release_now(const Block& b) noexcept {
    if (b.mapped) {
      ::munmap(b.p, b.bytes);
    } else {
      std::free(b.p);
    }
  }
  Block blocks_[kCachedBlocks] = {};
  std::size_t count_ = 0;
  std::size_t total_ = 0;
};

thread_local bool BlockCache::t_gone = false;
thread_local bool BlockCache::t_off = false;
thread_local bool BlockCache::t_used = false;
thread_local BlockCache t_cache;

// A block of this thread's cache for a request of `bytes` (capacity gets its size), or null.
float* take_cached(std::size_t bytes, bool mapped, std::size_t& capacity) noexcept {
  if (bytes < kCachedMinBytes || !BlockCache::t_used || BlockCache::t_gone || BlockCache::t_off) {
    return nullptr;
  }
  return t_cache.take(bytes, mapped, capacity);
}

// Whether this thread's cache took the block.
bool keep_cached(void* p, std::size_t bytes, bool mapped) noexcept {
  return bytes >= kCachedMinBytes && !BlockCache::t_gone && !BlockCache::t_off &&
         t_cache.keep(static_cast<float*>(p), bytes, mapped);
}

// A count of 0 still gets one element, so that data() is never null.
std::unique_ptr<float[], BlockDeleter> allocate_floats(std::size_t count, bool zeroed) {
  const std::size_t elements = std::max<std::size_t>(count, 1);
  const std::size_t bytes = checked_mul(elements, sizeof(float));
  std::size_t capacity = 0;
  if (bytes >= kMappedBytes) {
    if (float* p = take_cached(bytes, /*mapped=*/true, capacity)) {
      if (zeroed) std::memset(p, 0, bytes);
      return {p, BlockDeleter{capacity}};
    }
    // A 2 MiB-aligned run of whole huge pages, cut from a mapping of one huge page more, so
    // that huge pages back the whole block: a tail of small pages, which the pool's threads
    // fault in side by side under one page table's lock, cost more than the up to 2 MiB of
    // the last huge page beyond the block.
    const std::size_t length = checked_add(bytes, kHugePageBytes - 1) & ~(kHugePageBytes - 1);
    const std::size_t mapped = checked_add(length, kHugePageBytes);
    void* raw = ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED) throw std::bad_alloc();
    const auto start = reinterpret_cast<std::uintptr_t>(raw);
    const std::uintptr_t aligned = (start + kHugePageBytes - 1) & ~(kHugePageBytes - 1);
    const std::size_t head = aligned - start;
    const std::uintptr_t tail = aligned + length;
    if (head != 0) ::munmap(raw, head);
    if (tail < start + mapped) ::munmap(reinterpret_cast<void*>(tail), start + mapped - tail);
    void* p = reinterpret_cast<void*>(aligned);
    ::madvise(p, length, MADV_HUGEPAGE);  // advisory only: failure leaves small pages
    return {static_cast<float*>(p), BlockDeleter{length}};
  }
  if (float* p = take_cached(bytes, /*mapped=*/false, capacity)) {
    if (zeroed) std::memset(p, 0, bytes);
    return {p, BlockDeleter{0, capacity}};
  }
  void* p = zeroed ? std::calloc(elements, sizeof(float)) : std::malloc(bytes);
  if (p == nullptr) throw std::bad_alloc();
  return {static_cast<float*>(p), BlockDeleter{0, bytes}};
}

}  // namespace

void release_block(void* p, std::size_t bytes) noexcept {
  if (!keep_cached(p, bytes, /*mapped=*/false)) std::free(p);
}

void* allocate_block(std::size_t bytes) {
  std::size_t capacity = 0;
  if (float* p = take_cached(bytes, /*mapped=*/false, capacity)) return p;
  void* p = std::malloc(std::max<std::size_t>(bytes, 1));
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

void BlockDeleter::operator()(float* p) const noexcept {
  if (mapped_bytes != 0) {
    if (!keep_cached(p, mapped_bytes, /*mapped=*/true)) ::munmap(p, mapped_bytes);
  } else {
    release_block(p, heap_bytes);
  }
}

void keep_freed_blocks(bool keep) noexcept {
  BlockCache::t_off = !keep;
  // A thread that never kept a block has no cache: it is made, and its destructor registered
  // with the C library, by the first block kept. A thread that never ends (a pool worker)
  // should not have one.
  if (!keep && BlockCache::t_used && !BlockCache::t_gone) t_cache.release();
}

FloatBuffer::FloatBuffer(std::size_t count)
    : ptr(allocate_floats(count, /*zeroed=*/true)), size(count) {}

FloatBuffer uninitialized_floats(std::size_t count) {
  FloatBuffer out;
  out.ptr = allocate_floats(count, /*zeroed=*/false);
  out.size = count;
  return out;
}

FloatBuffer clone(const FloatBuffer& b) {
  // Every element is overwritten by the copy, so the block need not be zero-filled first.
  FloatBuffer out = uninitialized_floats(b.size);
  if (b.size != 0) std::memcpy(out.data(), b.data(), b.size * sizeof(float));
  return out;
}

void advise_huge_pages(void* p, std::size_t bytes) noexcept {
  const std::uintptr_t huge = kHugePageBytes;
  const std::uintptr_t begin = (reinterpret_cast<std::uintptr_t>(p) + huge - 1) & ~(huge - 1);
  const std::uintptr_t end = (reinterpret_cast<std::uintptr_t>(p) + bytes) & ~(huge - 1);
  if (begin < end) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

}  // namespace rwr
