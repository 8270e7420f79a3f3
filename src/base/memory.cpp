// Allocation of float blocks: calloc for small ones, 2 MiB-aligned anonymous mappings advised
// to use huge pages for large ones.
#include "base/memory.hpp"

#include <sys/mman.h>
#include <unistd.h>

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

// A count of 0 still gets one element, so that data() is never null.
std::unique_ptr<float[], BlockDeleter> allocate_floats(std::size_t count, bool zeroed) {
  const std::size_t elements = std::max<std::size_t>(count, 1);
  const std::size_t bytes = checked_mul(elements, sizeof(float));
  if (bytes >= kMappedBytes) {
    // Map one huge page more than needed and keep a 2 MiB-aligned run of it, so that huge
    // pages can back the whole block rather than only its aligned middle.
    const std::size_t mapped = checked_add(bytes, kHugePageBytes);
    void* raw = ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED) throw std::bad_alloc();
    const auto start = reinterpret_cast<std::uintptr_t>(raw);
    const std::uintptr_t aligned = (start + kHugePageBytes - 1) & ~(kHugePageBytes - 1);
    const std::size_t head = aligned - start;
    const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    const std::uintptr_t tail = aligned + ((bytes + page - 1) & ~(page - 1));
    if (head != 0) ::munmap(raw, head);
    if (tail < start + mapped) ::munmap(reinterpret_cast<void*>(tail), start + mapped - tail);
    void* p = reinterpret_cast<void*>(aligned);
    ::madvise(p, bytes, MADV_HUGEPAGE);  // advisory only: failure leaves small pages
    return {static_cast<float*>(p), BlockDeleter{bytes}};
  }
  void* p = zeroed ? std::calloc(elements, sizeof(float)) : std::malloc(bytes);
  if (p == nullptr) throw std::bad_alloc();
  return {static_cast<float*>(p), BlockDeleter{}};
}

}  // namespace

void BlockDeleter::operator()(float* p) const noexcept {
  if (mapped_bytes != 0) {
    ::munmap(p, mapped_bytes);
  } else {
    std::free(p);
  }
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
