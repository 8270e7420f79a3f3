// Tests of the worker pool: sizing rule, loop coverage, failures, concurrent submitters and
// the process-wide pool's states, the latter in forked children.
#include "pool/pool.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "base/failure.hpp"

// Sanitizer runtimes map their own memory on demand and die under a tight address-space
// limit, which the failed-build test depends on.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
#define RWR_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer) || __has_feature(address_sanitizer)
#define RWR_SANITIZED 1
#endif
#endif

namespace rwr {
namespace {

// ---- Sizing ----

TEST(ChooseThreadCount, Table) {
  struct Case {
    std::uint64_t requested;
    const char* primary;
    const char* fallback;
    long cpus;
    std::size_t expected;
  };
  const Case cases[] = {
      {5, "7", "9", 16, 5},  // requested wins over everything
      {100000, nullptr, nullptr, 4, kMaxThreads},
      {kMaxThreads, nullptr, nullptr, 4, kMaxThreads},
      {0, "3", "9", 16, 3},
      {0, "  4 ", nullptr, 16, 4},
      {0, "\t12\n", nullptr, 16, 12},
      {0, "007", nullptr, 16, 7},
      {0, "99999999999999999999999999", nullptr, 16, kMaxThreads},  // saturates, no wrap
      {0, "65536", nullptr, 16, kMaxThreads},
      {0, "0", "6", 16, 16},  // a number below 1: the default, not the fallback
      {0, "-3", "6", 16, 16},
      {0, " -0 ", nullptr, 5, 5},
      {0, "+3", "6", 16, 3},
      {0, "-", "6", 16, 6},  // a sign alone is not a number
      {0, "1", "6", 16, 1},
      {0, "abc", "6", 16, 6},
      {0, "4x", "6", 16, 6},
      {0, "4 4", "6", 16, 6},
      {0, "", "6", 16, 6},
      {0, "   ", "6", 16, 6},
      {0, nullptr, "6", 16, 6},
      {0, nullptr, nullptr, 16, 16},
      {0, "abc", "0", 16, 16},  // both below 1 or not numbers: the CPU count
      {0, "", "-1", 3, 3},
      {0, "0", "x", 3, 3},
      {0, nullptr, nullptr, 0, 1},
      {0, nullptr, nullptr, -1, 1},
      {0, "x", "y", 0, 1},
      {0, nullptr, nullptr, 100000, kMaxThreads},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(choose_thread_count(c.requested, c.primary, c.fallback, c.cpus), c.expected)
        << "requested=" << c.requested << " primary=" << (c.primary ? c.primary : "(null)")
        << " fallback=" << (c.fallback ? c.fallback : "(null)") << " cpus=" << c.cpus;
  }
}

// ---- ThreadPool ----

TEST(ThreadPool, EveryItemRunsExactlyOnce) {
  for (std::size_t threads : {1, 2, 3, 8, 17}) {
    ThreadPool pool(threads);
    ASSERT_EQ(pool.size(), threads);
    for (std::size_t count : {0, 1, 2, 7, 1000, 100003}) {
      std::vector<std::atomic<int>> hits(count);
      pool.run(count, [&](std::size_t i) { hits[i].fetch_add(1, std::memory_order_relaxed); });
      std::size_t wrong = 0;
      for (auto& h : hits) wrong += h.load() != 1;
      EXPECT_EQ(wrong, 0u) << "threads=" << threads << " count=" << count;
    }
  }
}

TEST(ThreadPool, ItemsRunOnWorkersNotOnTheCaller) {
  ThreadPool pool(2);
  const std::thread::id caller = std::this_thread::get_id();
  std::atomic<int> on_caller{0};
  pool.run(1000, [&](std::size_t) {
    if (std::this_thread::get_id() == caller) on_caller.fetch_add(1);
  });
  EXPECT_EQ(on_caller.load(), 0);
}

TEST(ThreadPool, LowestFailingItemIsRethrownAndPoolStaysUsable) {
  for (std::size_t threads : {1, 4, 17}) {
    ThreadPool pool(threads);
    // Every item from 500 on fails with its own number; whichever fails first in time,
    // the caller sees item 500.
    const std::size_t count = 100003;
    for (int round = 0; round < 20; ++round) {
      try {
        pool.run(count, [](std::size_t i) {
          if (i >= 500) throw std::runtime_error(std::to_string(i));
        });
        ADD_FAILURE() << "no exception";
      } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "500") << "threads=" << threads;
      }
    }
    // Two sparse failures of different types: the lower one's exception arrives intact.
    EXPECT_THROW(pool.run(count,
                          [](std::size_t i) {
                            if (i == 70001) throw std::logic_error("late");
                            if (i == 5003) throw std::out_of_range("early");
                          }),
                 std::out_of_range);

    std::vector<std::atomic<int>> hits(count);
    pool.run(count, [&](std::size_t i) { hits[i].fetch_add(1); });
    std::size_t wrong = 0;
    for (auto& h : hits) wrong += h.load() != 1;
    EXPECT_EQ(wrong, 0u) << "after failures, threads=" << threads;
  }
}

TEST(ThreadPool, FailureStopsHandingOutWork) {
  // With one worker, chunks are claimed one after another, so after item 0 fails nothing
  // else runs. With several, the others finish the chunks they hold, and the other items
  // wait until item 0 is thrown, so that a worker descheduled before item 0 cannot let the
  // others run ahead. Between the throw and the pool seeing it the others run on; a throw
  // can take tens of milliseconds under a sanitizer on a loaded machine, so each item then
  // takes 2 us: a chunk (1/32 of the items) lasts about 60 ms, and the bound holds unless
  // the throw takes about a quarter of a second. A pool that went on handing out chunks
  // would run every item, in under a second.
  const std::size_t count = 1000000;
  for (std::size_t threads : {1, 4}) {
    ThreadPool pool(threads);
    for (int round = 0; round < 5; ++round) {
      std::atomic<bool> thrown{false};
      std::atomic<std::size_t> ran{0};
      EXPECT_THROW(pool.run(count,
                            [&](std::size_t i) {
                              ran.fetch_add(1, std::memory_order_relaxed);
                              if (i == 0) {
                                thrown.store(true);
                                throw std::runtime_error("stop");
                              }
                              while (!thrown.load()) std::this_thread::yield();
                              const auto until =
                                  std::chrono::steady_clock::now() + std::chrono::microseconds(2);
                              while (std::chrono::steady_clock::now() < until) {
                              }
                            }),
                   std::runtime_error);
      if (threads == 1) {
        EXPECT_EQ(ran.load(), 1u);
      } else {
        EXPECT_LT(ran.load(), count / 2) << "round " << round;
      }
    }
  }
}

TEST(ThreadPool, ManySubmittersShareOnePool) {
  ThreadPool pool(3);
  constexpr int kSubmitters = 8;
  constexpr int kLoops = 200;
  std::barrier start(kSubmitters);
  std::vector<int> errors(kSubmitters, 0);
  std::vector<std::thread> submitters;
  for (int t = 0; t < kSubmitters; ++t) {
    submitters.emplace_back([&, t] {
      start.arrive_and_wait();
      std::vector<std::uint64_t> out;
      for (int loop = 0; loop < kLoops; ++loop) {
        const std::size_t count = 1 + static_cast<std::size_t>((loop * 37 + t * 11) % 3000);
        out.assign(count, 0);
        const std::uint64_t salt = static_cast<std::uint64_t>(t) * 1000003u + loop;
        if (loop % 25 == 7) {
          // A failing loop among the others: its failure reaches only its own submitter.
          const std::size_t bad = count / 2;
          try {
            pool.run(count, [&](std::size_t i) {
              if (i >= bad) throw std::runtime_error(std::to_string(salt + i));
            });
            ++errors[t];
          } catch (const std::runtime_error& e) {
            errors[t] += std::string(e.what()) != std::to_string(salt + bad);
          }
          continue;
        }
        pool.run(count, [&](std::size_t i) { out[i] = salt * 31 + i * i; });
        for (std::size_t i = 0; i < count; ++i) errors[t] += out[i] != salt * 31 + i * i;
      }
    });
  }
  for (auto& s : submitters) s.join();
  for (int t = 0; t < kSubmitters; ++t) EXPECT_EQ(errors[t], 0) << "submitter " << t;
}

TEST(ThreadPool, LoopInsideAnItemRunsWithoutDeadlock) {
  // Every worker is inside an outer item when the inner loops start: they must not wait
  // for a free worker.
  ThreadPool pool(2);
  std::vector<std::atomic<int>> hits(8 * 100);
  pool.run(8, [&](std::size_t outer) {
    pool.run(100, [&](std::size_t inner) { hits[outer * 100 + inner].fetch_add(1); });
  });
  std::size_t wrong = 0;
  for (auto& h : hits) wrong += h.load() != 1;
  EXPECT_EQ(wrong, 0u);
}

// ---- The process-wide pool, each case in a forked child ----

struct ChildFailure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

#define CHILD_CHECK(cond)                                                                          \
  do {                                                                                             \
    if (!(cond)) throw ChildFailure(std::string("line ") + std::to_string(__LINE__) + ": " #cond); \
  } while (0)

// Runs `body` in a forked child with an alarm as a guard against hangs. Returns "" when the
// child exited cleanly, else what went wrong (the failed check, an exception, a signal).
std::string in_child(const std::function<void()>& body, unsigned timeout_seconds = 30) {
  int fds[2];
  if (pipe(fds) != 0) return "pipe failed";
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid < 0) return "fork failed";
  if (pid == 0) {
    close(fds[0]);
    alarm(timeout_seconds);
    std::string message;
    try {
      body();
    } catch (const std::exception& e) {
      message = e.what();
    } catch (...) {
      message = "unknown exception";
    }
    if (!message.empty()) {
      ssize_t unused = write(fds[1], message.data(), message.size());
      (void)unused;
    }
    _exit(message.empty() ? 0 : 1);
  }
  close(fds[1]);
  std::string report;
  char buffer[256];
  for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;) report.append(buffer, n);
  close(fds[0]);
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return "waitpid failed";
  if (WIFSIGNALED(status)) {
    return "child killed by signal " + std::to_string(WTERMSIG(status)) +
           (WTERMSIG(status) == SIGALRM ? " (timeout)" : "");
  }
  if (WEXITSTATUS(status) != 0 && report.empty())
    report = "child exit status " + std::to_string(WEXITSTATUS(status));
  return report;
}

// Sum of 0..count-1 computed on the global pool, one item per row.
std::uint64_t sum_rows(std::size_t count) {
  std::vector<std::uint64_t> out(count, 0);
  parallel_rows(count, [&](std::size_t i) { out[i] = i; });
  std::uint64_t sum = 0;
  for (std::uint64_t v : out) sum += v;
  return sum;
}

std::uint64_t triangle(std::uint64_t n) { return n * (n - 1) / 2; }

TEST(GlobalPool, ExplicitBuildHappensOnce) {
  EXPECT_EQ(in_child([] {
              CHILD_CHECK(global_pool_size() == 0);
              CHILD_CHECK(build_global_pool(3));
              CHILD_CHECK(global_pool_size() == 3);
              CHILD_CHECK(!build_global_pool(5));
              CHILD_CHECK(!build_global_pool(0));
              CHILD_CHECK(global_pool_size() == 3);
              CHILD_CHECK(&global_pool() == &global_pool());
              CHILD_CHECK(global_pool().size() == 3);
              CHILD_CHECK(sum_rows(10000) == triangle(10000));
            }),
            "");
}

TEST(GlobalPool, FirstLoopBuildsTheDefaultSize) {
  EXPECT_EQ(in_child([] {
              setenv("RWRIMPUTE_NUM_THREADS", "3", 1);
              setenv("OMP_NUM_THREADS", "5", 1);
              CHILD_CHECK(sum_rows(777) == triangle(777));
              CHILD_CHECK(global_pool_size() == 3);
              CHILD_CHECK(!build_global_pool(2));
              CHILD_CHECK(global_pool_size() == 3);
            }),
            "");
  EXPECT_EQ(in_child([] {
              unsetenv("RWRIMPUTE_NUM_THREADS");
              setenv("OMP_NUM_THREADS", "2", 1);
              CHILD_CHECK(build_global_pool(0));
              CHILD_CHECK(global_pool_size() == 2);
            }),
            "");
}

TEST(GlobalPool, ConcurrentBuildsHaveOneWinner) {
  EXPECT_EQ(in_child([] {
              constexpr int kCallers = 8;
              std::barrier start(kCallers);
              std::atomic<int> winners{0};
              std::atomic<std::size_t> winner_size{0};
              std::atomic<int> bad_loops{0};
              std::vector<std::thread> callers;
              for (int t = 0; t < kCallers; ++t) {
                callers.emplace_back([&, t] {
                  start.arrive_and_wait();
                  if (t % 2 == 0) {
                    // Implicit build through a loop, racing the explicit builds.
                    bad_loops += sum_rows(5000) != triangle(5000);
                  } else if (build_global_pool(static_cast<std::uint64_t>(t + 1))) {
                    winners.fetch_add(1);
                    winner_size = static_cast<std::size_t>(t + 1);
                  }
                });
              }
              for (auto& c : callers) c.join();
              CHILD_CHECK(bad_loops.load() == 0);
              CHILD_CHECK(winners.load() <= 1);
              if (winners.load() == 1) CHILD_CHECK(global_pool_size() == winner_size.load());
              CHILD_CHECK(global_pool_size() >= 1);
              CHILD_CHECK(!build_global_pool(4));
            }),
            "");
}

TEST(GlobalPool, ForkedChildStartsAgainWithoutAPool) {
  EXPECT_EQ(in_child([] {
              CHILD_CHECK(build_global_pool(3));
              CHILD_CHECK(sum_rows(1000) == triangle(1000));
              // A grandchild has none of these 3 workers: an explicit build succeeds anew.
              std::string report = in_child(
                  [] {
                    CHILD_CHECK(global_pool_size() == 0);
                    CHILD_CHECK(build_global_pool(2));
                    CHILD_CHECK(global_pool_size() == 2);
                    CHILD_CHECK(sum_rows(1000) == triangle(1000));
                  },
                  20);
              if (!report.empty()) throw ChildFailure("grandchild 1: " + report);
              // And a loop as the grandchild's first act builds the default pool.
              report = in_child(
                  [] {
                    setenv("RWRIMPUTE_NUM_THREADS", "4", 1);
                    CHILD_CHECK(sum_rows(1000) == triangle(1000));
                    CHILD_CHECK(global_pool_size() == 4);
                    CHILD_CHECK(!build_global_pool(2));
                  },
                  20);
              if (!report.empty()) throw ChildFailure("grandchild 2: " + report);
              // The parent's pool is untouched by its children.
              CHILD_CHECK(global_pool_size() == 3);
              CHILD_CHECK(sum_rows(1000) == triangle(1000));
            }),
            "");
}

// Number of threads of this process.
int thread_count() {
  FILE* status = std::fopen("/proc/self/status", "r");
  if (status == nullptr) return -1;
  char line[256];
  int threads = -1;
  while (std::fgets(line, sizeof line, status)) {
    if (std::sscanf(line, "Threads: %d", &threads) == 1) break;
  }
  std::fclose(status);
  return threads;
}

TEST(GlobalPool, ForkDuringABuildLeavesTheChildUsable) {
  // Fork while another thread is inside a build, holding the build's lock: the grandchild
  // must not inherit that lock taken. The build is under way once its first workers exist.
  for (int attempt = 0; attempt < 10; ++attempt) {
    EXPECT_EQ(in_child([] {
                std::thread builder([] { build_global_pool(200); });
                while (thread_count() < 4) std::this_thread::yield();
                const std::string report = in_child(
                    [] {
                      CHILD_CHECK(build_global_pool(2));
                      CHILD_CHECK(sum_rows(1000) == triangle(1000));
                    },
                    10);
                builder.join();
                if (!report.empty()) throw ChildFailure("grandchild: " + report);
                CHILD_CHECK(global_pool_size() == 200);
              }),
              "")
        << "attempt " << attempt;
    if (HasFailure()) break;  // each failed attempt costs a full timeout
  }
}

// Limits the address space to a little above what the process maps now, so that at most a
// few dozen worker stacks fit.
void starve_address_space() {
  FILE* statm = std::fopen("/proc/self/statm", "r");
  CHILD_CHECK(statm != nullptr);
  unsigned long pages = 0;
  CHILD_CHECK(std::fscanf(statm, "%lu", &pages) == 1);
  std::fclose(statm);
  const rlim_t limit = pages * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + (rlim_t{64} << 20);
  const rlimit rl{limit, limit};
  CHILD_CHECK(setrlimit(RLIMIT_AS, &rl) == 0);
}

TEST(GlobalPool, FailedBuildLeavesThePoolUnusable) {
#ifdef RWR_SANITIZED
  GTEST_SKIP() << "needs a limit on address space, which the sanitizer runtime cannot live with";
#endif
  EXPECT_EQ(in_child([] {
              starve_address_space();
              // A pool of its own first: the constructor throws after stopping its threads.
              bool threw = false;
              try {
                ThreadPool pool(1000);
              } catch (const std::system_error&) {
                threw = true;
              }
              CHILD_CHECK(threw);

              CHILD_CHECK(!build_global_pool(1000));
              CHILD_CHECK(!build_global_pool(1000));
              CHILD_CHECK(!build_global_pool(1));
              CHILD_CHECK(global_pool_size() == 0);
              const std::string prefix = "The global thread pool has not been initialized.";
              bool ran = false;
              try {
                parallel_rows(10, [&](std::size_t) { ran = true; });
                CHILD_CHECK(false);
              } catch (const InternalError& e) {
                CHILD_CHECK(std::string(e.what()).rfind(prefix, 0) == 0);
              }
              try {
                global_pool();
                CHILD_CHECK(false);
              } catch (const InternalError& e) {
                CHILD_CHECK(std::string(e.what()).rfind(prefix, 0) == 0);
              }
              try {
                parallel_rows(
                    10, [&](std::size_t) { ran = true; }, 10);
                CHILD_CHECK(false);
              } catch (const InternalError& e) {
                CHILD_CHECK(std::string(e.what()).rfind(prefix, 0) == 0);
              }
              CHILD_CHECK(!ran);
            }),
            "");
}

// ---- Loops on the global pool ----

// Where the items of a loop ran: on the calling thread, on other threads, or on both.
struct Placement {
  bool on_caller = false;
  bool elsewhere = false;
};

Placement run_rows(std::size_t count, std::size_t work) {
  const std::thread::id caller = std::this_thread::get_id();
  std::atomic<int> here{0}, there{0};
  std::vector<std::atomic<int>> hits(count);
  parallel_rows(
      count,
      [&](std::size_t i) {
        hits[i].fetch_add(1);
        (std::this_thread::get_id() == caller ? here : there).fetch_add(1);
      },
      work);
  for (auto& h : hits) {
    if (h.load() != 1) throw ChildFailure("an item did not run exactly once");
  }
  return {here.load() > 0, there.load() > 0};
}

TEST(ParallelRows, SmallWorkRunsOnTheCallerAndStillBuildsThePool) {
  struct Case {
    std::size_t count, work;
    bool inline_expected;
    const char* threads = "4";
  };
  for (Case c : {Case{1000, 0, true}, Case{1000, kWorkPerWorker, true},
                 Case{1000, 2 * kWorkPerWorker - 1, true}, Case{1000, 2 * kWorkPerWorker, false},
                 Case{1000, kUnknownWork, false}, Case{3, kUnknownWork, false},
                 Case{1, kUnknownWork, true}, Case{1, 100 * kWorkPerWorker, true},
                 // a pool of one thread: the caller would only wait for it
                 Case{1000, kUnknownWork, true, "1"}, Case{2, kUnknownWork, false, "2"}}) {
    EXPECT_EQ(in_child([c] {
                setenv("RWRIMPUTE_NUM_THREADS", c.threads, 1);
                CHILD_CHECK(global_pool_size() == 0);
                const Placement where = run_rows(c.count, c.work);
                CHILD_CHECK(where.on_caller == c.inline_expected);
                CHILD_CHECK(where.elsewhere == !c.inline_expected);
                CHILD_CHECK(global_pool_size() == std::stoul(c.threads));
                CHILD_CHECK(!build_global_pool(2));
              }),
              "")
        << "count=" << c.count << " work=" << c.work << " threads=" << c.threads;
  }
}

// While another thread's loop holds the pool, a loop up to kBusyInPlaceWork runs on its
// caller and a larger one still goes to the workers; once the pool is free again, the small
// one goes to the workers too.
TEST(ParallelRows, SmallWorkRunsOnTheCallerWhileThePoolIsBusy) {
  EXPECT_EQ(in_child([] {
              setenv("RWRIMPUTE_NUM_THREADS", "4", 1);
              std::atomic<bool> started{false}, release{false};
              std::thread other([&] {
                parallel_rows(
                    2,
                    [&](std::size_t) {
                      started.store(true);
                      while (!release.load()) std::this_thread::yield();
                    },
                    kUnknownWork);
              });
              while (!started.load()) std::this_thread::yield();
              const Placement small = run_rows(1000, kBusyInPlaceWork);
              CHILD_CHECK(small.on_caller && !small.elsewhere);
              const Placement large = run_rows(1000, kBusyInPlaceWork + 1);
              CHILD_CHECK(large.elsewhere);
              release.store(true);
              other.join();
              CHILD_CHECK(!run_rows(1000, kBusyInPlaceWork).on_caller);
            }),
            "");
}

TEST(SerialLoops, NoLoopBuildsThePool) {
  EXPECT_EQ(in_child([] {
              {
                SerialLoops serial;
                for (std::size_t work : {std::size_t{0}, 100 * kWorkPerWorker, kUnknownWork}) {
                  const Placement where = run_rows(5000, work);
                  CHILD_CHECK(where.on_caller && !where.elsewhere);
                  parallel_chunks(
                      5000, 7, [](std::size_t, std::size_t, std::size_t) {}, work);
                }
                { SerialLoops nested; }
                CHILD_CHECK(run_rows(100, kUnknownWork).on_caller);
              }
              CHILD_CHECK(global_pool_size() == 0);
              CHILD_CHECK(build_global_pool(3));
            }),
            "");
}

TEST(ThreadPool, WorkerLimitStillRunsEveryItem) {
  ThreadPool pool(8);
  for (std::size_t max_workers : {0, 1, 2, 7, 100}) {
    for (std::size_t count : {1, 5, 1000, 100003}) {
      std::vector<std::atomic<int>> hits(count);
      pool.run(
          count, [&](std::size_t i) { hits[i].fetch_add(1); }, max_workers);
      std::size_t wrong = 0;
      for (auto& h : hits) wrong += h.load() != 1;
      EXPECT_EQ(wrong, 0u) << "max_workers=" << max_workers << " count=" << count;
    }
  }
}

TEST(ParallelChunks, Boundaries) {
  EXPECT_EQ(in_child([] {
              struct Case {
                std::size_t length, chunk;
              };
              for (Case c : {Case{0, 4}, Case{1, 4}, Case{10, 3}, Case{12, 3}, Case{5, 100},
                             Case{8192 * 5 + 17, 8192}, Case{100003, 1}}) {
                const std::size_t count = (c.length + c.chunk - 1) / c.chunk;
                std::vector<std::size_t> begins(count, 1), ends(count, 0);
                std::vector<std::atomic<int>> hits(c.length);
                std::atomic<int> calls{0};
                parallel_chunks(c.length, c.chunk,
                                [&](std::size_t index, std::size_t begin, std::size_t end) {
                                  calls.fetch_add(1);
                                  begins[index] = begin;
                                  ends[index] = end;
                                  for (std::size_t e = begin; e < end; ++e) hits[e].fetch_add(1);
                                });
                CHILD_CHECK(calls.load() == static_cast<int>(count));
                for (std::size_t k = 0; k < count; ++k) {
                  CHILD_CHECK(begins[k] == k * c.chunk);
                  CHILD_CHECK(ends[k] == std::min(k * c.chunk + c.chunk, c.length));
                }
                for (auto& h : hits) CHILD_CHECK(h.load() == 1);
              }
            }),
            "");
}

TEST(ParallelChunks, ZeroChunkIsRefusedBeforeAnyWork) {
  EXPECT_EQ(in_child([] {
              bool called = false;
              try {
                parallel_chunks(10, 0,
                                [&](std::size_t, std::size_t, std::size_t) { called = true; });
                CHILD_CHECK(false);
              } catch (const InternalError& e) {
                CHILD_CHECK(std::string(e.what()) == "chunk_size must not be zero");
              }
              CHILD_CHECK(!called);
            }),
            "");
}

TEST(ParallelRows, FailureReachesTheCaller) {
  EXPECT_EQ(in_child([] {
              try {
                parallel_rows(5000, [](std::size_t row) {
                  if (row % 1000 == 999) RWR_FAIL("row " + std::to_string(row));
                });
                CHILD_CHECK(false);
              } catch (const InternalError& e) {
                CHILD_CHECK(std::string(e.what()) == "row 999");
              }
              CHILD_CHECK(sum_rows(5000) == triangle(5000));
            }),
            "");
}

}  // namespace
}  // namespace rwr
