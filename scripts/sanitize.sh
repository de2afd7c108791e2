#!/usr/bin/env bash
# Runs the core's tests (its stress tests included) on a sanitizer build of
# the core and its test module.
#   scripts/sanitize.sh [thread|address] [pytest arguments...]
# Builds into build/sanitize-<kind> (CMAKE_BUILD_PARALLEL_LEVEL jobs, else one
# a core); exits non-zero on a failed test or on any sanitizer report.
set -euo pipefail
cd "$(dirname "$0")/.."
kind=${1:-thread}
shift || true
case $kind in
  thread) runtime=libtsan.so ;;
  address) runtime=libasan.so ;;
  *) echo "usage: $0 [thread|address] [pytest arguments...]" >&2; exit 2 ;;
esac
dir=build/sanitize-$kind
if [ ! -f "$dir/build.ninja" ]; then
  cmake -S . -B "$dir" -G Ninja -DVELTO_TEST_MODULES=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DVELTO_SANITIZE="$kind" -DVELTO_WERROR=OFF \
    -Dpybind11_DIR="$(python3 -c 'import pybind11; print(pybind11.get_cmake_dir())')" >/dev/null
fi
cmake --build "$dir" -j"${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}" --target velto_stage velto___internal__core _velto_coretest >&2

# The interpreter itself (not a wrapper script such as a version manager's
# shim, which would run under the sanitizer's runtime too).
py=$(python3 -c 'import sys; print(sys.executable)')
# The interpreter is not instrumented: the sanitizer's runtime comes first
# (and for AddressSanitizer the C++ runtime right after it, whose exception
# functions it wraps).
preload="$(${CXX:-c++} -print-file-name=$runtime)"
[ "$kind" = address ] && preload="$preload $(${CXX:-c++} -print-file-name=libstdc++.so)"
export LD_PRELOAD="$preload"
log=$PWD/$dir/reports
rm -rf "$log" && mkdir -p "$log"
# Reports go to files (children of the tests too); halting is left to the
# test run, which then fails on any report.
export TSAN_OPTIONS="log_path=$log/tsan die_after_fork=0 second_deadlock_stack=1 suppressions=$PWD/scripts/tsan.supp ${TSAN_OPTIONS:-}"
export ASAN_OPTIONS="log_path=$log/asan detect_leaks=0 ${ASAN_OPTIONS:-}"
export PYTHONPATH="$PWD/$dir/stage:$PWD/$dir/testmods"
# Neither runtime survives a fork while other threads run (ThreadSanitizer's
# records of the parent's threads collide with the child's new ones;
# AddressSanitizer's allocator lock may be held by a thread that the child
# does not have): the fork tests run in the ordinary suite only.
deselect=(-k "not fork")
status=0
(cd tests && "$py" -m pytest -q -p no:cacheprovider -o addopts="" --timeout=600 "${deselect[@]}" "${@:-core}") || status=$?
# Under AddressSanitizer, and unless tests were named, the exit cases that
# witness the core's frames run too, with the interpreter allocating through
# malloc: an object freed under a thread that the exit ends is then reported,
# not only judged by the child's exit status.
if [ "$kind" = address ] && [ $# -eq 0 ]; then
  (cd tests && PYTHONMALLOC=malloc "$py" -m pytest -q -p no:cacheprovider -o addopts="" --timeout=600 \
    test_exit.py::test_the_interpreter_exit_unwinds_no_frame_of_ours) || status=$?
fi
if compgen -G "$log/*" >/dev/null; then
  echo "sanitizer reports:" >&2
  cat "$log"/* >&2
  status=1
fi
exit $status
