"""A forked child (a task queue's worker process) starts from a sound core:
the parent's threads, queued jobs and wakers are forgotten, and both
processes go on using the pool, workers and loops, and exit without a hang."""
import subprocess
import sys
import textwrap

PY = sys.executable

SCRIPT = textwrap.dedent(
    """
    import asyncio, os, sys, threading, time
    import _velto_coretest as ct

    # A loop in another thread keeps a worker and a pool job running (and a
    # waker in use) while the main thread forks.
    started = threading.Event()
    results = {}

    def background():
        async def main():
            started.set()
            return await asyncio.gather(ct.worker_sleep(0.6, 1), ct.pool_sleep(0.6, 2),
                                        ct.process_job([sys.executable, "-c", "import time; time.sleep(0.6); print('bg')"]))
        results["bg"] = asyncio.run(main())

    th = threading.Thread(target=background)
    th.start()
    started.wait()
    while ct.live_objects()["jobs"] < 2 or ct.live_objects()["workers"] < 1:
        time.sleep(0.001)  # the jobs and the worker are under way

    async def use(tag):
        got = await asyncio.gather(ct.worker_sleep(0.01, 3), ct.pool_sleep(0.01, 4),
                                   ct.process_job([sys.executable, "-c", f"print({tag!r})"]))
        return got[0], got[1], got[2][2]

    pid = os.fork()
    if pid == 0:
        # Only this thread exists here.
        r1 = asyncio.run(use("child"))
        r2 = asyncio.run(use("child"))
        # A pool thread lets go of its job just after handing the result over.
        deadline = time.monotonic() + 5
        while ct.live_objects()["jobs"] and time.monotonic() < deadline:
            time.sleep(0.001)
        print("child", r1 == r2 == (3, 4, b"child\\n"), ct.live_objects()["jobs"], flush=True)
        sys.exit(0)  # the exit hook must not wait for the parent's threads
    r = asyncio.run(use("parent"))
    th.join()
    _, status = os.waitpid(pid, 0)
    print("parent", r == (3, 4, b"parent\\n"), results["bg"][:2], results["bg"][2][2], os.waitstatus_to_exitcode(status),
          flush=True)
    """
)


def test_fork_with_threads_jobs_and_loops_in_use():
    proc = subprocess.run([PY, "-c", SCRIPT], capture_output=True, text=True, timeout=60)
    assert proc.returncode == 0, proc.stderr[-3000:]
    lines = sorted(proc.stdout.splitlines())
    assert lines == ["child True 0", "parent True [1, 2] b'bg\\n' 0"], proc.stdout + proc.stderr[-3000:]


def test_repeated_forks_from_a_forked_child():
    # A worker pool that forks its own children: each generation starts afresh.
    script = textwrap.dedent(
        """
        import asyncio, os, sys
        import _velto_coretest as ct
        depth = 0
        asyncio.run(ct.pool_sleep(0.01, 1))
        while depth < 3:
            pid = os.fork()
            if pid:
                _, status = os.waitpid(pid, 0)
                sys.exit(os.waitstatus_to_exitcode(status))
            depth += 1
            assert asyncio.run(ct.pool_sleep(0.01, depth)) == depth
            assert asyncio.run(ct.worker_sleep(0.01, depth)) == depth
        print("depth", depth, flush=True)
        """
    )
    proc = subprocess.run([PY, "-c", script], capture_output=True, text=True, timeout=60)
    assert proc.returncode == 0, proc.stderr[-3000:]
    assert proc.stdout == "depth 3\n"
