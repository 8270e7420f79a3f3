#!/usr/bin/env bash
# Prepares a development environment on Debian 12: missing system packages, a virtual
# environment with the build and test tools, and an editable build of the package (with the
# C++ tests) in build/dev. Quick and safe to run again. Source it or run it.
set -euo pipefail
RWR_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
RWR_VENV=${RWR_VENV:-$RWR_ROOT/.venv}
RWR_PYTHON=${RWR_PYTHON:-python3}

# 1. System packages: compiler, CMake, Ninja, GoogleTest.
apt_packages=(g++ cmake ninja-build libgtest-dev)
missing=()
for p in "${apt_packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq "${missing[@]}"
fi

# 2. Virtual environment with the Python tools; reinstalled only when the list changes.
if [ ! -x "$RWR_VENV/bin/python" ]; then
  echo "setup: creating $RWR_VENV"
  "$RWR_PYTHON" -m venv "$RWR_VENV"
fi
stamp="$RWR_VENV/.requirements-$(sha1sum "$RWR_ROOT/requirements-dev.txt" | cut -c1-12)"
if [ ! -f "$stamp" ]; then
  "$RWR_VENV/bin/python" -m pip install -q --upgrade pip
  "$RWR_VENV/bin/python" -m pip install -q -r "$RWR_ROOT/requirements-dev.txt"
  rm -f "$RWR_VENV"/.requirements-*
  touch "$stamp"
fi

# 3. Editable install; the build tree keeps the C++ tests, and the module also lands in
# python/rwrimpute/ so that PYTHONPATH=python finds it.
(cd "$RWR_ROOT" && "$RWR_VENV/bin/python" -m pip install -q --no-build-isolation --no-deps -e . \
  -Cbuild-dir=build/dev -Ccmake.define.RWR_TESTS=ON)

# 4. Bytecode for the package, as an installed wheel has it: every process of a run (the
# writer helper, spawned workers) then imports it without compiling it first, even where
# PYTHONDONTWRITEBYTECODE is set. A stale file is only ever recompiled in memory.
"$RWR_VENV/bin/python" -m compileall -q "$RWR_ROOT/python/rwrimpute" >/dev/null
