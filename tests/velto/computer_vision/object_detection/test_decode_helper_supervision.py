"""The decode helpers as processes that the caller does not trust: a decode
past its deadline, a helper stopped, silent, killed from outside or lying
in its answer, what a helper prints, the helpers a burst starts and keeps,
and the caller's pool and control lock while decodes wait.  Real helpers
(the session image's interpreter, the worker's executable), real signals,
and a stand-in helper that speaks the wire and lies."""
import asyncio
import concurrent.futures
import json
import os
import signal
import subprocess
import sys
import threading
import time

import cv2
import numpy as np
import pytest

from emulator.http_routes import add_file
from decode_probes import noise
from hostile_images import BOUND, jpeg_repeated_scans
from velto.__internal import _core
from velto.computer_vision.object_detection.utils import url_image

# A deadline made short: 3 s for any bound (the default takes 2.5 s more a
# million pixels of the bound).
SHORT = 0.0


@pytest.fixture(scope="module")
def slow_jpeg():
    """1000 x 1000 pixels that take the decoder half a minute or more."""
    return jpeg_repeated_scans()


def png(pixels, level=3):
    return cv2.imencode(".png", pixels, [cv2.IMWRITE_PNG_COMPRESSION, level])[1].tobytes()


def children():
    """The live child processes of this process: {pid: its executable}."""
    found = {}
    for task in os.listdir("/proc/self/task"):
        try:
            with open(f"/proc/self/task/{task}/children") as f:
                pids = [int(p) for p in f.read().split()]
        except OSError:
            continue
        for pid in pids:
            try:
                found[pid] = os.readlink(f"/proc/{pid}/exe")
            except OSError:
                pass
    return found


def helpers(kind):
    """This process's decode helpers of one kind ("session": interpreters,
    "worker": the worker's executable)."""
    python = os.path.realpath(sys.executable)
    return {pid for pid, exe in children().items()
            if (exe == python if kind == "session" else exe.endswith("/image_decoder"))}


def state(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0]
    except OSError:
        return None


def decode(data, bound=BOUND, helper=None, **settings):
    """The core's decode of `data` in the helper (the session image's by
    default), in a loop of its own."""
    async def run():
        return await _core._decode_image(data, bound, cv2.IMREAD_COLOR, helper or url_image._helper_command(),
                                         **settings)
    return asyncio.run(run())


def in_thread(fn, *args, **kwargs):
    """Runs fn(*args, **kwargs) in a thread of its own: a future of its
    result."""
    pool = concurrent.futures.ThreadPoolExecutor(1)
    future = pool.submit(fn, *args, **kwargs)
    pool.shutdown(wait=False)
    return future


def started_helper(kind, before, timeout=10):
    """The one helper of `kind` that is not in `before`, once it started."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        new = helpers(kind) - before
        if new:
            (pid,) = new
            return pid
        time.sleep(0.01)
    raise AssertionError(f"no {kind} helper started")


# -------------------------------------------------------- the deadline --

@pytest.fixture
def session(platform, monkeypatch):
    """Loads of the session image under the bound: load(name, data) gives
    the array, or raises what load raised."""
    monkeypatch.setattr(url_image, "MAX_IMAGE_PIXELS", BOUND)

    def load(name, data):
        image = url_image.URLImage(add_file(platform, name, data))
        asyncio.run(image.download())
        return asyncio.run(image.load())
    return load


@pytest.fixture
def detect(worker, monkeypatch):
    """`detect` under the bound: detect(name, data) gives the array the
    algorithm was handed, or the error text."""
    monkeypatch.setattr(worker.tasks, "MAX_IMAGE_PIXELS", BOUND)
    seen = []
    worker.algorithm.detect = lambda image: seen.append(image.copy()) or []
    worker.on_device()

    def run(name, data):
        (worker.inputs / name).write_bytes(data)
        result = worker.tasks.detect(name)
        return seen.pop() if result == [] else result["error"]
    run.worker = worker
    return run


@pytest.mark.parametrize("path", ["session", "detect"])
def test_a_decode_past_its_deadline_ends_with_a_clear_error(path, request, slow_jpeg):
    """The default deadline: the file ends within 15 s, with an error that
    says why, and the next image decodes as its decoder reads it."""
    honest = png(noise(300, 400))
    load = request.getfixturevalue(path)
    start = time.monotonic()
    if path == "session":
        with pytest.raises(url_image.ImageDecodeError) as error:
            load("slow.jpg", slow_jpeg)
        message = str(error.value)
    else:
        message = load("slow.jpg", slow_jpeg)
    took = time.monotonic() - start
    print(f"{path}: ended after {took:.1f} s: {message}")
    assert took < 15 and "longer than" in message, (took, message)
    assert np.array_equal(load("honest.png", honest), cv2.imdecode(np.frombuffer(honest, np.uint8), cv2.IMREAD_COLOR))


def test_decodes_that_wait_leave_the_pool_and_other_decodes_room(slow_jpeg):
    """Eight decodes of the slow file in flight: the pool's other work runs
    at once, and an honest image's decode ends within 20 s of its start."""
    import _velto_coretest as coretest

    honest = png(noise(200, 300))

    async def run():
        slow = [asyncio.ensure_future(_core._decode_image(slow_jpeg, BOUND, cv2.IMREAD_COLOR,
                                                          url_image._helper_command(), seconds_per_megapixel=SHORT))
                for _ in range(8)]
        await asyncio.sleep(0.5)
        start = time.monotonic()
        assert await asyncio.wait_for(coretest.pool_sleep(0.01, 7), 60) == 7
        other = time.monotonic() - start
        start = time.monotonic()
        status, image = await asyncio.wait_for(_core._decode_image(honest, BOUND, cv2.IMREAD_COLOR,
                                                                   url_image._helper_command()), 120)
        waited = time.monotonic() - start
        outcomes = await asyncio.gather(*slow)
        return other, waited, status, image, outcomes

    other, waited, status, image, outcomes = asyncio.run(run())
    print(f"pool job after {other:.2f} s, honest decode after {waited:.1f} s; slow ones: {outcomes[0]}")
    assert other < 1 and waited < 20, (other, waited)
    assert status == "ok" and np.array_equal(image, cv2.imdecode(np.frombuffer(honest, np.uint8), cv2.IMREAD_COLOR))
    assert {s for s, _ in outcomes} == {"timed out"}


# ------------------------------------------------ stopped, silent, killed --

def stop_and_decode(kind, load, data, when):
    """Stops helpers of `kind`: when `when` is "idle", all of them, idle after
    a first load, then loads `data`; else the one that decodes `data` (the
    one running), in the middle of the load.  Gives what the load gave, how
    long it took, and the states of the stopped helpers afterwards (None:
    gone); those still stopped are killed."""
    load("first.png", png(noise(20, 30)))
    start = time.monotonic()
    if when == "idle":
        stopped = helpers(kind)
        for pid in stopped:
            os.kill(pid, signal.SIGSTOP)
        future = in_thread(load, "again.png", data)
    else:
        future = in_thread(load, "slow.jpg", data)
        time.sleep(0.5)
        stopped = {pid for pid in helpers(kind) if state(pid) == "R"}
        for pid in stopped:
            os.kill(pid, signal.SIGSTOP)
    try:
        outcome = future.result(60)
    except Exception as error:  # the session's load raises
        outcome = error
    took = time.monotonic() - start
    left = [state(pid) for pid in stopped]
    for pid in stopped:
        if state(pid) == "T":
            os.kill(pid, signal.SIGKILL)
    return outcome, took, left


@pytest.mark.parametrize("when", ["idle", "mid-decode"])
@pytest.mark.parametrize("path", ["session", "detect"])
def test_a_stopped_helper_is_ended_and_replaced(path, when, request, slow_jpeg, monkeypatch):
    """A helper found stopped (SIGSTOP) is ended: one idle is replaced, one
    stopped in the middle of a decode ends that decode with an error that
    says so.  The next image decodes, pixel for pixel."""
    load = request.getfixturevalue(path)
    module = url_image if path == "session" else load.worker.tasks
    monkeypatch.setattr(module, "DECODE_SECONDS_PER_MEGAPIXEL", SHORT, raising=False)
    kind = "session" if path == "session" else "worker"
    honest = png(noise(300, 400))
    data = honest if when == "idle" else slow_jpeg
    outcome, took, left = stop_and_decode(kind, load, data, when)
    print(f"{path}, stopped {when}: {took:.1f} s, {str(outcome)[:200]!r}, the stopped helpers: {left}")
    # Idle helpers of other kinds (other tests' decodes) stay as they are.
    assert took < 15 and (None in left or "Z" in left) and (when == "idle" or "T" not in left), (took, left)
    expected = cv2.imdecode(np.frombuffer(honest, np.uint8), cv2.IMREAD_COLOR)
    if when == "idle":
        assert isinstance(outcome, np.ndarray) and np.array_equal(outcome, expected)
    else:
        assert "stopped" in str(outcome), outcome
    assert np.array_equal(load("honest.png", honest), expected)


def test_detect_waits_for_no_decode_to_move_the_algorithm(detect, slow_jpeg, monkeypatch):
    """A decode under way holds no lock of the control tasks: `to_cpu` and
    `unload` answer at once, and a detection whose algorithm was unloaded
    meanwhile is refused."""
    tasks = detect.worker.tasks
    monkeypatch.setattr(tasks, "DECODE_SECONDS_PER_MEGAPIXEL", SHORT, raising=False)
    future = in_thread(detect, "slow.jpg", slow_jpeg)
    time.sleep(0.5)
    start = time.monotonic()
    moved = tasks.to_cpu()
    unloaded = tasks.unload()
    took = time.monotonic() - start
    outcome = future.result(60)
    print(f"to_cpu and unload after {took:.2f} s; the detection: {outcome}")
    assert took < 1 and "unload" in moved["error"] and unloaded == {"status": "ok"}, (took, moved, unloaded)
    assert "longer than" in outcome or "send the algorithm" in outcome


def test_a_helper_that_never_answers_is_ended_at_the_deadline():
    """An interpreter that ignores the helper's code and sleeps."""
    silent = [sys.executable, "-c", "import time; time.sleep(600)"]
    before = helpers("session")
    start = time.monotonic()
    future = in_thread(decode, png(noise(20, 30)), BOUND, silent, seconds_per_megapixel=SHORT)
    pid = started_helper("session", before)
    status, message = future.result(60)
    took = time.monotonic() - start
    print(f"{took:.1f} s: {status}: {message}")
    assert status == "failed" and "no answer" in message and took < 15
    assert state(pid) is None


@pytest.mark.parametrize("path", ["session", "detect"])
def test_a_helper_killed_from_outside_is_a_failed_decode(path, request, monkeypatch):
    """A 16 Mpx image under the default bound, its helper killed (SIGKILL)
    in the middle of the decode: the decode fails and says so, and is not
    taken for an image too large; the session keeps the file for another
    try, which decodes it."""
    load = request.getfixturevalue(path)
    module = url_image if path == "session" else load.worker.tasks
    monkeypatch.setattr(module, "MAX_IMAGE_PIXELS", 1 << 27)
    kind = "session" if path == "session" else "worker"
    big = png(noise(4000, 4000), level=1)
    load("warm.png", png(noise(20, 30)))
    images = []
    if path == "session":
        real = url_image.URLImage

        def keep(url):
            images.append(real(url))
            return images[-1]
        monkeypatch.setattr(url_image, "URLImage", keep)
    future = in_thread(load, "big.png", big)
    time.sleep(0.15)
    for pid in helpers(kind):
        os.kill(pid, signal.SIGKILL)
    try:
        outcome = future.result(60)
    except Exception as error:
        outcome = error
    print(f"{path}: {type(outcome).__name__}: {str(outcome)[:300]}")
    assert "killed" in str(outcome) and "too large" not in str(outcome), outcome
    if path == "session":
        assert not isinstance(outcome, url_image.ImageDecodeError)
        (image,) = images
        assert os.path.exists(image.path) and image.downloaded
        again = asyncio.run(image.load())
        assert np.array_equal(again, cv2.imdecode(np.frombuffer(big, np.uint8), cv2.IMREAD_COLOR))


# ------------------------------------------------------- lying answers --

# A helper that speaks the wire and lies in its answer: argv[1] names the
# lie.  Its answer is "ok" with these rows, cols, channels, depth, dims and
# bytes, and its pixels' memfd made `memory` bytes long.
LIAR = r"""
import os, socket, struct, sys
REQUEST, REPLY = struct.Struct("=IiQQQQII"), struct.Struct("=IiiiiiiiQ")
LIES = {
    "more bytes than the memory holds": (1000, 1000, 3, 0, 3, 3_000_000, 4096),
    "bytes that are not rows x cols x channels": (10, 10, 3, 0, 3, 4096, 4096),
    "a depth of no pixel type": (10, 10, 3, 9, 3, 300, 4096),
    "channels out of range": (10, 10, 0, 0, 3, 0, 4096),
    "dims that do not match the channels": (10, 10, 3, 0, 7, 300, 4096),
    "more pixels than the bound": (2000, 1000, 1, 0, 2, 2_000_000, 2_000_000),
    "a negative size": (-10, -10, 1, 0, 2, 100, 4096),
}
rows, cols, channels, depth, dims, size, memory = LIES[sys.argv[1]]
sock = socket.socket(fileno=3)
while True:
    message, fds, _, _ = socket.recv_fds(sock, REQUEST.size, 2)
    if not message:
        break
    magic = REQUEST.unpack(message)[0]
    os.ftruncate(fds[1], memory)
    sock.send(REPLY.pack(magic, 0, rows, cols, channels, depth, dims, 0, size))
    for fd in fds:
        os.close(fd)
"""

LIES = ["more bytes than the memory holds", "bytes that are not rows x cols x channels", "a depth of no pixel type",
        "channels out of range", "dims that do not match the channels", "more pixels than the bound",
        "a negative size"]

# The caller: decodes with the liar, looks at the array it got (as any
# caller would), then decodes with the real helper.
LIED_TO = r"""
import asyncio, sys, cv2, numpy as np
from velto.__internal import _core
from velto.computer_vision.object_detection.utils import url_image
liar = [sys.executable, "-c", sys.argv[1], sys.argv[2]]
small = cv2.imencode(".png", np.full((8, 8, 3), 50, np.uint8))[1].tobytes()

async def decode(helper):
    return await _core._decode_image(small, 1_000_000, cv2.IMREAD_COLOR, helper)

status, value = asyncio.run(decode(liar))
if status == "ok":
    value = f"an array of {value.shape} summing to {int(value.sum())}"
print(status, value, _core._decode_helpers())
print(asyncio.run(decode(url_image._helper_command()))[0])
"""


@pytest.mark.parametrize("lie", LIES)
def test_a_helper_that_lies_in_its_answer_fails_the_decode(lie):
    out = subprocess.run([sys.executable, "-c", LIED_TO, LIAR, lie], capture_output=True, text=True, timeout=60)
    print(out.returncode, out.stdout, out.stderr[-500:])
    assert out.returncode == 0, f"the caller ended with {out.returncode}"
    told, after = out.stdout.splitlines()
    assert told.startswith("failed ") and told.endswith(" []") and after == "ok", told


# ------------------------------------------------- what a helper prints --

def test_what_a_helper_prints_goes_into_the_error(capfd):
    """A helper that cannot serve says why on its standard error: the error
    the caller gets tells it, the caller's own standard error does not."""
    failing = [sys.executable, "-c", "import sys; sys.stderr.buffer.write(b'no decoder here \\xff\\n' * 3); sys.exit(3)"]
    status, message = decode(png(noise(20, 30)), BOUND, failing)
    out, err = capfd.readouterr()
    assert status == "failed" and "exited with status 3" in message and "no decoder here ?" in message, message
    assert "no decoder here" not in err


def test_changes_of_the_module_path_start_no_more_helpers(monkeypatch):
    """Each change of sys.path made a helper of its own for the session
    image, kept until exit."""
    data = png(noise(20, 30))

    def decode_in_session():
        return asyncio.run(url_image._bounded_decode(data, BOUND))[0]

    assert decode_in_session() == "ok"
    before = helpers("session")
    for k in range(5):
        monkeypatch.setattr(sys, "path", sys.path + [f"/nonexistent/{k}"])
        assert decode_in_session() == "ok"
    started = helpers("session") - before
    assert len(started) == 0, f"{len(started)} more helpers"


# --------------------------------------------- bursts and idle helpers --

# Appends its pid to the file argv[1], then becomes the session's helper.
COUNTED = "import os, sys; open(sys.argv[1], 'a').write(f'{os.getpid()}\\n'); " \
          "os.execv(sys.executable, [sys.executable] + sys.argv[2:])"


def test_a_burst_starts_no_more_helpers_than_decode_at_once(tmp_path):
    """32 threads decoding at once: helpers beyond those that may decode at
    once were started and killed by the dozen."""
    starts = tmp_path / "starts"
    helper = [sys.executable, "-c", COUNTED, str(starts)] + url_image._helper_command()[1:]
    data = png(noise(60, 80))

    def burst(_):
        return [decode(data, BOUND, helper)[0] for _ in range(10)]

    with concurrent.futures.ThreadPoolExecutor(32) as pool:
        outcomes = [s for run in pool.map(burst, range(32)) for s in run]
    started = starts.read_text().split()
    print(f"{len(started)} helpers started for {len(outcomes)} decodes")
    assert set(outcomes) == {"ok"} and len(started) <= 3  # three decode at once


# A burst of decodes in a fresh process, with an idle time of 1 s; then what
# is left 3 s later: the helpers, and the memfds that pixels came back in.
IDLE = r"""
import asyncio, concurrent.futures, os, sys, time, cv2, numpy as np
from velto.__internal import _core
from velto.computer_vision.object_detection.utils import url_image
data = cv2.imencode(".png", np.random.default_rng(1).integers(0, 256, (200, 300, 3), np.uint8))[1].tobytes()

async def decode():
    return await _core._decode_image(data, 1_000_000, cv2.IMREAD_COLOR, url_image._helper_command(), idle_seconds=1)

with concurrent.futures.ThreadPoolExecutor(8) as pool:
    assert set(pool.map(lambda _: asyncio.run(decode())[0], range(32))) == {"ok"}
busy = len(_core._decode_helpers())
time.sleep(3)

def pixels():
    for fd in os.listdir("/proc/self/fd"):
        try:
            yield "velto-pixels" in os.readlink(f"/proc/self/fd/{fd}")
        except OSError:
            pass

print(busy, len(_core._decode_helpers()), sum(pixels()))
"""


def test_idle_helpers_end_and_give_their_memory_back():
    """After a burst, the helpers end once idle for the idle time, and the
    memory the pixels came back in is let go."""
    out = subprocess.run([sys.executable, "-c", IDLE], capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr[-2000:]
    busy, left, memfds = map(int, out.stdout.split())
    print(f"{busy} helpers after the burst; 3 s later {left} helpers and {memfds} memfds of pixels")
    assert busy > 0 and (left, memfds) == (0, 0)


def memory_cgroup(name, limit):
    """A memory cgroup of `limit` bytes below this process's own (cgroup v1
    or v2): its folder, or None when none can be made here."""
    with open("/proc/self/cgroup") as f:
        lines = [line.rstrip("\n").split(":", 2) for line in f]
    places = [(f"/sys/fs/cgroup/memory{path}", "memory.limit_in_bytes") for _, kinds, path in lines
              if "memory" in kinds.split(",")]
    places += [(f"/sys/fs/cgroup{path}", "memory.max") for number, kinds, path in lines if number == "0"]
    for parent, setting in places:
        folder = os.path.join(parent, name)
        try:
            os.mkdir(folder)
        except OSError:
            continue
        try:
            with open(os.path.join(folder, setting), "w") as f:
                f.write(str(limit))
            return folder
        except OSError:
            os.rmdir(folder)
    return None


# Four threads decoding a 9 Mpx WebP through the session image, ten each:
# how many decodes worked, and how many failed.
CROWDED = r"""
import asyncio, threading, cv2, numpy as np
from velto.computer_vision.object_detection.utils import url_image
pixels = np.random.default_rng(1).integers(0, 256, (3000, 3000, 3), np.uint8)
data = cv2.imencode(".webp", pixels)[1].tobytes()
done, failed = [], []

def work():
    for _ in range(10):
        try:
            done.append(asyncio.run(url_image._bounded_decode(data, 1 << 27))[0] == "ok")
        except RuntimeError as error:
            failed.append(str(error))

threads = [threading.Thread(target=work) for _ in range(4)]
for thread in threads:
    thread.start()
for thread in threads:
    thread.join()
print(sum(done), len(failed), failed[:1])
"""


def test_in_a_memory_cgroup_the_kernel_ends_a_helper_rather_than_its_caller():
    """Four threads decoding at once in a 600 MB memory cgroup: the
    kernel's out-of-memory killer took the caller, which held the most
    memory (the pixels of every decode are mapped there)."""
    folder = memory_cgroup(f"velto-test-{os.getpid()}", 600 << 20)
    if folder is None:
        pytest.skip("no memory cgroup can be made here")
    try:
        enter = f'echo $$ > {folder}/cgroup.procs && exec "$@"'
        out = subprocess.run(["sh", "-c", enter, "sh", sys.executable, "-c", CROWDED], capture_output=True,
                             text=True, timeout=300)
    finally:
        os.rmdir(folder)
    print(out.returncode, out.stdout, out.stderr[-300:])
    assert out.returncode == 0, f"the caller ended with {out.returncode}"
    worked, failed, _ = out.stdout.split(" ", 2)
    assert int(worked) + int(failed) == 40


def test_one_list_of_helpers_serves_every_module(detect):
    """The worker tasks' helpers are the process's helpers too."""
    detect("small.png", png(noise(20, 30)))
    assert helpers("worker") and helpers("worker") <= set(_core._decode_helpers())


# ------------------------------------------------ helpers started ahead --

# In a fresh process: the helpers that the side argv[1] has once it is
# ready for images (the worker's weights loaded; the session's decoder
# asked for, twice), then after two decodes of the image argv[2].
AHEAD = r"""
import asyncio, json, os, shutil, sys, time

def helpers():
    found = set()
    for task in os.listdir("/proc/self/task"):
        with open(f"/proc/self/task/{task}/children") as f:
            found |= {int(p) for p in f.read().split()}
    return found

def settled():
    deadline = time.monotonic() + 10
    while not helpers() and time.monotonic() < deadline:
        time.sleep(0.01)
    time.sleep(0.3)  # and no second one comes
    return sorted(helpers())

side, image = sys.argv[1], sys.argv[2]
if side == "worker":
    from velto.computer_vision.object_detection import tasks

    class Algorithm:
        def set_logger(self, logger): pass
        def load_weights(self, weights, device=None): pass
        def to_cpu(self): pass
        def detect(self, image): return list(image.shape)

    folder = os.path.dirname(image)
    tasks.INPUT_FOLDER = folder + "/"
    tasks.deploy(Algorithm())
    ready = [helpers()]
    tasks.load_weights("w", "cpu")
    ready.append(settled())
    tasks.to_cpu()
    shapes = [tasks.detect(os.path.basename(image)) for _ in range(2)]
else:
    from velto.computer_vision.object_detection.utils import url_image
    ready = [helpers()]
    url_image.start_decoder()
    url_image.start_decoder()
    ready.append(settled())

    async def load():
        picture = url_image.URLImage("http://127.0.0.1/image.png")
        shutil.copyfile(image, picture.path)
        picture.downloaded = True
        try:
            return list((await picture.load()).shape)
        finally:
            picture.delete()
    shapes = [asyncio.run(load()) for _ in range(2)]
print(json.dumps({"ready": [sorted(r) for r in ready], "shapes": shapes, "after": sorted(helpers())}))
"""


@pytest.mark.parametrize("side", ["worker", "session"])
def test_a_helper_starts_ahead_of_the_first_decode_and_serves_it(side, tmp_path):
    """Once the side is ready for images, one helper waits for the first
    decode (a cold helper took that decode 0.1 to 0.2 s more); asked for
    again, no second one starts, and the decodes take that one."""
    image = tmp_path / "image.png"
    image.write_bytes(png(noise(20, 30)))
    out = subprocess.run([sys.executable, "-c", AHEAD, side, str(image)], capture_output=True, text=True,
                         timeout=120)
    assert out.returncode == 0, out.stderr[-2000:]
    result = json.loads(out.stdout)
    (none, ahead), after = result["ready"], result["after"]
    assert none == [] and len(ahead) == 1, result
    assert result["shapes"] == [[20, 30, 3]] * 2 and after == ahead, result
