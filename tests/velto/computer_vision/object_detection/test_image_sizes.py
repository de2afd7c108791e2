"""The image-header reader against the decoders, on many mutated headers: a
small image of each format, its header fields overwritten, repeated and cut,
read by the core's reader and decoded by both decoders that the package
meets (the downloaded image's OpenCV from Python, and the OpenCV that the
worker tasks' `detect` links).  Wherever a decoder decodes a file that the
reader sized, it makes no more pixels than the reader said, and it takes no
more memory than that many pixels may (nor runs out of it on one the reader
sized as small).  Also: small files whose header reads two ways, and what
the reader tells a download of a file that may hold several frames."""
import asyncio
import functools
import os
import random
import struct
import subprocess
import sys
import zlib

import cv2
import numpy as np
import pytest

from image_files import (avif_extents_of_no_bytes, avif_items_sharing_data, avif_sequence_size, avif_small_ispe,
                         exr_attribute, exr_attributes, exr_file, exr_two_data_windows, exr_window, jpeg2000_codestream,
                         pbm_comment_after_width, pfm_comment_in_a_word, radiance_long_line, tiff, tiff_strip, tiff_tiled)
from emulator.http_routes import add_file
from velto.__internal import _core
from velto.computer_vision.object_detection.utils import URLImage, url_image

SEED = 20261218
CASES_PER_FORMAT = 400


def encoded(extension, *params, depth=np.uint8, channels=3):
    def write():
        pixels = (np.arange(32 * 40 * 3).reshape(32, 40, 3) % 200).astype(depth)
        if depth == np.float32:
            pixels /= 255
        if channels == 1:
            pixels = pixels[:, :, 0]
        elif channels == 4:
            pixels = np.dstack([pixels, pixels[:, :, :1]])
        ok, data = cv2.imencode(extension, pixels, list(params))
        assert ok
        return data.tobytes()
    return write


# ------------------------------------------------------------------ TIFF --

# The integer types of a TIFF entry that a TIFF library may read a size
# from: BYTE, SHORT, LONG, SBYTE, SSHORT, SLONG; in a BigTIFF also LONG8 and
# SLONG8.
TIFF_TYPES = [1, 3, 4, 6, 8, 9]
BIGTIFF_TYPES = TIFF_TYPES + [16, 17]


def tiff_mutant(rng, order, big):
    """Size entries (and tile sizes and rows per strip) repeated, reordered
    and of other types."""
    sizes = []
    for tag in (256, 257) + rng.choice([(), (), (322, 323), (322,), (278,)]):
        for _ in range(rng.choice([1, 1, 2, 3])):
            kind = rng.choice(BIGTIFF_TYPES if big else TIFF_TYPES)
            sizes.append((tag, kind, rng.choice(INTERESTING)))
    if rng.random() < 0.3:
        sizes = [(tag, 3, 7 if tag == 256 else 5) for tag in (256, 257)] + sizes
    rng.shuffle(sizes)
    return tiff(7, 5, order, big, sizes=sizes)


def tiled_mutant(rng):
    """A TIFF in tiles, or in a strip, larger than the image."""
    width, height = rng.choice([1, 2, 7, 16, 40, 100]), rng.choice([1, 3, 16, 33, 100])
    if rng.random() < 0.6:
        return tiff_tiled(width, height, rng.choice([16, 32, 48, 64, 128, 256, 1024, 8192]), rng.choice("<>"))
    return tiff_strip(width, height, rng.choice([1, 2, 5, 31, 32, 33, 1000, 65535, 1 << 20]), rng.choice("<>"))


def radiance_mutant(rng):
    """A Radiance header line of about 127 bytes before the size line, and
    another size line where a reader of whole lines would look."""
    told = rng.choice([1, 3, 40]), rng.choice([1, 2, 32])
    return radiance_long_line(rng.choice([1, 2, 4, 7]), rng.choice([1, 16, 64, 300]), told,
                              rng.choice([100, 126, 127, 128, 200, 254, 255]))


def exr_mutant(rng):
    """Whole attributes of an OpenEXR header repeated, dataWindow with
    other values."""
    attributes = exr_attributes(40, 32)
    for _ in range(rng.choice([1, 1, 2])):
        if rng.random() < 0.6:
            window = exr_window(rng.choice([1, 8, 40, 64, 1000]), rng.choice([1, 8, 32, 64, 1000]))
            copy = exr_attribute(b"dataWindow", b"box2i", window)
        else:
            copy = rng.choice(attributes)
        attributes.insert(rng.randrange(len(attributes) + 1), copy)
    return exr_file(40, 32, attributes)


def avif_mutant(rng, base):
    """The AV1 sequence header's largest frame and the 'ispe' set apart."""
    sides = [1, 16, 40, 64, 100, 1000, 4096, 30000, 65536]
    width, height = rng.choice(sides), rng.choice(sides)
    if width * height > 1 << 26:  # the decoder refuses those at once: a few are enough
        width, height = (width, height) if rng.random() < 0.1 else (40, 32)
    data = avif_sequence_size(base, width, height)
    return avif_small_ispe(data, rng.choice(sides[:6]), rng.choice(sides[:6])) if rng.random() < 0.5 else data


# --------------------------------------------------------------- mutants --

INTERESTING = [0, 1, 2, 3, 5, 7, 8, 15, 16, 31, 64, 127, 128, 255, 256, 1000, 3000, 0x7FFF, 0x8000, 0xFFFF,
               30000, 0x10000, 1 << 20, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF]


def fix_png_checksums(data):
    """The chunks' CRCs made right again, so that a decoder reads on."""
    out, at = bytearray(data[:8]), 8
    while at + 12 <= len(data):
        length = struct.unpack(">I", data[at:at + 4])[0]
        if at + 12 + length > len(data):
            break
        body = data[at + 4:at + 8 + length]
        out += data[at:at + 8 + length] + struct.pack(">I", zlib.crc32(body))
        at += 12 + length
    return bytes(out + data[at:])


def header_length(data):
    """The bytes from the start that hold the header and its metadata: up
    to a JPEG's scan, else the first few hundred."""
    if data[:2] == b"\xff\xd8":
        scan = data.find(b"\xff\xda")
        return scan + 2 if scan > 0 else len(data)
    return min(len(data), 400)


def units(data):
    """(start, end) of the whole units that a header is made of, where the
    format has them: a PNG's chunks, a JPEG's segments before its scan."""
    spans = []
    if data[:8] == b"\x89PNG\r\n\x1a\n":
        at = 8
        while at + 12 <= len(data):
            end = at + 12 + struct.unpack(">I", data[at:at + 4])[0]
            spans.append((at, end))
            at = end
    elif data[:2] == b"\xff\xd8":
        at = 2
        while at + 4 <= len(data) and data[at] == 0xFF and data[at + 1] not in (0xD9, 0xDA):
            end = at + 2 + struct.unpack(">H", data[at + 2:at + 4])[0]
            spans.append((at, end))
            at = end
    return spans


def mutate(rng, data):
    """One to three changes inside the header: a field overwritten with an
    interesting value (1, 2, 4 or 8 bytes, either order), a run of bytes
    repeated, a decimal number replaced (the text headers), a comment put
    right after a number, a line made 120 to 135 bytes long, a whole unit
    (chunk, segment) repeated, or the file cut."""
    data = bytearray(data)
    for _ in range(rng.choice([1, 1, 2, 3])):
        end = header_length(data)
        change = rng.random()
        text = bytes(data[:end])
        runs = [i for i in range(len(text)) if text[i:i + 1].isdigit() and (i == 0 or not text[i - 1:i].isdigit())]
        if change < 0.4:
            size = rng.choice([1, 2, 4, 4, 8])
            at = rng.randrange(max(1, end - size + 1))
            value = rng.choice(INTERESTING) % (1 << 8 * size)
            data[at:at + size] = value.to_bytes(size, rng.choice(["little", "big"]))
        elif change < 0.55:
            at, size = rng.randrange(end), rng.randint(1, 40)
            data[rng.randrange(end + 1):0] = data[at:at + size]
        elif change < 0.7:
            if runs:
                at = rng.choice(runs)
                stop = at
                while stop < len(text) and text[stop:stop + 1].isdigit():
                    stop += 1
                data[at:stop] = str(rng.choice(INTERESTING)).encode()
        elif change < 0.78:
            if runs:
                at = rng.choice(runs)
                while at < len(text) and text[at:at + 1].isdigit():
                    at += 1
                comment = b"#" + str(rng.choice(INTERESTING)).encode() + rng.choice([b"\n", b"\r", b" ", b"\n1\n"])
                data[at:at] = comment
        elif change < 0.85:
            lines = [i for i in range(end) if data[i] == 0x0A]
            if lines:
                at = rng.choice(lines)
                start = bytes(data[:at]).rfind(b"\n") + 1
                data[at:at] = b"#" * max(0, rng.randint(120, 135) - (at - start))
        elif change < 0.93:
            spans = units(bytes(data))
            if spans:
                start, stop = rng.choice(spans)
                data[rng.choice([start, stop]):0] = data[start:stop]
        else:
            del data[rng.randrange(1, len(data)):]
    data = bytes(data)
    return fix_png_checksums(data) if data[:8] == b"\x89PNG\r\n\x1a\n" else data


# A small image of each format whose header the reader knows, and the
# decoders that read it: the worker's OpenCV has no GIF and no AVIF, the
# Python one no OpenEXR.
BOTH, PYTHON, TASKS = ("python", "tasks"), ("python",), ("tasks",)
BASES = {
    "png": (encoded(".png"), BOTH),
    "png, grey": (encoded(".png", channels=1), BOTH),
    "jpeg": (encoded(".jpg"), BOTH),
    "bmp": (encoded(".bmp"), BOTH),
    "webp": (encoded(".webp"), BOTH),
    "webp, lossless": (encoded(".webp", cv2.IMWRITE_WEBP_QUALITY, 101), BOTH),
    "gif": (encoded(".gif"), PYTHON),
    "tiff": (encoded(".tiff"), BOTH),
    "ppm": (encoded(".ppm"), BOTH),
    "pgm, text": (encoded(".pgm", cv2.IMWRITE_PXM_BINARY, 0, channels=1), BOTH),
    "pam": (encoded(".pam"), BOTH),
    "pfm": (encoded(".pfm", depth=np.float32), BOTH),
    "sun raster": (encoded(".sr"), BOTH),
    "radiance hdr": (encoded(".hdr", depth=np.float32), BOTH),
    "jpeg 2000": (encoded(".jp2"), BOTH),
    "jpeg 2000 codestream": (lambda: jpeg2000_codestream(encoded(".jp2")()), BOTH),
    "openexr": (lambda: exr_file(40, 32), TASKS),
    "openexr, 70 KB of comments first": (
        lambda: exr_file(40, 32, [exr_attribute(b"comments", b"string", b"x" * 70000)] + exr_attributes(40, 32)),
        TASKS),
    "avif": (encoded(".avif"), PYTHON),
    "avif, alpha": (encoded(".avif", channels=4), PYTHON),
}


@functools.lru_cache(maxsize=None)
def mutants():
    """(name, bytes) of every case, the same at every run."""
    rng = random.Random(SEED)
    cases = []
    for name, (write, _) in BASES.items():
        base = write()
        cases += [(name, mutate(rng, base)) for _ in range(CASES_PER_FORMAT)]
    avif = BASES["avif"][0]()
    structured = {"tiff tiles and strips": tiled_mutant, "openexr attributes": exr_mutant,
                  "radiance lines": radiance_mutant,
                  "avif sequence header": lambda rng: avif_mutant(rng, avif)}
    for name, make in structured.items():
        for _ in range(CASES_PER_FORMAT // 4):
            data = make(rng)
            cases.append((name, mutate(rng, data) if rng.random() < 0.2 else data))
    for order in "<>":
        for big in (False, True):
            name = f"tiff entries, {'big' if big else 'classic'}, {order}"
            for _ in range(CASES_PER_FORMAT):
                data = tiff_mutant(rng, order, big)
                cases.append((name, mutate(rng, data) if rng.random() < 0.2 else data))
    return cases


# ---------------------------------------------------------------- decoders --

# A child that decodes the files named on its input, one a line, and
# answers for each how far the decode raised its peak resident memory,
# "<width> <height>" or "none", and "memory" when the decoder could not
# allocate the image (its error text, on the descriptor 2 that the child
# sends to a file of its own; a TIFF library's refusal to read a tag larger
# than the file is no such case).  Its address space is capped at what it
# had after a first decode of each base file plus 1 GB.  argv[1]: "python"
# (cv2.imdecode in colour, as the downloaded image is decoded) or "tasks"
# (the worker tasks' `detect`, whose algorithm answers the shape it got).
CHILD = r"""
import os, resource, sys
mode, folder, log = sys.argv[1], sys.argv[2], sys.argv[3]
os.dup2(os.open(log, os.O_RDWR | os.O_APPEND | os.O_CREAT | os.O_TRUNC), 2)
if mode == "python":
    import cv2, numpy as np
    cv2.setNumThreads(1)
    def decode(name):
        try:
            with open(os.path.join(folder, name), "rb") as f:
                image = cv2.imdecode(np.frombuffer(f.read(), np.uint8), cv2.IMREAD_COLOR)
        except (cv2.error, MemoryError) as error:
            os.write(2, (type(error).__name__ + str(error)).encode())
            return None
        return None if image is None else (image.shape[1], image.shape[0])
else:
    from velto.computer_vision.object_detection import tasks
    class Shape:
        def set_logger(self, logger): pass
        def load_weights(self, weights, device=None): pass
        def to_cpu(self): pass
        def detect(self, image): return [image.shape[1], image.shape[0]]
    tasks.INPUT_FOLDER = folder + "/"
    tasks.MAX_IMAGE_PIXELS = 1 << 62  # whatever the reader says: the decoder's answer is wanted
    tasks.deploy(Shape()); tasks.load_weights("w", "cpu"); tasks.to_cpu()
    def decode(name):
        found = tasks.detect(name)
        return tuple(found) if isinstance(found, list) else None
for name in sys.argv[4:]:
    decode(name)
vm = int(open("/proc/self/status").read().split("VmSize:")[1].split()[0]) * 1024
resource.setrlimit(resource.RLIMIT_AS, (vm + (1 << 30), resource.RLIM_INFINITY))
def peak():
    return int(open("/proc/self/status").read().split("VmHWM:")[1].split()[0]) * 1024
for line in sys.stdin:
    name = line.strip()
    mark = os.lseek(2, 0, os.SEEK_END)
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")  # the peak starts again from what is resident now
    before = peak()
    size = decode(name)
    grown = peak() - before
    os.lseek(2, mark, os.SEEK_SET)
    said = os.read(2, 1 << 16).lower()
    memory = any(word in said for word in (b"insufficient memory", b"failed to allocate", b"bad_alloc",
                                           b"memoryerror", b"out of memory", b"cannot allocate"))
    print("=>", name, grown, "none" if size is None else "%d %d" % size, "memory" if memory else "", flush=True)
"""

DECODERS = ["python", "tasks"]

# The memory that a decoder takes besides 32 bytes a pixel of the size the
# reader said: its own state, and the borders and alignment of its frame
# buffers (an AV1 frame of 65536 x 1 pixels takes 87 MB).
DECODER_OWN = 128 << 20


def decode_all(mode, folder, names, warm):
    """{name: ((width, height) or None, memory)} for `names`, memory: True
    when the decoder ran out of it, else the bytes by which the decode
    raised the child's peak;
    a child that dies (a decoder that crashes) is followed by a new one from
    the next name on, the one it died on counted as "died"."""
    results, left = {}, list(names)
    log = os.path.join(folder, f"{mode}.log")
    while left:
        child = subprocess.Popen([sys.executable, "-c", CHILD, mode, folder, log] + warm, stdin=subprocess.PIPE,
                                 stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True,
                                 env=dict(os.environ, OPENCV_LOG_LEVEL="ERROR"))
        out, _ = child.communicate("".join(name + "\n" for name in left), timeout=600)
        for line in out.splitlines():
            if not line.startswith("=> "):
                continue
            name, grown, *rest = line[3:].split(" ")
            memory = rest[-1] == "memory" or int(grown)
            size = None if rest[0] == "none" else (int(rest[0]), int(rest[1]))
            results[name] = (size, memory)
        left = [name for name in left if name not in results]
        if left:
            results[left.pop(0)] = ("died", False)
    return results


def reader_size(path):
    with open(path, "rb") as f:
        return _core._image_size(f.fileno())


@pytest.fixture(scope="module")
def cases(tmp_path_factory):
    """The mutants written to files, with what the reader says of each."""
    folder = tmp_path_factory.mktemp("mutants")
    table = []
    for index, (name, data) in enumerate(mutants()):
        file = f"{index:05d}"
        (folder / file).write_bytes(data)
        table.append((file, name, reader_size(folder / file)))
    bases = []
    for index, (name, (write, decoders)) in enumerate(BASES.items()):
        (folder / f"base{index}").write_bytes(write())
        bases.append((f"base{index}", name, decoders, reader_size(folder / f"base{index}")))
    return folder, table, bases


@pytest.mark.parametrize("decoder", DECODERS)
def test_no_decoder_makes_a_larger_image_than_the_reader_said(cases, decoder):
    """Each base file is sized by the reader and decoded at that size by
    the decoders that read its format; no mutant that the reader sized is
    decoded larger, none makes a decoder run out of memory when the reader
    sized it small, none crashes a decoder."""
    folder, table, bases = cases
    warm = [file for file, _, _, _ in bases]
    sized = [(file, name, size) for file, name, size in table if size is not None]
    results = decode_all(decoder, str(folder), warm + [file for file, _, _ in sized], warm)
    broken = [f"{name}: the reader said {said}, {decoder} decoded {results[file][0]}"
              for file, name, decoders, said in bases
              if decoder in decoders and (said is None or results[file][0] != said)]
    assert broken == [], "base files not read alike:\n" + "\n".join(broken)
    decoded, wrong = 0, []
    for file, name, (width, height) in sized:
        size, memory = results[file]
        if size == "died":
            wrong.append(f"{name} ({file}): the reader said {width}x{height}, {decoder} crashed")
        elif size is not None:
            decoded += 1
            if size[0] * size[1] > width * height:
                wrong.append(f"{name} ({file}): the reader said {width}x{height}, {decoder} decoded {size[0]}x{size[1]}")
        if memory is True and width * height < 1 << 24:
            wrong.append(f"{name} ({file}): the reader said {width}x{height}, {decoder} ran out of memory")
        elif memory is not True and memory > 32 * width * height + DECODER_OWN:
            wrong.append(f"{name} ({file}): the reader said {width}x{height}, {decoder} took {memory >> 20} MB")
    print(f"{len(table)} cases, {len(sized)} sized by the reader, {decoded} of them decoded by {decoder}, "
          f"{len(wrong)} mis-sized")
    assert decoded > len(BASES) * 10  # the mutants reach the decoders
    assert wrong == [], f"{len(wrong)} of {len(table)} cases mis-sized:\n" + "\n".join(wrong[:40])


def test_what_the_first_bytes_tell_holds_for_the_whole_file():
    """Read as a download's first bytes arrive, a header gives a size only
    when the whole file has that size, and calls bytes no image only when
    the whole file is none: every other start of a file is incomplete."""
    def read(data, reader):
        fd = os.memfd_create("image")
        try:
            os.write(fd, data)
            return reader(fd)
        finally:
            os.close(fd)

    rng = random.Random(SEED)
    wrong = []
    for name, data in mutants():
        whole = read(data, _core._image_size)
        for cut in sorted(rng.sample(range(len(data)), min(len(data), 6))):
            state, width, height, *_ = read(data[:cut], _core._image_header)
            if (state == "sized" and whole != (width, height)) or (state == "no image" and whole is not None):
                wrong.append(f"{name}: the first {cut} bytes say {state} {width}x{height}, the file {whole}")
    assert wrong == [], "\n".join(wrong[:40])


# ------------------------------------------------ headers read two ways --

def avif_frames_larger_than_ispe():
    ok, data = cv2.imencode(".avif", np.full((4096, 4096, 3), 100, np.uint8), [cv2.IMWRITE_AVIF_SPEED, 10])
    assert ok
    return avif_small_ispe(data.tobytes(), 16, 16)


# Small files whose header a reader may size smaller than a decoder decodes
# or allocates, and the decoders that read their format: the Python OpenCV
# has no OpenEXR, the worker's no AVIF.
TWO_WAYS = {
    "pbm, a comment right after the width": (lambda: pbm_comment_after_width(1024, 1024), DECODERS),
    "pfm, a '#' inside the width's word": (lambda: pfm_comment_in_a_word(256, 256), DECODERS),
    "radiance, a header line of 127 bytes": (lambda: radiance_long_line(32768, 32), DECODERS),
    "tiff, 1x1 in one tile of 8192x8192": (lambda: tiff_tiled(1, 1, 8192), DECODERS),
    "tiff, 4096x1 in a strip of 4096 rows": (lambda: tiff_strip(4096, 1, 4096), DECODERS),
    "openexr, dataWindow 1x1 then 1100x1000": (lambda: exr_two_data_windows((1, 1), (1100, 1000)), ["tasks"]),
    "avif, ispe 16x16 over frames of 4096x4096": (avif_frames_larger_than_ispe, ["python"]),
}

# A child that decodes one file as `decode_all`'s child does and answers its
# size (or "none") and how far its peak resident memory grew meanwhile.
ONE = r"""
import os, sys
def peak():
    return int(open("/proc/self/status").read().split("VmHWM:")[1].split()[0]) * 1024
mode, path = sys.argv[1], sys.argv[2]
if mode == "python":
    import cv2, numpy as np
    cv2.setNumThreads(1)
    data = np.frombuffer(open(path, "rb").read(), np.uint8)
    before = peak()
    image = cv2.imdecode(data, cv2.IMREAD_COLOR)
    size = None if image is None else (image.shape[1], image.shape[0])
else:
    from velto.computer_vision.object_detection import tasks
    class Shape:
        def set_logger(self, logger): pass
        def load_weights(self, weights, device=None): pass
        def to_cpu(self): pass
        def detect(self, image): return [image.shape[1], image.shape[0]]
    tasks.INPUT_FOLDER = os.path.dirname(path) + "/"
    tasks.MAX_IMAGE_PIXELS = 1 << 62  # whatever the reader says: the decoder's answer is wanted
    tasks.deploy(Shape()); tasks.load_weights("w", "cpu"); tasks.to_cpu()
    before = peak()
    found = tasks.detect(os.path.basename(path))
    size = tuple(found) if isinstance(found, list) else None
print("none" if size is None else "%d %d" % size, peak() - before)
"""


@pytest.mark.parametrize("name,decoder", [(name, decoder) for name, (_, decoders) in TWO_WAYS.items()
                                          for decoder in decoders])
def test_headers_read_two_ways_are_sized_as_the_decoders_read_them(tmp_path, name, decoder):
    """The reader refuses the file, or says a size that the decoder does
    not exceed, in pixels or in the memory that it takes for them (32 bytes
    a pixel, as the download's bound counts, and DECODER_OWN)."""
    path = tmp_path / "image"
    path.write_bytes(TWO_WAYS[name][0]())
    said = reader_size(path)
    child = subprocess.run([sys.executable, "-c", ONE, decoder, str(path)], capture_output=True, text=True,
                           timeout=300, env=dict(os.environ, OPENCV_LOG_LEVEL="ERROR"))
    assert child.returncode == 0, child.stderr[-2000:]
    answer, grown = child.stdout.split()[:-1], int(child.stdout.split()[-1])
    decoded = None if answer == ["none"] else (int(answer[0]), int(answer[1]))
    print(f"{name}: the reader said {said}, {decoder} decoded {decoded}, its peak grew by {grown >> 20} MB")
    if said is None:
        return
    pixels = said[0] * said[1]
    assert decoded is None or decoded[0] * decoded[1] <= pixels, f"{decoder} decoded {decoded}, the reader said {said}"
    assert grown <= 32 * pixels + DECODER_OWN, f"{decoder} took {grown >> 20} MB, the reader said {said}"


# ---------------------------------------------------------- bounded work --

# Files whose reading multiplies: units that all point at the same data (a
# reader that reads it anew for each reads it as many times), or a count
# that the file states looping over no bytes; and one whose header is made
# of many one-byte reads.  What the reader says of each: the size, once the
# shared data is read once, or None, refused past the work its bytes allow.
BOUNDED = {
    "avif, 1000 items whose data is the same 100,000 OBUs": (lambda: avif_items_sharing_data(1000), (32, 32)),
    "avif, 1000 items from shifted places in 100,000 OBUs": (
        lambda: avif_items_sharing_data(1000, shifted=True), None),
    "avif, 10,000 items of 65,535 extents of no bytes": (avif_extents_of_no_bytes, (32, 32)),
    "openexr, 9990 attributes of 255-character names": (
        lambda: exr_file(8, 8, [exr_attribute(b"n" * 255, b"t" * 255, b"")] * 9990 + exr_attributes(8, 8)), (8, 8)),
}

# Reads the image at argv[1]; prints the seconds the reading took and what
# it said.
READ_AND_TIME = """
import sys, time
from velto.__internal import _core
with open(sys.argv[1], "rb") as f:
    start = time.monotonic()
    size = _core._image_size(f.fileno())
print(time.monotonic() - start, size)
"""


@pytest.mark.parametrize("name", list(BOUNDED))
def test_the_work_of_reading_grows_with_the_files_bytes(tmp_path, name):
    """Each file is sized or refused within 2 s (read in a child that is
    given up after 60 s)."""
    make, said = BOUNDED[name]
    path = tmp_path / "image"
    path.write_bytes(make())
    try:
        child = subprocess.run([sys.executable, "-c", READ_AND_TIME, str(path)], capture_output=True, text=True,
                               timeout=60)
    except subprocess.TimeoutExpired:
        pytest.fail(f"{name}: still reading after 60 s")
    assert child.returncode == 0, child.stderr[-2000:]
    took, size = child.stdout.split(" ", 1)
    print(f"{name}: {path.stat().st_size} bytes read in {float(took):.3f} s: {size.strip()}")
    assert float(took) < 2 and size.strip() == str(said)


# ---------------------------------------------------- several frames --

def frames(count, width=64, height=48):
    return [np.full((height, width, 3), 10 * i % 250, np.uint8) for i in range(count)]


def animation(extension, count):
    movie = cv2.Animation()
    movie.frames, movie.durations = frames(count), [100] * count
    ok, data = cv2.imencodeanimation(extension, movie)
    assert ok
    return data.tobytes()


def pages(extension, count, *params, **size):
    ok, data = cv2.imencodemulti(extension, frames(count, **size), list(params))
    assert ok
    return data.tobytes()


# Files and whether they may hold several frames, as the header reader
# tells a download once it has sized them.
FRAMES = {
    "tiff, 3 pages": (lambda: pages(".tiff", 3), True),
    "tiff, 1 page": (encoded(".tiff"), True),
    "gif, animated": (lambda: animation(".gif", 3), True),
    "gif, still": (encoded(".gif"), True),
    "webp, animated": (lambda: animation(".webp", 3), True),
    "webp, still": (encoded(".webp"), False),
    "png, animated": (lambda: animation(".png", 3), True),
    "png, still": (encoded(".png"), False),
    "jpeg": (encoded(".jpg"), False),
}


@pytest.mark.parametrize("name", list(FRAMES))
def test_the_header_tells_whether_a_file_may_hold_several_frames(name):
    make, several = FRAMES[name]
    fd = os.memfd_create("image")
    try:
        os.write(fd, make())
        state, width, height, _, _, told = _core._image_header(fd)
    finally:
        os.close(fd)
    assert (state, told) == ("sized", several)


def test_a_file_of_several_frames_downloads_within_the_pixel_bound(platform, monkeypatch):
    """Forty 640x480 pages, 37 MB stored as they are, are more than one
    page's download bound (26 MB): the file loads, as its first page, under
    a pixel bound whose download bound they fit, and is refused as too large
    under one whose they don't."""
    data = pages(".tiff", 40, cv2.IMWRITE_TIFF_COMPRESSION, 1, width=640, height=480)
    assert url_image.download_bound(640 * 480) < len(data) < url_image.download_bound(1 << 20)
    url = add_file(platform, "pages.tiff", data)
    for limit in (1 << 20, 640 * 480):
        monkeypatch.setattr(url_image, "MAX_IMAGE_PIXELS", limit)
        image = URLImage(url)
        if limit == 640 * 480:
            with pytest.raises(url_image.ImageTooLargeError, match="an image of at most 307200 pixels"):
                asyncio.run(image.download())
            continue
        asyncio.run(image.download())
        loaded = asyncio.run(image.load())
        assert loaded.shape == (480, 640, 3) and (loaded == 0).all()
        image.delete()
