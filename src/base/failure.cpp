// Internal failures and overflow-checked size arithmetic.
#include "base/failure.hpp"

#include <sys/syscall.h>
#include <unistd.h>

#include <limits>

namespace rwr {

// Only the file pointer is stored, not its text, so the string must outlive the exception, as the
// __FILE__ literals passed by the macros do.
InternalError::InternalError(const std::string& message, const char* file, int line)
    : std::runtime_error(message),
      file_(file),
      line_(line),
      thread_(static_cast<long>(::syscall(SYS_gettid))) {}

void fail(const std::string& message, const char* file, int line) {
  throw InternalError(message, file, line);
}

std::size_t checked_mul(std::size_t a, std::size_t b) {
  std::size_t out;
  // With a 64-bit size_t, 2^62 * 4 wraps to 0, which would pass for a tiny size.
  if (__builtin_mul_overflow(a, b, &out)) throw SizeOverflow();
  return out;
}

std::size_t checked_add(std::size_t a, std::size_t b) {
  std::size_t out;
  if (__builtin_add_overflow(a, b, &out)) throw SizeOverflow();
  return out;
}

std::size_t to_size(std::uint64_t value) {
  // Has to come before the cast, which drops high bits: with a 32-bit size_t, 2^32 + 1 would
  // become 1.
  if (value > std::numeric_limits<std::size_t>::max()) throw SizeOverflow();
  return static_cast<std::size_t>(value);
}

}  // namespace rwr
