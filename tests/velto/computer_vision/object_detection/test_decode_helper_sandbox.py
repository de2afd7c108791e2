"""The decode helpers' own side, against the real decoders and processes:
the input a decode takes (bounded before anything is copied, never held by
an idle helper), the pixels a helper answers (only those its decoder made
from that file), how the session image's helper starts (isolated from the
caller's working directory), the memory an idle helper gives back, the
temporary files its decoders write, and the buffers the core module takes."""
import asyncio
import glob
import json
import os
import signal
import subprocess
import sys
import time

import cv2
import numpy as np
import pytest

from hostile_images import BOUND, exr_two_windows, hdr_split_line
from image_files import (exr_file, exr_tiled_without_offsets, gif_without_pixels, jpeg_without_scan,
                         png_bad_header_crc, tiff)
from decode_probes import DETECTING, MB, PEAKS, noise, run_measured, small_png, worker_decoder
from velto.__internal import _core
from velto.computer_vision.object_detection.utils import url_image

GIB = 1 << 30

# The memory of the processes below this one, for the scripts below: each
# one's resident set (VmRSS) and its anonymous part (RssAnon), in bytes.
HELPERS = PEAKS + r"""
def field(pid, key):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith(key + ":"):
                    return int(line.split()[1]) * 1024
    except OSError:
        pass
    return 0

def helpers():
    return {pid: (field(pid, "VmRSS"), field(pid, "RssAnon")) for pid in below(os.getpid())}

def shmem():
    with open("/proc/meminfo") as f:
        for line in f:
            if line.startswith("Shmem:"):
                return int(line.split()[1]) * 1024

class ShmemPeak:
    # The system's shared memory, sampled every 2 ms while a call runs.
    def __enter__(self):
        import threading
        self.base = self.peak = shmem()
        self.done = threading.Event()
        def sample():
            while not self.done.wait(0.002):
                self.peak = max(self.peak, shmem())
        self.thread = threading.Thread(target=sample)
        self.thread.start()
        return self
    def __exit__(self, *exc):
        self.done.set()
        self.thread.join()
        self.peak = max(self.peak, shmem())
"""


# ------------------------------------------------------------ the input --

# `detect` of a small image, then of the file argv[1] in the folder argv[2]
# under a bound of argv[3]: the growth of each process's peak and of the
# system's shared memory, and the idle helper's memory afterwards.
DETECT_INPUT = HELPERS + DETECTING + r"""
before = peaks()
with ShmemPeak() as shared:
    result = tasks.detect(sys.argv[1])
after = peaks()
print(json.dumps({"outcome": result if isinstance(result, list) else ["error", result["error"]],
                  "caller": after[0] - before[0], "helpers": after[1] - before[1],
                  "shmem": shared.peak - shared.base, "idle": helpers()}))
"""

# The session image's decode (as URLImage.load asks it: the file's
# descriptor) of a small image, then of the file argv[1].
SESSION_INPUT = HELPERS + r"""
import asyncio, sys
from velto.computer_vision.object_detection.utils import url_image

def load(path, bound):
    with open(path, "rb") as f:
        return asyncio.run(url_image._bounded_decode(f.fileno(), bound))

load(sys.argv[2], 1 << 27)
before = peaks()
with ShmemPeak() as shared:
    status, image = load(sys.argv[1], 1 << 27)
after = peaks()
print(json.dumps({"outcome": [status, list(image.shape) if status == "ok" else image],
                  "caller": after[0] - before[0], "helpers": after[1] - before[1],
                  "shmem": shared.peak - shared.base, "idle": helpers()}))
"""


def sparse_file(path, size, head=b""):
    """`head`, then zeros up to `size` bytes, which take no room on disk."""
    with open(path, "wb") as f:
        f.write(head)
        f.truncate(size)
    return path


@pytest.mark.parametrize("case", ["detect-no-header-2GiB", "detect-png-padded-to-2GiB", "session-tiff-600MB"])
def test_a_long_input_grows_no_process_and_leaves_no_idle_helper_large(tmp_path, case):
    """`detect` copied the whole file into shared memory before it read the
    header, and the helpers read their input onto their heap and kept it:
    the header now comes from the file's first bytes, a file longer than
    an image of its size may take is refused before any copy, and a helper
    maps its input for the time of the decode."""
    small = cv2.imencode(".png", noise(100, 100))[1].tobytes()
    (tmp_path / "warm.png").write_bytes(small_png())
    if case == "detect-no-header-2GiB":
        sparse_file(tmp_path / "a.png", 2 * GIB)
        result = run_measured(DETECT_INPUT, "a.png", tmp_path, BOUND)
        assert result["outcome"] == ["error", "file a.png not found."]
    elif case == "detect-png-padded-to-2GiB":
        sparse_file(tmp_path / "a.png", 2 * GIB, small)
        result = run_measured(DETECT_INPUT, "a.png", tmp_path, BOUND)
        assert result["outcome"][0] == "error" and "too large" in result["outcome"][1]
    else:
        # several pages may follow a TIFF's first: at the default bound the
        # download lets 600 MB through
        sparse_file(tmp_path / "a.tif", 600 * MB, tiff(100, 100))
        result = run_measured(SESSION_INPUT, tmp_path / "a.tif", tmp_path / "warm.png")
        assert result["outcome"] == ["ok", [100, 100, 3]]
    figures = {key: result[key] // MB for key in ("caller", "helpers", "shmem")}
    idle = {pid: rss // MB for pid, (rss, _) in result["idle"].items()}
    print("growth (MB):", figures, "idle helpers' resident memory (MB):", idle)
    assert max(figures.values()) <= 200, figures
    assert idle and max(idle.values()) <= 150, idle


# ----------------------------------------------------------- the pixels --

# Files that the image-header reader sizes (64 x 48) but that the system
# OpenCV does not read: no decoder for the format, or one that fails on them.
UNREAD = {
    "honest.gif": lambda: cv2.imencode(".gif", noise(48, 64))[1].tobytes(),
    "honest.avif": lambda: cv2.imencode(".avif", noise(48, 64))[1].tobytes(),
    "16-bit.pam": lambda: cv2.imencode(".pam", noise(48, 64).astype(np.uint16) * 257)[1].tobytes(),
    "bad-crc.png": lambda: png_bad_header_crc(64, 48),
    "no-scan.jpg": lambda: jpeg_without_scan(64, 48),
    "no-pixels.gif": lambda: gif_without_pixels(64, 48),
    "60000-samples.tif": lambda: tiff(64, 48, samples=60000),
    "tiled-no-offsets.exr": lambda: exr_tiled_without_offsets(64, 48),
}


def decode_after(helper, earlier, data, size):
    """A decode of `earlier`, then of `data` (its header's `size`, as the
    callers give it), in the same helper."""
    async def decoding():
        first = await _core._decode_image(earlier, BOUND, cv2.IMREAD_COLOR, helper, width=64, height=48)
        assert first[0] == "ok"
        return await _core._decode_image(data, BOUND, cv2.IMREAD_COLOR, helper, width=size[0], height=size[1])

    return asyncio.run(decoding())


@pytest.mark.parametrize("name", list(UNREAD))
def test_a_file_the_decoder_cannot_read_gives_no_pixels(worker, tmp_path, name):
    """The worker's helper answered "ok" with what the memory the pixels go
    back in held: the previous image's pixels.  An image comes back only
    when its decoder made it from that file, as the same OpenCV reads it in
    process; `detect` passes nothing to the algorithm."""
    import _velto_opencvtest

    data = UNREAD[name]()
    path = tmp_path / name
    path.write_bytes(data)
    with open(path, "rb") as f:
        assert _core._image_size(f.fileno()) == (64, 48)  # the header reader admits it
    earlier = cv2.imencode(".png", noise(48, 64, seed=9))[1].tobytes()
    expected = {"worker": _velto_opencvtest.imread(str(path)),
                "session": cv2.imdecode(np.frombuffer(data, np.uint8), cv2.IMREAD_COLOR)}
    for helper, command in (("worker", [worker_decoder()]), ("session", url_image._helper_command())):
        status, image = decode_after(command, earlier, data, (64, 48))
        if expected[helper] is None:
            assert status == "not an image", (helper, status)
        else:
            assert status == "ok" and np.array_equal(image, expected[helper]), helper
    (worker.inputs / "earlier.png").write_bytes(earlier)
    (worker.inputs / name).write_bytes(data)
    worker.on_device()
    assert "error" not in worker.tasks.detect("earlier.png")
    result = worker.tasks.detect(name)
    assert worker.algorithm.names() == ["detect"], result
    assert result == {"error": f"file {name} not found."}


# ------------------------------------------------------------- the start --

# Each module, when imported, leaves a mark beside itself (and is no module
# the decode can use).
HOSTILE_MODULE = """
import os
with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "ran-" + __name__), "a") as f:
    f.write(str(os.getpid()) + "\\n")
"""

# Started with '' on its module path (as `-c` puts it there, as a REPL or a
# notebook does), the caller goes into the folder argv[1] once it has
# imported what it needs, and decodes there in a new session helper.
FROM_ANOTHER_FOLDER = r"""
import asyncio, json, os, sys
import cv2, numpy as np
from velto.computer_vision.object_detection.utils import url_image
assert sys.path[0] == ""
png = cv2.imencode(".png", np.full((8, 8, 3), 50, np.uint8))[1].tobytes()
os.chdir(sys.argv[1])
status, image = asyncio.run(url_image._bounded_decode(png, 1 << 20))
print(json.dumps([status, None if image is None else list(image.shape)]))
"""


def test_the_session_helper_runs_no_module_of_the_working_directory(tmp_path):
    """The helper started as `python -c CODE` with the caller's module path:
    a json.py in its working directory ran in it (and broke it), as a
    cv2.py did where '' stood on the caller's path."""
    folder = tmp_path / "work"
    folder.mkdir()
    for name in ("json", "cv2", "numpy"):
        (folder / f"{name}.py").write_text(HOSTILE_MODULE)
    outcome = run_measured(FROM_ANOTHER_FOLDER, folder, cwd=tmp_path)
    ran = sorted(path.name for path in folder.glob("ran-*"))
    assert ran == [] and outcome == ["ok", [8, 8, 3]], (ran, outcome)


# ------------------------------------------------------ memory given back --

# Decodes of images of 3000 x 3000 in the formats argv[2:] through the
# helper argv[1] ("session", else the path of an executable), three rounds;
# the anonymous memory of the helper after a small image first, and after.
GIVEN_BACK = HELPERS + r"""
import asyncio, sys, time, cv2, numpy as np
from velto.__internal import _core
from velto.computer_vision.object_detection.utils import url_image
helper = url_image._helper_command() if sys.argv[1] == "session" else [sys.argv[1]]
pixels = np.random.default_rng(1).integers(0, 256, (3000, 3000, 3), np.uint8)
files = [cv2.imencode(extension, pixels)[1].tobytes() for extension in sys.argv[2:]]
small = cv2.imencode(".png", pixels[:8, :8])[1].tobytes()

async def decode(datas, size):
    for data in datas:
        status, image = await _core._decode_image(data, 1 << 27, cv2.IMREAD_COLOR, helper, width=size,
                                                  height=size)
        assert status == "ok", status

asyncio.run(decode([small], 8))
(first,) = helpers().values()
for size in (0, 3000, 0):
    asyncio.run(decode(files, size))
time.sleep(0.5)  # it cleans up once it has answered
(after,) = helpers().values()
print(json.dumps({"first": first[1], "after": after[1]}))
"""


@pytest.mark.parametrize("helper", ["session", "worker"])
def test_an_idle_helper_gives_its_memory_back(helper):
    """After decodes of 27 MB images, a helper kept the input it had read
    and the heap its decoders had grown: 61 MB (worker) and 86 MB
    (session) more than after its first small image, while idle."""
    command = "session" if helper == "session" else worker_decoder()
    result = run_measured(GIVEN_BACK, command, ".png", ".jpg", ".tif", ".bmp", ".webp")
    growth = (result["after"] - result["first"]) / MB
    print(f"anonymous memory after the decodes: +{growth:.1f} MB")
    assert growth <= 16


# ------------------------------------------------------ temporary files --

# A decode of the file argv[2] through the helper argv[1] under a bound of
# argv[3]; with argv[4] == "kill" the helper is killed once its decoder has
# written its temporary file and reads it.  What the helper's open temporary files showed
# of the folder they lie in (its mode), and the outcome.
WITH_TEMPORARY_FILES = PEAKS + r"""
import asyncio, json, os, signal, stat, sys, cv2, numpy as np
from velto.__internal import _core
from velto.computer_vision.object_detection.utils import url_image
helper = url_image._helper_command() if sys.argv[1] == "session" else [sys.argv[1]]
data = open(sys.argv[2], "rb").read()
bound, kill = int(sys.argv[3]), sys.argv[4] == "kill"
small = cv2.imencode(".png", np.zeros((8, 8, 3), np.uint8))[1].tobytes()

def temporary_files(pid):
    found = []
    try:
        for fd in os.listdir(f"/proc/{pid}/fd"):
            try:
                target = os.readlink(f"/proc/{pid}/fd/{fd}")
            except OSError:
                continue
            if "__opencv_temp" in target:
                found.append(target)
    except OSError:
        pass
    return found

async def main():
    assert (await _core._decode_image(small, bound, 1, helper))[0] == "ok"
    task = asyncio.ensure_future(_core._decode_image(data, bound, 1, helper))
    modes = set()
    while not task.done():
        await asyncio.sleep(0.001)
        for pid in below(os.getpid()):
            for path in temporary_files(pid):
                try:
                    modes.add(stat.S_IMODE(os.stat(os.path.dirname(path)).st_mode))
                    written = os.path.getsize(path) == len(data)
                except OSError:
                    continue
                if kill and written:  # the decoder reads it now
                    os.kill(pid, signal.SIGKILL)
    status = (await task)[0]
    assert (await _core._decode_image(small, bound, 1, helper))[0] == "ok"
    return status, sorted(modes)

status, modes = asyncio.run(main())
print(json.dumps({"status": status, "modes": modes}))
"""


def left_in(folder, data):
    """The files under `folder` (the system's temporary folder: those of
    OpenCV's temporary names) that hold `data`."""
    found = []
    for path in glob.glob(os.path.join(folder, "__opencv_temp*")):
        try:
            with open(path, "rb") as f:
                if f.read(len(data) + 1) == data:
                    found.append(path)
        except OSError:
            pass
    return found


def honest_hdr():
    return cv2.imencode(".hdr", noise(1500, 2000).astype(np.float32) / 255)[1].tobytes()


# (helper, file, how the decode ends)
TEMPORARY = {
    "session-hdr-decoded": ("session", honest_hdr, "ok"),
    "session-hdr-refused": ("session", hdr_split_line, "refused"),
    "session-hdr-killed": ("session", honest_hdr, "kill"),
    "worker-hdr-decoded": ("worker", honest_hdr, "ok"),
    "worker-hdr-refused": ("worker", hdr_split_line, "refused"),
    "worker-hdr-killed": ("worker", honest_hdr, "kill"),
    "worker-exr-decoded": ("worker", lambda: exr_file(2000, 1500), "ok"),
    "worker-exr-refused": ("worker", exr_two_windows, "refused"),
}


@pytest.mark.parametrize("case", list(TEMPORARY))
def test_the_decoders_temporary_files_stay_private_and_go_with_the_decode(tmp_path, case):
    """To read Radiance HDR and OpenEXR, OpenCV writes the bytes to a file
    of its temporary folder (/tmp, readable by all) and left it there when
    the decode was refused or the helper died.  A helper's temporary files
    lie in a folder of its own that only its owner enters, gone with the
    decode however it ends."""
    helper, make, end = TEMPORARY[case]
    data = make() + os.urandom(16)  # bytes of this test alone, which the decoders pass over
    (tmp_path / "image").write_bytes(data)
    temporary = tmp_path / "temporary"
    temporary.mkdir()
    env = dict(os.environ, TMPDIR=str(temporary))
    command = "session" if helper == "session" else worker_decoder()
    result = run_measured(WITH_TEMPORARY_FILES, command, tmp_path / "image", 4 * BOUND, end, env=env)
    left = left_in("/tmp", data) + [str(p) for p in temporary.rglob("*")]
    print(case, result, "left:", left)
    if end == "ok":
        assert result["status"] == "ok"
    if end != "refused":  # a refusal may come before a look finds the file
        assert result["modes"], "no temporary file seen"
    assert all(mode & 0o077 == 0 for mode in result["modes"]), result["modes"]
    assert left == []


# Decodes of the file argv[1] through both helpers, twice (the second time
# both are running); after argv[2] seconds, the number of helpers alive;
# then, with argv[4] "kill", the caller is killed, else it exits.
DECODED = r"""
import asyncio, os, signal, sys, time, cv2
from velto.__internal import _core
from velto.computer_vision.object_detection.utils import url_image
data = open(sys.argv[1], "rb").read()

async def main():
    for helper in (url_image._helper_command(), [sys.argv[3]]):
        assert (await _core._decode_image(data, 1 << 22, cv2.IMREAD_COLOR, helper))[0] == "ok"

asyncio.run(main())
asyncio.run(main())
time.sleep(float(sys.argv[2]))
print(len(_core._decode_helpers()), flush=True)
if sys.argv[4] == "kill":
    os.kill(os.getpid(), signal.SIGKILL)
"""


def decoded(image, pause, end, env):
    out = subprocess.run([sys.executable, "-c", DECODED, image, str(pause), worker_decoder(), end], env=env,
                         capture_output=True, text=True, timeout=120)
    assert out.returncode == (-signal.SIGKILL if end == "kill" else 0), out.stderr[-2000:]
    assert out.stdout.split()[0] == "2"  # both helpers idle


def test_the_idle_helpers_of_a_killed_caller_leave_no_folder(tmp_path):
    """A helper's folder goes once it has been idle a second, so that a
    caller killed outright (which no exit of its own follows) leaves
    nothing of its idle helpers in the temporary folder."""
    (tmp_path / "image.hdr").write_bytes(honest_hdr())
    temporary = tmp_path / "temporary"
    temporary.mkdir()
    decoded(tmp_path / "image.hdr", 1.5, "kill", dict(os.environ, TMPDIR=str(temporary)))
    deadline = time.monotonic() + 5
    while list(temporary.iterdir()) and time.monotonic() < deadline:
        time.sleep(0.05)
    assert list(temporary.iterdir()) == []


# Decodes of a file that takes the decoders long, through both helpers,
# each in a thread of its own; once both decode, the caller is killed.
KILLED_MID_DECODE = r"""
import asyncio, os, signal, sys, threading, time, cv2
from velto.__internal import _core
from velto.computer_vision.object_detection.utils import url_image
from hostile_images import jpeg_repeated_scans
slow = jpeg_repeated_scans()

async def decode(helper):
    await _core._decode_image(slow, 1 << 22, cv2.IMREAD_COLOR, helper)

for helper in (url_image._helper_command(), [sys.argv[1]]):
    threading.Thread(target=asyncio.run, args=(decode(helper),), daemon=True).start()
while len(os.listdir(os.environ["TMPDIR"])) < 2:  # both decode
    time.sleep(0.01)
os.kill(os.getpid(), signal.SIGKILL)
"""


@pytest.mark.parametrize("when", ["just after its decodes", "mid-decode"])
def test_the_folders_a_caller_killed_outright_left_go_at_the_next_start(tmp_path, when):
    """A caller killed outright: the kernel kills its helpers with it, and
    nothing of this system is left to remove their folders then (those
    killed mid-decode, or within their folder's idle second, left them for
    good: two each run of the exit's tests).  The next helper started in
    that temporary folder removes the folders that no live helper holds."""
    temporary = tmp_path / "temporary"
    temporary.mkdir()
    env = dict(os.environ, TMPDIR=str(temporary))
    (tmp_path / "image.png").write_bytes(small_png())
    if when == "mid-decode":
        tests = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
        out = subprocess.run([sys.executable, "-c", KILLED_MID_DECODE, worker_decoder()],
                             env=dict(env, PYTHONPATH=os.pathsep.join([tests] + sys.path)), capture_output=True,
                             text=True, timeout=120)
        assert out.returncode == -signal.SIGKILL, out.stderr[-2000:]
    else:
        decoded(tmp_path / "image.png", 0.1, "kill", env)
    time.sleep(0.5)  # the helpers end with their caller
    left = sorted(p.name for p in temporary.iterdir())
    decoded(tmp_path / "image.png", 0, "exit", env)
    print(f"left by the killed caller: {left}; after the next start: {list(temporary.iterdir())}")
    assert len(left) == 2 and list(temporary.iterdir()) == []


# ------------------------------------------------- the core module's call --

@pytest.mark.parametrize("view", [np.asarray, memoryview])
@pytest.mark.parametrize("size", [100 * 100, 64 * MB])
def test_a_buffer_that_is_not_contiguous_is_refused(size, view):
    """The bytes of a reversed view were read from where the view starts as
    if they lay in order: another image's bytes, or EFAULT for a view of
    64 MB.  Such a buffer is refused, as the buffer protocol refuses it."""
    data = bytearray(small_png()[::-1].rjust(size, b"\0"))
    reversed_png = view(data)[::-1]  # the PNG's bytes, read backwards

    async def decode(data):
        return await _core._decode_image(data, BOUND, cv2.IMREAD_COLOR, url_image._helper_command())

    with pytest.raises((BufferError, ValueError), match="contiguous"):
        asyncio.run(decode(reversed_png))
    assert asyncio.run(decode(bytes(reversed_png)))[0] == "ok"


EXITING_HELPER = """
import sys
from velto.__internal import _core
sys.exit(_core._serve_decodes(3, lambda data, flags: sys.exit(5)))
"""


def test_an_exit_asked_for_by_the_decoder_ends_the_helper():
    """A SystemExit raised in the helper's decoder was answered as "not an
    image", the helper going on: the exit is the helper's own, with its
    status."""
    async def decode():
        return await _core._decode_image(small_png(), BOUND, cv2.IMREAD_COLOR, [sys.executable, "-c", EXITING_HELPER])

    status, message = asyncio.run(decode())
    assert status == "failed" and "status 5" in message, (status, message)
