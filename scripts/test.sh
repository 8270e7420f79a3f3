#!/usr/bin/env bash
# Sets everything up (scripts/setup.sh), then runs the whole test suite: the C++ tests through
# CTest, the Python tests with pytest, and the stable-ABI audit of the built module.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"
cd "$RWR_ROOT"

echo "== C++ tests"
ctest --test-dir build/dev --output-on-failure -j "$(nproc)"

echo "== Python tests"
"$RWR_VENV/bin/python" -m pytest -q tests/python

echo "== Stable-ABI audit"
"$RWR_VENV/bin/abi3audit" --assume-minimum-abi3 3.9 --verbose python/rwrimpute/_native.abi3.so
