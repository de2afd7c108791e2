#!/usr/bin/env bash
# Sets up the machine, builds and installs velto, then runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
PY=${PYTHON:-python3}
# Tests import the installed package, never the source tree, plus the
# test-only modules of the same build.
export PYTHONPATH="$PWD/build/wheel/testmods${PYTHONPATH:+:$PYTHONPATH}"
cd tests
exec $PY -m pytest -q "$@"
