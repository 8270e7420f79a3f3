#!/usr/bin/env bash
# Builds the C++ tests with clang's AddressSanitizer + UndefinedBehaviorSanitizer and with
# ThreadSanitizer, and runs them. Tests that exhaust memory on purpose are left out: the
# sanitizer runtimes abort on a failed allocation (or on a capped address space) instead of
# letting it throw.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source "$root/scripts/setup.sh"

missing=()
for p in clang libclang-rt-14-dev; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq "${missing[@]}"
fi

exclude='SizeLimits|Unallocatable'
run() {  # name, sanitizer flags, extra tests to leave out
  local dir="$root/build/$1"
  cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DRWR_TESTS=ON \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPython_EXECUTABLE="$RWR_VENV/bin/python" \
    -DCMAKE_CXX_FLAGS="$2 -fno-omit-frame-pointer" -DCMAKE_EXE_LINKER_FLAGS="$2" \
    -DCMAKE_MODULE_LINKER_FLAGS="$2" > /dev/null
  # Only the test programs: the module target would overwrite python/rwrimpute/_native.abi3.so
  # with an instrumented build.
  cmake --build "$dir" --target pool_test sparse_test walk_test impute_test stages_test
  ctest --test-dir "$dir" --output-on-failure -j "$(nproc)" -E "$exclude${3:+|$3}"
}
echo "== AddressSanitizer + UndefinedBehaviorSanitizer"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
  # (clang 14's AddressSanitizer allocator is not fork-safe while another thread allocates:
  # a child forked in the middle of a pool build can hang inside the runtime.)
  run asan "-fsanitize=address,undefined -fno-sanitize-recover=undefined" \
    "ForkDuringABuild"
echo "== ThreadSanitizer"
TSAN_OPTIONS=die_after_fork=0:halt_on_error=1 run tsan "-fsanitize=thread"
