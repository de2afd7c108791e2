import asyncio
import time

import pytest

import _velto_coretest as ct


def test_jobs_run_in_parallel_off_the_loop(ticker):
    async def main():
        started = time.monotonic()
        async with ticker() as loop_turns:
            results = await asyncio.gather(*(ct.pool_sleep(0.2, i) for i in range(4)))
        return results, time.monotonic() - started, loop_turns.ticks

    results, elapsed, ticks = asyncio.run(main())
    assert results == [0, 1, 2, 3]
    assert elapsed < 0.7  # not one after another
    assert ticks > 5      # the loop kept running meanwhile


def test_job_error_becomes_the_python_error():
    with pytest.raises(OSError, match="job failed"):
        asyncio.run(ct.pool_sleep(0, 1, fail=True))


def test_cancellation_reaches_the_job():
    before = ct.cancel_seen()

    async def main():
        with pytest.raises(asyncio.TimeoutError):
            await asyncio.wait_for(ct.pool_sleep(5, 1), 0.05)
        deadline = time.monotonic() + 2
        while ct.cancel_seen() == before and time.monotonic() < deadline:
            await asyncio.sleep(0.01)

    asyncio.run(main())
    assert ct.cancel_seen() == before + 1


def test_interpreter_exit_cancels_a_running_job(tmp_path):
    """A job still running when the interpreter exits (a child process nobody
    cancelled) is cancelled before the pool joins it: the child is killed and
    the program ends instead of waiting for it."""
    import os
    import subprocess
    import sys
    import textwrap

    pid_file = tmp_path / "pid"
    child = f"import os, time; open({str(pid_file)!r}, 'w').write(str(os.getpid())); time.sleep(120)"
    script = textwrap.dedent(f"""
        import asyncio, os, sys
        import _velto_coretest as ct

        async def main():
            asyncio.ensure_future(ct.process_job([sys.executable, "-c", {child!r}], False))
            while not os.path.exists({str(pid_file)!r}) or not open({str(pid_file)!r}).read():
                await asyncio.sleep(0.01)

        asyncio.new_event_loop().run_until_complete(main())  # the job's task is left pending
        print("leaving", flush=True)
    """)
    env = {**os.environ, "PYTHONPATH": os.pathsep.join(p for p in sys.path if p)}
    done = subprocess.run([sys.executable, "-c", script], env=env, capture_output=True, text=True, timeout=60)
    assert done.returncode == 0 and done.stdout == "leaving\n", done.stderr
    pid = int(pid_file.read_text())
    deadline = time.monotonic() + 10
    while os.path.exists(f"/proc/{pid}") and time.monotonic() < deadline:
        time.sleep(0.01)
    assert not os.path.exists(f"/proc/{pid}")
