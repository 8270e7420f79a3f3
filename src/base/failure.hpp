// Internal failures and overflow-checked size arithmetic shared by every subsystem.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <stdexcept>
#include <string>

namespace rwr {

/// A broken invariant of the native code: carries a fixed message, the source location
/// where it was raised and the kernel thread id of the thread that raised it.
class InternalError : public std::runtime_error {
 public:
  InternalError(const std::string& message, const char* file, int line);
  const char* file() const noexcept { return file_; }
  int line() const noexcept { return line_; }
  long thread() const noexcept { return thread_; }

 private:
  const char* file_;
  int line_;
  long thread_;
};

/// Thrown (as std::bad_alloc) when a size derived from the input cannot be represented.
class SizeOverflow : public std::bad_alloc {
 public:
  const char* what() const noexcept override { return "size computation overflows"; }
};

/// Throws InternalError(message) attributed to file:line.
[[noreturn]] void fail(const std::string& message, const char* file, int line);

/// a * b, or SizeOverflow when the product does not fit in size_t.
std::size_t checked_mul(std::size_t a, std::size_t b);
/// a + b, or SizeOverflow when the sum does not fit in size_t.
std::size_t checked_add(std::size_t a, std::size_t b);
/// Narrows a 64-bit count to size_t; SizeOverflow when it does not fit.
std::size_t to_size(std::uint64_t value);

/// The number of chunks of `chunk` (> 0) elements that cover `count` elements.
constexpr std::size_t ceil_div(std::size_t count, std::size_t chunk) noexcept {
  return count / chunk + (count % chunk != 0 ? 1 : 0);
}

}  // namespace rwr

/// Checks an invariant; never compiled out. Throws rwr::InternalError carrying `message`.
#define RWR_CHECK(cond, message)                  \
  do {                                            \
    if (!(cond)) [[unlikely]]                     \
      ::rwr::fail((message), __FILE__, __LINE__); \
  } while (0)

/// Unconditional internal failure carrying `message`.
#define RWR_FAIL(message) ::rwr::fail((message), __FILE__, __LINE__)
