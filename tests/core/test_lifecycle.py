"""Lifecycle of the core's threads, completions and coroutine objects: what
must neither hang, crash, leak nor stay pending."""
import asyncio
import gc
import subprocess
import sys
import textwrap
import warnings
import weakref

import pytest

import _velto_coretest as ct

PY = sys.executable


def run_script(code, timeout=30):
    return subprocess.run([PY, "-c", textwrap.dedent(code)], capture_output=True, text=True, timeout=timeout)


def test_a_worker_dropping_a_reference_while_the_loop_thread_spawns_does_not_deadlock():
    # The worker's function returns at once; what it captured lets a Python
    # object go 0.3 s later, from the worker thread.  Meanwhile the main
    # thread (holding the GIL) starts another worker, which reaps the ended
    # ones: neither may wait for the other.
    proc = run_script(
        """
        import time
        import _velto_coretest as ct
        ct.spawn_slow_drop(object(), 0.3)
        time.sleep(0.1)
        ct.spawn_noop()
        time.sleep(0.5)
        ct.spawn_noop()
        print("done")
        """,
        timeout=20,
    )
    assert proc.returncode == 0 and proc.stdout == "done\n", proc.stderr


@pytest.mark.parametrize("kind, error", [
    ("cast", RuntimeError),
    ("memory", MemoryError),
    ("python", ZeroDivisionError),
    ("other", RuntimeError),
])
def test_a_result_conversion_that_fails_fails_the_awaiting_task(kind, error):
    async def main():
        return await asyncio.wait_for(ct.convert_fails(kind), 5)

    with pytest.raises(error):
        asyncio.run(main())


def test_one_failing_completion_leaves_the_rest_of_its_batch_running():
    async def main():
        return await asyncio.wait_for(ct.batch_with_failure(5, 2), 5)

    results = asyncio.run(main())
    assert results[:2] == [0, 1] and results[3:] == [3, 4]
    assert isinstance(results[2], RuntimeError) and str(results[2]) == "result failed"


class Held:
    pass


def abandoned_task_is_collected(start):
    """Runs `start(future, held)` as a task that waits for a future nobody
    completes, drops every reference to them, and tells whether `held` was
    collected along with the task (asyncio reports the pending task it
    destroys), not kept forever by a reference the collector cannot see."""

    async def main():
        held = Held()
        ref = weakref.ref(held)
        fut = asyncio.get_running_loop().create_future()
        held.task = asyncio.ensure_future(start(fut, held))
        await asyncio.sleep(0)  # the task now waits for `fut`
        del held, fut
        return ref

    loop = asyncio.new_event_loop()
    try:
        ref = loop.run_until_complete(main())
        for _ in range(3):
            gc.collect()
        return ref() is None
    finally:
        loop.close()


def test_an_abandoned_pending_task_running_a_cxx_coroutine_is_collected():
    assert abandoned_task_is_collected(ct.hold)


@pytest.mark.parametrize("position", range(8))
def test_a_cycle_through_any_parameter_of_a_cxx_coroutine_is_collected(position):
    def start(fut, held):
        keep = [None] * 8
        keep[position] = held  # the cycle runs through that one parameter
        return ct.hold_many(fut, *keep)

    assert abandoned_task_is_collected(start)


def test_a_never_awaited_cxx_coroutine_warns_like_python():
    coro = ct.immediate(1)
    with pytest.warns(RuntimeWarning, match=r"^coroutine 'immediate' was never awaited$"):
        del coro
        gc.collect()
    # Closed, awaited or thrown into before it ran: no warning.
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        ct.immediate(1).close()
        assert asyncio.run(ct.immediate(2)) == 2
        coro = ct.immediate(3)
        with pytest.raises(KeyError):
            coro.throw(KeyError())
        del coro
        gc.collect()


def test_a_deep_chain_of_awaits_raises_recursion_error():
    proc = run_script(
        """
        import asyncio, warnings
        import _velto_coretest as ct
        warnings.simplefilter("ignore")
        c = ct.immediate(1)
        for _ in range(60_000):
            c = ct.await_one(c)
        try:
            asyncio.run(c)
        except RecursionError:
            print("RecursionError")
        del c
        # A shallow chain still works afterwards.
        c = ct.immediate(5)
        for _ in range(100):
            c = ct.await_one(c)
        print(asyncio.run(c))
        """,
        timeout=60,
    )
    assert proc.returncode == 0, proc.stderr[-2000:]
    assert proc.stdout.split() == ["RecursionError", "5"]


def test_a_coroutine_that_awaits_itself_raises_value_error():
    proc = run_script(
        """
        import asyncio
        import _velto_coretest as ct
        box = []
        c = ct.await_self(box)
        box.append(c)
        try:
            asyncio.run(c)
        except ValueError as e:
            print("ValueError:", e)
        """
    )
    assert proc.returncode == 0, proc.stderr[-2000:]
    assert proc.stdout.strip() == "ValueError: coroutine already executing"


def test_running_flag_is_set_while_the_coroutine_drives_what_it_awaits():
    seen = []

    class Probe:
        def __await__(self):
            seen.append(outer.cr_running)
            return (yield)

    async def main():
        nonlocal outer
        outer = ct.await_one(Probe())
        task = asyncio.ensure_future(outer)
        await asyncio.sleep(0)
        task.cancel()

    outer = None
    asyncio.run(main())
    assert seen == [True]
