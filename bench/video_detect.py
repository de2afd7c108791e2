"""Video detection: frames per second of the worker's `detect_video_task`
against a plain Python loop over `cv2.VideoCapture.read` (what a user would
write), on the same 1,000-frame 640x480 video, in one run.

Both sides call the same no-op detector and the same logger for every frame:
read a frame, detect, publish; the next frame is read only after that.  The
headline figure uses an in-process logger, so that it measures the frame
pipeline itself.  When a Redis server answers on 127.0.0.1:6379, both sides
are also timed with the worker's own websocket logger publishing every
frame's detections to Redis, for information: there the publication, the
same Python code on both sides, takes about as long as decoding a frame.

The two sides take turns over the rounds (BENCH_ROUNDS, at least 5), the
side that starts changing every round, and each round gives a ratio of the
two frame rates, which keeps other load on the machine from favouring
either.  The decoder runs on several threads, so the frame rates still
follow the machine's load; the CPU time per frame, printed too, varies less.

    PYTHONPATH=<build>/stage python3 bench/video_detect.py
Last line: ratio: the median over the rounds of <velto fps / Python fps>
(in-process logger).
"""
import os
import socket
import sys
import tempfile
import time

import cv2
import numpy as np

import _rounds
from _detector import NoopDetector

from velto.computer_vision.object_detection import tasks

FRAMES = 1000
WIDTH, HEIGHT = 640, 480


def write_video(path):
    """A moving scene (gradients, boxes, a frame counter) as MPEG-4 video (mp4v)."""
    writer = cv2.VideoWriter(path, cv2.VideoWriter_fourcc(*"mp4v"), 30, (WIDTH, HEIGHT))
    y, x = np.mgrid[0:HEIGHT, 0:WIDTH]
    frame = np.empty((HEIGHT, WIDTH, 3), np.uint8)
    for k in range(FRAMES):
        frame[..., 0] = (x + 2 * k) % 256
        frame[..., 1] = (y + k) % 256
        frame[..., 2] = ((x + y) // 4 + 3 * k) % 256
        for j in range(6):
            cx, cy = (80 * j + 7 * k) % WIDTH, (60 + 70 * j + 3 * k) % HEIGHT
            cv2.rectangle(frame, (cx - 30, cy - 20), (cx + 30, cy + 20), (255 - 40 * j, 40 * j, 128), -1)
        cv2.putText(frame, f"frame {k}", (20, 460), cv2.FONT_HERSHEY_SIMPLEX, 1.2, (255, 255, 255), 2)
        writer.write(frame)
    writer.release()


class CountingLogger:
    def __init__(self):
        self.frames = 0

    def detected(self, detections):
        self.frames += 1

    def video_ended(self):
        pass

    def error(self, message):
        raise RuntimeError(message)


def python_loop(path, detector, logger):
    """The loop a user would write with OpenCV's Python API."""
    video = cv2.VideoCapture(path)
    while video.isOpened():
        ok, frame = video.read()
        if not ok:
            break
        logger.detected(detector.detect(frame))
    logger.video_ended()
    video.release()


def redis_answers():
    try:
        with socket.create_connection(("127.0.0.1", 6379), timeout=1) as s:
            s.sendall(b"PING\r\n")
            return s.recv(16).startswith(b"+PONG")
    except OSError:
        return False


def measure(folder, name, logger):
    detector = NoopDetector()
    tasks.deploy(detector)
    tasks.logger = logger
    path = os.path.join(folder, name)

    def velto():
        tasks.detect_video_task(name)

    def python():
        python_loop(path, detector, logger)

    # Frame rates in the rounds (their ratio is velto fps / Python fps), CPU
    # time per frame beside them.
    rounds, cpu = _rounds.Rounds(), _rounds.Rounds()

    def timed(side, cpu_times):
        c, t = time.process_time(), time.perf_counter()
        side()
        fps = FRAMES / (time.perf_counter() - t)
        cpu_times.append((time.process_time() - c) / FRAMES)
        return fps

    for _ in rounds:
        cpu_velto, cpu_python = [], []
        rounds.run(velto=lambda: timed(velto, cpu_velto), other=lambda: timed(python, cpu_python))
        cpu.add(cpu_velto[0], cpu_python[0])
    return rounds, cpu


def main():
    with tempfile.TemporaryDirectory(prefix="velto-bench-") as folder:
        write_video(os.path.join(folder, "scene.mp4"))
        tasks.INPUT_FOLDER = folder + "/"
        tasks.deploy(NoopDetector())
        assert tasks.load_weights("none", "cpu") == {"status": "ok"}
        assert tasks.to_cpu() == {"status": "ok"}
        websocket_logger = tasks.logger

        counting = CountingLogger()
        rounds, cpu = measure(folder, "scene.mp4", counting)
        assert counting.frames == 2 * rounds.count * FRAMES, counting.frames
        print(f"{FRAMES} frames of {WIDTH}x{HEIGHT} MPEG-4 video, no-op detector")
        if redis_answers():
            redis_rounds, _ = measure(folder, "scene.mp4", websocket_logger)
            print(f"publishing each frame to Redis: velto {redis_rounds.median('velto'):.0f} fps, "
                  f"Python loop {redis_rounds.median('other'):.0f} fps, ratio {redis_rounds.ratio():.3f}")
        else:
            print("publishing each frame to Redis: skipped, no Redis server on 127.0.0.1:6379")
        print("in-process logger, frames per second: velto detect_video_task, Python cv2.VideoCapture loop")
        rounds.report("velto", "Python", unit_name="fps", digits=0)
        print("CPU time per frame (all threads, decoder included): velto {:.2f} ms, Python {:.2f} ms".format(
            cpu.median("velto") * 1e3, cpu.median("other") * 1e3))
        print(f"ratio: {rounds.ratio():.3f}")


if __name__ == "__main__":
    sys.exit(main())
