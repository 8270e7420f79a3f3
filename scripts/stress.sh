#!/usr/bin/env bash
# Sets everything up (scripts/setup.sh), then runs the stress tests of tests/stress, apart from
# the quick suite: 16 threads calling for RWR_STRESS_SECONDS (20 s), process pools with each
# start method, forks while other threads are inside calls. About a minute in all.
# Extra arguments go to pytest.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"
cd "$RWR_ROOT"
"$RWR_VENV/bin/python" -m pytest -q -p no:cacheprovider tests/stress "$@"
