"""Child processes of the core: argv without a shell, captured streams, the
pool form that kills and reaps its child on cancellation."""
import asyncio
import os
import signal
import subprocess
import sys
import textwrap
import time

import pytest

import _velto_coretest as ct
from probes import alive

PY = sys.executable


@pytest.mark.parametrize("code, expected", [
    ("import sys; sys.stdout.write('out'); sys.stderr.write('err')", (0, 0, b"out", b"err")),
    ("import sys; sys.exit(7)", (0, 7, b"", b"")),
    ("import os, signal; os.kill(os.getpid(), signal.SIGTERM)", (0, -signal.SIGTERM, b"", b"")),
])
def test_exit_status_and_captured_streams(code, expected):
    assert ct.run_process([PY, "-c", code])[:4] == expected


def test_large_output_on_both_streams_is_read_to_the_end():
    # More than a pipe holds, on both streams at once: a reader that drained
    # one stream after the other would stall the child.
    code = "import sys\nfor i in range(2000):\n sys.stdout.write('o' * 500); sys.stderr.write('e' * 500)"
    start_error, status, out, err, _ = ct.run_process([PY, "-c", code])
    assert (start_error, status, len(out), len(err)) == (0, 0, 1_000_000, 1_000_000)


def test_program_search_and_start_errors(tmp_path):
    script = tmp_path / "hello"
    script.write_text("#!/bin/sh\necho hi \"$@\"\n")
    script.chmod(0o755)
    (tmp_path / "plain").write_text("not executable")
    env = {"PATH": f"{tmp_path}:/usr/bin:/bin"}
    assert ct.run_process(["hello", "a b"], env=env)[:3] == (0, 0, b"hi a b\n")
    assert ct.run_process(["plain"], env=env)[0] == 2  # ENOENT: not an executable
    assert ct.run_process(["no-such-program"], env=env)[0] == 2
    assert ct.run_process([str(tmp_path / "missing")])[0] == 2
    assert ct.find_program("hello", str(tmp_path)) == str(script)
    assert ct.find_program("hello", "") is None  # an empty search path finds nothing
    assert ct.find_program(str(tmp_path), None) is None  # a folder is no program


def test_arguments_reach_the_child_unchanged_and_nul_is_refused():
    tricky = "a b; echo 'x' \"y\" && $(true) \u00e9"
    out = ct.run_process([PY, "-c", "import sys; print(sys.argv[1])", tricky])[2]
    assert out.decode().rstrip("\n") == tricky
    with pytest.raises(ValueError, match="null"):
        ct.run_process([PY, "-c", "pass", "a\0b"])


def test_only_the_standard_streams_are_inherited(tmp_path):
    r, w = os.pipe()
    os.set_inheritable(r, True)
    try:
        out = ct.run_process(["ls", "/proc/self/fd"], stdin="discard")[2]
    finally:
        os.close(r)
        os.close(w)
    # ls's own directory descriptor may show up too.
    assert set(out.split()) - {b"0", b"1", b"2"} <= {b"3"}


def test_the_child_gets_default_signals_even_from_a_pool_thread():
    # Pool threads block every signal and the interpreter ignores SIGPIPE:
    # neither may reach the child.
    r = asyncio.run(ct.process_job(["cat", "/proc/self/status"]))
    fields = dict(line.split(":\t", 1) for line in r[2].decode().splitlines() if ":\t" in line)
    assert int(fields["SigBlk"], 16) == 0
    assert not int(fields["SigIgn"], 16) & (1 << (signal.SIGPIPE - 1))


def test_pool_job_returns_the_result_and_the_loop_keeps_running(ticker):
    async def main():
        async with ticker() as loop_turns:
            r = await ct.process_job([PY, "-c", "import time; time.sleep(0.3); print('done')"])
        return r, loop_turns.ticks

    r, ticks = asyncio.run(main())
    assert r == (0, 0, b"done\n", b"", False)
    assert ticks > 5


@pytest.mark.parametrize("joined", [True, False])
def test_cancellation_kills_and_reaps_the_child(tmp_path, joined):
    pid_file = tmp_path / "pid"
    code = f"import os, time; open({str(pid_file)!r}, 'w').write(str(os.getpid())); time.sleep(60)"

    async def main():
        task = asyncio.ensure_future(ct.process_job([PY, "-c", code], joined))
        while not pid_file.exists() or not pid_file.read_text():
            await asyncio.sleep(0.01)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        return int(pid_file.read_text())

    started = time.monotonic()
    pid = asyncio.run(main())
    if joined:
        assert not alive(pid)  # gone, and reaped, before the cancellation arrived
    else:
        deadline = time.monotonic() + 5
        while alive(pid) and time.monotonic() < deadline:
            time.sleep(0.01)
        assert not alive(pid)
    assert time.monotonic() - started < 10


def test_joined_cancellation_waits_through_repeated_cancels(tmp_path):
    # The job ignores its token for a while (a child that cannot be killed
    # at once is alike): every further cancel still waits for its end.
    async def main():
        task = asyncio.ensure_future(ct.process_job([PY, "-c", "import time; time.sleep(0.3)"], True))
        await asyncio.sleep(0.05)
        for _ in range(3):
            task.cancel()
            await asyncio.sleep(0)
        with pytest.raises(asyncio.CancelledError):
            await task

    asyncio.run(main())


def test_keyboard_interrupt_kills_a_blocking_child(tmp_path):
    pid_file = tmp_path / "pid"
    script = textwrap.dedent(
        f"""
        import os, signal, threading, time
        import _velto_coretest as ct

        def interrupt_once_started():
            while not os.path.exists({str(pid_file)!r}):
                time.sleep(0.01)
            os.kill(os.getpid(), signal.SIGINT)

        threading.Thread(target=interrupt_once_started, daemon=True).start()
        try:
            # The pid file appears whole (written, then renamed into place).
            ct.run_process([{PY!r}, "-c", "import os, time; open({str(pid_file)!r} + '.new', 'w').write(str(os.getpid())); "
                            "os.replace({str(pid_file)!r} + '.new', {str(pid_file)!r}); time.sleep(60)"])
        except KeyboardInterrupt:
            print("interrupted", flush=True)
        """
    )
    started = time.monotonic()
    proc = subprocess.run([PY, "-c", script], capture_output=True, text=True, timeout=60)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout == "interrupted\n"
    assert not alive(int(pid_file.read_text()))
    assert time.monotonic() - started < 50
