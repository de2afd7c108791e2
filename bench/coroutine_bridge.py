"""Cost of awaiting a C++ coroutine against awaiting a plain `async def`.

Run after scripts/setup.sh (it builds the test-only core module):
    python3 bench/coroutine_bridge.py [N]        (N awaits a run, default 200,000)

The two sides take turns over the rounds (BENCH_ROUNDS, at least 5); the
last line is the median over the rounds of the per-round ratio
`ratio: <C++ time / async def time>` of fresh coroutines.
"""
import asyncio
import sys
import time

import _paths  # noqa: F401
import _rounds

import _velto_coretest as cxx


async def py_immediate(value):
    return value


async def py_await_n(awaitable, n):
    for _ in range(n):
        await awaitable


async def await_fresh(make, n):
    for _ in range(n):
        await make(None)


def timed(fn):
    started = time.perf_counter()
    fn()
    return time.perf_counter() - started


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 200_000
    loop = asyncio.new_event_loop()
    run = loop.run_until_complete

    fut = loop.create_future()
    fut.set_result(1)

    run(await_fresh(cxx.immediate, n // 10))  # warm-up of both
    run(await_fresh(py_immediate, n // 10))
    fresh, done = _rounds.Rounds(), _rounds.Rounds()
    for _ in fresh:
        fresh.run(velto=lambda: timed(lambda: run(await_fresh(cxx.immediate, n))),
                  other=lambda: timed(lambda: run(await_fresh(py_immediate, n))))
        done.run(velto=lambda: timed(lambda: run(cxx.await_n(fut, n))),
                 other=lambda: timed(lambda: run(py_await_n(fut, n))))
    loop.close()

    print(f"awaits per run: {n}; ns per await")
    print("done future awaited in C++ (velto) and in Python:")
    done.report("C++", "Python", unit=1e9 / n, unit_name="ns", digits=1)
    print(f"done-future ratio (C++/Python): {done.ratio():.2f}  (target <= 1.2)")
    print("fresh C++ coroutine (velto) and fresh async def coroutine, each awaited:")
    fresh.report("C++", "async def", unit=1e9 / n, unit_name="ns", digits=1)
    print(f"ratio: {fresh.ratio():.2f}")


if __name__ == "__main__":
    main()
