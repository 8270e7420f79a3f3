#!/usr/bin/env bash
# Builds the libFuzzer target tests/fuzz/pipeline_fuzz.cpp with clang's AddressSanitizer and
# UndefinedBehaviorSanitizer (the core library instrumented too) and runs it for SECONDS
# (default 60), starting from the seed corpus in tests/fuzz/corpus. Inputs that reach new
# code are kept in build/fuzz/corpus; a failing input is written to build/fuzz/ and fails
# the script. Usage: bash scripts/fuzz.sh [SECONDS]
set -euo pipefail
seconds=${1:-60}
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source "$root/scripts/setup.sh"
source "$root/scripts/clang.sh"

dir="$root/build/fuzz"
flags="-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer"
# Comparison tracing guides mutations towards the values an input is compared with; in the
# numerical loops it only took half the time, so only the target's own decoding keeps it
# (tests/fuzz/CMakeLists.txt).
coverage="-fno-sanitize-coverage=trace-cmp"
cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DRWR_FUZZ=ON \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPython_EXECUTABLE="$RWR_VENV/bin/python" \
  -DCMAKE_CXX_FLAGS="$flags -fsanitize=fuzzer-no-link $coverage" -DCMAKE_EXE_LINKER_FLAGS="$flags" \
  > /dev/null
# Only the fuzz target: the module target would overwrite python/rwrimpute/_native.abi3.so.
cmake --build "$dir" --target pipeline_fuzz
mkdir -p "$dir/corpus"
# 105 bytes hold the header and the largest number of triplets the target reads.
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
  "$dir/tests/fuzz/pipeline_fuzz" -max_total_time="$seconds" -max_len=105 -timeout=30 \
  -print_final_stats=1 -artifact_prefix="$dir/" "$dir/corpus" "$root/tests/fuzz/corpus"
