"""`listen` ended from the keyboard (SIGINT) in a machine process of its
own, against the platform emulator in the test process."""
import contextlib
import os
import re
import signal
import subprocess
import sys
import tempfile

import pytest

from machine_fakes import SESSION_PREFIX
from velto.__internal.connectors import constants as C

MACHINE = r"""
import asyncio, sys
from velto.__internal.data.user import authentication as user_auth
from velto.__internal.connectors import config
from velto.__internal.connectors import machines

config.API_BASE_URL, config.WS_API_BASE_URL = sys.argv[1], sys.argv[2]
user_auth.save_authorization_token("ana", "tok")


class Installer:  # nothing to install
    def __init__(self, args, remote=None, retry=False, zip_weights=False):
        self.installing = False
    async def install(self):
        pass
    async def cancel(self):
        pass


class HeldInstaller(Installer):  # an installation that does not end by itself
    async def install(self):
        self.installing = True
        self.task = asyncio.get_running_loop().create_task(asyncio.sleep(3600))
        print("installing", flush=True)
    async def cancel(self):
        self.task.cancel()


class Algorithm:
    def load_weights(self, weights, device="cpu"): pass
    def to_cpu(self): pass
    def unload(self): print("algorithm unloaded", flush=True)


class Client:
    def __init__(self, remote=False): pass
    def get(self, name, version=None): return Algorithm()
    def close(self): print("client closed", flush=True)


held = sys.argv[3:] == ["hold"]
machines.algorithm_setup = type("setup", (), {"AlgorithmInstaller": HeldInstaller if held else Installer})
machines.Client = Client
client = machines.MachineClient("m-sig")
client.connect()
# said once listen's loop runs, so a signal after it finds listen running
client.loop.call_soon(lambda: print("listening", flush=True))
client.listen()
print("listen returned", client.session, client.session_started, flush=True)
left = [t for t in asyncio.all_tasks(client.loop) if not t.done() and "recieve" not in repr(t)]
print("tasks left", len(left), [repr(t)[:100] for t in left], flush=True)
"""

START = {"algorithm": {"path_name": "det", "version_path_name": "v1"}, "weights": "coco", "device": "cpu"}


@contextlib.contextmanager
def machine_process(platform, *extra):
    """The machine in a process of its own, killed at the end if it is still
    running."""
    env = dict(os.environ, VELTO_HOME=tempfile.mkdtemp(prefix="velto-listen-"), PYTHONUNBUFFERED="1")
    child = subprocess.Popen([sys.executable, "-c", MACHINE, platform.base_url, platform.ws_url, *extra],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
    try:
        yield child
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()


def console(out):
    return [re.sub(r"\x1b\[[0-9;]*m", "", line).split("[velto]")[-1].strip() for line in out.splitlines()]


@pytest.mark.parametrize("with_session", [False, True])
def test_ctrl_c_stops_the_session_then_prints_disconnected(platform, side, with_session):
    with machine_process(platform) as child:
        assert child.stdout.readline().strip().endswith("connecting machine...")
        assert child.stdout.readline().strip().endswith("connected")
        assert child.stdout.readline().strip() == "listening"
        side.wait(lambda s: s.links() == 1)
        if with_session:
            side.start(START, channel="ch-1")
            side.wait(lambda s: any(f["data"].get("content") == SESSION_PREFIX + C.READY for f in s.frames()))
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=20)
    assert child.returncode == 0, err
    lines = console(out)[:-1]
    assert console(out)[-1] == "tasks left 0 []"
    if with_session:
        assert lines[-4:] == ["algorithm unloaded", "client closed", "disconnected", "listen returned None False"]
        assert [s for _, _, s in side.statuses] == ["STARTING", "RUNNING", "STOPPING", "OFF"]
        side.wait(lambda s: s.frames()[-1]["data"].get("content") == SESSION_PREFIX + C.ENDED)
        assert side.frames()[-1]["channel_name"] == ""
    else:
        assert lines == ["disconnected", "listen returned None False"]
        assert side.statuses == [] and side.frames() == []
    assert "[20" in out.splitlines()[-3]  # "disconnected" is a dated line


def test_ctrl_c_during_the_installation_leaves_no_task_running(platform, side):
    """The session's start, its installation and the rest that the machine
    started are cancelled before listen returns."""
    with machine_process(platform, "hold") as child:
        assert child.stdout.readline().strip().endswith("connecting machine...")
        assert child.stdout.readline().strip().endswith("connected")
        assert child.stdout.readline().strip() == "listening"
        side.wait(lambda s: s.links() == 1)
        side.start(START, channel="ch-1")
        side.wait(lambda s: [st for _, _, st in s.statuses] == ["STARTING"])
        # past the STARTING post: a Ctrl-C inside a request is one more
        # failure of the request, which tries again
        assert child.stdout.readline().strip() == "installing"
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=20)
    assert child.returncode == 0, err
    assert console(out)[-3:] == ["disconnected", "listen returned None False", "tasks left 0 []"]
    assert [s for _, _, s in side.statuses] == ["STARTING", "STOPPING", "OFF"]
