"""Stress of the core's lifecycle: loops that come and go while workers post
to them, cancellations followed by new workers, forks, a re-entrant loop.
Each leaves the process with the descriptors and threads it started with.
scripts/sanitize.sh runs these under ThreadSanitizer and AddressSanitizer."""
import asyncio
import gc
import os
import subprocess
import sys
import textwrap
import threading
import time

import pytest

import _velto_coretest as ct

PY = sys.executable


def descriptors():
    """This process's descriptors, each with what it refers to."""
    found = set()
    for fd in os.listdir("/proc/self/fd"):
        try:
            found.add((fd, os.readlink(f"/proc/self/fd/{fd}")))
        except OSError:
            pass  # the listing's own, closed by now
    return found


def threads():
    return set(os.listdir("/proc/self/task"))


@pytest.fixture
def baseline():
    """No descriptor or thread is left that was not there before (pool
    threads stay once started: the pool is filled first).  What the process
    lets go meanwhile may go: an earlier test's decode helpers end once idle
    for their time, with their descriptors and the thread that ends them."""
    async def fill():
        await asyncio.gather(*(ct.pool_sleep(0.05, 0) for _ in range(32)))

    asyncio.run(fill())
    gc.collect()
    fds, ths = descriptors(), threads()
    yield
    deadline = time.monotonic() + 10
    while (descriptors() - fds or threads() - ths) and time.monotonic() < deadline:
        gc.collect()
        time.sleep(0.01)
    assert (descriptors() - fds, threads() - ths) == (set(), set())


def test_loops_collected_while_workers_post_to_them(tmp_path, baseline):
    # Each loop is closed and collected while its worker still posts; files
    # opened right after (often on the same descriptor numbers) receive
    # nothing that was meant for a waker.
    paths = []
    for i in range(60):
        async def main():
            ct.post_storm(2000)
            await asyncio.sleep(0)

        asyncio.run(main())
        gc.collect()
        path = tmp_path / f"f{i}"
        fd = os.open(path, os.O_WRONLY | os.O_CREAT, 0o600)
        paths.append((path, fd))
    time.sleep(0.05)
    for path, fd in paths:
        os.close(fd)
        assert path.stat().st_size == 0


def test_cancel_then_spawn_again(baseline):
    async def main():
        for _ in range(200):
            task = asyncio.ensure_future(ct.worker_sleep(5, 1))
            await asyncio.sleep(0)
            task.cancel()
            ct.spawn_noop()
            with pytest.raises(asyncio.CancelledError):
                await task
        for _ in range(100):
            task = asyncio.ensure_future(ct.pool_sleep(5, 1))
            await asyncio.sleep(0)
            task.cancel()
            with pytest.raises(asyncio.CancelledError):
                await task

    asyncio.run(main())


def test_many_loops_in_many_threads(baseline):
    errors = []

    def body(k):
        try:
            for i in range(30):
                assert asyncio.run(ct.worker_sleep(0, i)) == i
                assert asyncio.run(ct.pool_sleep(0, i)) == i
        except BaseException as e:  # reported below
            errors.append(e)

    ths = [threading.Thread(target=body, args=(k,)) for k in range(6)]
    for t in ths:
        t.start()
    for t in ths:
        t.join()
    assert errors == []


def test_forks_while_threads_post():
    script = textwrap.dedent(
        """
        import asyncio, os, sys, threading
        import _velto_coretest as ct
        stop = threading.Event()

        def background():
            while not stop.is_set():
                async def main():
                    ct.post_storm(500)
                    await asyncio.gather(ct.worker_sleep(0.001, 1), ct.pool_sleep(0.001, 2))
                asyncio.run(main())

        th = threading.Thread(target=background)
        th.start()
        codes = []
        for i in range(20):
            pid = os.fork()
            if pid == 0:
                ok = asyncio.run(ct.pool_sleep(0, 7)) == 7 and asyncio.run(ct.worker_sleep(0, 8)) == 8
                os._exit(0 if ok else 3)
            codes.append(os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]))
        stop.set()
        th.join()
        print(codes == [0] * 20, flush=True)
        """
    )
    proc = subprocess.run([PY, "-c", script], capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr[-3000:]
    assert proc.stdout == "True\n", proc.stderr[-3000:]


def test_reentrant_run_until_complete_inside_a_cxx_driven_task():
    # The machine module makes the loop re-entrant; code inside a C++
    # coroutine's task then runs other coroutines to completion on the loop.
    script = textwrap.dedent(
        """
        import asyncio, gc, os, time
        import nest_asyncio
        import _velto_coretest as ct
        nest_asyncio.apply()

        async def inner(loop, i):
            return loop.run_until_complete(ct.pool_sleep(0.001, i)) + loop.run_until_complete(ct.worker_sleep(0.001, i))

        async def main():
            loop = asyncio.get_running_loop()
            total = 0
            for i in range(100):
                total += await ct.await_one(inner(loop, i))
            return total

        # The re-entrant form of asyncio.run keeps its loop (and its waker).
        assert asyncio.run(main()) == 2 * sum(range(100))
        gc.collect()
        fds, live = len(os.listdir("/proc/self/fd")), ct.live_objects()
        for _ in range(5):
            assert asyncio.run(main()) == 2 * sum(range(100))
        # Pool threads and workers let go of their jobs just after handing
        # the results over.
        deadline = time.monotonic() + 5
        while ct.live_objects() != live and time.monotonic() < deadline:
            gc.collect()
            time.sleep(0.001)
        print(len(os.listdir("/proc/self/fd")) - fds, ct.live_objects() == live, live["frames"], flush=True)
        """
    )
    proc = subprocess.run([PY, "-c", script], capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr[-3000:]
    assert proc.stdout == "0 True 0\n", proc.stdout
