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


def test_a_child_holds_none_of_the_parents_file_locks(tmp_path):
    # The parent holds a file lock as it forks.  The child has no copy of
    # its descriptor, and its copy of the lock object is inert: releasing it
    # (with removal) neither closes the number, which names another file by
    # then, nor removes the parent's file.  The parent's lock still keeps
    # the child out; once the parent lets go, the parent takes it again at
    # once and the child takes it too, both while the other lives.
    script = textwrap.dedent(
        """
        import asyncio, os, sys
        import _velto_coretest as ct
        path = os.path.realpath(sys.argv[1])

        def lock_fds():
            return [int(n) for n in os.listdir("/proc/self/fd") if os.path.realpath(f"/proc/self/fd/{n}") == path]

        lock = ct.FileLock(path)
        asyncio.run(lock.take())
        (held_fd,) = lock_fds()
        to_parent, from_child = os.pipe()
        to_child, from_parent = os.pipe()
        pid = os.fork()
        if pid == 0:
            status = 1
            try:
                checks = [lock_fds() == [], not lock.held()]
                other = os.open(os.devnull, os.O_RDONLY)
                os.dup2(other, held_fd)
                lock.release(remove=True)
                checks += [os.path.samestat(os.fstat(held_fd), os.fstat(other)), os.path.exists(path)]
                mine = ct.FileLock(path)
                checks.append(mine.try_take() == 0)
                os.write(from_child, repr(checks).encode())
                os.read(to_child, 1)  # the parent let go
                asyncio.run(asyncio.wait_for(mine.take(), 5))
                status = 0 if mine.held() else 1
            finally:
                os._exit(status)
        checks = os.read(to_parent, 1000).decode()
        lock.release()
        again = ct.FileLock(path)
        retaken = again.try_take()
        again.release()
        os.write(from_parent, b"x")
        _, status = os.waitpid(pid, 0)
        print(checks, retaken, os.waitstatus_to_exitcode(status), flush=True)
        """
    )
    proc = subprocess.run([PY, "-c", script, str(tmp_path / "lock")], capture_output=True, text=True, timeout=60)
    assert proc.returncode == 0, proc.stderr[-3000:]
    assert proc.stdout == "[True, True, True, True, True] 1 0\n", proc.stderr[-3000:]


def test_fork_gate():
    """A fork waits until no job is inside the gate; jobs that come meanwhile
    wait for the fork (four jobs that are nearly always inside, one or
    another, and never stop on their own, do not hold it off), and the child
    passes the gate as well."""
    script = textwrap.dedent(
        """
        import asyncio, os, sys, threading, time
        import _velto_coretest as ct

        async def jobs():
            await asyncio.gather(*(ct.gate_job(-1, 0.01) for _ in range(4)))
        th = threading.Thread(target=asyncio.run, args=(jobs(),))
        th.start()
        while ct.gate_counts()[0] == 0:
            time.sleep(0.001)
        seen = []
        for _ in range(10):
            r, w = os.pipe()
            pid = os.fork()
            if pid == 0:
                inside, done = ct.gate_counts()
                asyncio.run(ct.gate_job(1, 0.001))
                os.write(w, f"{inside} {done} {ct.gate_counts()[1]}".encode())
                os._exit(0)
            os.close(w)
            os.waitpid(pid, 0)
            seen.append(os.read(r, 100).decode())
            os.close(r)
            time.sleep(0.01)
        ct.gate_stop()
        th.join()
        print(sorted(set(seen)), ct.gate_counts(), flush=True)
        """
    )
    proc = subprocess.run([PY, "-c", script], capture_output=True, text=True, timeout=30)
    assert proc.returncode == 0, proc.stderr[-3000:]
    # in each child: no job inside, none of the four done (they run until
    # stopped), and the child's own job passed
    assert proc.stdout == "['0 0 1'] (0, 4)\n", proc.stdout + proc.stderr[-3000:]
