"""A whole machine session against the platform emulator, with the real
installer, algorithm client and image download: every frame the platform
receives, in order."""
import asyncio
import io
import json
import os
import zipfile

import cv2
import numpy as np

from emulator.algorithm_routes import add_algorithm
from emulator.http_routes import add_file
from machine_fakes import PREFIX, SESSION_PREFIX, receiving, run
from velto.__internal.connectors import constants as C
from velto.__internal.data import config as data_config

ALGORITHM = "bright-regions"
ARGS = {"algorithm": {"path_name": ALGORITHM, "version_path_name": "default"}, "weights": "lamps", "device": "cpu"}


def scene(lamps, size=(240, 320)):
    image = np.full((*size, 3), 25, np.uint8)
    for x, y, w, h in lamps:
        image[y:y + h, x:x + w] = 250
    ok, data = cv2.imencode(".png", image)
    return data.tobytes()


def code_archive():
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w") as z:
        z.writestr(f"{ALGORITHM}/detector.txt", "threshold and contours\n")
    return out.getvalue()


def status(word, channel, raw=False):
    return {"subfield": C.OBJECT_DETECTION, "namespace": C.INFERENCE_SESSION,
            "data": {"type": PREFIX + C.STATUS, "content": word if raw else SESSION_PREFIX + word},
            "channel_name": channel}


def detected(content, channel):
    return {"subfield": C.OBJECT_DETECTION, "namespace": C.INFERENCE_SESSION,
            "data": {"type": PREFIX + C.RESPONSE,
                     "response": {"type": SESSION_PREFIX + C.IMAGE_DETECTED, "content": content}},
            "channel_name": channel}


def test_a_machine_session_end_to_end(machines, loop, addresses, logged_in, platform, side, raw_code, said):
    weights = json.dumps({"threshold": 200, "blur": 1, "class": "lamp"}).encode()
    add_algorithm(platform, ALGORITHM, code=code_archive(),
                  weights={("default", "lamps", "default", "best"): (weights, ["lamp"])})
    street = add_file(platform, "street.png", scene([(20, 30, 40, 20), (200, 120, 60, 60)]))
    room = add_file(platform, "room.png", scene([(100, 100, 30, 30)]))

    uuid = machines.register("project-1", {"System Name": "Linux"})
    client = machines.MachineClient(uuid)
    client.ws.reconnection_interval = 0.05
    client.connect()

    def has(frame):
        return lambda s: frame in s.frames()

    async def scenario():
        with receiving(loop, client):
            await asyncio.to_thread(side.start, ARGS, key="session-1", project_id="project-1", channel="start")
            await side.until(has(status(C.READY, "start")), timeout=30)
            for channel, url in (("camera-a", street), ("camera-b", room)):
                await asyncio.to_thread(side.command, C.DOWNLOAD_IMAGE, {"image_url": url}, channel)
                await side.until(has(status(C.IMAGE_DOWNLOADED, channel)))
                await asyncio.to_thread(side.command, C.DETECT_IMAGE, {}, channel)
                await side.until(lambda s: any("response" in f["data"] and f["channel_name"] == channel
                                               for f in s.frames()))
            await asyncio.to_thread(side.drop)
            await side.until(lambda s: s.links() == 2 and len(s.statuses) == 3)
            await asyncio.to_thread(side.stop, "stop")
            await side.until(has(status(C.ENDED, "stop")))

    run(loop, scenario(), limit=60)

    first, second = side.frames_by_link()
    progress = [f for f in first if f["data"]["type"] == PREFIX + C.DOWNLOAD_PROGRESS]
    for f in progress:
        assert f["channel_name"] == "start" and set(f["data"]["content"]) == {"total_size", "downloaded",
                                                                              "bytes_per_second"}
    first = [f for f in first if f not in progress]
    assert first == [
        status(C.INSTALLING_ALGORITHM, "start"),
        status(C.ALGORITHM_INSTALLED, "start"),
        status(C.DOWNLOADING_WEIGHTS, "start"),
        status(C.WEIGHTS_DOWNLOADED, "start"),
        status(C.LOADING_ALGORITHM, "start"),
        status(C.ALGORITHM_LOADED, "start"),
        status(C.LOADING_WEIGHTS, "start"),
        status(C.WEIGHTS_LOADED, "start"),
        status(C.SENDING_ALGORITHM_TO_CPU, "start"),
        status(C.ALGORITHM_SENT_TO_CPU, "start"),
        status(C.READY, "start"),
        status(C.QUEUED, "camera-a"),
        status(C.IMAGE_DOWNLOADED, "camera-a"),
        status(C.QUEUED, "camera-a"),
        detected([{"class": "lamp", "confidence": 0.9804, "box": [20, 30, 60, 50]},
                  {"class": "lamp", "confidence": 0.9804, "box": [200, 120, 260, 180]}], "camera-a"),
        status(C.QUEUED, "camera-b"),
        status(C.IMAGE_DOWNLOADED, "camera-b"),
        status(C.QUEUED, "camera-b"),
        detected([{"class": "lamp", "confidence": 0.9804, "box": [100, 100, 130, 130]}], "camera-b"),
    ]
    assert second == [status(C.ENDED, "stop")]
    assert side.statuses == [("project-1", "session-1", s) for s in
                             ["STARTING", "RUNNING", "RUNNING", "STOPPING", "OFF"]]
    assert side.machines[uuid] == {"project_key": "project-1", "specifications": {"System Name": "Linux"}}
    assert (client.session, client.session_started, client.session_starting) == (None, False, False)
    assert os.path.isdir(data_config.get_algorithm_installation_path("computer-vision", "object-detection", ALGORITHM))
    printed = [text for dated, text in said()]
    assert "loading lamps weights..." in printed and f"{ALGORITHM} ready" in printed
    run(loop, client.ws.ws.close())
