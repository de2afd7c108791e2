"""Object-detection worker: a task-queue worker on the local Redis server
serves a deployed algorithm; the main job sends it an image and a short video
and prints the detections that it publishes through Redis.

This file is both the main job's section (`run(section)`) and the worker's
application module: the worker process, started as
`celery -A detection_worker worker --pool=threads` (one process: the tasks
keep the deployed algorithm and its load state in the process that runs
them), imports it and deploys its algorithm.

    python3 examples/detection_worker.py
"""
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import uuid

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
MODULE = "velto.computer_vision.object_detection.tasks"

from velto.__internal.utils import log  # noqa: E402
from velto.computer_vision.object_detection import tasks  # noqa: E402

if "VELTO_DEMO_INPUTS" in os.environ:  # inside the worker process
    tasks.INPUT_FOLDER = os.environ["VELTO_DEMO_INPUTS"]


class BrightRegions:
    """A small stand-in detector: the bounding box of the pixels that are
    brighter than a threshold, one detection per image."""

    threshold = 200

    def set_logger(self, logger):
        self.logger = logger

    def load_weights(self, weights, device=None):
        self.weights = weights

    def to_cpu(self):
        self.device = "cpu"

    def to_gpu(self):
        raise RuntimeError("this machine has no GPU")

    def set(self, inference_config):
        self.threshold = inference_config.get("threshold", self.threshold)

    def set_version(self, version):
        self.version = version

    def unload(self):
        self.weights = None

    def train(self, dataset, experiment, hyperparameters, weights, kwargs):
        raise RuntimeError("this stand-in detector does not train")

    def detect(self, image):
        ys, xs = np.nonzero(image.max(axis=2) > self.threshold)
        if len(xs) == 0:
            return []
        return [{"class": "bright region", "box": [int(xs.min()), int(ys.min()), int(xs.max()), int(ys.max())]}]


tasks.deploy(BrightRegions())
app = tasks.celery


def redis_answers():
    try:
        with socket.create_connection(("127.0.0.1", 6379), timeout=1) as s:
            s.sendall(b"PING\r\n")
            return s.recv(16).startswith(b"+PONG")
    except OSError:
        return False


def write_inputs(folder):
    import cv2

    image = np.zeros((120, 160, 3), np.uint8)
    image[30:60, 40:100] = (255, 255, 255)
    cv2.imwrite(os.path.join(folder, "street.png"), image)
    video = cv2.VideoWriter(os.path.join(folder, "clip.avi"), cv2.VideoWriter_fourcc(*"MJPG"), 10, (160, 120))
    for k in range(5):  # a bright box moving right
        frame = np.zeros((120, 160, 3), np.uint8)
        frame[40:70, 10 + 20 * k:40 + 20 * k] = (255, 255, 255)
        video.write(frame)
    video.release()


def run(section=None):
    title = "object-detection worker on the local Redis"
    if section is None:
        log.custom("==", title, label_color="magenta")
    else:
        section(title)
    folder = tempfile.mkdtemp(prefix="velto-worker-")
    inputs = os.path.join(folder, "inputs") + "/"
    os.makedirs(inputs)
    redis_server = worker = None
    try:
        if not redis_answers():
            redis_server = subprocess.Popen(
                ["redis-server", "--bind", "127.0.0.1", "--port", "6379", "--save", "", "--appendonly", "no",
                 "--dir", folder], stdout=subprocess.DEVNULL)
            while not redis_answers():
                if redis_server.poll() is not None:
                    raise RuntimeError("redis-server did not start")
                time.sleep(0.1)
            log.info("started a Redis server on 127.0.0.1:6379 for this section")
        write_inputs(inputs)
        queue = "velto-demo-" + uuid.uuid4().hex[:8]
        env = dict(os.environ, VELTO_DEMO_INPUTS=inputs, PYTHONPATH=os.pathsep.join([HERE] + sys.path))
        worker = subprocess.Popen(
            [sys.executable, "-m", "celery", "-A", "detection_worker", "worker", "--pool=threads", "--concurrency=4",
             "-Q", queue,
             "-n", queue + "@localhost", "--without-gossip", "--without-mingle", "--without-heartbeat",
             "--loglevel=WARNING"], cwd=HERE, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

        import redis

        channel = redis.Redis.from_url(tasks.REDIS_URL).pubsub(ignore_subscribe_messages=True)
        channel.subscribe("socketio")

        def send(name, *args):
            answer = tasks.celery.send_task(f"{MODULE}.{name}", args=args, queue=queue).get(timeout=60)
            log.info(f"{name}({', '.join(map(repr, args))}) -> {answer}")
            return answer

        send("alive")
        send("detect", "street.png")  # refused: no weights yet
        send("load_weights", "bright.pt", "cpu")
        send("to_gpu")
        send("to_cpu")
        send("detect", "street.png")
        send("detect", "../street.png")
        send("detect_video_task", "clip.avi")
        deadline = time.monotonic() + 30
        while True:  # what the worker published for the video
            message = channel.get_message(timeout=1)
            if message is None:
                if time.monotonic() > deadline:
                    raise RuntimeError("the worker published nothing")
                continue
            event = json.loads(message["data"])
            log.dated(f"published: {event['event']} {json.dumps(event['data'])}")
            if event["event"] == "video_ended":
                break
        send("unload")
        channel.close()
        log.success("the worker served the image and the video")
    finally:
        for process in (worker, redis_server):
            if process is not None:
                process.terminate()
                try:
                    process.wait(20)
                except subprocess.TimeoutExpired:
                    process.kill()
                    process.wait()
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    run()
