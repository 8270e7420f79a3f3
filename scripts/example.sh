#!/usr/bin/env bash
# Sets everything up (scripts/setup.sh), then runs the demo: imputes the built-in synthetic
# cell into demo.cool and draws raw and imputed maps into demo.png (options: rwrimpute demo -h).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"
"$RWR_VENV/bin/rwrimpute" demo "$@"
