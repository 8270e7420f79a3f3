#!/usr/bin/env bash
# Runs the tests under clang's sanitizers, in three stages (all by default, or those named):
#   asan    the C++ tests with AddressSanitizer + UndefinedBehaviorSanitizer;
#   python  the Python tests (tests/python) with the module built under the same two and the
#           runtime preloaded into the (uninstrumented) interpreter;
#   tsan    the C++ tests with ThreadSanitizer.
# C++ tests that exhaust memory on purpose are left out: the sanitizer runtimes abort on a
# failed allocation (or on a capped address space) instead of letting it throw.
# Usage: bash scripts/sanitize.sh [asan] [python] [tsan]
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source "$root/scripts/setup.sh"
source "$root/scripts/clang.sh"
stages=("$@")
((${#stages[@]})) || stages=(asan python tsan)
asan_flags="-fsanitize=address,undefined -fno-sanitize-recover=undefined"

configure() {  # build directory, sanitizer flags, extra CMake arguments
  local dir=$1 flags=$2
  shift 2
  cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_CXX_COMPILER=clang++ \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPython_EXECUTABLE="$RWR_VENV/bin/python" \
    -DCMAKE_CXX_FLAGS="$flags -fno-omit-frame-pointer" -DCMAKE_EXE_LINKER_FLAGS="$flags" \
    "$@" > /dev/null
}

exclude='SizeLimits|Unallocatable'
cpp_tests() {  # name, sanitizer flags, extra tests to leave out
  local dir="$root/build/$1"
  configure "$dir" "$2" -DRWR_TESTS=ON
  # Only the test programs: the module target would overwrite python/rwrimpute/_native.abi3.so
  # with an instrumented build.
  cmake --build "$dir" --target rwr_tests
  ctest --test-dir "$dir" --output-on-failure -j "$(nproc)" -E "$exclude${3:+|$3}"
}

python_tests() {
  # SKBUILD_STATE=wheel: CMake then leaves the development copy of the module alone. The
  # instrumented module is staged with the package's Python files in a directory of its own.
  local dir="$root/build/asan-py"
  configure "$dir" "$asan_flags" -DSKBUILD_STATE=wheel \
    -DCMAKE_MODULE_LINKER_FLAGS="$asan_flags -shared-libsan"
  cmake --build "$dir" --target _native
  local pkg="$dir/pkg"
  rm -rf "$pkg" && mkdir -p "$pkg"
  cp -r "$root/python/rwrimpute" "$pkg/"
  find "$pkg" -name __pycache__ -prune -exec rm -rf {} +
  cp "$dir/_native.abi3.so" "$pkg/rwrimpute/"
  cp "$root/tests/sanitize/sitecustomize.py" "$pkg/"
  # A failed allocation returns null (then std::bad_alloc, then MemoryError) instead of
  # aborting; requests beyond 4 GiB fail, as the tests' oversized ones do without the runtime
  # (which maps its heap without reserving it, so they would not fail).
  local asan_options=detect_leaks=1:allocator_may_return_null=1:max_allocation_size_mb=4096
  asan_options+=:external_symbolizer_path="$root/tests/sanitize/llvm-symbolizer"
  local run=(
    env LD_PRELOAD="$(clang -print-file-name=libclang_rt.asan-x86_64.so)" PYTHONPATH="$pkg"
    # Every object its own allocation, so that an overrun of one is caught at the next.
    PYTHONMALLOC=malloc
    ASAN_OPTIONS="$asan_options"
    # use_tls=0: clang 14's leak checker misreads glibc 2.36's dynamic thread-local blocks
    # (the module's thread_local lives in one) and its tracer crashes at exit in processes
    # with worker threads; nothing the module allocates is referenced only from there.
    LSAN_OPTIONS=use_tls=0:suppressions="$root/tests/sanitize/lsan-python.supp":print_suppressions=0
    UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
    "$RWR_VENV/bin/python"
  )
  local loaded
  loaded=$(cd "$dir" && "${run[@]}" -c 'import rwrimpute._native as m; print(m.__file__)')
  if [ "$loaded" != "$pkg/rwrimpute/_native.abi3.so" ]; then
    echo "sanitize: the tests would load $loaded, not the instrumented module" >&2
    return 1
  fi
  local deselect=(
    # Asks for 65535 threads: the runtime's per-thread mappings reach the system's limit on
    # mappings first, and the runtime aborts instead of letting the thread start fail.
    tests/python/test_pool.py::test_thread_count_is_capped
    # Its child interpreter imports cooler, h5py and pandas, whose extension modules create
    # NumPy ufuncs at import and never free them; the leak checker reports those at the
    # child's exit. What the test checks (the thread plan under taskset) involves no memory.
    tests/python/test_runner.py::test_on_two_cpus_no_more_than_two_threads_compute
  )
  (cd "$dir" && "${run[@]}" -m pytest -q -p no:cacheprovider --rootdir="$root" \
    "${deselect[@]/#/--deselect=}" "$root/tests/python")
}

for stage in "${stages[@]}"; do
  case $stage in
    asan)
      echo "== C++ tests under AddressSanitizer + UndefinedBehaviorSanitizer"
      # (clang 14's AddressSanitizer allocator is not fork-safe while another thread
      # allocates: a child forked in the middle of a pool build can hang inside the runtime.)
      ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
        cpp_tests asan "$asan_flags" "ForkDuringABuild"
      ;;
    python)
      echo "== Python tests under AddressSanitizer + UndefinedBehaviorSanitizer"
      python_tests
      ;;
    tsan)
      echo "== C++ tests under ThreadSanitizer"
      TSAN_OPTIONS=die_after_fork=0:halt_on_error=1 cpp_tests tsan "-fsanitize=thread"
      ;;
    *)
      echo "sanitize: unknown stage $stage (asan, python, tsan)" >&2
      exit 2
      ;;
  esac
done
