"""Fixtures of the machine connector's tests.

Importing `machines` makes asyncio re-entrant for the whole process: asyncio's
Task and Future become the pure-Python classes, `asyncio.run` and the loop
class's running methods are replaced.  The `machines` fixture imports it for
this folder's tests only and puts asyncio back as it was afterwards, so the
other test modules run on the asyncio they expect.  Test modules here import
`machines` only through that fixture, never at module level (collection
would patch asyncio for every test).
"""
import asyncio
import asyncio.events
import asyncio.futures
import asyncio.tasks
import contextlib
import os
import re
import sys

import pytest

from emulator import machine_routes
from velto.__internal.utils import system

# the test modules here share machine_fakes.py
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

ANSI = re.compile(r"\x1b\[[0-9;]*m")
DATED = re.compile(r"^\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\] \[velto\] (.*)$")
PLAIN = re.compile(r"^\[velto\] (.*)$")


def _asyncio_globals():
    policy = asyncio.events.get_event_loop_policy()
    loop_classes = {asyncio.SelectorEventLoop}
    names = ("run_forever", "run_until_complete", "_run_once", "_check_running", "_check_runnung",
             "_num_runs_pending", "_is_proactorloop", "_nest_patched")
    return {
        "modules": [(mod, name, mod.__dict__.get(name, _MISSING)) for mod, name in [
            (asyncio, "Task"), (asyncio.tasks, "Task"), (asyncio.tasks, "_CTask"),
            (asyncio, "Future"), (asyncio.futures, "Future"), (asyncio.futures, "_CFuture"),
            (asyncio.events, "_get_event_loop"), (asyncio.events, "get_event_loop"), (asyncio, "get_event_loop"),
            (asyncio, "run"), (asyncio, "_nest_patched")]],
        "classes": [(cls, name, cls.__dict__.get(name, _MISSING))
                    for cls in loop_classes for name in names]
                   + [(type(policy), "get_event_loop", type(policy).__dict__.get("get_event_loop", _MISSING))],
    }


_MISSING = object()


def _restore(saved):
    for holder, name, value in saved["modules"]:
        if value is _MISSING:
            if name in holder.__dict__:
                delattr(holder, name)
        else:
            setattr(holder, name, value)
    for cls, name, value in saved["classes"]:
        if value is _MISSING:
            if name in cls.__dict__:
                delattr(cls, name)
        else:
            setattr(cls, name, value)


@pytest.fixture(scope="package")
def machines():
    """The machines module, with asyncio put back after this folder's tests."""
    saved = _asyncio_globals()
    previous = asyncio.events.get_event_loop_policy()._local._loop
    from velto.__internal.connectors import machines as module
    try:
        yield module
    finally:
        # the loop the import made current for this thread
        current = asyncio.events.get_event_loop_policy()._local._loop
        if current is not None and current is not previous and not current.is_running():
            current.close()
        asyncio.events.get_event_loop_policy()._local._loop = previous
        _restore(saved)
        assert asyncio.Task is not asyncio.tasks._PyTask and not hasattr(asyncio, "_nest_patched")


@pytest.fixture
def loop(machines):
    """A fresh event loop, current on this thread while the test runs."""
    loop = asyncio.new_event_loop()
    asyncio.set_event_loop(loop)
    try:
        yield loop
    finally:
        pending = [t for t in asyncio.all_tasks(loop) if not t.done()]
        for task in pending:
            task.cancel()
        if pending:
            with contextlib.suppress(BaseException):
                loop.run_until_complete(asyncio.gather(*pending, return_exceptions=True))
        loop.close()
        asyncio.set_event_loop(None)


@pytest.fixture
def raw_code():
    """Raw-code mode for the test, the mode before it put back after."""
    saved = system.is_using_raw_code()
    system.set_using_raw_code(True)
    yield
    system.set_using_raw_code(saved)


@pytest.fixture
def side(platform):
    """The platform emulator's machine side (see emulator/machine_routes.py)."""
    return machine_routes.machine_side(platform)


@pytest.fixture
def addresses(platform):
    """The connectors configuration pointed at the emulator."""
    from velto.__internal.connectors import config
    saved = dict(vars(config))
    config.API_BASE_URL = platform.base_url
    config.WS_API_BASE_URL = platform.ws_url
    yield config
    for name in ("API_BASE_URL", "WS_API_BASE_URL"):
        setattr(config, name, saved[name])


@pytest.fixture
def said(capsys):
    """said() gives the console lines printed so far as (dated, text),
    without colours and prompt; dated is False for a plain line."""
    return lambda: _lines(capsys)


def _lines(capsys):
    out = []
    for line in ANSI.sub("", capsys.readouterr().out).splitlines():
        m = DATED.match(line)
        if m:
            out.append((True, m.group(1)))
            continue
        m = PLAIN.match(line)
        out.append((False, m.group(1) if m else line))
    return out


@pytest.fixture
def machine(machines, loop, addresses, logged_in, side):
    """A MachineClient for machine "m-1", connected to the emulator (with a
    short reconnection pause), its receive loop not yet running."""
    client = machines.MachineClient("m-1")
    client.ws.reconnection_interval = 0.05
    client.ws.timeout = 5
    client.connect()
    yield client
    ws = getattr(client.ws, "ws", None)
    if ws is not None and not loop.is_closed():
        with contextlib.suppress(BaseException):
            loop.run_until_complete(asyncio.wait_for(ws.close(), 5))
