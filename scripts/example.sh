#!/usr/bin/env bash
# Sets everything up (scripts/setup.sh), then imputes the built-in example chromosome.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"
"$RWR_VENV/bin/python" -m rwrimpute.example "$@"
