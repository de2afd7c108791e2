"""Cost of awaiting a C++ coroutine against awaiting a plain `async def`.

Run after scripts/setup.sh (it builds the test-only core module):
    python3 bench/coroutine_bridge.py [N]
"""
import asyncio
import sys
import time

import _paths  # noqa: F401

import _velto_coretest as cxx


async def py_immediate(value):
    return value


async def py_await_n(awaitable, n):
    for _ in range(n):
        await awaitable


async def await_fresh(make, n):
    for _ in range(n):
        await make(None)


def best_of(repeats, fn):
    best = float("inf")
    for _ in range(repeats):
        started = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - started)
    return best


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 200_000
    loop = asyncio.new_event_loop()
    run = loop.run_until_complete

    fut = loop.create_future()
    fut.set_result(1)

    fresh_cxx = best_of(5, lambda: run(await_fresh(cxx.immediate, n)))
    fresh_py = best_of(5, lambda: run(await_fresh(py_immediate, n)))
    done_cxx = best_of(5, lambda: run(cxx.await_n(fut, n)))
    done_py = best_of(5, lambda: run(py_await_n(fut, n)))
    loop.close()

    per = lambda s: s / n * 1e9  # noqa: E731
    print(f"awaits per run:                  {n}")
    print(f"fresh C++ coroutine:             {per(fresh_cxx):7.1f} ns/await")
    print(f"fresh async def coroutine:       {per(fresh_py):7.1f} ns/await")
    print(f"done future awaited in C++:      {per(done_cxx):7.1f} ns/await")
    print(f"done future awaited in Python:   {per(done_py):7.1f} ns/await")
    print(f"done-future ratio (C++/Python):  {done_cxx / done_py:.2f}  (target <= 1.2)")
    print(f"ratio: {fresh_cxx / fresh_py:.2f}")


if __name__ == "__main__":
    main()
