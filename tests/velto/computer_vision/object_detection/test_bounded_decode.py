"""Images decoded within their bound, whatever their file makes a decoder
do: the hostile files of hostile_images.py through the session's image
(`URLImage`) and the worker's `detect`, each in a fresh process whose peak
memory, and that of every process it starts, is measured; the core's
bounded decode itself, with the header reader left out; a helper that
crashes; a file cut or rewritten while `detect` reads it; fork."""
import asyncio
import os
import signal
import subprocess
import sys
import threading
import time

import cv2
import numpy as np
import pytest

from decode_probes import DETECTING, MB, PEAKS, noise, run_measured, small_png, worker_decoder
from emulator.http_routes import add_file
from hostile_images import BOUND, HOSTILE
from image_files import exr_file, tiff
from probes import fork_child, reap
from velto.__internal import _core
from velto.computer_vision.object_detection.utils import url_image

# What a decode of a hostile file may add to the peak memory of any process
# involved.
ALLOWED = 200 * MB


# The session's image: a small image first (the decode helper starts then),
# then the file at argv[1], downloaded and loaded under a bound of argv[3].
SESSION = PEAKS + r"""
import asyncio, sys
from velto.computer_vision.object_detection.utils import url_image
url_image.MAX_IMAGE_PIXELS = int(sys.argv[3])
warm = url_image.URLImage(sys.argv[2])
asyncio.run(warm.download())
asyncio.run(warm.load())
before = peaks()
image = url_image.URLImage(sys.argv[1])
try:
    asyncio.run(image.download())
    outcome = ["decoded", list(asyncio.run(image.load()).shape)]
except url_image.ImageDecodeError as error:
    outcome = [type(error).__name__, str(error)]
report(outcome, before)
"""

# The worker: `detect` of a small image first, then of the file argv[1] (in
# the input folder argv[2]) under a bound of argv[3].
WORKER = PEAKS + DETECTING + r"""
before = peaks()
result = tasks.detect(sys.argv[1])
report(result if isinstance(result, list) else ["error", result["error"]], before)
"""

# The core's bounded decode alone (no header reader): the bytes of argv[1]
# decoded by the helper argv[2] ("session": the interpreter's, else the path
# of an executable) under a bound of argv[3].
DIRECT = PEAKS + r"""
import asyncio, sys, cv2, numpy as np
from velto.__internal import _core
from velto.computer_vision.object_detection.utils import url_image
helper = url_image._helper_command() if sys.argv[2] == "session" else [sys.argv[2]]
bound = int(sys.argv[3])
async def decode(data):
    return await _core._decode_image(data, bound, cv2.IMREAD_COLOR, helper)
warm = cv2.imencode(".png", np.zeros((8, 8, 3), np.uint8))[1].tobytes()
assert asyncio.run(decode(warm))[0] == "ok"
before = peaks()
status, value = asyncio.run(decode(open(sys.argv[1], "rb").read()))
outcome = [status, list(value.shape) if status == "ok" else value]
# the caller goes on: the next decode works
assert asyncio.run(decode(warm))[0] == "ok"
report(outcome, before)
"""


def check_within(result):
    """No process grew past the allowance, and no image over the bound came
    through."""
    growth = {"caller": result["caller"] // MB, "helpers": result["helpers"] // MB}
    print("peak growth (MB):", growth, "outcome:", result["outcome"])
    assert result["caller"] <= ALLOWED and result["helpers"] <= ALLOWED, (growth, result["outcome"])
    if result["outcome"][0] in ("decoded", "ok"):
        height, width = result["outcome"][1][:2]
        assert width * height <= BOUND, result["outcome"]


@pytest.fixture(scope="module", params=list(HOSTILE))
def hostile(request, tmp_path_factory):
    name = request.param
    make, session, worker = HOSTILE[name]
    path = tmp_path_factory.mktemp("hostile") / name
    path.write_bytes(make())
    return path, session, worker


def test_the_session_image_decodes_a_hostile_file_within_the_bound(hostile, platform):
    path, session, _ = hostile
    if not session:
        pytest.skip("the session image's decoder does not read this format")
    warm = add_file(platform, "warm.png", small_png())
    url = add_file(platform, path.name, path.read_bytes())
    check_within(run_measured(SESSION, url, warm, BOUND))


def test_detect_decodes_a_hostile_file_within_the_bound(hostile):
    path, _, worker = hostile
    if not worker:
        pytest.skip("the worker's decoder does not read this format")
    (path.parent / "warm.png").write_bytes(small_png())
    check_within(run_measured(WORKER, path.name, path.parent, BOUND))


@pytest.mark.parametrize("helper", ["session", "worker"])
def test_the_bounded_decode_holds_whatever_the_header_reader_says(hostile, helper):
    """The hostile bytes straight to the decode helpers: the limit holds
    without the header reader's refusals, and the caller goes on."""
    path, session, worker = hostile
    if not (session if helper == "session" else worker):
        pytest.skip("this helper's decoder does not read this format")
    result = run_measured(DIRECT, path, "session" if helper == "session" else worker_decoder(), BOUND)
    check_within(result)
    assert result["outcome"][0] in ("ok", "not an image", "too large")


# ---------------------------------------------------------------- pixels --

SESSION_FORMATS = [".png", ".jpg", ".bmp", ".webp", ".tif", ".gif", ".avif", ".ppm", ".hdr", ".pfm"]
WORKER_FORMATS = [".png", ".jpg", ".bmp", ".webp", ".tif", ".ppm", ".hdr", ".pfm", ".exr"]


@pytest.mark.parametrize("extension", SESSION_FORMATS)
def test_the_session_image_keeps_its_decoders_pixels(platform, extension):
    pixels = noise(48, 64)
    if extension in (".hdr", ".pfm"):
        pixels = pixels.astype(np.float32) / 255
    data = cv2.imencode(extension, pixels)[1].tobytes()
    expected = cv2.imdecode(np.frombuffer(data, np.uint8), cv2.IMREAD_COLOR)
    image = url_image.URLImage(add_file(platform, "image" + extension, data))
    asyncio.run(image.download())
    got = asyncio.run(image.load())
    assert got.dtype == expected.dtype and got.shape == expected.shape and np.array_equal(got, expected)
    got[0, 0] = 1  # the caller's own, as OpenCV's array is
    image.delete()


@pytest.mark.parametrize("extension", WORKER_FORMATS)
def test_detect_keeps_its_decoders_pixels(worker, extension):
    """Lossless formats arrive as written; JPEG as the system OpenCV reads it
    in this process (its imread through the tasks' helper gives the same
    pixels as the helper's imdecode)."""
    seen = []
    worker.algorithm.detect = lambda image: seen.append(image.copy()) or []
    pixels = noise(48, 64)
    if extension in (".hdr", ".pfm"):
        pixels = pixels.astype(np.float32) / 255
    if extension == ".exr":  # the Python OpenCV writes none: black, by hand
        pixels = np.zeros((48, 64, 3), np.uint8)
        (worker.inputs / "a.exr").write_bytes(exr_file(64, 48))
    else:
        assert cv2.imwrite(str(worker.inputs / ("a" + extension)), pixels)
    worker.on_device()
    assert worker.tasks.detect("a" + extension) == []
    (got,) = seen
    assert got.shape == (48, 64, 3) and got.dtype == np.uint8
    if extension == ".exr":
        assert np.array_equal(got, pixels)
    if extension in (".png", ".bmp", ".tif", ".ppm"):
        assert np.array_equal(got, pixels)


def test_decoding_the_same_bytes_twice_in_the_helper_gives_the_same_pixels():
    data = cv2.imencode(".jpg", noise(120, 160))[1].tobytes()

    async def twice():
        helper = url_image._helper_command()
        first = await _core._decode_image(data, BOUND, cv2.IMREAD_COLOR, helper)
        second = await _core._decode_image(data, BOUND, cv2.IMREAD_GRAYSCALE, helper)
        return first, second

    (s1, colour), (s2, grey) = asyncio.run(twice())
    assert (s1, s2) == ("ok", "ok")
    assert np.array_equal(colour, cv2.imdecode(np.frombuffer(data, np.uint8), cv2.IMREAD_COLOR))
    assert grey.shape == (120, 160) and np.array_equal(grey, cv2.imdecode(np.frombuffer(data, np.uint8),
                                                                          cv2.IMREAD_GRAYSCALE))


# -------------------------------------------------------- helper crashes --

def test_a_helper_that_dies_mid_decode_leaves_the_caller_going():
    """The helper is killed (as a crash would end it) while it decodes a
    large image: the decode answers "not an image", a new helper takes the
    next one, and the caller never noticed more."""
    data = cv2.imencode(".png", noise(4000, 4000), [cv2.IMWRITE_PNG_COMPRESSION, 1])[1].tobytes()
    helper = url_image._helper_command()
    kind = "dies mid-decode"  # the test's own helpers
    before = set(_core._decode_helpers())

    async def crash():
        warm = await _core._decode_image(small_png(), BOUND, cv2.IMREAD_COLOR, helper, kind=kind)
        assert warm[0] == "ok"
        (pid,) = set(_core._decode_helpers()) - before
        task = asyncio.ensure_future(_core._decode_image(data, 1 << 27, cv2.IMREAD_COLOR, helper, kind=kind))
        await asyncio.sleep(0.1)
        assert not task.done()
        os.kill(pid, signal.SIGSEGV)
        status, value = await task
        after = await _core._decode_image(small_png(), BOUND, cv2.IMREAD_COLOR, helper, kind=kind)
        return pid, status, after[0], set(_core._decode_helpers()) - before

    pid, status, after, helpers = asyncio.run(crash())
    assert (status, after) == ("not an image", "ok")
    assert pid not in helpers and len(helpers) == 1


def test_a_cancelled_decode_kills_its_helper():
    data = cv2.imencode(".png", noise(4000, 4000), [cv2.IMWRITE_PNG_COMPRESSION, 1])[1].tobytes()
    helper = url_image._helper_command()
    kind = "cancelled"  # the test's own helpers
    before = set(_core._decode_helpers())

    async def cancel():
        await _core._decode_image(small_png(), BOUND, cv2.IMREAD_COLOR, helper, kind=kind)
        (pid,) = set(_core._decode_helpers()) - before
        task = asyncio.ensure_future(_core._decode_image(data, 1 << 27, cv2.IMREAD_COLOR, helper, kind=kind))
        await asyncio.sleep(0.1)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        return pid

    pid = asyncio.run(cancel())
    assert pid not in _core._decode_helpers() and not os.path.exists(f"/proc/{pid}")


def test_a_helper_that_cannot_start_fails_the_decode_plainly(tmp_path):
    async def decode(helper):
        return await _core._decode_image(small_png(), BOUND, cv2.IMREAD_COLOR, helper)

    status, message = asyncio.run(decode([str(tmp_path / "missing")]))
    assert status == "failed" and "could not be started" in message
    status, message = asyncio.run(decode([sys.executable, "-c", "raise SystemExit(3)"]))
    assert status == "failed" and "exited with status 3" in message


# ------------------------------------------------- the file under detect --

def big_tiff(side):
    """An uncompressed grey TIFF of side x side pixels (side * side bytes)."""
    return tiff(side, side)


CUT_AND_DETECT = r"""
import os, sys, threading, time
from velto.computer_vision.object_detection import tasks

class Algorithm:
    def set_logger(self, logger): pass
    def load_weights(self, weights, device=None): pass
    def to_cpu(self): pass
    def detect(self, image): return list(image.shape)

folder, rounds = sys.argv[1], int(sys.argv[2])
data = open(os.path.join(folder, "source.tif"), "rb").read()
tasks.INPUT_FOLDER = folder + "/"
tasks.MAX_IMAGE_PIXELS = 1 << 27
tasks.deploy(Algorithm()); tasks.load_weights("w", "cpu"); tasks.to_cpu()
path = os.path.join(folder, "big.tif")
for k in range(rounds):
    with open(path, "wb") as f:
        f.write(data)
    # the file is cut to its header a moment after the read begins
    cut = threading.Timer(0.002 * (k % 10), lambda: os.truncate(path, 512))
    cut.start()
    tasks.detect("big.tif")
    cut.join()
print("survived", rounds)
"""


def test_a_file_cut_while_detect_reads_it_cannot_crash_the_worker(tmp_path):
    """The decoder mapped the file in the worker: a cut while it read ended
    the worker with SIGBUS.  Only the helper maps it now."""
    (tmp_path / "source.tif").write_bytes(big_tiff(8000))
    out = subprocess.run([sys.executable, "-c", CUT_AND_DETECT, str(tmp_path), "20"], capture_output=True,
                         text=True, timeout=300)
    assert out.returncode == 0 and out.stdout.strip() == "survived 20", (out.returncode, out.stderr[-2000:])


REWRITE_AND_DETECT = PEAKS + r"""
import os, subprocess, sys
from velto.computer_vision.object_detection import tasks

class Algorithm:
    def set_logger(self, logger): pass
    def load_weights(self, weights, device=None): pass
    def to_cpu(self): pass
    def detect(self, image): return list(image.shape)

folder, rounds, bound = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
tasks.INPUT_FOLDER = folder + "/"
tasks.MAX_IMAGE_PIXELS = bound
tasks.deploy(Algorithm()); tasks.load_weights("w", "cpu"); tasks.to_cpu()
path = os.path.join(folder, "a.png")
with open(path, "wb") as f:
    f.write(open(os.path.join(folder, "small.png"), "rb").read())
tasks.detect("a.png")
writer = subprocess.Popen([sys.executable, "-c", REWRITER, folder], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                          text=True)
before = peaks()
slipped = 0
for _ in range(rounds):
    writer.stdin.write("next\n")
    writer.stdin.flush()
    writer.stdout.readline()
    result = tasks.detect("a.png")
    if isinstance(result, list) and result[0] * result[1] > bound:
        slipped += 1
writer.kill()
writer.wait()
report(slipped, before)
"""

# For each line of its input: puts the small image in the file, says so, and
# as soon as the file is read (inotify's IN_ACCESS: the header being
# measured) rewrites it in place with the large one, as `cp` over an
# existing name does (the same file, cut and written anew).
REWRITER = r"""
import ctypes, os, sys
folder = sys.argv[1]
small, large = (open(os.path.join(folder, name), "rb").read() for name in ("small.png", "large.png"))
path = os.path.join(folder, "a.png")
libc = ctypes.CDLL(None, use_errno=True)
watch = libc.inotify_init1(os.O_CLOEXEC)
assert watch >= 0 and libc.inotify_add_watch(watch, path.encode(), 0x1) >= 0
fd = os.open(path, os.O_WRONLY)
for line in sys.stdin:
    os.ftruncate(fd, 0)
    os.pwrite(fd, small, 0)
    print("ready", flush=True)
    os.read(watch, 4096)
    os.ftruncate(fd, 0)
    os.pwrite(fd, large, 0)
"""


def test_a_file_rewritten_in_place_cannot_slip_past_the_bound(tmp_path):
    """The header was measured through the descriptor, then the decoder read
    the file again: rewritten meanwhile with an image of 144 Mpx, that image
    was decoded under a bound of 1 Mpx (and only refused then).  The bytes
    measured are the bytes decoded now: no process's memory grows by the
    large image, and none reaches the algorithm."""
    cv2.imwrite(str(tmp_path / "small.png"), np.zeros((100, 100, 3), np.uint8))
    cv2.imwrite(str(tmp_path / "large.png"), np.zeros((12000, 12000), np.uint8))
    script = f"REWRITER = {REWRITER!r}\n" + REWRITE_AND_DETECT
    result = run_measured(script, tmp_path, 30, BOUND)
    assert result["outcome"] == 0, f"{result['outcome']} of 30 images over the bound came through"
    check_within(dict(result, outcome=["slipped", 0]))


# ------------------------------------------------------------------ fork --

def test_a_forked_child_decodes_with_a_helper_of_its_own():
    helper = url_image._helper_command()
    png = small_png()

    async def decoding():
        return await _core._decode_image(png, BOUND, cv2.IMREAD_COLOR, helper)

    def decode():
        return asyncio.run(decoding())[0]

    assert decode() == "ok"
    parents = _core._decode_helpers()

    def child():
        # the parent's helpers are not the child's: none listed, a new one used
        ok = _core._decode_helpers() == [] and decode() == "ok"
        own = _core._decode_helpers()
        return ok and len(own) == 1 and own[0] not in parents

    assert reap(fork_child(child), 60) == 0
    assert _core._decode_helpers() == parents and all(os.path.exists(f"/proc/{pid}") for pid in parents)
    assert decode() == "ok" and _core._decode_helpers() == parents


# ------------------------------------------- the pixels' shared memory --

def decode_in_session_helper(data, size=(0, 0)):
    """The session helper's decode (its result made in place when the size
    is given, as URLImage.load gives it)."""
    async def decoding():
        return await _core._decode_image(data, BOUND, cv2.IMREAD_COLOR, url_image._helper_command(),
                                         width=size[0], height=size[1])

    status, image = asyncio.run(decoding())
    assert status == "ok"
    return image


def test_images_kept_while_others_are_decoded_keep_their_pixels():
    """The memory an image came back in is used again only once that image
    is gone: images held, dropped and decoded in turn stay as decoded, and
    what the caller writes stays its own."""
    frames = [noise(90, 120, seed) for seed in range(6)]
    pngs = [cv2.imencode(".png", f)[1].tobytes() for f in frames]
    held = {}
    for step in range(30):
        k = step % len(frames)
        if k in held and step % 4 == 0:
            del held[k]
        held[k] = decode_in_session_helper(pngs[k], (120, 90) if step % 2 else (0, 0))
        held[k][0, 0] = (step, step, step)
        for j, image in held.items():
            expected = frames[j].copy()
            assert np.array_equal(image[1:], expected[1:]), (step, j)


def test_a_forked_child_keeps_the_pixels_of_its_images():
    """After a fork, the parent's later decodes never write where an image
    made before the fork lies (a child's copy shows those pages)."""
    first, other = noise(90, 120, 1), noise(90, 120, 2)
    first_png, other_png = (cv2.imencode(".png", f)[1].tobytes() for f in (first, other))
    held = [decode_in_session_helper(first_png)]
    ready_r, ready_w = os.pipe()
    done_r, done_w = os.pipe()

    def child():
        os.close(ready_w)
        os.read(done_r, 1)  # the parent has decoded meanwhile
        return np.array_equal(held[0], first)

    pid = fork_child(child)
    held.clear()  # the parent's image goes; its memory may not be used again
    for _ in range(4):
        assert np.array_equal(decode_in_session_helper(other_png, (120, 90)), other)
    os.write(done_w, b"x")
    assert reap(pid, 60) == 0
    for fd in (ready_r, ready_w, done_r, done_w):
        os.close(fd)


# ------------------------------------------------- an image at the bound --

SIDE = 1500  # the image at the bound: SIDE x SIDE pixels


def at_the_bound(extension):
    """An image of SIDE x SIDE pixels in the widest pixel that format takes
    (float RGB, 16-bit RGBA), as bytes; None when this OpenCV writes none."""
    pixels = noise(SIDE, SIDE)
    if extension in (".hdr", ".pfm"):
        pixels = pixels.astype(np.float32) / 255
    elif extension in (".png", ".tif"):
        pixels = np.dstack([pixels.astype(np.uint16) * 257, np.full((SIDE, SIDE), 65535, np.uint16)])
    ok, data = cv2.imencode(extension, pixels)
    return data.tobytes() if ok else None


@pytest.mark.parametrize("helper", ["session", "worker"])
@pytest.mark.parametrize("extension", [".png", ".jpg", ".bmp", ".webp", ".tif", ".ppm", ".hdr", ".pfm", ".avif",
                                       ".gif", ".jp2"])
def test_an_image_at_the_bound_decodes_within_the_allowance(helper, extension):
    """The memory allowed a decode is enough for an image of the bound in
    the widest pixel each format takes (16-bit RGBA, float RGB)."""
    data = at_the_bound(extension)
    if data is None:
        pytest.skip(f"this OpenCV writes no {extension}")
    command = url_image._helper_command() if helper == "session" else [worker_decoder()]

    async def decode():
        return await _core._decode_image(data, SIDE * SIDE, cv2.IMREAD_COLOR, command)

    status, image = asyncio.run(decode())
    readable = cv2.imdecode(np.frombuffer(data, np.uint8), cv2.IMREAD_COLOR) is not None
    if helper == "worker" and extension in (".avif", ".gif"):
        readable = False  # the system OpenCV reads neither
    if not readable and helper == "session":
        pytest.skip(f"this OpenCV reads no {extension}")
    if readable:
        assert status == "ok" and image.shape == (SIDE, SIDE, 3)
    else:
        assert status == "not an image"
