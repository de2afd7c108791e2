"""Image detection commands through a whole machine: the platform emulator
sends DOWNLOAD_IMAGE and DETECT_IMAGE for a 640x480 image, the machine
downloads it, runs a no-op detector on it and answers; the next pair leaves
once the detections have arrived.

    python3 bench/machine_commands.py [N]        (default 200 commands a run)

velto: a MachineClient running an inference session (no installation, the
algorithm client's no-op detector), in a process of its own.
plain: a plain asyncio agent on the `websockets` library that takes the same
steps, also in a process of its own: each command is queued and answered
QUEUED, one worker task serves the oldest command and pauses after every
pass, DOWNLOAD_IMAGE fetches the image with urllib and answers
IMAGE_DOWNLOADED, DETECT_IMAGE decodes the bytes with OpenCV, answers with
the json.dumps of the same detections and drops the image.

The inference session's worker pauses 0.01 s after every pass over its
queue, and so does the plain agent's.  Each round runs four machines, the
two sides in turns: once with that pause turned into a bare yield on both
sides (velto's machines module gets an asyncio whose sleep(0.01) is
sleep(0)), which shows what the rest of the machine costs, and once with the
pause on both sides, as the machine runs.  The figures are medians over the
rounds (BENCH_ROUNDS, at least 5) of velto time per command / plain time per
command:

    machinery ratio: <without the pause>
    ratio: <with the pause>                      (last line)
"""
import asyncio
import json
import os
import signal
import subprocess
import sys
import tempfile
import time

import cv2
import numpy as np

import _paths  # noqa: F401
import _rounds
from emulator import Platform, ws_routes
from emulator.http_routes import add_file

N = int(sys.argv[1]) if len(sys.argv) > 1 else 200
WARM_UP = 10
PREFIX = "TRAINING_SESSION_EXPERIMENT_API_"

VELTO_MACHINE = r"""
import asyncio, sys
from velto.__internal.connectors import config, machines
from velto.__internal.data.user import authentication as user_auth
from velto.__internal.utils import log
from velto.client import NoOpDetector

config.API_BASE_URL, config.WS_API_BASE_URL = sys.argv[1], sys.argv[2]
user_auth.save_authorization_token("bench", "bench-token")
log.enabled = False


class Installer:  # the algorithm is taken as installed
    def __init__(self, args, remote=None, retry=False, zip_weights=False):
        self.installing = False
    async def install(self):
        pass
    async def cancel(self):
        pass


class Client:
    def __init__(self, remote=False):
        pass
    def get(self, name, version=None):
        return NoOpDetector(name, version, None)
    def close(self):
        pass


machines.algorithm_setup = type("setup", (), {"AlgorithmInstaller": Installer})
machines.Client = Client
if sys.argv[3] == "no-pause":
    class Facade:  # the worker's pause of 0.01 s becomes a bare yield
        def __getattr__(self, name):
            return getattr(asyncio, name)
        @staticmethod
        def sleep(delay, result=None):
            return asyncio.sleep(0 if delay == 0.01 else delay, result)
    machines.asyncio = Facade()
client = machines.MachineClient("bench-velto")
client.connect()
client.listen()
"""

PLAIN_MACHINE = r"""
import asyncio, json, sys, urllib.request
import cv2, numpy as np
from websockets.asyncio.client import connect

PREFIX = "TRAINING_SESSION_EXPERIMENT_API_"
WORDS = "OBJECT_DETECTION_INFERENCE_SESSION_"
DETECTIONS = [{"class": "object", "confidence": 0.5, "box": [0, 0, 1, 1]}]
PAUSE = 0.01 if sys.argv[3] == "pause" else 0


def session_message(data, channel):
    return json.dumps({"subfield": "OBJECT_DETECTION", "namespace": "INFERENCE_SESSION", "data": data,
                       "channel_name": channel})


class Session:
    # The steps of the machine's inference session: commands queued and
    # answered QUEUED, one worker that serves the oldest and pauses after
    # every pass, the image kept per channel until its detection.

    def __init__(self, ws):
        self.ws = ws
        self.tasks = []
        self.images = {}
        self.running = True

    async def send_status(self, word, channel):
        await self.ws.send(session_message({"type": PREFIX + "STATUS", "content": WORDS + word}, channel))

    async def execute(self, command, args, channel):
        self.tasks.append({"command": command, "args": args, "channel_name": channel})
        await self.send_status("QUEUED", channel)

    async def execute_commands(self):
        while self.running:
            if self.tasks:
                record = self.tasks.pop(0)
                if record["command"] == "DOWNLOAD_IMAGE":
                    await self.download_image(record["args"], record["channel_name"])
                elif record["command"] == "DETECT_IMAGE":
                    await self.detect_image(record["args"], record["channel_name"])
            await asyncio.sleep(PAUSE)

    async def download_image(self, args, channel):
        with urllib.request.urlopen(args["image_url"]) as answer:
            self.images[channel] = answer.read()
        await self.send_status("IMAGE_DOWNLOADED", channel)

    async def detect_image(self, args, channel):
        image = cv2.imdecode(np.frombuffer(self.images[channel], np.uint8), cv2.IMREAD_COLOR)
        assert image is not None
        detections = [dict(d) for d in DETECTIONS]
        await self.ws.send(session_message({"type": PREFIX + "RESPONSE", "response": {
            "type": WORDS + "IMAGE_DETECTED", "content": detections}}, channel))
        del self.images[channel]


async def main(uri):
    async with connect(uri, ping_interval=None, max_size=None) as ws:
        session = None
        async for text in ws:
            message = json.loads(text)
            content, channel = message["content"], message["channel_name"]
            if content["command"] == "START":
                session = Session(ws)
                session.worker = asyncio.get_running_loop().create_task(session.execute_commands())
                await session.send_status("READY", channel)
            else:
                await session.execute(content["command"], content["args"], channel)


asyncio.run(main(sys.argv[2] + "/machines/bench-plain/?token=bench-token"))
"""


def photo():
    """A 640x480 JPEG with some texture."""
    rng = np.random.default_rng(7)
    y, x = np.mgrid[0:480, 0:640]
    base = np.stack([(x * 255 // 640), (y * 255 // 480), ((x + y) * 255 // 1120)], axis=-1).astype(np.int16)
    image = np.clip(base + rng.integers(-20, 20, base.shape), 0, 255).astype(np.uint8)
    ok, data = cv2.imencode(".jpg", image, [cv2.IMWRITE_JPEG_QUALITY, 90])
    assert ok
    return data.tobytes()


class Driver:
    """The platform's side: START, then DOWNLOAD_IMAGE + DETECT_IMAGE pairs,
    the next pair once the previous detections have arrived."""

    def __init__(self, platform, image_url, rounds):
        self.platform = platform
        self.image_url = image_url
        self.rounds = rounds
        self.done_rounds = 0
        self.started = None
        self.elapsed = None
        self.finished = asyncio.Event()
        self.failure = None

    async def send_pair(self, ws):
        for command, args in (("DOWNLOAD_IMAGE", {"image_url": self.image_url}), ("DETECT_IMAGE", {})):
            await ws.send_str(json.dumps({"namespace": "INFERENCE_SESSION",
                                          "content": {"command": command, "args": args},
                                          "channel_name": "bench-channel"}))

    async def on_text(self, ws, text):
        message = json.loads(text)
        data = message.get("data", {})
        if message.get("namespace") == "NOTIFICATION":
            self.failure = data.get("message")
            self.finished.set()
        elif data.get("type") == PREFIX + "STATUS" and str(data.get("content")).endswith("_READY"):
            await self.next(ws)
        elif data.get("type") == PREFIX + "RESPONSE":
            assert data["response"]["content"][0]["class"] == "object"
            self.done_rounds += 1
            await self.next(ws)

    async def next(self, ws):
        if self.done_rounds == WARM_UP:
            self.started = time.perf_counter()
        if self.done_rounds == WARM_UP + self.rounds:
            self.elapsed = time.perf_counter() - self.started
            self.finished.set()
            return
        await self.send_pair(ws)


def start_message():
    return json.dumps({"namespace": "INFERENCE_SESSION",
                       "content": {"command": "START", "subfield": "OBJECT_DETECTION",
                                   "args": {"args": {"algorithm": {"path_name": "noop", "version_path_name": None},
                                                     "weights": "bench", "device": "cpu"},
                                            "key": "bench-key", "project_id": "bench-project"}},
                       "channel_name": "bench-channel"})


def measure(platform, image_url, script, extra):
    """Seconds per command of one machine process, warm-up left out."""
    driver = Driver(platform, image_url, N)
    st = ws_routes.state(platform)
    st.on_text = driver.on_text
    opened = len(st.connections)
    with tempfile.TemporaryDirectory(prefix="velto-bench-") as home:
        env = dict(os.environ, VELTO_HOME=home)
        env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
        errors_path = os.path.join(home, "stderr")
        with open(errors_path, "wb") as errors:
            child = subprocess.Popen([sys.executable, "-c", script, platform.base_url, platform.ws_url, extra],
                                     stdout=subprocess.DEVNULL, stderr=errors, env=env)
        try:
            platform.call(ws_routes.wait_open, platform, opened + 1, 30)
            platform.call(ws_routes.broadcast, platform, start_message())
            platform.call(lambda: asyncio.wait_for(driver.finished.wait(), 600))
        except BaseException:
            child.kill()
            child.wait()
            with open(errors_path, encoding="utf-8", errors="replace") as f:
                sys.stderr.write(f.read())
            raise
        finally:
            # Ended as the user ends a machine (its traceback, if any, is of no interest).
            child.send_signal(signal.SIGINT)
            try:
                child.wait(10)
            except subprocess.TimeoutExpired:
                child.kill()
                child.wait()
            platform.call(ws_routes.drop, platform)
    if driver.failure:
        raise RuntimeError(f"the machine answered an error: {driver.failure}")
    return driver.elapsed / N


def main():
    machinery, full = _rounds.Rounds(), _rounds.Rounds()
    with Platform() as platform:
        url = add_file(platform, "photo.jpg", photo())
        for _ in machinery:
            machinery.run(velto=lambda: measure(platform, url, VELTO_MACHINE, "no-pause"),
                          other=lambda: measure(platform, url, PLAIN_MACHINE, "no-pause"))
            full.run(velto=lambda: measure(platform, url, VELTO_MACHINE, "pause"),
                     other=lambda: measure(platform, url, PLAIN_MACHINE, "pause"))
    print(f"commands: {N} DETECT_IMAGE per run, each after its DOWNLOAD_IMAGE (640x480 JPEG); ms per command")
    print("worker pause left out on both sides:")
    machinery.report("velto", "plain", unit=1e3, unit_name="ms", digits=2)
    print("worker pause of 0.01 s on both sides:")
    full.report("velto", "plain", unit=1e3, unit_name="ms", digits=2)
    print(f"machinery ratio: {machinery.ratio():.3f}")
    print(f"ratio: {full.ratio():.3f}")


if __name__ == "__main__":
    main()
