#!/usr/bin/env bash
# Sets up the machine, builds and installs velto, then runs the main job:
# a machine session against the local platform emulator.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
exec ${PYTHON:-python3} examples/machine.py "$@"
