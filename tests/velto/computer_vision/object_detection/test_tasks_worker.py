"""End to end: a real worker process (`celery worker --pool=solo`) on the
local Redis server serves the worker module's tasks, sent by their names;
results come from the result backend, detections from the Redis channel of
the realtime-messaging client.

Each run has a queue and a token of its own, so runs of the suite at the same
time on one Redis server do not see each other's tasks or detections."""
import contextlib
import json
import os
import subprocess
import sys
import time
import uuid
from types import SimpleNamespace

import cv2
import numpy as np
import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
MODULE = "velto.computer_vision.object_detection.tasks"
NOT_ON_A_DEVICE = "you have to send the algorithm to the cpu or gpu before calling detect()."


@contextlib.contextmanager
def celery_worker(tmp_path, pool, token="-"):
    """A worker process serving the tasks from a queue of its own (its log in
    tmp_path/worker.log); yields (process, queue, inputs folder)."""
    inputs = tmp_path / "inputs"
    inputs.mkdir()
    queue = "velto-test-" + uuid.uuid4().hex
    env = dict(os.environ, VELTO_TEST_INPUTS=str(inputs) + "/", VELTO_TEST_TOKEN=token,
               PYTHONPATH=os.pathsep.join([HERE] + sys.path))
    with open(tmp_path / "worker.log", "wb") as log:
        worker = subprocess.Popen(
            [sys.executable, "-m", "celery", "-A", "worker_app", "worker", *pool, "-Q", queue,
             "-n", queue + "@localhost", "--without-gossip", "--without-mingle", "--without-heartbeat",
             "--loglevel=WARNING"], cwd=HERE, env=env, stdout=log, stderr=subprocess.STDOUT)
        try:
            yield worker, queue, inputs
        finally:
            worker.terminate()
            try:
                worker.wait(20)
            except subprocess.TimeoutExpired:
                worker.kill()
                worker.wait()


@pytest.fixture
def remote(redis_url, tmp_path):
    import redis

    from velto.computer_vision.object_detection import tasks

    token = uuid.uuid4().hex
    with celery_worker(tmp_path, ["--pool=solo"], token) as (worker, queue, inputs):
        channel = redis.Redis.from_url(redis_url).pubsub(ignore_subscribe_messages=True)
        channel.subscribe("socketio")

        def send(name, *args, timeout=30):
            result = tasks.celery.send_task(f"{MODULE}.{name}", args=args, queue=queue)
            return result.get(timeout=timeout)

        try:
            assert send("alive", timeout=60) == {"status": "alive"}
            yield SimpleNamespace(send=send, inputs=inputs, token=token, channel=channel, worker=worker, host=None)
        except BaseException:
            print((tmp_path / "worker.log").read_text(errors="replace"))
            raise
        finally:
            channel.close()


def published(remote, until, timeout=30):
    """The events that the worker published, as (event, data) pairs, read
    until `until(events)` is true.  Events of other workers are left out: ours
    are those of the messaging client whose detections carry our token, or
    whose error names our input folder."""
    messages = []
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        m = remote.channel.get_message(timeout=0.5)
        if m is None:
            continue
        message = json.loads(m["data"])
        assert message["method"] == "emit" and message["namespace"] == "/"
        messages.append(message)
        for msg in messages:
            data = msg["data"]
            if (msg["event"] == "detected" and data[0] and data[0][0].get("token") == remote.token) or \
                    (msg["event"] == "error" and str(remote.inputs) in data[0]["message"]):
                remote.host = msg["host_id"]
        if remote.host is not None:
            events = [(msg["event"], *msg["data"]) for msg in messages if msg["host_id"] == remote.host]
            if until(events):
                return events
    pytest.fail(f"not published in time: {messages}")


def write_video(path, frames):
    writer = cv2.VideoWriter(str(path), cv2.VideoWriter_fourcc(*"MJPG"), 25, (32, 24))
    for k in range(frames):
        writer.write(np.full((24, 32, 3), 10 * k + 5, np.uint8))
    writer.release()


def test_a_worker_serves_the_tasks(remote):
    send = remote.send
    cv2.imwrite(str(remote.inputs / "a.png"), np.full((20, 30, 3), 100, np.uint8))
    cv2.imwrite(str(remote.inputs.parent / "a.png"), np.full((20, 30, 3), 100, np.uint8))
    write_video(remote.inputs / "clip.avi", 6)

    assert send("detect", "a.png") == {"error": NOT_ON_A_DEVICE}
    assert send("load_weights", "w.pt", "cpu") == {"status": "ok"}
    assert send("load_weights", "w.pt", "cpu") == {
        "error": "you have to unload the algorithm before loading weights to it again."}
    assert send("to_gpu") == {"error": "no GPU on this machine"}
    assert send("to_cpu") == {"status": "ok"}
    assert send("set_version_task", "v2") == {"status": "ok"}
    assert send("set", {"threshold": 0.4}) == {"status": "ok"}
    assert send("detect", "a.png") == [{"class": "frame", "level": 100, "shape": [20, 30, 3], "token": remote.token}]
    assert send("detect", "../a.png") == {"error": "file ../a.png not found."}

    # a video: one detection per frame through the messaging client, then the end
    assert send("detect_video_task", "clip.avi") is None
    events = published(remote, lambda e: ("video_ended",) in e)
    assert [round((d[0]["level"] - 5) / 10) for _, d in events[:-1]] == [0, 1, 2, 3, 4, 5]
    assert [e[0] for e in events] == ["detected"] * 6 + ["video_ended"]

    # the pausable run, then a pause and a resume, which wait their turn
    # behind it in the solo worker; a refusal goes out as an error event
    assert send("start_video_detection_task", "clip.avi") is None
    assert send("pause_video_detection_task") is None
    assert send("resume_video_detection_task") is None
    assert send("detect_video_task", "missing.avi") is None
    events = published(remote, lambda e: any(x[0] == "error" for x in e) and len(e) >= 8)
    assert [e[0] for e in events] == ["video_loaded"] + ["detected"] * 6 + ["error"]
    assert events[-1][1] == {"message": f"file {remote.inputs}/missing.avi not found."}

    assert send("train_task", "d", "e", {}, "w", {}) == {"status": "ok"}
    assert published(remote, lambda e: ("finished_training",) in e)[-1] == ("finished_training",)
    assert send("unload") == {"status": "ok"}
    assert send("unload") == {"error": "you have to load the algorithm before unloading it."}


POOL_WARNING = "serves these tasks wrongly"


@pytest.mark.parametrize("pool, warned", [(["--pool=prefork", "--concurrency=2"], True),
                                          (["--pool=threads", "--concurrency=4"], False)])
def test_a_worker_of_several_processes_is_warned_about(redis_url, tmp_path, pool, warned):
    """The tasks keep their state in the worker process: a worker whose pool
    has several processes logs a warning as it starts; one process with a
    pool of threads serves them right, unwarned."""
    from velto.computer_vision.object_detection import tasks

    with celery_worker(tmp_path, pool) as (_, queue, _):
        result = tasks.celery.send_task(f"{MODULE}.alive", queue=queue)
        assert result.get(timeout=60) == {"status": "alive"}
        text = (tmp_path / "worker.log").read_text(errors="replace")
        assert (POOL_WARNING in text) is warned, text
