"""The worker module: its application and state, the control tasks with
their refusals and failures, and detection on image files, called
in-process with a fake algorithm."""
import os
import threading
import time

import cv2
import numpy as np
import pytest

from image_files import exr_header, png_bomb, tiff

NOT_ON_A_DEVICE = "you have to send the algorithm to the cpu or gpu before calling detect()."
UNLOAD_BEFORE_WEIGHTS = "you have to unload the algorithm before loading weights to it again."
MODULE = "velto.computer_vision.object_detection.tasks"


class TestApplication:
    def test_names_and_settings(self):
        from socketio import RedisManager

        from velto.computer_vision.object_detection import tasks
        from velto.computer_vision.object_detection.utils import ObjectDetectionWebsocketLogger

        assert tasks.celery.main == "celery-instance"
        assert tasks.REDIS_URL == "redis://127.0.0.1:6379/0"
        assert tasks.celery.conf.broker_url == tasks.REDIS_URL
        assert tasks.celery.conf.result_backend == tasks.REDIS_URL
        # the broker has no authentication: nothing is ever unpickled
        conf = tasks.celery.conf
        assert (conf.task_serializer, conf.result_serializer) == ("json", "json")
        assert list(conf.accept_content) == ["json"] and list(conf.result_accept_content) == ["json"]
        assert isinstance(tasks.sio, RedisManager) and tasks.sio.write_only
        assert tasks.sio.redis_url == tasks.REDIS_URL
        assert tasks.ObjectDetectionWebsocketLogger is ObjectDetectionWebsocketLogger
        assert tasks.INPUT_FOLDER == "/inputs/"

    def test_thirteen_tasks_under_the_module_names(self):
        from velto.computer_vision.object_detection import tasks

        names = ["set_version_task", "train_task", "detect_video_task", "start_video_detection_task",
                 "resume_video_detection_task", "pause_video_detection_task", "detect", "to_cpu", "to_gpu",
                 "load_weights", "set", "unload", "alive"]
        # registered in this order, as the module's own values
        assert [n for n in vars(tasks) if n in names] == names
        registered = {n for n in tasks.celery.tasks if n.startswith(MODULE + ".")}
        assert registered == {f"{MODULE}.{n}" for n in names}
        for n in names:
            assert getattr(tasks, n).name == f"{MODULE}.{n}"

    @pytest.mark.parametrize("task, args, kwargs", [
        ("detect", (), {}),
        ("detect", ("a.png", "b.png"), {}),
        ("load_weights", ("w",), {}),
        ("train_task", (1, 2, 3, 4), {}),
        ("alive", (1,), {}),
        ("set", (), {"config": 1}),
    ])
    def test_a_task_sent_with_wrong_arguments_is_refused_by_the_sender(self, task, args, kwargs):
        from velto.computer_vision.object_detection import tasks

        with pytest.raises(TypeError):
            getattr(tasks, task).apply_async(args, kwargs)

    def test_arguments_by_name(self, worker):
        t = worker.tasks
        assert t.load_weights(weights="w.pt", device="cuda") == {"status": "ok"}
        assert worker.algorithm.calls == [("load_weights", ("w.pt",), {"device": "cuda"})]


class TestDeploy:
    def test_hands_over_the_logger(self, worker):
        assert worker.tasks.algorithm is worker.algorithm
        assert worker.algorithm.logger is worker.logger

    def test_a_second_algorithm_keeps_the_load_state(self, worker, tmp_path):
        worker.on_device()
        cv2.imwrite(str(worker.inputs / "a.png"), np.zeros((4, 4, 3), np.uint8))
        second = worker.FakeAlgorithm()
        assert worker.tasks.deploy(second) is None
        assert (worker.tasks.loaded_weights, worker.tasks.loaded) == (True, True)
        worker.tasks.detect("a.png")
        assert second.names() == ["detect"] and worker.algorithm.names() == []

    def test_a_failing_set_logger_reaches_the_caller(self, worker):
        class Broken:
            def set_logger(self, logger):
                raise ValueError("no logger")

        broken = Broken()
        with pytest.raises(ValueError, match="no logger"):
            worker.tasks.deploy(broken)
        assert worker.tasks.algorithm is broken

    def test_before_deploy(self, worker):
        t = worker.tasks
        t.algorithm = None
        missing = "'NoneType' object has no attribute '{}'"
        assert t.alive() == {"status": "alive"}
        assert t.set_version_task("v2") == {"error": missing.format("set_version")}
        assert t.set({"threshold": 0.5}) == {"error": missing.format("set")}
        assert t.load_weights("w.pt", "cpu") == {"error": missing.format("load_weights")}
        assert (t.loaded_weights, t.loaded) == (False, False)
        assert t.detect("a.png") == {"error": NOT_ON_A_DEVICE}
        assert t.to_gpu() == {"error": "you have to load weights before sending the algorithm to the gpu."}
        assert t.unload() == {"error": "you have to load the algorithm before unloading it."}
        with pytest.raises(AttributeError):
            t.train_task("d", "e", {}, "w", {})


STATES = {"no weights": (False, False), "weights loaded": (True, False), "on a device": (True, True)}
OK = {"status": "ok"}

# task -> state -> (result, state afterwards, algorithm called)
TABLE = {
    "load_weights": {
        "no weights": (OK, "weights loaded", True),
        "weights loaded": ({"error": UNLOAD_BEFORE_WEIGHTS}, "weights loaded", False),
        "on a device": ({"error": UNLOAD_BEFORE_WEIGHTS}, "on a device", False),
    },
    "to_cpu": {
        "no weights": ({"error": "you have to load weights before sending the algorithm to the cpu."},
                       "no weights", False),
        "weights loaded": (OK, "on a device", True),
        "on a device": ({"error": "you have to unload the algorithm before sending it to cpu."}, "on a device", False),
    },
    "to_gpu": {
        "no weights": ({"error": "you have to load weights before sending the algorithm to the gpu."},
                       "no weights", False),
        "weights loaded": (OK, "on a device", True),
        "on a device": ({"error": "you have to unload the algorithm before sending it to gpu."}, "on a device", False),
    },
    "unload": {
        "no weights": ({"error": "you have to load the algorithm before unloading it."}, "no weights", False),
        "weights loaded": ({"error": "you have to load the algorithm before unloading it."}, "weights loaded", False),
        "on a device": (OK, "no weights", True),
    },
    "detect": {
        "no weights": ({"error": NOT_ON_A_DEVICE}, "no weights", False),
        "weights loaded": ({"error": NOT_ON_A_DEVICE}, "weights loaded", False),
        "on a device": ([{"class": "frame", "index": 0}], "on a device", True),
    },
}
ARGS = {"load_weights": ("w.pt", "cpu"), "detect": ("a.png",)}


class TestLoadStates:
    @pytest.mark.parametrize("task, state", [(t, s) for t in TABLE for s in STATES])
    def test_state_by_task(self, worker, task, state):
        t = worker.tasks
        cv2.imwrite(str(worker.inputs / "a.png"), np.full((8, 8, 3), 5, np.uint8))
        t.loaded_weights, t.loaded = STATES[state]
        result, after, called = TABLE[task][state]
        assert getattr(t, task)(*ARGS.get(task, ())) == result
        assert (t.loaded_weights, t.loaded) == STATES[after]
        assert worker.algorithm.names() == ([task] if called else [])

    @pytest.mark.parametrize("state", STATES)
    def test_set_version_and_set_in_every_state(self, worker, state):
        t = worker.tasks
        t.loaded_weights, t.loaded = STATES[state]
        assert t.set_version_task("v2") == OK
        assert t.set({"threshold": 0.5}) == OK
        assert worker.algorithm.calls == [("set_version", ("v2",), {}), ("set", ({"threshold": 0.5},), {})]
        assert (t.loaded_weights, t.loaded) == STATES[state]

    def test_round_trip_and_reload(self, worker):
        t = worker.tasks
        for task, args in [("load_weights", ("a.pt", "cpu")), ("to_gpu", ()), ("unload", ()),
                           ("load_weights", ("b.pt", "cuda"))]:
            assert getattr(t, task)(*args) == OK
        assert (t.loaded_weights, t.loaded) == (True, False)


class TestFailures:
    @pytest.mark.parametrize("task, args, state", [
        ("load_weights", ("w.pt", "cpu"), "no weights"),
        ("to_cpu", (), "weights loaded"),
        ("to_gpu", (), "weights loaded"),
        ("set_version_task", ("v9",), "on a device"),
        ("set", ({"x": 1},), "on a device"),
    ])
    @pytest.mark.parametrize("error, text", [(RuntimeError("CUDA out of memory"), "CUDA out of memory"),
                                             (KeyError("w"), "'w'"), (ValueError(), "")])
    def test_the_failure_text_becomes_the_result_and_the_state_stays(self, worker, task, args, state, error, text):
        t = worker.tasks
        t.loaded_weights, t.loaded = STATES[state]
        worker.algorithm.fail[{"set_version_task": "set_version"}.get(task, task)] = error
        assert getattr(t, task)(*args) == {"error": text}
        assert (t.loaded_weights, t.loaded) == STATES[state]

    def test_a_failed_move_can_be_tried_on_another_device(self, worker):
        t = worker.tasks
        t.load_weights("w.pt", "cpu")
        worker.algorithm.fail["to_cpu"] = RuntimeError("no cpu")
        assert t.to_cpu() == {"error": "no cpu"}
        assert t.to_gpu() == OK and t.loaded

    @pytest.mark.parametrize("error", [RuntimeError("busy"), KeyboardInterrupt(), SystemExit(3)])
    def test_unload_catches_everything(self, worker, error):
        t = worker.tasks
        worker.on_device()
        worker.algorithm.fail["unload"] = error
        assert t.unload() == {"error": "couldn't unload algorithm."}
        assert (t.loaded_weights, t.loaded) == (True, True)

    @pytest.mark.parametrize("task, args", [("load_weights", ("w.pt", "cpu")), ("set", ({},))])
    def test_interruptions_are_not_caught(self, worker, task, args):
        worker.algorithm.fail[task] = KeyboardInterrupt()
        with pytest.raises(KeyboardInterrupt):
            getattr(worker.tasks, task)(*args)
        assert worker.tasks.loaded_weights is False


class TestTrain:
    def test_trains_then_tells_the_logger(self, worker):
        args = ("dataset", "experiment", {"epochs": 3}, "w.pt", {"code_path": "/c"})
        assert worker.tasks.train_task(*args) == OK
        assert worker.algorithm.calls == [("train", args, {})]
        assert worker.logger.names() == ["finished_training"]

    def test_a_failed_training_fails_the_task_unannounced(self, worker):
        worker.algorithm.fail["train"] = RuntimeError("out of memory")
        with pytest.raises(RuntimeError, match="out of memory"):
            worker.tasks.train_task("d", "e", {}, "w", {})
        assert worker.logger.events == []


class TestDetect:
    def test_a_png_arrives_as_opencv_reads_it(self, worker):
        seen = []
        worker.algorithm.detect = lambda image: seen.append(image) or [{"class": "car"}]
        rng = np.random.default_rng(7)
        pixels = rng.integers(0, 256, (30, 40, 3), np.uint8)
        (worker.inputs / "cars").mkdir()
        cv2.imwrite(str(worker.inputs / "cars" / "a.png"), pixels)
        worker.on_device()
        assert worker.tasks.detect("cars/a.png") == [{"class": "car"}]
        (image,) = seen
        assert isinstance(image, np.ndarray) and image.dtype == np.uint8 and image.shape == (30, 40, 3)
        assert np.array_equal(image, pixels)  # BGR, as written
        assert image.flags.writeable

    def test_a_grey_image_is_read_as_colour(self, worker):
        seen = []
        worker.algorithm.detect = lambda image: seen.append(image) or []
        cv2.imwrite(str(worker.inputs / "g.png"), np.full((5, 6), 77, np.uint8))
        worker.on_device()
        assert worker.tasks.detect("g.png") == []
        assert seen[0].shape == (5, 6, 3) and (seen[0] == 77).all()

    def test_the_result_is_the_algorithms_own(self, worker):
        detections = [{"class": "person", "score": 0.9}]
        worker.algorithm.detect = lambda image: detections
        cv2.imwrite(str(worker.inputs / "a.png"), np.zeros((4, 4, 3), np.uint8))
        worker.on_device()
        assert worker.tasks.detect("a.png") is detections

    def test_a_failing_detection(self, worker):
        cv2.imwrite(str(worker.inputs / "a.png"), np.zeros((4, 4, 3), np.uint8))
        worker.on_device()
        worker.algorithm.fail["detect"] = ValueError("bad frame")
        assert worker.tasks.detect("a.png") == {"error": "bad frame"}
        assert worker.tasks.loaded

    def test_an_absolute_looking_path_stays_in_the_input_folder(self, worker):
        cv2.imwrite(str(worker.inputs / "a.png"), np.zeros((4, 4, 3), np.uint8))
        worker.on_device()
        assert worker.tasks.detect("/a.png") == [{"class": "frame", "index": 0}]

    @pytest.fixture
    def outside(self, worker, tmp_path):
        """An image outside the input folder, and links to it from inside."""
        cv2.imwrite(str(tmp_path / "secret.png"), np.zeros((4, 4, 3), np.uint8))
        os.symlink(tmp_path / "secret.png", worker.inputs / "link.png")
        os.symlink(tmp_path, worker.inputs / "up")
        worker.on_device()
        return worker

    @pytest.mark.parametrize("path", ["missing.png", "notes.txt", "empty.png", "", "sub", "../secret.png",
                                      "sub/../../secret.png", "link.png", "up/secret.png", "a.png\0.jpg"])
    def test_not_found(self, outside, path):
        (outside.inputs / "notes.txt").write_text("not an image")
        (outside.inputs / "empty.png").write_bytes(b"")
        (outside.inputs / "sub").mkdir()
        cv2.imwrite(str(outside.inputs / "a.png"), np.zeros((4, 4, 3), np.uint8))
        assert outside.tasks.detect(path) == {"error": f"file {path} not found."}
        assert outside.algorithm.names() == []

    def test_a_link_inside_the_folder_is_followed(self, worker):
        (worker.inputs / "real").mkdir()
        cv2.imwrite(str(worker.inputs / "real" / "a.png"), np.zeros((4, 4, 3), np.uint8))
        os.symlink("real/a.png", worker.inputs / "alias.png")
        worker.on_device()
        assert worker.tasks.detect("alias.png") == [{"class": "frame", "index": 0}]

    def test_a_path_that_is_not_text_fails_the_task(self, worker):
        worker.on_device()
        with pytest.raises(TypeError):
            worker.tasks.detect(7)


class TestTasksAtOnce:
    def test_flag_test_call_and_assignment_are_not_interleaved(self, worker):
        """Two load_weights at once: the second waits for the first to finish
        and is refused; the algorithm loads once."""
        started, finish = threading.Event(), threading.Event()

        def slow_load(weights, device=None):
            worker.algorithm.calls.append(("load_weights", (weights,), {"device": device}))
            started.set()
            assert finish.wait(10)

        worker.algorithm.load_weights = slow_load
        results = []
        first = threading.Thread(target=lambda: results.append(worker.tasks.load_weights("a.pt", "cpu")))
        first.start()
        assert started.wait(10)
        second = threading.Thread(target=lambda: results.append(worker.tasks.load_weights("b.pt", "cpu")))
        second.start()
        time.sleep(0.2)  # the second is waiting for the first, not refused early
        assert results == []
        finish.set()
        first.join(10)
        second.join(10)
        assert results == [OK, {"error": UNLOAD_BEFORE_WEIGHTS}]
        assert len(worker.algorithm.calls) == 1

    def test_an_algorithm_may_call_a_task_in_process(self, worker):
        t = worker.tasks
        t.load_weights("w.pt", "cpu")
        inner = []
        worker.algorithm.to_gpu = lambda: inner.append(t.detect("a.png"))
        assert t.to_gpu() == OK
        assert inner == [{"error": NOT_ON_A_DEVICE}]


class TestImageBound:
    """Images are measured from their header before they are decoded: one
    with more pixels than `MAX_IMAGE_PIXELS` is refused unread."""

    @pytest.fixture
    def bound(self, worker):
        saved = getattr(worker.tasks, "MAX_IMAGE_PIXELS", None)
        worker.on_device()
        yield worker
        worker.tasks.MAX_IMAGE_PIXELS = saved

    @pytest.mark.parametrize("name", ["a.png", "a.jpg", "a.bmp", "a.webp", "a.tif", "a.ppm", "a.pgm", "a.pbm",
                                      "a.pam", "a.pfm", "a.sr", "a.hdr", "a.jp2"])
    def test_every_format_is_measured(self, bound, name):
        pixels = np.full((64, 96, 3), 90, np.uint8)
        if name.endswith((".pfm", ".hdr")):
            pixels = pixels.astype(np.float32) / 255
        if name.endswith((".pgm", ".pbm")):
            pixels = pixels[:, :, 0]
        assert cv2.imwrite(str(bound.inputs / name), pixels)
        bound.tasks.MAX_IMAGE_PIXELS = 6143
        assert bound.tasks.detect(name) == {"error": f"image {name} has 96 x 64 pixels, more than the 6143 allowed."}
        assert bound.algorithm.names() == []
        bound.tasks.MAX_IMAGE_PIXELS = 6144
        assert bound.tasks.detect(name) != {"error": f"file {name} not found."}
        assert bound.algorithm.names() == ["detect"]

    @pytest.mark.parametrize("name", ["a.gif", "a.avif"])
    @pytest.mark.parametrize("limit", [6143, 6144])
    def test_formats_the_system_opencv_does_not_read_are_refused_unread(self, bound, name, limit):
        """The reader also knows GIF and AVIF, which the downloaded image's
        OpenCV decodes and the system OpenCV does not: here they are no
        image, within the bound or over it."""
        assert cv2.imwrite(str(bound.inputs / name), np.full((64, 96, 3), 90, np.uint8))
        bound.tasks.MAX_IMAGE_PIXELS = limit
        assert bound.tasks.detect(name) == {"error": f"file {name} not found."}
        assert bound.algorithm.names() == []

    def test_a_bomb_is_refused_by_default(self, bound):
        (bound.inputs / "bomb.png").write_bytes(png_bomb(30000, 30000))
        assert bound.tasks.MAX_IMAGE_PIXELS is None  # the default: 1 << 27
        assert bound.tasks.detect("bomb.png") == {
            "error": "image bomb.png has 30000 x 30000 pixels, more than the 134217728 allowed."}
        assert bound.algorithm.names() == []

    @pytest.mark.parametrize("big", [False, True], ids=["tiff", "bigtiff"])
    @pytest.mark.parametrize("sizes", [
        [(256, 4, 1200), (257, 4, 1000), (256, 4, 10), (257, 4, 10)],
        [(256, 4, 10), (257, 4, 10), (256, 4, 1200), (257, 4, 1000)],
        [(256, 4, 1200), (256, 3, 10), (257, 4, 1000)],
    ], ids=["large-first", "small-first", "width-twice"])
    def test_a_tiff_that_repeats_its_size_is_no_image(self, bound, big, sizes):
        """The TIFF library reads the first of repeated size entries, where
        the reader would have to guess which: such a file is not read."""
        (bound.inputs / "twice.tif").write_bytes(tiff(1200, 1000, big=big, deflate=True, sizes=sizes))
        bound.tasks.MAX_IMAGE_PIXELS = 1_000_000
        assert bound.tasks.detect("twice.tif") == {"error": "file twice.tif not found."}
        assert bound.algorithm.names() == []

    @pytest.mark.parametrize("types", [(8, 8), (9, 9), (1, 6)], ids=["sshort", "slong", "byte-sbyte"])
    def test_a_tiff_size_of_any_integer_type_is_measured(self, bound, types):
        sizes = [(256, types[0], 96), (257, types[1], 64)]
        (bound.inputs / "signed.tif").write_bytes(tiff(96, 64, sizes=sizes))
        bound.tasks.MAX_IMAGE_PIXELS = 6143
        assert bound.tasks.detect("signed.tif") == {
            "error": "image signed.tif has 96 x 64 pixels, more than the 6143 allowed."}
        bound.tasks.MAX_IMAGE_PIXELS = 6144
        assert bound.tasks.detect("signed.tif") == [{"class": "frame", "index": 0}]

    def test_a_bmp_stored_top_down(self, bound):
        import struct

        header = b"BM" + struct.pack("<IHHI", 54 + 4 * 3 * 4, 0, 0, 54)
        info = struct.pack("<IiiHHIIiiII", 40, 3, -4, 1, 24, 0, 4 * 3 * 4, 2835, 2835, 0, 0)
        (bound.inputs / "down.bmp").write_bytes(header + info + b"\x80" * (4 * 3 * 4))
        bound.tasks.MAX_IMAGE_PIXELS = 11
        assert bound.tasks.detect("down.bmp") == {"error": "image down.bmp has 3 x 4 pixels, more than the 11 allowed."}
        bound.tasks.MAX_IMAGE_PIXELS = 12
        assert bound.tasks.detect("down.bmp") == [{"class": "frame", "index": 12}]

    @pytest.mark.parametrize("cut", [
        (b"channels", 4),                    # in the first attribute's name
        (b"channels", 9),                    # right after it
        (b"chlist", 3),                      # in its type
        (b"chlist", 7 + 2),                  # in its size
        (b"chlist", 7 + 4 + 5),              # in its value
        (b"dataWindow", 4),                  # in the name of the attribute that holds the size
        (b"dataWindow", 11),                 # right after it
        (b"box2i", 6 + 4 + 8),               # in the size itself
    ], ids=["in-a-name", "after-a-name", "in-a-type", "in-a-size", "in-a-value", "in-the-size-s-name",
            "after-the-size-s-name", "in-the-size"])
    def test_a_cut_openexr_header_is_no_image(self, bound, cut):
        """A header cut short is no image, as any unreadable file is, and is
        never read past its end (a build with _GLIBCXX_ASSERTIONS aborts on
        such a read; the whole header is read as a bomb)."""
        header = exr_header(30000, 30000)
        (bound.inputs / "bomb.exr").write_bytes(header)
        assert bound.tasks.detect("bomb.exr") == {
            "error": "image bomb.exr has 30000 x 30000 pixels, more than the 134217728 allowed."}
        field, offset = cut
        (bound.inputs / "cut.exr").write_bytes(header[:header.index(field) + offset])
        (bound.inputs / "notes.exr").write_bytes(b"not an image")
        assert bound.tasks.detect("cut.exr") == {"error": "file cut.exr not found."}
        assert bound.tasks.detect("notes.exr") == {"error": "file notes.exr not found."}
        assert bound.algorithm.names() == []

    @staticmethod
    def detect_in_a_process(tmp_path, setting, images):
        """The answers of `detect` for the files `images` (name: bytes) in a
        new process whose environment sets OPENCV_IO_MAX_IMAGE_PIXELS to
        `setting`; its algorithm answers the shape of the image."""
        import subprocess
        import sys

        inputs = tmp_path / "inputs"
        inputs.mkdir()
        for name, data in images.items():
            (inputs / name).write_bytes(data)
        script = (
            "from velto.computer_vision.object_detection import tasks\n"
            "class A:\n"
            "    def set_logger(self, logger): pass\n"
            "    def load_weights(self, weights, device=None): pass\n"
            "    def to_cpu(self): pass\n"
            "    def detect(self, image): return list(image.shape)\n"
            f"tasks.INPUT_FOLDER = {str(inputs) + '/'!r}\n"
            "tasks.deploy(A()); tasks.load_weights('w', 'cpu'); tasks.to_cpu()\n"
            f"for name in {list(images)!r}: print(tasks.detect(name))\n")
        env = dict(os.environ, OPENCV_IO_MAX_IMAGE_PIXELS=setting)
        out = subprocess.run([sys.executable, "-c", script], env=env, capture_output=True, text=True, timeout=60)
        assert out.returncode == 0, out.stderr
        return out.stdout.splitlines()

    def test_the_default_comes_from_opencvs_variable(self, tmp_path):
        """Set in the environment, OpenCV's own limit is the default bound."""
        images = {"big.png": cv2.imencode(".png", np.zeros((40, 30, 3), np.uint8))[1].tobytes(),
                  "small.png": cv2.imencode(".png", np.zeros((20, 30, 3), np.uint8))[1].tobytes()}
        assert self.detect_in_a_process(tmp_path, "1000", images) == [
            "{'error': 'image big.png has 30 x 40 pixels, more than the 1000 allowed.'}", "[20, 30, 3]"]

    @pytest.mark.parametrize("setting", ["17592186044416MB", "18014398509481984KB", "99999999999999999MB"])
    def test_a_setting_too_large_to_count_leaves_the_default(self, tmp_path, setting):
        """A setting whose pixels do not fit in 64 bits (here 2 ** 64 and
        more) is no setting: the bound stays at 1 << 27, never at what the
        count wraps to."""
        assert self.detect_in_a_process(tmp_path, setting, {"bomb.png": png_bomb(30000, 30000)}) == [
            "{'error': 'image bomb.png has 30000 x 30000 pixels, more than the 134217728 allowed.'}"]


class TestSpecialFiles:
    @pytest.mark.parametrize("name", ["pipe", "alias"])
    def test_a_named_pipe_is_not_found_and_blocks_nothing(self, worker, name):
        """A named pipe in the input folder (or a link to one) is no image:
        `detect` answers at once, without waiting for a writer."""
        os.mkfifo(worker.inputs / "pipe")
        os.symlink("pipe", worker.inputs / "alias")
        worker.on_device()
        results = []
        run = threading.Thread(target=lambda: results.append(worker.tasks.detect(name)), daemon=True)
        run.start()
        run.join(10)
        if run.is_alive():  # blocked in the open: let it go, then fail
            os.close(os.open(worker.inputs / "pipe", os.O_WRONLY | os.O_NONBLOCK))
            run.join(10)
            pytest.fail("detect blocked on the named pipe")
        assert results == [{"error": f"file {name} not found."}]
        assert worker.tasks.unload() == {"status": "ok"}
