// Worker pool: one process-wide pool of threads and the blocking parallel loops of the
// numerical stages.
//
// Design. A loop is a range of items [0, count). The submitting thread publishes the loop
// as a job on the pool's job list and blocks until the job is done; it does not work on the
// job itself. Workers take chunks of consecutive items from the job through a shared atomic
// cursor (in place of per-thread deques with stealing): every item is claimed exactly once
// and so has exactly one writer, and nothing computed depends on which thread ran which
// chunk or how large the chunks were. Several threads may submit jobs at once; workers
// serve every listed job. A failing item stops the hand-out of further chunks of its job;
// once the chunks already running have finished, the failure of the lowest-numbered failing
// item is rethrown in the submitting thread, so the message does not depend on timing.
// Idle workers sleep until a job is listed; nothing spins while the pool is idle. A loop
// started inside an item, on a worker of the same pool, runs in place on that worker, item
// by item, since every worker might be waiting for it otherwise.
//
// Small loops. Waking a sleeping worker and handing a job over costs microseconds, more than
// a loop over a few thousand elements takes. A loop that says how much work it holds (in
// element operations) gets one worker per kWorkPerWorker of it, and a loop too small for two
// (or of a single item, or on a pool of one thread, where the submitter would only wait for
// that one worker) runs on the submitting thread, item by item. Only speed depends on
// this: every item computes the same wherever it runs. Such a loop still builds the
// process-wide pool (or fails for want of one) exactly as a loop handed to the pool would,
// so which calls build the pool does not depend on the sizes.
//
// The process-wide pool is built once, explicitly (build_global_pool) or by the first loop.
// A child forked after its parent built the pool has none of the parent's worker threads;
// it starts again in the "not built" state and builds a fresh pool when it needs one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <type_traits>
#include <utility>

namespace rwr {

/// Non-owning reference to a callable; the callable must outlive the call it is passed to.
template <class Signature>
class FunctionRef;

template <class R, class... Args>
class FunctionRef<R(Args...)> {
 public:
  template <class F, class = std::enable_if_t<!std::is_same_v<std::decay_t<F>, FunctionRef>>>
  FunctionRef(F&& f) noexcept  // NOLINT: implicit by design
      : object_(const_cast<void*>(static_cast<const void*>(std::addressof(f)))),
        call_([](void* object, Args... args) -> R {
          return (*static_cast<std::remove_reference_t<F>*>(object))(std::forward<Args>(args)...);
        }) {}
  R operator()(Args... args) const { return call_(object_, std::forward<Args>(args)...); }

 private:
  void* object_;
  R (*call_)(void*, Args...);
};

/// Largest number of worker threads of a pool.
inline constexpr std::size_t kMaxThreads = 65535;

/// A fixed set of worker threads serving blocking parallel loops.
class ThreadPool {
 public:
  /// Starts `threads` (>= 1) workers and waits until each has started. Throws
  /// std::system_error when a thread cannot be started, after stopping the ones started.
  explicit ThreadPool(std::size_t threads);
  /// Stops and joins the workers. Must not run while a loop is in progress.
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  /// Number of worker threads.
  std::size_t size() const noexcept;

  /// Loops of run() in progress at the moment, of every submitting thread (a hint only:
  /// it may change at once).
  std::size_t loops_in_progress() const noexcept;

  /// Runs body(i) once for every i in [0, count) on at most `max_workers` (>= 1) of the
  /// workers and blocks until all have run. Rethrows the failure of the lowest-numbered
  /// failing item (remaining items are skipped). count == 0 returns at once.
  void run(std::size_t count, FunctionRef<void(std::size_t)> body,
           std::size_t max_workers = kMaxThreads);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

/// Thread count for a pool build: `requested` when > 0; otherwise `primary_env` when it holds
/// a whole number >= 1; `fallback_env` is read only when the primary is absent or not a
/// number at all (a primary of 0 or below is a number, and the default applies), and taken
/// when it holds a whole number >= 1; else `online_cpus` when > 0, else 1.
/// Capped at kMaxThreads. Environment values may be null (absent).
std::size_t choose_thread_count(std::uint64_t requested, const char* primary_env,
                                const char* fallback_env, long online_cpus);

/// choose_thread_count(requested, $RWRIMPUTE_NUM_THREADS, $OMP_NUM_THREADS,
/// sysconf(_SC_NPROCESSORS_ONLN)).
std::size_t resolve_thread_count(std::uint64_t requested);

/// Builds the process-wide pool with resolve_thread_count(requested) threads unless a build
/// was already attempted in this process. True only when this call built it; a build whose
/// threads could not all start returns false and leaves the pool in the failed state.
bool build_global_pool(std::uint64_t requested);

/// The process-wide pool; builds it with the default size when no build was attempted yet.
/// Throws InternalError ("The global thread pool has not been initialized. ...") when the
/// build failed.
ThreadPool& global_pool();

/// Number of threads of the process-wide pool, 0 while it is not built (or failed).
std::size_t global_pool_size() noexcept;

/// While an instance lives, the parallel loops that its thread starts run on that thread, in
/// item order, and neither use nor build the process-wide pool. A call that runs none of its
/// documented parallel loops opens one, so that the stages made parallel only for speed
/// leave the pool's state as it was. Scopes nest; not movable.
class SerialLoops {
 public:
  SerialLoops() noexcept;
  ~SerialLoops();
  SerialLoops(const SerialLoops&) = delete;
  SerialLoops& operator=(const SerialLoops&) = delete;

 private:
  bool saved_;
};

/// The `work` of a loop that does not state it: the loop is handed to the whole pool.
inline constexpr std::size_t kUnknownWork = static_cast<std::size_t>(-1);

/// Work (element operations, each a few nanoseconds at most) that pays for one more worker:
/// a loop of `work` uses at most work / kWorkPerWorker workers, and no more than it has
/// items; it runs on the calling thread when that is below 2.
inline constexpr std::size_t kWorkPerWorker = std::size_t{1} << 15;

/// Work up to which a loop runs on the calling thread while loops of other threads are in
/// progress on the pool (many callers at once, each with a small matrix).
inline constexpr std::size_t kBusyInPlaceWork = std::size_t{1} << 26;

/// The work of `items` items of `per_item` element operations each, saturating (a loop that
/// large goes to the whole pool anyway).
constexpr std::size_t loop_work(std::size_t items, std::size_t per_item) noexcept {
  std::size_t work = 0;
  return __builtin_mul_overflow(items, per_item, &work) ? kUnknownWork : work;
}

/// Runs body(row) for every row in [0, count) on the process-wide pool, or on the calling
/// thread inside a SerialLoops scope or when the loop is too small for two workers (by
/// `work`, the whole loop's, by count, or by the pool's size); blocks. Builds the pool, or throws
/// its "not initialized" failure, outside a SerialLoops scope even when the loop runs on the
/// calling thread.
void parallel_rows(std::size_t count, FunctionRef<void(std::size_t row)> body,
                   std::size_t work = kUnknownWork);

/// Cuts [0, length) into consecutive chunks of `chunk` elements (the last may be shorter)
/// and runs body(index, begin, end) for each, where parallel_rows runs its rows; blocks.
/// Throws InternalError("chunk_size must not be zero") when chunk == 0, before any work.
void parallel_chunks(std::size_t length, std::size_t chunk,
                     FunctionRef<void(std::size_t index, std::size_t begin, std::size_t end)> body,
                     std::size_t work = kUnknownWork);

}  // namespace rwr
