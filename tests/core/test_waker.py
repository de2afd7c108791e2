"""C++ worker threads handing results to the event loop."""
import asyncio
import subprocess
import sys
import textwrap
import threading
import time

import pytest

import _velto_coretest as t


def test_worker_result_reaches_the_coroutine():
    assert asyncio.run(t.worker_sleep(0.01, 42)) == 42


def test_stream_of_values_from_a_worker_arrives_complete_and_in_order():
    n = 50_000
    assert asyncio.run(t.worker_stream(n)) == list(range(n))


def test_many_workers_on_one_loop():
    async def main():
        return await asyncio.gather(*(t.worker_sleep(0.001 * (i % 5), i) for i in range(200)))

    assert asyncio.run(main()) == list(range(200))


def test_result_arrives_while_the_loop_runs_busy_python_code():
    # Busy tasks keep the loop (and the GIL) occupied with Python code; a
    # worker that needed the GIL to hand back its result would stall here for
    # seconds.  The bound is generous: the waker delivers in milliseconds.
    async def busy(stop):
        while not stop.is_set():
            end = time.perf_counter() + 0.002
            while time.perf_counter() < end:
                pass
            await asyncio.sleep(0)

    async def main():
        stop = asyncio.Event()
        busy_tasks = [asyncio.create_task(busy(stop)) for _ in range(4)]
        await asyncio.sleep(0.05)
        started = time.perf_counter()
        value = await t.worker_sleep(0.01, 7)
        waited = time.perf_counter() - started
        stop.set()
        await asyncio.gather(*busy_tasks)
        return value, waited

    value, waited = asyncio.run(main())
    assert value == 7
    assert waited < 1.5


def test_cancelling_the_waiting_task_reaches_the_worker_as_a_flag():
    async def main():
        before = t.cancel_seen()
        task = asyncio.create_task(t.worker_sleep(30, 1))
        await asyncio.sleep(0.02)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        for _ in range(200):  # the worker notices within its next poll
            if t.cancel_seen() > before:
                return True
            await asyncio.sleep(0.01)
        return False

    assert asyncio.run(main())


def test_result_for_a_closed_loop_is_dropped_safely():
    # The loop finishes (wait_for gives up) while the worker still runs; the
    # worker's late result must neither crash nor leak into the next loop.
    async def main():
        with pytest.raises(asyncio.TimeoutError):
            await asyncio.wait_for(asyncio.shield(t.worker_sleep(0.2, 1)), 0.01)

    finished = t.workers_finished()
    asyncio.run(main())
    deadline = time.monotonic() + 5
    while t.workers_finished() == finished and time.monotonic() < deadline:
        time.sleep(0.01)  # the worker's late result goes nowhere
    assert asyncio.run(t.worker_sleep(0.0, 5)) == 5


@pytest.mark.parametrize("how", ["return", "sys.exit", "loop-closed"])
def test_process_exit_with_a_worker_still_running(how):
    script = textwrap.dedent(
        f"""
        import asyncio, atexit, sys
        # Registered first, so it runs after the core's own exit hook.
        atexit.register(lambda: print("workers finished:", t.workers_finished(), flush=True))
        import _velto_coretest as t

        async def main():
            task = asyncio.ensure_future(t.worker_sleep(60, 1))
            await asyncio.sleep(0.05)
            if "{how}" == "sys.exit":
                sys.exit(0)
            return task

        loop = asyncio.new_event_loop()
        task = loop.run_until_complete(main())
        if "{how}" == "loop-closed":
            loop.close()
        print("exiting", flush=True)
        """
    )
    started = time.monotonic()
    proc = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=30)
    assert proc.returncode == 0, proc.stderr
    assert "Abort" not in proc.stderr and "terminate" not in proc.stderr
    assert "workers finished: 1" in proc.stdout  # stopped and joined at exit
    assert time.monotonic() - started < 20  # joined promptly, not after the 60 s sleep


def test_worker_results_from_another_python_thread_loop():
    # Each loop has its own waker; loops in two threads do not mix results.
    results = {}

    def in_thread(name, value):
        results[name] = asyncio.run(t.worker_sleep(0.01, value))

    threads = [threading.Thread(target=in_thread, args=(i, i * 10)) for i in range(4)]
    for th in threads:
        th.start()
    for th in threads:
        th.join()
    assert results == {i: i * 10 for i in range(4)}


def test_loop_still_open_at_exit_stops_watching_the_waker():
    # A loop kept open until the interpreter exits: the core's exit hook takes
    # the waker's descriptor out of the loop before closing it, so the loop is
    # never left watching a closed (and maybe reused) descriptor.
    script = textwrap.dedent(
        """
        import asyncio, atexit

        def after_core_hook():
            print("watched after exit hook:", len(loop._selector.get_map()), flush=True)
            loop.close()

        atexit.register(after_core_hook)  # registered first, so it runs last
        import _velto_coretest as t

        loop = asyncio.new_event_loop()
        before = len(loop._selector.get_map())
        print(loop.run_until_complete(t.worker_sleep(0.0, 3)), flush=True)
        print("watched while running:", len(loop._selector.get_map()) - before, flush=True)
        """
    )
    proc = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=30)
    assert proc.returncode == 0, proc.stderr
    lines = proc.stdout.splitlines()
    assert lines[0] == "3"
    assert lines[1] == "watched while running: 1"
    assert lines[2] == "watched after exit hook: 1"  # only the loop's own self-pipe
