"""The machine's session with the platform, end to end.

Against the embedded platform emulator (the default): the machine registers
with the project, connects, and the platform starts an inference session of
an algorithm that finds bright regions; the machine installs it (code
archive and weights, with progress), loads it and reports READY; the
platform has two images detected on two channels, drops the link (the
machine reconnects and posts its status again), stops the session, and a
Ctrl-C ends the machine's `listen`. Then what the machine printed is
followed by what the platform saw.

Given a platform (VELTO_PLATFORM_URL: its HTTP API base, VELTO_PLATFORM_WS_URL:
its websocket base) and a logged-in account with a chosen project in the
account store (VELTO_HOME), the machine registers there instead and serves
that platform until Ctrl-C.
"""
import io
import json
import os
import signal
import threading
import zipfile

import cv2
import numpy as np

from emulator import machine_routes
from emulator.http_routes import add_file
from velto.__internal.connectors import config as connectors_config
from velto.__internal.data.persistance import accounts
from velto.__internal.utils import log, system

ALGORITHM = "bright-regions"
START_ARGS = {"algorithm": {"path_name": ALGORITHM, "version_path_name": "default"}, "weights": "lamps",
              "device": "cpu"}


def _machines():
    # imported here: importing it makes the event loop re-entrant for the
    # whole process
    from velto.__internal.connectors import machines
    return machines


def _scene(lamps):
    image = np.full((240, 320, 3), 30, np.uint8)
    for x, y, w, h in lamps:
        cv2.rectangle(image, (x, y), (x + w, y + h), (250, 250, 250), -1)
    ok, data = cv2.imencode(".png", image)
    return data.tobytes()


def _code_archive():
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w") as z:
        z.writestr(f"{ALGORITHM}/README.txt", "bright-region detector: OpenCV threshold and contours\n")
    return out.getvalue()


def _serve_algorithm(platform):
    from emulator.algorithm_routes import add_algorithm

    weights = json.dumps({"threshold": 200, "min_area": 16, "class": "lamp"}).encode()
    add_algorithm(platform, ALGORITHM, code=_code_archive(),
                  weights={("default", "lamps", "default", "best"): (weights, ["lamp"])})


def _says(text):
    log.custom("platform", text, label_color="yellow")


def _the_platform(platform, side, main_thread):
    """What the platform does, from its own thread."""
    image_a = add_file(platform, "street.png", _scene([(20, 30, 40, 20), (200, 120, 60, 60)]))
    image_b = add_file(platform, "room.png", _scene([(100, 100, 30, 30)]))

    def frames_with(word, channel):
        return lambda s: any(f.get("channel_name") == channel and str(f["data"].get("content", "")).endswith(word)
                             for f in s.frames())

    def response_on(channel):
        return lambda s: any(f.get("channel_name") == channel and "response" in f["data"] for f in s.frames())

    side.wait(lambda s: s.links() >= 1)
    _says(f"START an inference session of {ALGORITHM} with the weights lamps on the cpu")
    side.start(START_ARGS, key="session-1", project_id="project-1", channel="start")
    side.wait(frames_with("_READY", "start"), timeout=60)
    for channel, url in (("camera-a", image_a), ("camera-b", image_b)):
        _says(f"DOWNLOAD_IMAGE and DETECT_IMAGE on the channel {channel}")
        side.command("DOWNLOAD_IMAGE", {"image_url": url}, channel)
        side.wait(frames_with("IMAGE_DOWNLOADED", channel))
        side.command("DETECT_IMAGE", {}, channel)
        side.wait(response_on(channel))
    links = side.links()
    _says("drops the link")
    side.drop()
    side.wait(lambda s: s.links() == links + 1 and s.statuses[-1][2] == "RUNNING")
    _says("STOP")
    side.stop("stop")
    side.wait(frames_with("_ENDED", "stop"))
    # the user presses Ctrl-C on the machine
    log.custom("user", "Ctrl-C", label_color="yellow")
    signal.pthread_kill(main_thread, signal.SIGINT)


def _platform_saw(side, uuid, record):
    log.info(f"registered machine {uuid} of project {record['project_key']}, "
             f"specifications {json.dumps(record['specifications'])}")
    for n, frames in enumerate(side.frames_by_link(uuid), 1):
        log.info(f"websocket link {n}:")
        for f in frames:
            data = f["data"]
            if f["namespace"] == "NOTIFICATION":
                what = f"{data['type']}: {data['message']}"
            elif "response" in data:
                what = f"{data['response']['type']} {json.dumps(data['response']['content'])}"
            else:
                what = f"{data['type'].rsplit('_API_', 1)[-1]} {json.dumps(data['content'])}"
            log.info(f"  [{f['channel_name'] or '-'}] {what}")
    log.info("session status posts: " + ", ".join(s for _, _, s in side.statuses))


def _embedded(platform, section):
    machines = _machines()
    side = machine_routes.machine_side(platform)
    _serve_algorithm(platform)
    connectors_config.API_BASE_URL = platform.base_url
    connectors_config.WS_API_BASE_URL = platform.ws_url
    uuid = machines.register(accounts.get().project_key, {"System Name": system.get_os_name()})
    log.success(f"machine registered: {uuid}")
    client = machines.MachineClient(uuid)
    client.ws.reconnection_interval = 0.5
    client.connect()
    driver = threading.Thread(target=_the_platform, args=(platform, side, threading.get_ident()), daemon=True)
    driver.start()
    client.listen()  # until the Ctrl-C
    driver.join(10)
    record = dict(side.machines[uuid])
    machines.unregister(uuid, accounts.get().project_key)
    log.success(f"machine unregistered, machines of the project left: {len(machines.get_all(record['project_key']))}")
    section("what the platform saw")
    _platform_saw(side, uuid, record)


def _remote():
    machines = _machines()
    connectors_config.API_BASE_URL = os.environ["VELTO_PLATFORM_URL"].rstrip("/")
    connectors_config.WS_API_BASE_URL = os.environ.get("VELTO_PLATFORM_WS_URL", "").rstrip("/") or \
        connectors_config.API_BASE_URL.replace("http", "ws", 1)
    account = accounts.get()
    if account is None or not account.project_key:
        log.error("log in and choose a project first (velto login, velto setup)")
        return
    uuid = machines.register(account.project_key, system.get_machine_specifications())
    log.success(f"machine registered: {uuid}")
    client = machines.MachineClient(uuid)
    client.connect()
    client.listen()


def on_given_platform():
    """Serves the platform named by VELTO_PLATFORM_URL, if one is; returns
    whether it did."""
    if not os.environ.get("VELTO_PLATFORM_URL"):
        return False
    _remote()
    return True


def machine_session(platform, section):
    """The whole machine session against the embedded emulator; `section`
    prints the main job's section heading."""
    section("machine session")
    _embedded(platform, section)
