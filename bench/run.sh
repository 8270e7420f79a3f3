#!/usr/bin/env bash
# Sets everything up (scripts/setup.sh), installs the benchmark's own dependency (SciPy) into
# the virtual environment and runs the benchmark; arguments go to bench/bench_impute.py.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../scripts/setup.sh"
cd "$RWR_ROOT"
"$RWR_VENV/bin/python" -m pip install -q -r bench/requirements.txt
PYTHONPATH=python "$RWR_VENV/bin/python" bench/bench_impute.py "$@"
