#!/usr/bin/env bash
# Sets everything up (scripts/setup.sh), installs the benchmarks' own dependency (SciPy) into
# the virtual environment and runs one benchmark:
#   bash bench/run.sh [throughput|latency|highres|bench_impute|bench_runner|bench_pairs] [ARGS]
# The first argument names bench/<name>.py (bench_impute when it names none); the rest go to it.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../scripts/setup.sh"
cd "$RWR_ROOT"
"$RWR_VENV/bin/python" -m pip install -q -r bench/requirements.txt
script=bench_impute
if (($#)) && [[ $1 != -* && -f bench/$1.py ]]; then
  script=$1
  shift
fi
PYTHONPATH=python "$RWR_VENV/bin/python" "bench/$script.py" "$@"
