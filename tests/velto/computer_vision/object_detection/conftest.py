"""Fixtures of the worker-task tests: a recording algorithm and logger, the
worker module with its state reset and its input folder in a temporary
folder, small videos, and the local Redis server."""
import socket
import threading
from types import SimpleNamespace

import cv2
import numpy as np
import pytest

REDIS_HOST, REDIS_PORT = "127.0.0.1", 6379


class FakeAlgorithm:
    """An object-detection algorithm that records its calls.  `fail` maps a
    method name to the error it raises.  Its detections name the frame by its
    grey level (frame k of the test videos is filled with 10 * k + 5)."""

    def __init__(self, fail=None):
        self.calls = []
        self.fail = dict(fail or {})
        self.logger = None

    def _call(self, name, *args, **kwargs):
        self.calls.append((name, args, kwargs))
        if name in self.fail:
            raise self.fail[name]

    def names(self):
        return [c[0] for c in self.calls]

    def set_logger(self, logger):
        self.logger = logger

    def set_version(self, version):
        self._call("set_version", version)

    def set(self, inference_config):
        self._call("set", inference_config)

    def train(self, *args, **kwargs):
        self._call("train", *args, **kwargs)

    def load_weights(self, weights, device=None):
        self._call("load_weights", weights, device=device)

    def to_cpu(self):
        self._call("to_cpu")

    def to_gpu(self):
        self._call("to_gpu")

    def unload(self):
        self._call("unload")

    def detect(self, image):
        self._call("detect", image.shape)
        return [{"class": "frame", "index": frame_index(image)}]


def frame_index(image):
    return int(round((float(image.mean()) - 5) / 10))


class RecordingLogger:
    """The worker's websocket logger, recording events in order.  `on_detected`
    (if set) is called after each `detected` event is recorded."""

    def __init__(self):
        self.events = []
        self.on_detected = None
        self.changed = threading.Condition()

    def _add(self, *event):
        with self.changed:
            self.events.append(event)
            self.changed.notify_all()

    def detected(self, detections):
        self._add("detected", detections)
        if self.on_detected is not None:
            self.on_detected(detections)

    def video_loaded(self):
        self._add("video_loaded")

    def video_ended(self):
        self._add("video_ended")

    def finished_training(self):
        self._add("finished_training")

    def error(self, message):
        self._add("error", message)

    def names(self):
        return [e[0] for e in self.events]

    def indexes(self):
        return [e[1][0]["index"] for e in self.events if e[0] == "detected"]

    def wait_for(self, test, timeout=10):
        with self.changed:
            assert self.changed.wait_for(lambda: test(self.events), timeout), self.events


class CountingFiles:
    """The io module's file test, counting its calls."""

    def __init__(self, real):
        self.real = real
        self.calls = []

    def file_exists(self, path):
        self.calls.append(path)
        return self.real.file_exists(path)


STATE = ("INPUT_FOLDER", "logger", "algorithm", "loaded_weights", "loaded", "iterator_video", "detecting", "io_info")


@pytest.fixture
def worker(tmp_path):
    """The worker module with a fresh state: a recording logger, a deployed
    FakeAlgorithm, no weights, and the input folder at tmp_path/inputs."""
    from velto.computer_vision.object_detection import tasks

    saved = {name: getattr(tasks, name) for name in STATE}
    inputs = tmp_path / "inputs"
    inputs.mkdir()
    tasks.INPUT_FOLDER = str(inputs) + "/"
    logger = RecordingLogger()
    tasks.logger = logger
    tasks.loaded_weights = tasks.loaded = tasks.detecting = False
    tasks.iterator_video = None
    files = CountingFiles(saved["io_info"])
    tasks.io_info = files
    algorithm = FakeAlgorithm()
    tasks.deploy(algorithm)
    w = SimpleNamespace(tasks=tasks, inputs=inputs, logger=logger, algorithm=algorithm, files=files,
                        FakeAlgorithm=FakeAlgorithm, frame_index=frame_index, write_video=write_video)
    w.on_device = lambda: on_device(w)
    yield w
    if isinstance(tasks.iterator_video, tasks.VideoCapture):
        tasks.iterator_video.release()
    for name, value in saved.items():
        setattr(tasks, name, value)


def on_device(worker):
    """Walks the worker to the state "on a device" through its tasks."""
    assert worker.tasks.load_weights("w.pt", "cpu") == {"status": "ok"}
    assert worker.tasks.to_cpu() == {"status": "ok"}
    worker.algorithm.calls.clear()


def write_video(path, frames, size=(64, 48)):
    """An MJPG video whose frame k is filled with the grey level 10 * k + 5."""
    writer = cv2.VideoWriter(str(path), cv2.VideoWriter_fourcc(*"MJPG"), 25, size)
    assert writer.isOpened()
    for k in range(frames):
        writer.write(np.full((size[1], size[0], 3), 10 * k + 5, np.uint8))
    writer.release()
    return path


def redis_answers():
    try:
        with socket.create_connection((REDIS_HOST, REDIS_PORT), timeout=1) as s:
            s.sendall(b"PING\r\n")
            return s.recv(16).startswith(b"+PONG")
    except OSError:
        return False


@pytest.fixture(scope="session")
def redis_url():
    """The local Redis server that the worker's application uses (the test
    command starts one on 127.0.0.1:6379 when none runs)."""
    if not redis_answers():
        pytest.skip(f"no Redis server on {REDIS_HOST}:{REDIS_PORT} (scripts/test.sh starts one)")
    return f"redis://{REDIS_HOST}:{REDIS_PORT}/0"
