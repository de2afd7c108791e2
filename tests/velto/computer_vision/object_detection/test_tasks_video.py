"""The video tasks on small videos written by the tests: one-shot runs,
pausable runs paused and resumed from other threads, runs that supersede
each other, the pixel bound on the announced size and on each frame, and the
worker module in a forked process."""
import os
import subprocess
import sys
import threading
import time

import cv2
import numpy as np
import psutil
import pytest

NOT_ON_A_DEVICE = "you have to send the algorithm to the cpu or gpu before calling detect()."
FRAMES = 12


def open_files(path):
    return [f for f in psutil.Process().open_files() if f.path == str(path)]


def frames_published(logger):
    return [e for e in logger.events if e[0] == "detected"]


class Run(threading.Thread):
    """A task run on a thread of its own, as a worker that runs tasks at once
    in one process would run it."""

    def __init__(self, task, *args, name=None):
        super().__init__(daemon=True, name=name)
        self.task, self.args, self.error = task, args, None
        self.start()

    def run(self):
        try:
            self.task(*self.args)
        except BaseException as e:  # noqa: BLE001  (reported by finish)
            self.error = e

    def finish(self, timeout=20):
        self.join(timeout)
        assert not self.is_alive(), "the run did not end"
        assert self.error is None, repr(self.error)


@pytest.fixture
def video(worker):
    return worker.write_video(worker.inputs / "clip.avi", FRAMES)


class TestRefusals:
    @pytest.mark.parametrize("task", ["detect_video_task", "start_video_detection_task"])
    def test_not_on_a_device(self, worker, video, task):
        worker.tasks.loaded_weights = True
        before = worker.tasks.iterator_video = object()
        getattr(worker.tasks, task)("clip.avi")
        assert worker.logger.events == [("error", NOT_ON_A_DEVICE)]
        assert worker.files.calls == []  # no file test
        assert worker.tasks.iterator_video is before and worker.tasks.detecting is False

    @pytest.mark.parametrize("task", ["detect_video_task", "start_video_detection_task"])
    @pytest.mark.parametrize("path", ["missing.avi", "/missing.avi", "../clip.avi", "up/clip.avi"])
    def test_missing_file_names_the_full_path(self, worker, task, path, tmp_path):
        worker.write_video(tmp_path / "clip.avi", 2)  # outside the input folder
        os.symlink(tmp_path, worker.inputs / "up")
        worker.on_device()
        getattr(worker.tasks, task)(path)
        assert worker.logger.events == [("error", f"file {worker.tasks.INPUT_FOLDER}{path} not found.")]
        assert worker.algorithm.calls == [] and worker.tasks.iterator_video is None

    @pytest.mark.parametrize("task", ["detect_video_task", "start_video_detection_task"])
    @pytest.mark.parametrize("path, tests", [("missing.avi", 2), ("../clip.avi", 1), ("up/clip.avi", 1)])
    def test_the_file_test_comes_first(self, worker, task, path, tests, tmp_path):
        """The io module is asked about every path, missing files in the
        input folder included (a missing file is asked about twice); a file
        that it finds outside the folder is still not found."""
        worker.write_video(tmp_path / "clip.avi", 2)
        os.symlink(tmp_path, worker.inputs / "up")
        worker.on_device()
        getattr(worker.tasks, task)(path)
        full = worker.tasks.INPUT_FOLDER + path
        assert worker.files.calls == [full] * tests
        assert worker.logger.events == [("error", f"file {full} not found.")]

    def test_a_file_found_by_the_second_test_is_left_alone(self, worker, video):
        worker.on_device()
        answers = iter([False, True])
        worker.tasks.io_info = type("Files", (), {"file_exists": staticmethod(lambda path: next(answers))})
        worker.tasks.detect_video_task("clip.avi")
        assert worker.logger.events == [] and worker.algorithm.calls == []

    def test_a_path_that_is_not_text_fails_the_task(self, worker):
        worker.on_device()
        with pytest.raises(TypeError):
            worker.tasks.detect_video_task(None)
        assert worker.logger.events == []


class TestOneShot:
    def test_every_frame_then_the_end(self, worker, video):
        worker.on_device()
        assert worker.tasks.detect_video_task(video_path="clip.avi") is None
        assert worker.logger.indexes() == list(range(FRAMES))
        assert worker.logger.names() == ["detected"] * FRAMES + ["video_ended"]
        assert worker.files.calls == [worker.tasks.INPUT_FOLDER + "clip.avi"]
        assert open_files(video) == []  # released
        assert worker.tasks.iterator_video is None and worker.tasks.detecting is False

    def test_a_file_that_is_no_video(self, worker):
        (worker.inputs / "notes.avi").write_text("no video")
        worker.on_device()
        worker.tasks.detect_video_task("notes.avi")
        assert worker.logger.events == [("video_ended",)]

    def test_a_failing_detection_ends_the_video_unpublished(self, worker, video):
        worker.on_device()
        worker.algorithm.fail["detect"] = RuntimeError("model crashed")
        worker.tasks.detect_video_task("clip.avi")
        assert worker.logger.events == [("video_ended",)]
        assert open_files(video) == []

    def test_a_failing_publication_ends_the_video(self, worker, video):
        worker.on_device()

        def stop_at_third(detections):
            if detections[0]["index"] == 2:
                raise ConnectionError("redis is gone")

        worker.logger.on_detected = stop_at_third
        worker.tasks.detect_video_task("clip.avi")
        assert worker.logger.indexes() == [0, 1, 2] and worker.logger.names()[-1] == "video_ended"

    def test_an_unload_ends_the_run_before_the_next_frame(self, worker, video):
        worker.on_device()
        results = []

        def unload_at_fifth(detections):
            if detections[0]["index"] == 4:  # from another thread, waiting for it
                t = threading.Thread(target=lambda: results.append(worker.tasks.unload()))
                t.start()
                t.join(10)

        worker.logger.on_detected = unload_at_fifth
        worker.tasks.detect_video_task("clip.avi")
        assert results == [{"status": "ok"}]
        assert worker.logger.indexes() == [0, 1, 2, 3, 4] and worker.logger.names()[-1] == "video_ended"
        assert worker.algorithm.names().count("detect") == 5

    def test_frames_kept_by_the_algorithm_stay_intact(self, worker, video):
        """A frame the algorithm keeps is never overwritten by the next one."""
        kept = []
        worker.algorithm.detect = lambda frame: kept.append(frame) or [{"index": worker.frame_index(frame)}]
        worker.on_device()
        worker.tasks.detect_video_task("clip.avi")
        assert [worker.frame_index(f) for f in kept] == list(range(FRAMES))
        assert len({f.ctypes.data for f in kept}) == FRAMES


class TestPausable:
    def test_every_frame_then_the_capture_is_kept(self, worker, video):
        worker.on_device()
        assert worker.tasks.start_video_detection_task("clip.avi") is None
        assert worker.logger.names() == ["video_loaded"] + ["detected"] * FRAMES
        assert worker.logger.indexes() == list(range(FRAMES))
        assert worker.tasks.detecting is False
        capture = worker.tasks.iterator_video
        assert capture.isOpened() and open_files(video)
        assert capture.read() == (False, None)  # positioned at the end

    def test_a_second_start_releases_the_first_capture(self, worker, video):
        worker.on_device()
        worker.tasks.start_video_detection_task("clip.avi")
        first = worker.tasks.iterator_video
        worker.tasks.start_video_detection_task("missing.avi")  # refused: releases nothing
        assert worker.tasks.iterator_video is first and first.isOpened()
        worker.tasks.start_video_detection_task("clip.avi")
        assert not first.isOpened() and first.read() == (False, None)
        assert worker.tasks.iterator_video is not first and worker.tasks.iterator_video.isOpened()
        assert len(open_files(video)) == 1

    def test_a_file_that_is_no_video(self, worker):
        (worker.inputs / "notes.avi").write_text("no video")
        worker.on_device()
        worker.tasks.start_video_detection_task("notes.avi")
        assert worker.logger.events == [("video_loaded",)]
        assert worker.tasks.detecting is False

    def test_a_failing_detection_is_published(self, worker, video):
        worker.on_device()
        worker.algorithm.fail["detect"] = RuntimeError("model crashed")
        worker.tasks.start_video_detection_task("clip.avi")
        assert worker.logger.events == [("video_loaded",), ("error", "model crashed")]
        assert worker.tasks.detecting is False

    def test_pause_and_resume_without_a_run_only_set_the_flag(self, worker):
        worker.tasks.resume_video_detection_task()
        assert worker.tasks.detecting is True
        assert worker.tasks.pause_video_detection_task() is None
        assert worker.tasks.detecting is False and worker.logger.events == []

    def test_paused_and_resumed_from_another_thread(self, worker, video):
        """Paused after the fourth frame: nothing is published while paused,
        the process stays idle, and after the resume the run goes on with the
        fifth frame: every frame exactly once."""
        worker.on_device()
        paused = threading.Event()

        def pause_after_fourth(detections):
            if detections[0]["index"] == 3:
                pauser = threading.Thread(target=worker.tasks.pause_video_detection_task)
                pauser.start()
                pauser.join(10)
                paused.set()

        worker.logger.on_detected = pause_after_fourth
        run = Run(worker.tasks.start_video_detection_task, "clip.avi")
        assert paused.wait(10)
        cpu = time.process_time()
        time.sleep(1.0)
        assert time.process_time() - cpu < 0.1  # asleep, not spinning
        assert worker.logger.indexes() == [0, 1, 2, 3] and run.is_alive()
        assert worker.tasks.detecting is False
        Run(worker.tasks.resume_video_detection_task).finish()
        run.finish()
        assert worker.logger.indexes() == list(range(FRAMES))
        assert worker.logger.names() == ["video_loaded"] + ["detected"] * FRAMES
        assert worker.tasks.detecting is False

    def test_a_release_ends_a_paused_run(self, worker, video):
        worker.on_device()
        worker.logger.on_detected = lambda d: d[0]["index"] == 1 and worker.tasks.pause_video_detection_task()
        run = Run(worker.tasks.start_video_detection_task, "clip.avi")
        worker.logger.wait_for(lambda events: len(events) == 3)
        worker.tasks.iterator_video.release()
        run.finish()
        assert worker.logger.indexes() == [0, 1]

    def test_a_new_start_supersedes_a_running_run(self, worker, video):
        """A start while the first run is busy with a frame: the first run
        stops at its next pass and leaves the second run's flag set."""
        worker.write_video(worker.inputs / "second.avi", 5)
        worker.on_device()
        in_first, second_loaded = threading.Event(), threading.Event()
        flag_after_first_ended = []

        def hook(detections):
            if threading.current_thread().name == "first":
                if detections[0]["index"] == 2:
                    in_first.set()
                    assert second_loaded.wait(10)
            elif not flag_after_first_ended:
                first.finish()
                flag_after_first_ended.append(worker.tasks.detecting)

        worker.logger.on_detected = hook
        first = Run(worker.tasks.start_video_detection_task, "clip.avi", name="first")
        assert in_first.wait(10)
        second = Run(worker.tasks.start_video_detection_task, "second.avi", name="second")
        worker.logger.wait_for(lambda events: events.count(("video_loaded",)) == 2)
        second_loaded.set()
        second.finish()
        assert flag_after_first_ended == [True]
        assert worker.logger.indexes() == [0, 1, 2] + [0, 1, 2, 3, 4]
        assert worker.tasks.detecting is False and len(open_files(video)) == 0

    def test_a_new_start_supersedes_a_paused_run(self, worker, video):
        """The paused run ends at the new start, never reads the new capture,
        and does not clear the new run's flag when it ends."""
        worker.write_video(worker.inputs / "second.avi", 5)
        worker.on_device()
        first_paused = threading.Event()
        seen_by_second = []

        def hook(detections):
            if not first_paused.is_set() and detections[0]["index"] == 2:
                worker.tasks.pause_video_detection_task()
                first_paused.set()
            elif first_paused.is_set() and not seen_by_second:
                # the second run's first frame: the first run has ended
                # meanwhile, and the flag is still the second run's
                first.finish()
                seen_by_second.append(worker.tasks.detecting)

        worker.logger.on_detected = hook
        first = Run(worker.tasks.start_video_detection_task, "clip.avi")
        assert first_paused.wait(10)
        worker.logger.wait_for(lambda events: len(events) == 4)
        Run(worker.tasks.start_video_detection_task, "second.avi").finish()
        assert seen_by_second == [True]
        assert worker.logger.indexes() == [0, 1, 2] + [0, 1, 2, 3, 4]
        assert worker.logger.names() == ["video_loaded"] + ["detected"] * 3 + ["video_loaded"] + ["detected"] * 5
        assert worker.tasks.detecting is False
        assert len(open_files(video)) == 0


def write_sequence(folder, sizes):
    """Frames of the given (width, height) sizes written by OpenCV's image
    sequence writer as Radiance HDR files clip000.hdr, clip001.hdr, ...: a
    video whose frames change size where the sizes do.  OpenCV opens the
    first file as the whole sequence, announces the first frame's size and
    reads each later frame at its own size."""
    writer = cv2.VideoWriter(str(folder / "clip%03d.hdr"), cv2.CAP_IMAGES, 0, 0, sizes[0])
    assert writer.isOpened()
    for k, (width, height) in enumerate(sizes):
        writer.write(np.full((height, width, 3), 10 * k + 5, np.uint8))
    writer.release()
    return "clip000.hdr"


SMALL, LARGE = (64, 48), (1200, 1000)


# Runs the video task argv[2] on argv[3] from the input folder argv[1] under a
# bound of argv[4] pixels, in a worker of its own with a detector that does
# nothing; prints the events published, then by how many KB the peak of the
# process's memory grew during the task.
RUN_AND_MEASURE = """
import resource, sys
from velto.computer_vision.object_detection import tasks

class Detector:
    def set_logger(self, logger): pass
    def load_weights(self, weights, device=None): pass
    def to_cpu(self): pass
    def detect(self, frame): return []

class Logger:
    def __getattr__(self, name):
        return lambda *args: print(name, *args)

tasks.INPUT_FOLDER = sys.argv[1]
tasks.logger = Logger()
tasks.deploy(Detector())
assert tasks.load_weights("none", "cpu") == {"status": "ok"} and tasks.to_cpu() == {"status": "ok"}
tasks.MAX_IMAGE_PIXELS = int(sys.argv[4])
peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
getattr(tasks, sys.argv[2])(sys.argv[3])
print(resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - peak)
"""


class TestPixelBound:
    """The bound of the image tasks, MAX_IMAGE_PIXELS, read at each call:
    a video that announces larger frames is refused before its first frame,
    and a frame over the bound ends the video without reaching the
    algorithm."""

    @pytest.fixture
    def bound(self, worker):
        saved = worker.tasks.MAX_IMAGE_PIXELS
        worker.tasks.MAX_IMAGE_PIXELS = 1_000_000
        yield worker
        worker.tasks.MAX_IMAGE_PIXELS = saved

    @pytest.mark.parametrize("task", ["detect_video_task", "start_video_detection_task"])
    @pytest.mark.parametrize("size, setting, refused", [
        ((1200, 1000), 1_000_000, True),
        ((1002, 1000), 1_000_000, True),
        ((1000, 1000), 1_000_000, False),  # "more than": the bound itself passes
        ((1200, 1000), 1_200_000, False),
        ((1200, 1000), None, False),  # none: the default, 1 << 27
        ((64, 48), 3071, True),
    ])
    def test_the_announced_size_against_the_setting(self, bound, task, size, setting, refused):
        path = bound.write_video(bound.inputs / "large.avi", 3, size)
        bound.tasks.MAX_IMAGE_PIXELS = setting
        bound.on_device()
        getattr(bound.tasks, task)("large.avi")
        if refused:
            width, height = size
            assert bound.logger.events == [
                ("error", f"video large.avi has {width} x {height} pixels, more than the {setting} allowed.")]
            assert bound.algorithm.calls == []
            assert bound.tasks.iterator_video is None and bound.tasks.detecting is False
            assert open_files(path) == []
        else:
            assert bound.algorithm.names() == ["detect"] * 3
            assert bound.algorithm.calls[0][1] == ((size[1], size[0], 3),)

    def test_a_refused_start_leaves_the_running_capture(self, bound, video):
        """Refused like a missing file: the earlier run's capture stays."""
        bound.write_video(bound.inputs / "large.avi", 3, LARGE)
        bound.on_device()
        bound.tasks.start_video_detection_task("clip.avi")
        first = bound.tasks.iterator_video
        bound.logger.events.clear()
        bound.tasks.start_video_detection_task("large.avi")
        assert bound.logger.events == [
            ("error", "video large.avi has 1200 x 1000 pixels, more than the 1000000 allowed.")]
        assert bound.tasks.iterator_video is first and first.isOpened()
        assert open_files(bound.inputs / "large.avi") == []

    def test_frames_that_change_size_reach_the_algorithm_unbounded(self, worker):
        """The test video itself: without a setting every frame arrives at
        its own size (the default bound is far above them)."""
        name = write_sequence(worker.inputs, [SMALL, SMALL, LARGE, SMALL])
        worker.on_device()
        worker.tasks.detect_video_task(name)
        assert [c[1][0] for c in worker.algorithm.calls] == [(48, 64, 3), (48, 64, 3), (1000, 1200, 3), (48, 64, 3)]

    @pytest.mark.parametrize("sizes, passed", [
        ([SMALL, SMALL, LARGE, SMALL], 2),  # grows mid-way
        ([SMALL, LARGE, LARGE], 1),  # announced smaller than its later frames
    ])
    def test_a_frame_over_the_bound_ends_the_one_shot_video(self, bound, sizes, passed):
        name = write_sequence(bound.inputs, sizes)
        bound.on_device()
        bound.tasks.detect_video_task(name)
        assert bound.algorithm.names() == ["detect"] * passed
        assert all(c[1][0] == (48, 64, 3) for c in bound.algorithm.calls)
        assert bound.logger.names() == ["detected"] * passed + ["error", "video_ended"]
        assert bound.logger.events[passed] == (
            "error", f"video {name} has a frame of 1200 x 1000 pixels, more than the 1000000 allowed.")
        assert [f for f in psutil.Process().open_files() if f.path.startswith(str(bound.inputs))] == []

    @pytest.mark.parametrize("sizes, passed", [
        ([SMALL, SMALL, LARGE, SMALL], 2),
        ([SMALL, LARGE, LARGE], 1),
    ])
    def test_a_frame_over_the_bound_ends_the_pausable_run(self, bound, sizes, passed):
        """The run ends with the error and gives up its capture: nothing
        reads past the refused frame."""
        name = write_sequence(bound.inputs, sizes)
        bound.on_device()
        bound.tasks.start_video_detection_task(name)
        assert bound.algorithm.names() == ["detect"] * passed
        assert bound.logger.names() == ["video_loaded"] + ["detected"] * passed + ["error"]
        assert bound.logger.events[-1] == (
            "error", f"video {name} has a frame of 1200 x 1000 pixels, more than the 1000000 allowed.")
        assert bound.tasks.detecting is False
        capture = bound.tasks.iterator_video
        assert not capture.isOpened() and capture.read() == (False, None)

    @pytest.mark.parametrize("task", ["detect_video_task", "start_video_detection_task"])
    def test_a_refused_video_takes_no_frame_memory(self, worker, task):
        """A 360 KB MJPG video of one 8000 x 6000 frame (144 MB once decoded
        in colour), refused under a bound of 1,000,000 pixels by a worker in
        a process of its own: the peak of that process's memory stays about
        where it was, where a decoded frame would raise it by some 350 MB."""
        worker.write_video(worker.inputs / "huge.avi", 1, (8000, 6000))
        out = subprocess.run([sys.executable, "-c", RUN_AND_MEASURE, str(worker.inputs) + "/", task, "huge.avi",
                              "1000000"],
                             capture_output=True, text=True, timeout=120)
        assert out.returncode == 0, out.stderr
        *events, growth = out.stdout.splitlines()
        assert events == ["error video huge.avi has 8000 x 6000 pixels, more than the 1000000 allowed."]
        assert int(growth) < 64 * 1024, f"the peak memory grew by {int(growth) // 1024} MB"

    def test_the_setting_is_read_at_each_call(self, bound):
        name = write_sequence(bound.inputs, [SMALL, LARGE])
        bound.on_device()
        bound.tasks.MAX_IMAGE_PIXELS = 1_200_000
        bound.tasks.detect_video_task(name)
        assert bound.algorithm.names() == ["detect"] * 2
        bound.tasks.MAX_IMAGE_PIXELS = 1_199_999
        bound.tasks.detect_video_task(name)
        assert bound.algorithm.names() == ["detect"] * 3


class TestFork:
    def test_a_forked_child_runs_videos_while_the_parent_has_a_paused_run(self, worker, video):
        """The child gets none of the parent's threads: its copy of the paused
        run's capture counts as released, and it runs its own videos."""
        worker.on_device()
        worker.logger.on_detected = lambda d: d[0]["index"] == 1 and worker.tasks.pause_video_detection_task()
        run = Run(worker.tasks.start_video_detection_task, "clip.avi")
        worker.logger.wait_for(lambda events: len(events) == 3)
        time.sleep(0.1)  # the run is asleep in its wait
        parent_capture = worker.tasks.iterator_video

        pid = os.fork()
        if pid == 0:  # the child: report through the exit status only
            code = 1
            try:
                worker.logger.events.clear()
                worker.logger.on_detected = None
                assert not parent_capture.isOpened()
                worker.tasks.start_video_detection_task("clip.avi")
                worker.tasks.detect_video_task("clip.avi")
                assert worker.logger.indexes() == list(range(FRAMES)) * 2
                assert worker.tasks.unload() == {"status": "ok"}
                code = 0
            finally:
                os._exit(code)
        deadline = time.monotonic() + 30
        while True:
            done, status = os.waitpid(pid, os.WNOHANG)
            if done:
                break
            if time.monotonic() > deadline:
                os.kill(pid, 9)
                os.waitpid(pid, 0)
                pytest.fail("the forked child hung")
            time.sleep(0.05)
        assert os.waitstatus_to_exitcode(status) == 0
        # the parent's run goes on as before
        assert parent_capture.isOpened()
        worker.tasks.resume_video_detection_task()
        run.finish()
        assert worker.logger.indexes() == list(range(FRAMES))


class Gate:
    """A TCP relay to the local Redis server that can be shut: while shut it
    takes connections and drops them at once, as a server that went away
    would, and counts them; the connections it relayed are cut when it shuts.
    Once muted it is a server that stopped answering: it takes connections
    and holds them, and relays nothing more either way."""

    def __init__(self, port):
        import socket

        self.port = port
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.address = self.listener.getsockname()
        self.open = True
        self.muted = False
        self.dropped = 0
        self.relayed = []
        self.held = []
        self.changed = threading.Condition()
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        import socket

        while True:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            with self.changed:
                if self.muted:
                    self.held.append(client)
                    continue
                if not self.open:
                    client.close()
                    self.dropped += 1
                    self.changed.notify_all()
                    continue
                server = socket.create_connection(("127.0.0.1", self.port))
                self.relayed += [client, server]
            for a, b in ((client, server), (server, client)):
                threading.Thread(target=self._pump, args=(a, b), daemon=True).start()

    def _pump(self, source, target):
        import socket

        try:
            while data := source.recv(65536):
                if not self.muted:
                    target.sendall(data)
        except OSError:
            pass
        for s in (source, target):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def shut(self):
        import socket

        with self.changed:
            self.open = False
            for s in self.relayed:
                try:
                    s.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
            self.relayed = []

    def reopen_after(self, dropped):
        """Opens again once `dropped` connections were turned away."""
        with self.changed:
            assert self.changed.wait_for(lambda: self.dropped >= dropped, 20), self.dropped
            self.open = True

    def mute(self):
        self.muted = True

    def close(self):
        self.shut()
        self.listener.close()
        for s in self.held:
            s.close()


class TestMessageQueueAway:
    """The worker's publishing client through a gate to the local Redis
    server; a listener reads the channel straight from the server."""

    @pytest.fixture
    def queue(self, worker, redis_url):
        import uuid

        import redis

        gate = Gate(6379)
        channel = "velto-test-" + uuid.uuid4().hex
        listener = redis.Redis.from_url(redis_url).pubsub()
        listener.subscribe(channel)
        deadline = time.monotonic() + 20
        while (m := listener.get_message(timeout=0.5)) is None or m["type"] != "subscribe":
            assert time.monotonic() < deadline, "not subscribed"
        client = type(worker.tasks.sio)(f"redis://{gate.address[0]}:{gate.address[1]}/0", channel=channel,
                                        write_only=True)
        worker.tasks.logger = worker.tasks.ObjectDetectionWebsocketLogger(client)
        saved = getattr(worker.tasks, "PUBLISH_TIMEOUT", None)

        def received(until):
            import json

            events = []
            deadline = time.monotonic() + 20
            while not until(events) and time.monotonic() < deadline:
                m = listener.get_message(timeout=0.5)
                if m is not None and m["type"] == "message":
                    events.append(json.loads(m["data"]))
            return [(e["event"], *e["data"]) for e in events]

        yield gate, received
        worker.tasks.PUBLISH_TIMEOUT = saved
        gate.close()
        listener.close()

    def test_frames_published_while_redis_is_away_wait_for_it(self, worker, video, queue):
        gate, received = queue
        worker.tasks.PUBLISH_TIMEOUT = 30
        detect = worker.algorithm.detect

        def away_at_fifth(frame):
            result = detect(frame)
            if result[0]["index"] == 4:
                gate.shut()
                threading.Thread(target=gate.reopen_after, args=(2,), daemon=True).start()
            return result

        worker.algorithm.detect = away_at_fifth
        worker.on_device()
        assert worker.tasks.detect_video_task("clip.avi") is None
        events = received(lambda events: events and events[-1]["event"] == "video_ended")
        assert [e[1][0]["index"] for e in events[:-1]] == list(range(FRAMES))
        assert [e[0] for e in events] == ["detected"] * FRAMES + ["video_ended"]
        assert gate.dropped >= 2

    @pytest.mark.parametrize("task", ["detect_video_task", "start_video_detection_task"])
    def test_redis_away_for_too_long_fails_the_task(self, worker, video, queue, task):
        gate, received = queue
        worker.tasks.PUBLISH_TIMEOUT = 0.5
        detect = worker.algorithm.detect

        def away_at_fifth(frame):
            result = detect(frame)
            if result[0]["index"] == 4:
                gate.shut()
            return result

        worker.algorithm.detect = away_at_fifth
        worker.on_device()
        with pytest.raises(ConnectionError) as failure:
            getattr(worker.tasks, task)("clip.avi")
        assert isinstance(failure.value, worker.tasks.PublishError)
        assert worker.algorithm.names().count("detect") == 5  # no frame read after it
        assert gate.dropped >= 1
        assert open_files(video) == [] or task == "start_video_detection_task"

    @pytest.mark.parametrize("silent_from_frame", [0, 4])
    def test_a_redis_that_never_answers_fails_the_task_within_the_bound(self, worker, video, queue,
                                                                        silent_from_frame):
        """Redis takes the connection (or keeps the open one) and never
        answers: the task fails about PUBLISH_TIMEOUT seconds after Redis
        went silent, not a socket time-out or more later."""
        gate, received = queue
        worker.tasks.PUBLISH_TIMEOUT = 2
        detect = worker.algorithm.detect
        silent_since = []

        def silent_from(frame):
            result = detect(frame)
            if result[0]["index"] == silent_from_frame:
                gate.mute()
                silent_since.append(time.monotonic())
            return result

        worker.algorithm.detect = silent_from
        worker.on_device()
        with pytest.raises(worker.tasks.PublishError, match="^couldn't publish to Redis: no answer for 2 s$"):
            worker.tasks.detect_video_task("clip.avi")
        waited = time.monotonic() - silent_since[0]
        assert waited < worker.tasks.PUBLISH_TIMEOUT + 1.5, waited  # a generous margin: a hang check
        assert worker.algorithm.names().count("detect") == silent_from_frame + 1
        assert [e[1][0]["index"] for e in received(lambda events: len(events) >= silent_from_frame)] == \
            list(range(silent_from_frame))
