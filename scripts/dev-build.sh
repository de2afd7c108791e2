#!/usr/bin/env bash
# Developer build without installing: builds into build/<name> and prints the
# PYTHONPATH that imports it.  Usage: scripts/dev-build.sh <name> [target...]
set -euo pipefail
cd "$(dirname "$0")/.."
name=${1:-dev}; shift || true
dir=build/$name
if [ ! -f "$dir/build.ninja" ]; then
  cmake -S . -B "$dir" -G Ninja -DVELTO_TEST_MODULES=ON -DCMAKE_BUILD_TYPE=Release \
    -Dpybind11_DIR="$(python3 -c 'import pybind11; print(pybind11.get_cmake_dir())')" >/dev/null
fi
targets=()
for t in "$@"; do targets+=(--target "$t"); done
cmake --build "$dir" -j"$(nproc)" "${targets[@]}" >&2
echo "$PWD/$dir/stage:$PWD/$dir/testmods"
