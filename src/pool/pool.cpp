// Worker pool: the thread pool, its sizing rule, the process-wide instance and the loops.
#include "pool/pool.hpp"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <exception>
#include <limits>
#include <mutex>
#include <system_error>
#include <vector>

#include "base/failure.hpp"
#include "base/memory.hpp"

namespace rwr {

namespace {

// Workers run flat numerical loops and never recurse deeply; 2 MiB is ample and keeps a
// large pool's reserved address space far below the usual 8 MiB default per thread.
constexpr std::size_t kWorkerStackBytes = std::size_t{2} << 20;

// Chunks handed out per worker and loop: enough for uneven rows to even out, few enough
// that claiming a chunk (one atomic add) costs nothing next to the rows it covers.
constexpr std::size_t kChunksPerWorker = 8;

constexpr std::size_t kNoItem = std::numeric_limits<std::size_t>::max();

// Bytes of a cache line on x86-64, the unit in which cores take memory from each other.
constexpr std::size_t kCacheLine = 64;

}  // namespace

namespace {

// A pthread mutex of the adaptive kind: every critical section below is a few pointer
// updates, and when all workers wake for a new loop at once, a worker that finds the lock
// taken spins for a moment instead of going to sleep in the kernel.
class Mutex {
 public:
  Mutex() noexcept {
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ADAPTIVE_NP);
    pthread_mutex_init(&mutex_, &attr);
    pthread_mutexattr_destroy(&attr);
  }
  ~Mutex() { pthread_mutex_destroy(&mutex_); }
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;
  void lock() noexcept { pthread_mutex_lock(&mutex_); }
  void unlock() noexcept { pthread_mutex_unlock(&mutex_); }
  pthread_mutex_t* native() noexcept { return &mutex_; }

 private:
  pthread_mutex_t mutex_;
};

// One loop in progress. It lives on the submitting thread's stack for the length of run().
struct Job {
  Job(std::size_t count_in, std::size_t chunk_in, FunctionRef<void(std::size_t)> body_in)
      : body(body_in), count(count_in), chunk(chunk_in) {}
  ~Job() { pthread_cond_destroy(&finished); }
  Job(const Job&) = delete;
  Job& operator=(const Job&) = delete;

  // Read by every worker for every chunk; written only when an item fails.
  FunctionRef<void(std::size_t)> body;
  const std::size_t count;
  const std::size_t chunk;
  std::atomic<bool> stopped{false};  // an item failed: hand out no more chunks

  // On a cache line of its own: every claim takes the line over, and the fields above
  // would otherwise be fetched again by every worker after every other worker's claim.
  alignas(kCacheLine) std::atomic<std::size_t> cursor{0};  // first item not yet handed out

  // Guarded by the pool's mutex.
  alignas(kCacheLine) Job* next = nullptr;
  bool listed = true;       // still on the job list, so workers may join it
  std::size_t workers = 0;  // workers currently inside the job
  bool done = false;        // unlisted and left by every worker
  std::size_t failed_item = kNoItem;
  std::exception_ptr failure;                          // failure of failed_item
  pthread_cond_t finished = PTHREAD_COND_INITIALIZER;  // the submitter waits here for done
};

// Everything the workers share. Defined here, outside ThreadPool, so that the thread entry
// and the thread-local below can name it.
struct PoolCore {
  Mutex mutex;
  // Idle workers sleep on `epoch` (an atomic wait, not a condition variable, so that a
  // woken worker does not have to take the mutex just to return from its wait). It changes,
  // under the mutex, whenever a job is listed or the pool stops.
  std::atomic<std::uint32_t> epoch{0};
  std::atomic<std::uint32_t> registered{0};  // workers that have started
  std::atomic<std::size_t> loops{0};         // loops in run() at the moment
  Job* head = nullptr;                       // job list, oldest first; guarded by mutex
  Job* tail = nullptr;
  bool stop = false;  // guarded by mutex
  std::vector<pthread_t> threads;

  void push(Job* job) {
    if (tail) {
      tail->next = job;
    } else {
      head = job;
    }
    tail = job;
  }

  // Workers join only the head, and a job is unlisted only once its items are all handed
  // out (or it failed), so the job to unlist is always at the head; the walk is for safety.
  void unlist(Job* job) {
    Job* prev = nullptr;
    for (Job* at = head; at != job; at = at->next) prev = at;
    (prev ? prev->next : head) = job->next;
    if (tail == job) tail = prev;
    job->next = nullptr;
    job->listed = false;
  }

  // Wakes up to `wanted` idle workers.
  void wake(std::size_t wanted) {
    if (wanted >= threads.size()) {
      epoch.notify_all();
    } else {
      for (std::size_t i = 0; i < wanted; ++i) epoch.notify_one();
    }
  }

  void stop_workers() {
    {
      std::lock_guard lock(mutex);
      stop = true;
      epoch.fetch_add(1, std::memory_order_relaxed);
    }
    epoch.notify_all();
    for (pthread_t thread : threads) pthread_join(thread, nullptr);
  }

  void serve();
};

}  // namespace

struct ThreadPool::State : PoolCore {};

namespace {

// The pool whose worker the current thread is, so that a loop started inside an item of
// that pool runs in place instead of waiting for workers that are all busy or waiting.
thread_local const PoolCore* tls_worker_of = nullptr;

// Runs the chunks of `job` this worker can claim. Returns the lowest item of this worker
// that failed (kNoItem if none) and its exception in `failure`.
std::size_t run_chunks(Job& job, std::exception_ptr& failure) {
  const FunctionRef<void(std::size_t)> body = job.body;
  const std::size_t count = job.count;
  const std::size_t chunk = job.chunk;
  while (!job.stopped.load(std::memory_order_relaxed)) {
    const std::size_t begin = job.cursor.fetch_add(chunk, std::memory_order_relaxed);
    if (begin >= count) break;
    const std::size_t end = std::min(begin + chunk, count);
    std::size_t item = begin;
    try {
      for (; item < end; ++item) body(item);
    } catch (...) {
      // The rest of this chunk is skipped; chunks are claimed in increasing order, so every
      // item below `item` is already claimed and will still run to completion.
      failure = std::current_exception();
      job.stopped.store(true, std::memory_order_relaxed);
      return item;
    }
  }
  return kNoItem;
}

void* worker_main(void* arg) noexcept {
  static_cast<PoolCore*>(arg)->serve();
  return nullptr;
}

}  // namespace

void PoolCore::serve() {
  tls_worker_of = this;
  // A worker frees blocks of every caller's loops and lives as long as the process.
  keep_freed_blocks(false);
  registered.fetch_add(1, std::memory_order_relaxed);
  registered.notify_all();
  std::unique_lock lock(mutex);
  while (!stop) {
    if (head == nullptr) {
      const std::uint32_t seen = epoch.load(std::memory_order_relaxed);
      lock.unlock();
      epoch.wait(seen, std::memory_order_relaxed);
      lock.lock();
      continue;
    }
    Job& job = *head;
    ++job.workers;
    lock.unlock();
    std::exception_ptr failure;
    const std::size_t failed_item = run_chunks(job, failure);
    lock.lock();
    if (failed_item < job.failed_item) {
      job.failed_item = failed_item;
      job.failure = std::move(failure);
    }
    if (job.listed) unlist(&job);
    if (--job.workers == 0) {
      job.done = true;
      // Under the mutex: the submitter cannot see `done` and destroy the job before this.
      pthread_cond_signal(&job.finished);
    }
  }
}

ThreadPool::ThreadPool(std::size_t threads) : state_(std::make_unique<State>()) {
  RWR_CHECK(threads >= 1 && threads <= kMaxThreads, "thread count out of range");
  State& s = *state_;
  s.threads.reserve(threads);

  pthread_attr_t attr;
  if (int rc = pthread_attr_init(&attr); rc != 0) {
    throw std::system_error(rc, std::generic_category(), "pthread_attr_init");
  }
  int rc = pthread_attr_setstacksize(&attr, kWorkerStackBytes);
  while (rc == 0 && s.threads.size() < threads) {
    pthread_t thread;
    rc = pthread_create(&thread, &attr, worker_main, static_cast<PoolCore*>(&s));
    if (rc == 0) s.threads.push_back(thread);
  }
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    s.stop_workers();
    throw std::system_error(rc, std::generic_category(), "cannot start a worker thread");
  }
  for (std::uint32_t seen; (seen = s.registered.load(std::memory_order_relaxed)) != threads;) {
    s.registered.wait(seen, std::memory_order_relaxed);
  }
}

ThreadPool::~ThreadPool() { state_->stop_workers(); }

std::size_t ThreadPool::size() const noexcept { return state_->threads.size(); }

std::size_t ThreadPool::loops_in_progress() const noexcept {
  return state_->loops.load(std::memory_order_relaxed);
}

void ThreadPool::run(std::size_t count, FunctionRef<void(std::size_t)> body,
                     std::size_t max_workers) {
  if (count == 0) return;
  State& s = *state_;
  if (tls_worker_of == &s) {
    for (std::size_t item = 0; item < count; ++item) body(item);
    return;
  }
  // The cursor overshoots `count` by at most one chunk per worker; keep that representable.
  RWR_CHECK(count <= std::numeric_limits<std::size_t>::max() / 2, "loop too long");
  const std::size_t workers = std::clamp<std::size_t>(max_workers, 1, s.threads.size());
  const std::size_t chunk = std::max<std::size_t>(1, count / (workers * kChunksPerWorker));

  Job job(count, chunk, body);
  s.loops.fetch_add(1, std::memory_order_relaxed);
  struct Leave {
    std::atomic<std::size_t>& loops;
    ~Leave() { loops.fetch_sub(1, std::memory_order_relaxed); }
  } leave{s.loops};
  std::unique_lock lock(s.mutex);
  s.push(&job);
  s.epoch.fetch_add(1, std::memory_order_relaxed);
  lock.unlock();
  // No more workers than chunks, nor than the loop may use: busy workers look at the list
  // before they sleep again, so no chunk is left without a worker.
  s.wake(std::min(workers, (count - 1) / chunk + 1));
  lock.lock();
  while (!job.done) pthread_cond_wait(&job.finished, s.mutex.native());
  lock.unlock();
  if (job.failure) std::rethrow_exception(job.failure);
}

// ---- Sizing ----

namespace {

// An environment setting read as a thread count: absent or not a number at all; a number
// below 1; or a whole number >= 1, saturated at kMaxThreads.
struct EnvCount {
  bool number = false;
  std::size_t value = 0;  // 0 for a number below 1
};

// A number is an optional sign and decimal digits, optionally surrounded by white space.
EnvCount parse_thread_count(const char* text) {
  if (text == nullptr) return {};
  const auto is_space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  const auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
  const char* at = text;
  while (is_space(*at)) ++at;
  const bool negative = *at == '-';
  if (*at == '-' || *at == '+') ++at;
  if (!is_digit(*at)) return {};
  std::size_t value = 0;
  for (; is_digit(*at); ++at) {
    value = std::min(value * 10 + static_cast<std::size_t>(*at - '0'), kMaxThreads);
  }
  while (is_space(*at)) ++at;
  if (*at != '\0') return {};
  return {true, negative ? 0 : value};
}

}  // namespace

std::size_t choose_thread_count(std::uint64_t requested, const char* primary_env,
                                const char* fallback_env, long online_cpus) {
  if (requested > 0) {
    return static_cast<std::size_t>(std::min<std::uint64_t>(requested, kMaxThreads));
  }
  const EnvCount primary = parse_thread_count(primary_env);
  if (primary.value > 0) return primary.value;
  if (!primary.number) {
    if (const EnvCount fallback = parse_thread_count(fallback_env); fallback.value > 0) {
      return fallback.value;
    }
  }
  if (online_cpus > 0) {
    return static_cast<std::size_t>(std::min<unsigned long>(online_cpus, kMaxThreads));
  }
  return 1;
}

std::size_t resolve_thread_count(std::uint64_t requested) {
  if (requested > 0) return choose_thread_count(requested, nullptr, nullptr, 0);
  return choose_thread_count(0, std::getenv("RWRIMPUTE_NUM_THREADS"),
                             std::getenv("OMP_NUM_THREADS"), sysconf(_SC_NPROCESSORS_ONLN));
}

// ---- The process-wide pool ----

namespace {

enum class BuildState { kNotBuilt, kBuilt, kFailed };

// A pthread mutex rather than std::once_flag: the state must go back to "not built" in a
// forked child, and the mutex must be re-initialised there, since another thread of the
// parent may have held it at the fork. The mutex is held for the whole build, so concurrent
// callers wait for the build to finish.
pthread_mutex_t g_build_mutex = PTHREAD_MUTEX_INITIALIZER;
BuildState g_build_state = BuildState::kNotBuilt;  // guarded by g_build_mutex
std::atomic<ThreadPool*> g_pool{nullptr};          // set once built; read without the mutex

// The child has only the forking thread: the parent's workers are gone, so the parent's
// pool object is abandoned (leaked: destroying it would join threads that do not exist).
void reset_global_pool_in_child() {
  pthread_mutex_init(&g_build_mutex, nullptr);
  g_build_state = BuildState::kNotBuilt;
  g_pool.store(nullptr, std::memory_order_relaxed);
}

// Registered while the library is loaded, before any thread can be inside a build: had the
// first build registered it, a fork landing while that build held the mutex, before the
// registration, would leave the child with the mutex locked for good.
[[maybe_unused]] const bool g_fork_handler_registered =
    pthread_atfork(nullptr, nullptr, reset_global_pool_in_child) == 0;

}  // namespace

bool build_global_pool(std::uint64_t requested) {
  pthread_mutex_lock(&g_build_mutex);
  const bool first = g_build_state == BuildState::kNotBuilt;
  if (first) {
    try {
      // Never destroyed: the pool's workers live until the process ends.
      g_pool.store(new ThreadPool(resolve_thread_count(requested)), std::memory_order_release);
      g_build_state = BuildState::kBuilt;
    } catch (...) {
      g_build_state = BuildState::kFailed;  // the error itself is of no use to the caller
    }
  }
  const bool built = first && g_build_state == BuildState::kBuilt;
  pthread_mutex_unlock(&g_build_mutex);
  return built;
}

ThreadPool& global_pool() {
  if (ThreadPool* pool = g_pool.load(std::memory_order_acquire)) return *pool;
  build_global_pool(0);
  if (ThreadPool* pool = g_pool.load(std::memory_order_acquire)) return *pool;
  RWR_FAIL(
      "The global thread pool has not been initialized. Its worker threads could not be "
      "started.");
}

std::size_t global_pool_size() noexcept {
  ThreadPool* pool = g_pool.load(std::memory_order_acquire);
  return pool ? pool->size() : 0;
}

// ---- Loops ----

namespace {

thread_local bool tls_serial_loops = false;

// In item order, so that the first failure is that of the lowest-numbered failing item, as
// on the pool.
void run_in_place(std::size_t count, FunctionRef<void(std::size_t)> body) {
  for (std::size_t i = 0; i < count; ++i) body(i);
}

void run_loop(std::size_t count, FunctionRef<void(std::size_t)> body, std::size_t work) {
  if (tls_serial_loops) return run_in_place(count, body);
  ThreadPool& pool = global_pool();
  // No more workers than items, nor than the pool has: a single item, or a loop that a
  // one-thread pool would run while this thread waits, runs here as fast as on a worker.
  const std::size_t workers = std::min({count, work / kWorkPerWorker, pool.size()});
  if (workers < 2) return run_in_place(count, body);
  // While other threads' loops keep the workers busy, a small loop gains less from a share
  // of them than it loses waiting for the hand-off: it runs here, beside them.
  if (work <= kBusyInPlaceWork && pool.loops_in_progress() > 0) return run_in_place(count, body);
  pool.run(count, body, workers);
}

}  // namespace

SerialLoops::SerialLoops() noexcept : saved_(tls_serial_loops) { tls_serial_loops = true; }

SerialLoops::~SerialLoops() { tls_serial_loops = saved_; }

void parallel_rows(std::size_t count, FunctionRef<void(std::size_t row)> body, std::size_t work) {
  run_loop(count, body, work);
}

void parallel_chunks(std::size_t length, std::size_t chunk,
                     FunctionRef<void(std::size_t index, std::size_t begin, std::size_t end)> body,
                     std::size_t work) {
  RWR_CHECK(chunk != 0, "chunk_size must not be zero");
  const std::size_t count = ceil_div(length, chunk);
  run_loop(
      count,
      [&](std::size_t index) {
        const std::size_t begin = index * chunk;
        body(index, begin, begin + std::min(chunk, length - begin));
      },
      work);
}

}  // namespace rwr
