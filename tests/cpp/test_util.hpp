// Shared test helpers: checks of fixed InternalError messages, bit-exact float comparison,
// and running a computation in a forked child whose pool has a chosen thread count.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <functional>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include "base/failure.hpp"
#include "pool/pool.hpp"
#include "sparse/matrix.hpp"

/// Expects `statement` to throw rwr::InternalError whose what() equals `expected`; any other
/// outcome (no exception, another exception type, another message) is a failure. Extra
/// context can be streamed: EXPECT_THROW_MSG(f(n), "...") << "n = " << n;
#define EXPECT_THROW_MSG(statement, expected)                                               \
  switch (0)                                                                                \
  case 0:                                                                                   \
  default:                                                                                  \
    if (const ::testing::AssertionResult rwr_throw_result_ =                                \
            ::rwr::test::throws_internal_error([&] { statement; }, (expected), #statement)) \
      ;                                                                                     \
    else                                                                                    \
      ADD_FAILURE() << rwr_throw_result_.message() << "\n"

namespace rwr::test {

inline constexpr float kInf = std::numeric_limits<float>::infinity();
inline constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

/// Runs `run` and checks that it throws rwr::InternalError carrying exactly `message`;
/// `text` names the statement in the failure. The engine of EXPECT_THROW_MSG.
template <class F>
::testing::AssertionResult throws_internal_error(F&& run, const std::string& message,
                                                 const char* text) {
  try {
    run();
  } catch (const ::rwr::InternalError& e) {
    if (message == e.what()) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << text << " threw rwr::InternalError(\"" << e.what()
                                         << "\"), expected \"" << message << "\"";
  } catch (const std::exception& e) {
    return ::testing::AssertionFailure() << text << " threw another exception (" << e.what()
                                         << "), expected rwr::InternalError(\"" << message << "\")";
  } catch (...) {
    return ::testing::AssertionFailure() << text << " threw an unknown exception, expected "
                                         << "rwr::InternalError(\"" << message << "\")";
  }
  return ::testing::AssertionFailure()
         << text << " threw nothing, expected rwr::InternalError(\"" << message << "\")";
}

/// True when x and y have the same bit pattern (so NaN equals itself and -0.0 != +0.0).
inline bool same_bits(float x, float y) {
  return std::bit_cast<std::uint32_t>(x) == std::bit_cast<std::uint32_t>(y);
}

/// same_bits, except that any NaN matches any NaN (see values_equal).
inline bool same_value(float x, float y) { return same_bits(x, y) || (x != x && y != y); }

namespace detail {
template <class Same>
::testing::AssertionResult compare_runs(std::span<const float> x, std::span<const float> y,
                                        Same same) {
  if (x.size() != y.size())
    return ::testing::AssertionFailure() << "sizes differ: " << x.size() << " vs " << y.size();
  for (std::size_t i = 0; i < x.size(); ++i)
    if (!same(x[i], y[i]))
      return ::testing::AssertionFailure()
             << "first difference at " << i << ": " << x[i] << " vs " << y[i];
  return ::testing::AssertionSuccess();
}
}  // namespace detail

/// Success when x and y have the same length and the same bits element by element;
/// otherwise names the first difference. Use as EXPECT_TRUE(bits_equal(x, y)).
inline ::testing::AssertionResult bits_equal(std::span<const float> x, std::span<const float> y) {
  return detail::compare_runs(x, y, same_bits);
}

/// Like bits_equal, except that any NaN matches any NaN. For comparisons with a separately
/// compiled reference: the sign and payload a NaN result takes from NaN operands depend on
/// the operand order the compiler picks for + and *, which nothing fixes. Everything else,
/// -0.0 included, must match bit for bit.
inline ::testing::AssertionResult values_equal(std::span<const float> x, std::span<const float> y) {
  return detail::compare_runs(x, y, same_value);
}

/// The flat run of a dense matrix's values.
inline std::vector<float> flat(const DenseMatrix& m) { return {m.data(), m.data() + m.size()}; }

/// Runs `compute` in a forked child that first builds the process-wide pool with `threads`
/// threads, and returns the floats it produced. The child reports its pool size as the
/// first value; a child that fails, or whose pool does not have `threads` threads, fails the
/// calling test and yields an empty vector.
inline std::vector<float> run_with_pool_of(std::size_t threads,
                                           const std::function<std::vector<float>()>& compute) {
  int fds[2];
  if (::pipe(fds) != 0) {
    ADD_FAILURE() << "pipe failed";
    return {};
  }
  const pid_t pid = ::fork();
  if (pid < 0) {
    ADD_FAILURE() << "fork failed";
    return {};
  }
  if (pid == 0) {
    ::close(fds[0]);
    int code = 0;
    try {
      rwr::build_global_pool(threads);
      std::vector<float> out = compute();
      const std::uint64_t header[2] = {rwr::global_pool_size(), out.size()};
      const auto write_all = [&](const void* data, std::size_t bytes) {
        const char* p = static_cast<const char*>(data);
        while (bytes > 0) {
          const ssize_t w = ::write(fds[1], p, bytes);
          if (w <= 0) return false;
          p += w;
          bytes -= static_cast<std::size_t>(w);
        }
        return true;
      };
      if (!write_all(header, sizeof header) || !write_all(out.data(), out.size() * sizeof(float)))
        code = 2;
    } catch (...) {
      code = 3;
    }
    ::close(fds[1]);
    ::_exit(code);
  }
  ::close(fds[1]);
  std::vector<char> bytes;
  char buffer[1 << 16];
  for (;;) {
    const ssize_t got = ::read(fds[0], buffer, sizeof buffer);
    if (got <= 0) break;
    bytes.insert(bytes.end(), buffer, buffer + got);
  }
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    ADD_FAILURE() << "child with " << threads << " threads failed, status " << status;
    return {};
  }
  std::uint64_t header[2] = {0, 0};
  if (bytes.size() < sizeof header) {
    ADD_FAILURE() << "child wrote no result";
    return {};
  }
  std::memcpy(header, bytes.data(), sizeof header);
  if (header[0] != threads) {
    ADD_FAILURE() << "child pool has " << header[0] << " threads, wanted " << threads;
    return {};
  }
  if (bytes.size() != sizeof header + header[1] * sizeof(float)) {
    ADD_FAILURE() << "child result is truncated";
    return {};
  }
  std::vector<float> out(header[1]);
  if (!out.empty())
    std::memcpy(out.data(), bytes.data() + sizeof header, out.size() * sizeof(float));
  return out;
}

/// Expects `compute` to give the same bits in this process and in forked children whose
/// pools have 1, 2, 3 and 8 threads.
inline void expect_same_bits_for_pool_sizes(const std::function<std::vector<float>()>& compute) {
  const std::vector<float> here = compute();
  SCOPED_TRACE("this process has " + std::to_string(global_pool_size()) + " threads");
  for (const std::size_t threads : {1, 2, 3, 8}) {
    SCOPED_TRACE(std::to_string(threads) + " threads");
    EXPECT_TRUE(bits_equal(run_with_pool_of(threads, compute), here));
  }
}

/// Runs `check` once with the product kernels of each instruction set this processor runs,
/// each run under a trace naming it; the widest set is in use again afterwards.
inline void for_each_kernel_isa(const std::function<void()>& check) {
  const struct {
    KernelIsa isa;
    const char* name;
  } sets[] = {{KernelIsa::kBaseline, "baseline kernels"},
              {KernelIsa::kAvx2, "AVX2 kernels"},
              {KernelIsa::kAvx512, "AVX-512 kernels"}};
  for (const auto& set : sets) {
    if (cap_kernel_isa(set.isa) != set.isa) break;
    SCOPED_TRACE(set.name);
    check();
  }
  cap_kernel_isa(KernelIsa::kAvx512);
}

}  // namespace rwr::test
