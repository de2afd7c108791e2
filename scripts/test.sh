#!/usr/bin/env bash
# Sets up the machine, builds and installs velto, then runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
PY=${PYTHON:-python3}

# The worker tests need a Redis server on 127.0.0.1:6379: when none answers
# there, start one for this run (no persistence, files in a temporary
# folder) and stop it when the run ends.
redis_up() { redis-cli -h 127.0.0.1 -p 6379 ping 2>/dev/null | grep -q PONG; }
if ! redis_up; then
  REDIS_DIR=$(mktemp -d)
  trap 'kill "$(cat "$REDIS_DIR/redis.pid" 2>/dev/null)" 2>/dev/null || true; rm -rf "$REDIS_DIR"' EXIT
  redis-server --bind 127.0.0.1 --port 6379 --save '' --appendonly no --daemonize yes \
    --dir "$REDIS_DIR" --pidfile "$REDIS_DIR/redis.pid" --logfile "$REDIS_DIR/redis.log"
  for _ in $(seq 100); do redis_up && break; sleep 0.1; done
  redis_up || { cat "$REDIS_DIR/redis.log"; echo "Redis did not start" >&2; exit 1; }
fi

# Tests import the installed package, never the source tree, plus the
# test-only modules of the same build.
export PYTHONPATH="$PWD/build/wheel/testmods${PYTHONPATH:+:$PYTHONPATH}"
cd tests
$PY -m pytest -q "$@"
