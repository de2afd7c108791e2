"""Console lines, their quiet and remote modes, and the OS-safe spinner."""
import asyncio
import os
import re
import subprocess
import sys
import textwrap
import time
import types

import pytest

from velto.__internal.utils import log as log_module

B, R, CY, RED, GR = "\x1b[1m", "\x1b[0m", "\x1b[36m", "\x1b[31m", "\x1b[32m"
TICK = "\u2713"
STAMP = "2024-02-01 09:05:03"
# 9:05:03 on 1 February 2024, local time
FIXED_TIME = time.struct_time((2024, 2, 1, 9, 5, 3, 3, 32, -1))


@pytest.fixture
def log(monkeypatch):
    """The log module with its import-time flags, a fixed clock and the
    real operating-system name; everything is put back afterwards."""
    monkeypatch.setattr(log_module, "enabled", True)
    monkeypatch.setattr(log_module, "from_remote", False)
    monkeypatch.setattr(log_module, "time", types.SimpleNamespace(strftime=time.strftime, localtime=lambda: FIXED_TIME))
    return log_module


def set_os(monkeypatch, name):
    monkeypatch.setattr(log_module, "system", types.SimpleNamespace(get_os_name=lambda: name))


def plain(text, start=""):
    return f"{start}{B}{CY}[velto]{R} {text}\n"


def err(text, start=""):
    return f"{start}{B}{CY}[velto] {RED}ERROR:{R} {text}\n"


def dated(text, start=""):
    return f"{start}[{STAMP}]{B}{CY} [velto]{R} {text}\n"


def dated_err(text, start=""):
    return f"{start}[{STAMP}]{B}{CY} [velto] {RED}ERROR:{R} {text}\n"


class TestModuleValues:
    def test_import_time_values(self):
        code = "from velto.__internal.utils import log; print(log.enabled, log.from_remote, repr(log.PROMPT))"
        out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=30, check=True)
        assert out.stdout == "True False '[velto]'\n"  # and the import itself writes nothing

    def test_colors_exact_and_ordered(self):
        assert list(log_module.COLORS.items()) == [
            ("", "\x1b[39m"),
            ("white", "\x1b[37m"),
            ("yellow", "\x1b[33m"),
            ("cyan", "\x1b[36m"),
            ("blue", "\x1b[34m"),
            ("green", "\x1b[32m"),
            ("red", "\x1b[31m"),
            ("magenta", "\x1b[35m"),
        ]


class TestLines:
    @pytest.mark.parametrize(
        "call, expected",
        [
            (lambda l: l.info("hello"), plain("hello")),
            (lambda l: l.info(text=42, start=">> "), plain("42", ">> ")),
            (lambda l: l.error("it broke"), err("it broke")),
            (lambda l: l.error("it broke", "\n"), err("it broke", "\n")),
            (lambda l: l.dated("connected"), dated("connected")),
            (lambda l: l.dated("connected", start="-"), dated("connected", "-")),
            (lambda l: l.dated_error(text="disconnected"), dated_err("disconnected")),
            (lambda l: l.dated_error(7, "#"), dated_err("7", "#")),
            (lambda l: l.custom("Label", "text"), f"{B}\x1b[33mLabel\x1b[39m text{R}\n"),
            (
                lambda l: l.custom(label="L", text=1.5, start="*", label_color="", text_color="magenta"),
                f"*{B}\x1b[39mL\x1b[35m 1.5{R}\n",
            ),
            (lambda l: l.success("installed"), plain(f"installed {GR}{TICK}{R}")),
        ],
        ids=["info", "info-start-int", "error", "error-start", "dated", "dated-start", "dated_error",
             "dated_error-int", "custom-defaults", "custom-colours", "success"],
    )
    def test_line_bytes(self, log, capsys, call, expected):
        call(log)
        out = capsys.readouterr()
        assert out.out == expected and out.err == ""

    def test_real_time_stamp(self, capsys):
        before = time.strftime("%Y-%m-%d %H:%M:%S")
        log_module.dated("now")
        after = time.strftime("%Y-%m-%d %H:%M:%S")
        m = re.fullmatch(r"\[(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)\]\x1b\[1m\x1b\[36m \[velto\]\x1b\[0m now\n", capsys.readouterr().out)
        assert m and before <= m.group(1) <= after

    def test_windows_success_tick_is_empty(self, log, monkeypatch, capsys):
        set_os(monkeypatch, "Windows")
        assert getattr(log, "__get_success_tick")() == ""
        log.success("done")
        assert capsys.readouterr().out == plain("done ")

    def test_success_tick_asks_the_os_at_every_call(self, log, monkeypatch):
        tick = getattr(log, "__get_success_tick")
        assert tick() == f"{GR}{TICK}{R}"
        set_os(monkeypatch, "Windows")
        assert tick() == ""
        set_os(monkeypatch, "Darwin")
        assert tick() == f"{GR}{TICK}{R}"

    def test_os_query_failure_reaches_caller(self, log, monkeypatch, capsys):
        def broken():
            raise OSError("no uname")

        monkeypatch.setattr(log, "system", types.SimpleNamespace(get_os_name=broken))
        with pytest.raises(OSError, match="no uname"):
            log.success("x")
        assert capsys.readouterr().out == ""

    @pytest.mark.parametrize(
        "label_color, text_color, missing",
        [("Red", "", "Red"), ("black", "", "black"), ("yellow", "YELLOW", "YELLOW"), ("nope", "bad", "nope")],
    )
    def test_custom_unknown_colour(self, log, capsys, label_color, text_color, missing):
        with pytest.raises(KeyError) as info:
            log.custom("L", "t", label_color=label_color, text_color=text_color)
        assert info.value.args == (missing,)  # label colour is looked up first
        assert capsys.readouterr().out == ""

    def test_stdout_write_failure_reaches_caller(self, log, monkeypatch):
        class Broken:
            def write(self, s):
                raise OSError("stdout gone")

        monkeypatch.setattr(sys, "stdout", Broken())
        with pytest.raises(OSError, match="stdout gone"):
            log.info("x")

    def test_prompt_and_colors_read_at_each_call(self, log, monkeypatch, capsys):
        monkeypatch.setattr(log, "PROMPT", "[p]")
        monkeypatch.setitem(log.COLORS, "grey", "<g>")
        log.info("a")
        log.custom("L", "t", label_color="grey")
        assert capsys.readouterr().out == f"{B}{CY}[p]{R} a\n{B}<g>L\x1b[39m t{R}\n"


class TestModes:
    # (enabled, from_remote) -> what info/success, error and the always-on lines write
    @pytest.mark.parametrize(
        "enabled, from_remote, info_line, error_line",
        [
            (True, False, plain, err),
            (True, True, dated, dated_err),
            (False, False, None, err),
            (False, True, None, dated_err),
        ],
    )
    def test_four_combinations(self, log, capsys, enabled, from_remote, info_line, error_line):
        log.enabled = enabled
        log.from_remote = from_remote
        log.info("i", "^")
        log.success("s")
        log.error("e", "^")
        log.dated("d")
        log.dated_error("de")
        log.custom("L", "c")
        expected = ""
        if info_line:
            expected += info_line("i", "^") + info_line(f"s {GR}{TICK}{R}")
        expected += error_line("e", "^") + dated("d") + dated_err("de") + f"{B}\x1b[33mL\x1b[39m c{R}\n"
        assert capsys.readouterr().out == expected

    def test_switches(self, log, capsys):
        log.disable()
        assert log.enabled is False
        log.info("hidden")
        log.enable()
        assert log.enabled is True
        log.set_from_remote(True)
        log.info("remote")
        log.set_from_remote(value=False)
        assert log.from_remote is False
        log.info("local")
        assert capsys.readouterr().out == dated("remote") + plain("local")

    def test_flags_take_any_truth_value(self, log, capsys):
        log.enabled = 0
        log.info("hidden")
        log.enabled = "yes"
        log.set_from_remote([1])
        log.info("shown")
        assert capsys.readouterr().out == dated("shown")

    def test_flag_whose_truth_test_fails(self, log, capsys):
        class Undecided:
            def __bool__(self):
                raise ValueError("undecided")

        log.from_remote = Undecided()
        with pytest.raises(ValueError, match="undecided"):
            log.error("e")
        assert capsys.readouterr().out == ""

    def test_calls_between_functions_go_through_the_module(self, log, monkeypatch):
        seen = []
        monkeypatch.setattr(log, "info", lambda text, start="": seen.append(("info", text, start)))
        log.success("ok")
        monkeypatch.setattr(log, "dated_error", lambda text, start="": seen.append(("dated_error", text, start)))
        log.from_remote = True
        log.error("bad", "!")
        assert seen == [("info", f"ok {GR}{TICK}{R}", ""), ("dated_error", "bad", "!")]


# ---------------------------------------------------------------- spinner --


def thread_count():
    return len(os.listdir("/proc/self/task"))


def wait_for(cond, timeout=5.0):
    deadline = time.monotonic() + timeout
    while not cond():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.01)
    return True


class Capture:
    """A stdout stand-in that records every write."""

    def __init__(self):
        self.parts = []

    def write(self, s):
        self.parts.append(s)
        return len(s)

    def flush(self):
        pass

    @property
    def text(self):
        return "".join(self.parts)


def capture(monkeypatch, cap=None):
    """Points sys.stdout at a recorder.  Done inside the test body: pytest's
    own capture puts its stream back between fixture set-up and the call."""
    cap = cap or Capture()
    monkeypatch.setattr(sys, "stdout", cap)
    return cap


SHOWN = f"{B}{CY}[velto]{R} pulling image"
SHOWN_REMOTE = f"[{STAMP}]{B}{CY} [velto] {R}pulling image"


class TestSpinnerWindows:
    @pytest.mark.parametrize(
        "enabled, from_remote, start_line, ok_line",
        [
            (True, False, plain("pulling image..."), plain("image ready")),
            (True, True, dated("pulling image..."), dated("image ready")),
            (False, False, "", ""),
            (False, True, "", ""),
        ],
    )
    def test_plain_lines(self, log, monkeypatch, capsys, enabled, from_remote, start_line, ok_line):
        set_os(monkeypatch, "Windows")
        log.enabled, log.from_remote = enabled, from_remote
        sp = log.OSSafeSpinner(text="pulling image", success_text="image ready", color="not-a-colour")
        assert vars(sp) == {"text": "pulling image", "success_text": "image ready", "not_in_windows": False}
        sp.start()
        assert capsys.readouterr().out == start_line
        sp.stop()
        assert capsys.readouterr().out == ""
        sp.ok()
        assert capsys.readouterr().out == ok_line

    def test_modes_are_read_when_lines_are_written(self, log, monkeypatch, capsys):
        set_os(monkeypatch, "Windows")
        sp = log.OSSafeSpinner("a", 12, "green")
        log.from_remote = True
        sp.ok()
        assert capsys.readouterr().out == dated("12")


class TestSpinnerAnimated:
    def test_animates_then_ok(self, log, monkeypatch):
        out = capture(monkeypatch)
        log.enabled = False  # quiet mode does not hide the spinner
        before = thread_count()
        sp = log.OSSafeSpinner(text="pulling image", success_text="never shown", color="green")
        assert sp.not_in_windows is True and sp.sp.color == "green"
        sp.start()
        first = out.text
        assert first.startswith("\r" + SHOWN + " " + GR) and first.endswith(R)
        assert wait_for(lambda: len(set(out.parts)) >= 3)  # the thread draws further frames
        assert all(p.startswith("\r" + SHOWN + " ") for p in out.parts)
        sp.ok()
        assert out.parts[-1] == "\r\x1b[K" + SHOWN + " " + TICK + "\n"
        assert "never shown" not in out.text
        assert wait_for(lambda: thread_count() == before)
        n = len(out.parts)
        time.sleep(0.3)
        assert len(out.parts) == n  # nothing after ok

    def test_stop_clears_the_line(self, log, monkeypatch):
        out = capture(monkeypatch)
        before = thread_count()
        sp = log.OSSafeSpinner("pulling image", "done", "green")
        sp.start()
        sp.stop()
        assert out.parts[-1] == "\r\x1b[K" and TICK not in out.text
        assert wait_for(lambda: thread_count() == before)
        sp.stop()  # a second end does nothing
        assert out.parts[-1] == "\r\x1b[K" and len(out.parts) == 2

    def test_remote_text_fixed_at_construction(self, log, monkeypatch):
        out = capture(monkeypatch)
        log.from_remote = True
        sp = log.OSSafeSpinner("pulling image", "done", "green")
        log.from_remote = False
        log.time = types.SimpleNamespace(strftime=time.strftime, localtime=time.localtime)
        sp.start()
        sp.ok()
        assert out.parts[0].startswith("\r" + SHOWN_REMOTE + " ")
        assert out.parts[-1] == "\r\x1b[K" + SHOWN_REMOTE + " " + TICK + "\n"

    def test_unknown_colour_raises(self, log):
        with pytest.raises(ValueError):
            log.OSSafeSpinner("t", "s", "mauve")

    def test_write_error_reaches_ok(self, log, monkeypatch):
        class Failing(Capture):
            failed = False

            def write(self, s):
                if self.parts:
                    self.failed = True
                    raise OSError("terminal gone")
                return super().write(s)

        cap = capture(monkeypatch, Failing())
        sp = log.OSSafeSpinner("t", "s", "green")
        sp.start()
        assert wait_for(lambda: cap.failed)  # the thread's next frame hit the error
        with pytest.raises(OSError, match="terminal gone"):
            sp.ok()
        assert cap.parts == [cap.parts[0]]  # no final line after the error

    def test_dropped_spinner_ends_its_thread(self, log, monkeypatch):
        out = capture(monkeypatch)
        before = thread_count()
        sp = log.OSSafeSpinner("t", "s", "green")
        sp.start()
        assert thread_count() == before + 1
        del sp
        assert wait_for(lambda: thread_count() == before)
        n = len(out.parts)
        time.sleep(0.3)
        assert len(out.parts) == n

    def test_animates_while_the_loop_awaits(self, log, monkeypatch):
        out = capture(monkeypatch)
        async def load():
            sp = log.OSSafeSpinner(text="pulling image", success_text="x", color="green")
            sp.start()
            deadline = time.monotonic() + 5
            while len(out.parts) < 4 and time.monotonic() < deadline:
                await asyncio.sleep(0.02)
            sp.ok()
            return len(out.parts)

        assert asyncio.run(load()) >= 5

    def test_spinner_collected_by_its_own_thread(self):
        # A running spinner left in a reference cycle can be collected by a
        # garbage collection that its own drawing thread sets off while it
        # writes a frame; that must neither hang the thread nor the exit.
        code = textwrap.dedent(
            """
            import gc, sys, threading
            from velto.__internal.utils import log
            main = threading.get_ident()
            collected = threading.Event()
            class Out:
                def write(self, s):
                    if threading.get_ident() != main and not collected.is_set():
                        gc.collect()
                        collected.set()
                    return len(s)
                def flush(self):
                    pass
            gc.disable()
            sys.stdout = Out()
            sp = log.OSSafeSpinner("t", "s", "green")
            sp.cycle = sp
            sp.start()
            del sp
            assert collected.wait(5)
            print("collected", file=sys.stderr)
            """
        )
        proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=15)
        assert proc.returncode == 0 and proc.stderr == "collected\n", proc.stderr

    @pytest.mark.parametrize(
        "ending, rc",
        [("pass", 0), ("raise SystemExit(3)", 3), ("raise RuntimeError('boom')", 1)],
    )
    def test_interpreter_exit_with_running_spinner(self, ending, rc):
        code = textwrap.dedent(
            f"""
            import time
            from velto.__internal.utils import log
            keep = log.OSSafeSpinner("t", "s", "green")
            keep.start()
            def dropped():
                sp = log.OSSafeSpinner("u", "s", "cyan")
                sp.start()
                return sp
            other = dropped()
            time.sleep(0.2)
            {ending}
            """
        )
        proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=30)
        assert proc.returncode == rc, proc.stderr
        assert "Fatal" not in proc.stderr and "terminate" not in proc.stderr
