"""Image decoding: a 1920x1080 JPEG and PNG and a 640x480 JPEG read through
the session's image
(`URLImage.load`, decoded in its bounded-decode helper with the Python
OpenCV) and through the worker's `detect` (its helper, the system OpenCV),
against a plain in-process decode with the same OpenCV (the Python cv2's
imdecode of the file's bytes; the system OpenCV's imread, through a
test-only module).

Each figure is the time of a batch of decodes of one file; the two sides
take turns over the rounds (BENCH_ROUNDS, at least 5), the side that starts
changing every round, and each round gives a ratio.  The helpers are started
before the rounds (a warm-up load and detect), as they are kept between
decodes.

    PYTHONPATH=<build>/stage:<build>/testmods python3 bench/image_decode.py
Last line: ratio: the largest of the six medians over the rounds of
<bounded decode time / in-process decode time>.
"""
import asyncio
import os
import sys
import tempfile
import time

import cv2
import numpy as np

import _paths  # noqa: F401  (the test-only modules of the local build)
import _rounds
from _detector import NoopDetector

import _velto_opencvtest
from velto.computer_vision.object_detection import tasks
from velto.computer_vision.object_detection.utils import url_image

# (width, height, format): a 1080p frame, and an image of the size that
# detection commands often bring, where what a decode costs besides the
# decoder's own work shows most.
CASES = ((1920, 1080, ".jpg"), (1920, 1080, ".png"), (640, 480, ".jpg"))
BATCH = 20


def scene(width, height):
    """A photograph-like frame: gradients, shapes and some noise."""
    y, x = np.mgrid[0:height, 0:width]
    frame = np.empty((height, width, 3), np.uint8)
    frame[..., 0] = (x // 8) % 256
    frame[..., 1] = (y // 4) % 256
    frame[..., 2] = ((x + y) // 16) % 256
    for j in range(12):
        cv2.circle(frame, ((150 * j + 80) * width // 1920, (90 * j + 60) * height // 1080), 70 * width // 1920,
                   (255 - 20 * j, 20 * j, 128), -1)
    noise = np.random.default_rng(5).integers(0, 24, (height, width, 3), np.uint8)
    return cv2.add(frame, noise)


def timed(fn):
    t = time.perf_counter()
    for _ in range(BATCH):
        fn()
    return (time.perf_counter() - t) / BATCH


def main():
    with tempfile.TemporaryDirectory(prefix="velto-bench-") as folder:
        tasks.INPUT_FOLDER = folder + "/"
        tasks.MAX_IMAGE_PIXELS = None
        tasks.deploy(NoopDetector())
        assert tasks.load_weights("none", "cpu") == {"status": "ok"}
        assert tasks.to_cpu() == {"status": "ok"}
        loop = asyncio.new_event_loop()
        results = []
        for width, height, extension in CASES:
            frame = scene(width, height)
            name = f"scene{width}{extension}"
            path = os.path.join(folder, name)
            assert cv2.imwrite(path, frame)
            size = os.path.getsize(path)
            image = url_image.URLImage("http://127.0.0.1/" + name)
            with open(path, "rb") as src, open(image.path, "wb") as dst:
                dst.write(src.read())
            image.downloaded = True

            def session():
                return loop.run_until_complete(image.load())

            def python_decode():
                with open(image.path, "rb") as f:
                    data = f.read()
                return cv2.imdecode(np.frombuffer(data, np.uint8), cv2.IMREAD_COLOR)

            def worker():
                return tasks.detect(name)

            def system_decode():
                return _velto_opencvtest.imread(path, cv2.IMREAD_COLOR)

            # the helpers start here, and the pixels are the same
            assert np.array_equal(session(), python_decode())
            assert worker() == [] and system_decode().shape == (height, width, 3)
            for label, bounded, plain, names in (
                    ("session image (URLImage.load)", session, python_decode, ("load", "cv2.imdecode")),
                    ("worker (detect)", worker, system_decode, ("detect", "cv::imread"))):
                rounds = _rounds.Rounds()
                for _ in rounds:
                    rounds.run(velto=lambda: timed(bounded), other=lambda: timed(plain))
                print(f"{label}, {width}x{height} {extension[1:].upper()} ({size // 1024} KB), ms a decode:")
                rounds.report(*names, unit=1e3, unit_name="ms", digits=2)
                results.append((f"{label} {width}x{height} {extension[1:].upper()}", rounds.ratio()))
            image.delete()
        loop.close()
        for label, ratio in results:
            print(f"{label}: ratio {ratio:.3f}")
        print(f"ratio: {max(r for _, r in results):.3f}")


if __name__ == "__main__":
    sys.exit(main())
