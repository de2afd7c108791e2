"""The downloaded image of the inference commands and the algorithm
client's bright-region detector, on images served by the emulator."""
import asyncio
import gc
import os
import stat
import struct
import subprocess
import sys
import tempfile
import time

import cv2
import numpy as np
import pytest

from emulator.http_routes import add_file
from image_files import (avif_items_sharing_data, exr_attribute, exr_attributes, exr_file, exr_header,
                         jpeg2000_codestream, png_bomb, tiff)
from probes import fork_child, reap
from velto.__internal import _core
from velto.client import BrightRegionDetector, NoOpDetector, AlgorithmNotLoaded, parse_weights
from velto.computer_vision.object_detection.utils import URLImage
from velto.computer_vision.object_detection.utils import url_image
from velto.computer_vision.object_detection.utils.url_image import ImageDecodeError


def scene():
    """A dark 640x480 image with two bright rectangles and a speck."""
    image = np.full((480, 640, 3), 20, np.uint8)
    image[100:160, 50:250] = 255     # 200 x 60
    image[300:400, 400:450] = 230    # 50 x 100
    image[10:12, 10:12] = 255        # too small to count
    return image


def detector(**parameters):
    d = BrightRegionDetector("bright", None, None)
    d.load_weights("any")
    d.parameters = parameters
    return d


@pytest.fixture
def temp(tmp_path, monkeypatch):
    """The folder where temporary files and folders are made, for this test:
    shared by every user, as /tmp is."""
    folder = tmp_path / "tmp"
    folder.mkdir()
    folder.chmod(0o1777)
    monkeypatch.setattr(tempfile, "tempdir", str(folder))
    return folder


def private_folder(image):
    """The folder of the image's file: the owner's only, holding that file
    alone."""
    folder = os.path.dirname(image.path)
    info = os.lstat(folder)
    assert stat.S_ISDIR(info.st_mode) and stat.S_IMODE(info.st_mode) == 0o700 and info.st_uid == os.getuid()
    assert os.listdir(folder) == [os.path.basename(image.path)]
    return folder


def test_download_load_delete(platform, temp):
    ok, data = cv2.imencode(".png", scene())
    url = add_file(platform, "scene.png", data.tobytes())
    image = URLImage(url)
    asyncio.run(image.download(retry=True))
    assert image.path.endswith(".png") and os.path.getsize(image.path) == len(data)
    array = asyncio.run(image.load())
    assert array.shape == (480, 640, 3) and (array == scene()).all()
    image.delete()
    image.delete()
    assert not os.path.exists(image.path) and os.listdir(temp) == []
    with pytest.raises(ImageDecodeError):
        asyncio.run(image.load())
    # Downloaded again, into a private folder again.
    asyncio.run(image.download())
    assert (asyncio.run(image.load()) == scene()).all()
    private_folder(image)
    image.delete()
    assert os.listdir(temp) == []


def test_each_image_downloads_into_a_private_folder_of_its_own(platform, temp):
    ok, data = cv2.imencode(".png", scene())
    url = add_file(platform, "scene.png", data.tobytes())
    images = [URLImage(url), URLImage(url)]
    for image in images:
        asyncio.run(image.download())
    folders = [private_folder(image) for image in images]
    assert folders[0] != folders[1] and sorted(os.listdir(temp)) == sorted(map(os.path.basename, folders))
    for image in images:
        image.delete()
    assert os.listdir(temp) == []


def deleted(held):
    held[0].delete()


def dropped(held):
    held.clear()
    gc.collect()


def not_decoded(held):
    with pytest.raises(ImageDecodeError, match="not an image"):
        asyncio.run(held[0].load())


def broken_png():
    """A PNG whose header is sound and whose pixels are not."""
    data = cv2.imencode(".png", scene())[1].tobytes()
    at = data.index(b"IDAT") + 4
    return data[:at] + bytes(len(data) - at)


@pytest.mark.parametrize("content, goes", [("png", deleted), ("png", dropped), ("broken", not_decoded)])
def test_nothing_is_left_once_the_image_goes(platform, temp, content, goes):
    """Deleted (as a replaced image is), dropped with the object, or not
    decodable: its file and its folder go."""
    data = cv2.imencode(".png", scene())[1].tobytes() if content == "png" else broken_png()
    held = [URLImage(add_file(platform, "image.png", data))]
    asyncio.run(held[0].download())
    private_folder(held[0])
    goes(held)
    assert os.listdir(temp) == []


def test_a_forked_child_removes_only_its_own_image_folders_at_exit(temp):
    parents = URLImage("http://127.0.0.1:1/a.png")

    def child():
        own = URLImage("http://127.0.0.1:1/b.png")
        url_image._remove_folders_left()  # what the child's exit runs
        return os.path.isdir(os.path.dirname(parents.path)) and not os.path.exists(os.path.dirname(own.path))

    assert reap(fork_child(child), 30) == 0
    assert os.listdir(temp) == [os.path.basename(os.path.dirname(parents.path))]
    parents.delete()
    assert os.listdir(temp) == []


@pytest.mark.parametrize("drop", ["dropped", "deleted"])
def test_a_forked_child_leaves_the_image_file_it_inherited(temp, drop):
    """Only the process that made an image's folder removes it: a child
    that drops or deletes its copy of the parent's image leaves the file."""
    held = [URLImage("http://127.0.0.1:1/a.png")]
    path = held[0].path
    with open(path, "wb") as f:
        f.write(b"pixels")

    def child():
        if drop == "deleted":
            held[0].delete()
        held.clear()
        gc.collect()
        return True

    assert reap(fork_child(child), 30) == 0
    assert os.path.exists(path)
    held[0].delete()
    assert os.listdir(temp) == []


def test_a_file_that_is_no_image_fails_to_load(platform):
    image = URLImage(add_file(platform, "broken.png", broken_png()))
    asyncio.run(image.download())
    with pytest.raises(ImageDecodeError, match="not an image"):
        asyncio.run(image.load())
    image.delete()


def test_a_refused_address_fails_the_download_at_once(platform):
    """An HTTP error answer (4xx) is final, also with retry: one request."""
    url = add_file(platform, "gone.png", b"", status=404)
    image = URLImage(url)
    with pytest.raises(url_image.ImageDownloadError, match="404"):
        asyncio.run(asyncio.wait_for(image.download(retry=True), 8))
    assert [r["path"] for r in platform.requests] == ["/files/gone.png"]
    assert not os.path.exists(image.path)


def encoded(extension, *params, depth=np.uint8):
    """The image of width x height black pixels that OpenCV writes in the
    format of `extension`."""
    def write(width, height):
        ok, data = cv2.imencode(extension, np.zeros((height, width, 3), depth), list(params))
        assert ok
        return data.tobytes()
    return write


# Each format whose header the reader measures: a file of width x height
# pixels, and whether OpenCV here decodes it (an OpenEXR header alone is no
# image, and this OpenCV reads no OpenEXR).
FORMATS = {
    "png": (encoded(".png"), True),
    "jpeg": (encoded(".jpg"), True),
    "bmp": (encoded(".bmp"), True),
    "webp": (encoded(".webp"), True),
    "gif": (encoded(".gif"), True),
    "tiff": (encoded(".tiff"), True),
    "tiff, big-endian": (lambda w, h: tiff(w, h, order=">"), True),
    "bigtiff": (lambda w, h: tiff(w, h, big=True), True),
    "tiff, signed sizes": (lambda w, h: tiff(w, h, sizes=[(256, 8, w), (257, 9, h)]), True),
    "ppm": (encoded(".ppm"), True),
    "ppm, text": (encoded(".ppm", cv2.IMWRITE_PXM_BINARY, 0), True),
    "pam": (encoded(".pam"), True),
    "pfm": (encoded(".pfm", depth=np.float32), True),
    "sun raster": (encoded(".sr"), True),
    "radiance hdr": (encoded(".hdr", depth=np.float32), True),
    "jpeg 2000": (encoded(".jp2"), True),
    "jpeg 2000 codestream": (lambda w, h: jpeg2000_codestream(encoded(".jp2")(w, h)), True),
    "openexr": (exr_header, False),
    "avif": (encoded(".avif"), True),
}


@pytest.fixture
def decoding(monkeypatch):
    """The decoding of a downloaded image (in the decode helper), counted:
    the sizes of the images it decoded."""
    decoded = []
    decode = url_image._bounded_decode

    async def counted(data, max_pixels, *args, **kwargs):
        status, image = await decode(data, max_pixels, *args, **kwargs)
        decoded.append(image.shape if status == "ok" else None)
        return status, image

    monkeypatch.setattr(url_image, "_bounded_decode", counted)
    return decoded


@pytest.mark.parametrize("name", list(FORMATS))
@pytest.mark.parametrize("limit, refused", [(64 * 32 - 1, True), (64 * 32, False)])
def test_images_over_the_pixel_bound_are_refused_before_decoding(platform, monkeypatch, decoding, name, limit,
                                                                  refused):
    """Measured from its header, whatever its format: a 64x32 image is
    refused unread under a bound of one pixel less, decoded under a bound of
    its size."""
    write, decodable = FORMATS[name]
    monkeypatch.setattr(url_image, "MAX_IMAGE_PIXELS", limit)
    image = URLImage(add_file(platform, "image", write(64, 32)))
    if refused:  # as its header arrives, or (an AVIF, measured whole) before it is decoded
        with pytest.raises(url_image.ImageTooLargeError, match="64x32 pixels, more than the 2047 pixels"):
            asyncio.run(image.download())
            asyncio.run(image.load())
        assert decoding == []
        return
    asyncio.run(image.download())
    if decodable:
        assert asyncio.run(image.load()).shape == (32, 64, 3) and decoding == [(32, 64, 3)]
    else:
        with pytest.raises(ImageDecodeError, match="not an image"):
            asyncio.run(image.load())
    image.delete()


@pytest.mark.parametrize("how", ["rewritten in place", "replaced"])
def test_a_file_changed_after_its_download_is_measured_again(platform, monkeypatch, decoding, how):
    """The load takes the size that the download's header told only while
    the file is still the one the download left."""
    write = FORMATS["png"][0]
    monkeypatch.setattr(url_image, "MAX_IMAGE_PIXELS", 64 * 32)
    image = URLImage(add_file(platform, "image.png", write(64, 32)))
    asyncio.run(image.download())
    larger = write(128, 64)
    if how == "replaced":
        with open(image.path + ".new", "wb") as f:
            f.write(larger)
        os.replace(image.path + ".new", image.path)
    else:
        with open(image.path, "r+b") as f:
            f.write(larger)
    with pytest.raises(url_image.ImageTooLargeError, match="128x64 pixels, more than the 2048 pixels"):
        asyncio.run(image.load())
    assert decoding == []


def test_a_bomb_is_refused_by_default(platform, decoding):
    image = URLImage(add_file(platform, "bomb.png", png_bomb(30000, 30000)))
    assert url_image.MAX_IMAGE_PIXELS == 1 << 27
    with pytest.raises(url_image.ImageTooLargeError, match="30000x30000 pixels, more than the 134217728 pixels"):
        asyncio.run(image.download())
    assert decoding == [] and not os.path.exists(image.path)


@pytest.mark.parametrize("big", [False, True], ids=["tiff", "bigtiff"])
@pytest.mark.parametrize("sizes", [
    [(256, 4, 1200), (257, 4, 1000), (256, 4, 10), (257, 4, 10)],
    [(256, 4, 10), (257, 4, 10), (256, 4, 1200), (257, 4, 1000)],
], ids=["large-first", "small-first"])
def test_a_tiff_that_repeats_its_size_is_no_image(platform, monkeypatch, decoding, big, sizes):
    """OpenCV's TIFF library reads the first of repeated size entries: such a
    file is refused unread, whichever comes first."""
    monkeypatch.setattr(url_image, "MAX_IMAGE_PIXELS", 1_000_000)
    image = URLImage(add_file(platform, "twice.tiff", tiff(1200, 1000, big=big, deflate=True, sizes=sizes)))
    with pytest.raises(ImageDecodeError, match="not an image"):
        asyncio.run(image.download())
        asyncio.run(image.load())
    assert decoding == [] and not os.path.exists(image.path)


# Downloads and loads the image at argv[1] under a bound of argv[2] pixels; prints how it
# ended and by how many KB the peak of the process's memory grew meanwhile.
LOAD_AND_MEASURE = """
import asyncio, resource, sys
from velto.computer_vision.object_detection.utils import url_image
url_image.MAX_IMAGE_PIXELS = int(sys.argv[2])
image = url_image.URLImage(sys.argv[1])
peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
try:
    asyncio.run(image.download())
    print("decoded", asyncio.run(image.load()).shape)
except url_image.ImageDecodeError as error:
    print(type(error).__name__, error)
print(resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - peak)
"""


def test_a_small_file_announcing_a_large_image_takes_no_memory(platform):
    """A 16 KB TIFF whose pixels (4096 x 4096, deflated) would take 48 MB
    once decoded in colour: refused under a bound of 1 << 20 pixels with
    the memory the process already had."""
    data = tiff(4096, 4096, deflate=True)
    assert len(data) < 20000
    url = add_file(platform, "bomb.tiff", data)
    out = subprocess.run([sys.executable, "-c", LOAD_AND_MEASURE, url, str(1 << 20)], capture_output=True,
                         text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    ended, growth = out.stdout.splitlines()
    assert ended.startswith("ImageTooLargeError") and "4096x4096 pixels" in ended
    assert int(growth) < 8 * 1024, f"the peak memory grew by {int(growth) // 1024} MB"


class Endless:
    """A body without end (as far as any download gets): `head`, then
    `filler` over and over."""

    def __init__(self, head, filler=b"\0", size=1 << 40):
        self.head, self.filler, self.size = head, filler, size

    def __len__(self):
        return self.size

    def __getitem__(self, part):
        start, stop, _ = part.indices(self.size)
        head = self.head[start:stop]
        start += len(head)
        if start >= stop:
            return head
        at = (start - len(self.head)) % len(self.filler)
        repeats = (stop - start + at) // len(self.filler) + 1
        return head + (self.filler * repeats)[at:at + stop - start]


# An application segment (as EXIF is) of 64 KB.
APP_SEGMENT = b"\xff\xe1" + struct.pack(">H", 0xFFFF) + bytes(0xFFFF - 2)


def jpeg_after_metadata(metadata_bytes, width=64, height=32):
    """A JPEG of width x height pixels whose frame header follows
    `metadata_bytes` of application segments."""
    data = encoded(".jpg")(width, height)
    return data[:2] + APP_SEGMENT * (metadata_bytes // len(APP_SEGMENT) + 1) + data[2:]


@pytest.mark.parametrize("length", ["announced", "not announced"])
def test_a_download_past_the_byte_bound_is_refused_without_reading_it_all(platform, temp, monkeypatch, length):
    """No image of the size its header announces takes more bytes than
    `url_image.download_bound()` of that size: a longer answer is refused,
    at once also with retry, as soon as its length or its body passes that
    bound."""
    bound = url_image.download_bound(1000)
    assert bound == 32 * 1000 + (16 << 20)
    data = png_bomb(50, 20) + bytes(bound * 4)
    url = add_file(platform, "huge.png", data, no_length=length == "not announced")
    image = URLImage(url)
    with pytest.raises(url_image.ImageTooLargeError, match=f"more than the {bound} bytes that an image of 50x20"):
        asyncio.run(asyncio.wait_for(image.download(retry=True), 20))
    # The server gets ahead of the refusal by what the sockets hold and the
    # few batches that the download takes in at once: some MB.
    spec = platform.state["files"]["huge.png"]
    assert spec.get("sent", 0) < bound + (24 << 20) < len(data) and len(platform.requests) == 1
    assert not image.downloaded and os.listdir(temp) == []


# Bodies without end, refused by what their first bytes say: the error and
# its message, and the bytes the download may have taken first (under a
# bound of 1 << 20 pixels: download_bound() of it is 48 MB).
ENDLESS = {
    "no image": (Endless(b"<html>", b" "), ImageDecodeError, "is not an image", 0),
    "a header over the bound": (Endless(png_bomb(30000, 30000)), url_image.ImageTooLargeError,
                                "30000x30000 pixels, more than the 1048576 pixels", 0),
    "a small image": (Endless(png_bomb(100, 100)), url_image.ImageTooLargeError,
                      f"more than the {url_image.download_bound(100 * 100)} bytes that an image of 100x100 pixels",
                      url_image.download_bound(100 * 100)),
    "metadata without end": (Endless(b"\xff\xd8", APP_SEGMENT), url_image.ImageTooLargeError,
                             "more than the 16777216 bytes that an image of at most 1048576 pixels", 16 << 20),
}


@pytest.mark.parametrize("name", list(ENDLESS))
def test_an_endless_download_is_refused_by_its_header(platform, temp, monkeypatch, name):
    """The header is read as the first bytes arrive: bytes that can be no
    image, or a header over the pixel bound, end the download at once; a
    header's size bounds the bytes that may follow it, and while a JPEG's
    size has not come its metadata may take 16 MB."""
    body, error, message, allowed = ENDLESS[name]
    monkeypatch.setattr(url_image, "MAX_IMAGE_PIXELS", 1 << 20)
    image = URLImage(add_file(platform, "endless", body, no_length=True))
    with pytest.raises(error, match=message):
        asyncio.run(asyncio.wait_for(image.download(retry=True), 30))
    # the server's lead on the refusal: what the sockets hold and a few
    # batches
    assert platform.state["files"]["endless"]["sent"] < allowed + (24 << 20)
    assert len(platform.requests) == 1 and not image.downloaded and os.listdir(temp) == []


def test_header_reads_leave_the_event_loop_running(platform):
    """The download's header checks and the load's header read of a file
    whose 100 items all point at one run of 100,000 OBUs: a ticker on the
    loop, every 0.1 s, never waits more than 0.5 s meanwhile.  (The file
    holds no frame: it is no image.)"""
    url = add_file(platform, "items.avif", avif_items_sharing_data(100))

    async def download_and_load():
        gaps = []

        async def tick():
            last = time.monotonic()
            while True:
                await asyncio.sleep(0.1)
                now = time.monotonic()
                gaps.append(now - last)
                last = now

        ticker = asyncio.create_task(tick())
        await asyncio.sleep(0.15)
        image = URLImage(url)
        try:
            await image.download()
            with pytest.raises(ImageDecodeError, match="not an image"):
                await image.load()
        finally:
            ticker.cancel()
        return max(gaps)

    longest = asyncio.run(download_and_load())
    print(f"the ticker's longest wait: {longest:.3f} s")
    assert longest < 0.5


def test_a_download_reads_its_header_a_few_times_however_many_batches_it_takes(platform, monkeypatch):
    """A 5 MB OpenEXR header of 9990 long attributes, served in 16 KB
    batches: while its size has not come, the header is read again only once
    the file holds twice the bytes of the last reading, and once more at the
    end; not once a batch."""
    data = exr_file(8, 8, [exr_attribute(b"n" * 255, b"t" * 255, b"")] * 9990 + exr_attributes(8, 8))
    readings, read = [], _core._image_header_off_loop

    def counted(fd):
        readings.append(os.fstat(fd).st_size)
        return read(fd)

    monkeypatch.setattr(_core, "_image_header_off_loop", counted)
    image = URLImage(add_file(platform, "attributes.exr", data, chunk_size=16_384, chunk_delay=0.002))
    asyncio.run(image.download())
    print(f"{len(readings)} readings of the header, at {readings} bytes")
    assert readings[-1] == len(data) and all(b >= 2 * a for a, b in zip(readings[1:-1], readings[2:-1]))
    assert len(readings) <= 3 + (len(data) // readings[0]).bit_length()
    image.delete()


def test_a_jpeg_size_after_large_metadata_is_waited_for(platform, monkeypatch):
    """A JPEG whose size comes after 12 MB of metadata is downloaded and
    measured whole, and refused under a bound below its size."""
    data = jpeg_after_metadata(12 << 20)
    for limit, refused in [(64 * 32, False), (64 * 32 - 1, True)]:
        monkeypatch.setattr(url_image, "MAX_IMAGE_PIXELS", limit)
        image = URLImage(add_file(platform, "exif.jpg", data, no_length=True))
        if refused:
            with pytest.raises(url_image.ImageTooLargeError, match="64x32 pixels"):
                asyncio.run(image.download())
        else:
            asyncio.run(image.download())
            assert asyncio.run(image.load()).shape == (32, 64, 3)
            image.delete()


@pytest.mark.parametrize("environment, bound", [(None, 1 << 27), ("1000", 1000), ("1MB", 1 << 20),
                                                ("3KB", 3072), ("3kb", 3072),
                                                ("99999999999999999MB", 1 << 27)])
def test_the_pixel_bound_comes_from_the_environment(environment, bound):
    env = {k: v for k, v in os.environ.items() if k != "OPENCV_IO_MAX_IMAGE_PIXELS"}
    if environment is not None:
        env["OPENCV_IO_MAX_IMAGE_PIXELS"] = environment
    out = subprocess.run([sys.executable, "-c", "from velto.computer_vision.object_detection.utils import url_image;"
                          "print(url_image.MAX_IMAGE_PIXELS)"], env=env, capture_output=True, text=True, check=True)
    assert int(out.stdout) == bound


# Loads the image at argv[1] under a bound of argv[2] pixels (OpenCV's own
# OPENCV_IO_MAX_IMAGE_PIXELS is lower); prints how it ended and whether the
# file is left.
LOAD_UNDER_OPENCVS_GUARD = """
import asyncio, os, sys
from velto.computer_vision.object_detection.utils import url_image
url_image.MAX_IMAGE_PIXELS = int(sys.argv[2])
image = url_image.URLImage(sys.argv[1])
asyncio.run(image.download())
try:
    print("decoded", asyncio.run(image.load()).shape)
except Exception as error:
    print(type(error).__name__)
print(os.path.exists(image.path))
"""


def test_a_refusal_by_opencvs_own_guard_is_the_images_own_error(platform):
    """OpenCV refuses a size past its OPENCV_IO_MAX_IMAGE_PIXELS (here 1000)
    with its own error: the image is too large, and its file goes."""
    url = add_file(platform, "a.png", cv2.imencode(".png", np.zeros((32, 64, 3), np.uint8))[1].tobytes())
    env = dict(os.environ, OPENCV_IO_MAX_IMAGE_PIXELS="1000")
    out = subprocess.run([sys.executable, "-c", LOAD_UNDER_OPENCVS_GUARD, url, str(1 << 20)], env=env,
                         capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    assert out.stdout.split() == ["ImageTooLargeError", "False"]


def test_the_detector_finds_the_bright_regions():
    found = detector(blur=1).detect(scene())
    assert [(d["class"], d["box"]) for d in found] == [("bright", [50, 100, 250, 160]),
                                                      ("bright", [400, 300, 450, 400])]
    assert found[0]["confidence"] == 1.0 and 0.85 < found[1]["confidence"] < 0.95
    # a higher threshold leaves the dimmer region out; weights can rename the class
    assert [d["box"] for d in detector(threshold=240, blur=1).detect(scene())] == [[50, 100, 250, 160]]
    # the default blur keeps the regions, a pixel smaller at the edges
    assert [d["box"] for d in detector().detect(scene())] == [[51, 101, 249, 159], [401, 301, 449, 399]]
    assert detector(threshold=240, **{"class": "lamp"}).detect(scene())[0]["class"] == "lamp"


def test_the_detector_reads_a_downloaded_image_object(platform, tmp_path):
    path = tmp_path / "s.png"
    cv2.imwrite(str(path), scene())
    holder = type("Image", (), {"path": str(path)})()
    assert len(detector().detect(holder)) == 2


def test_an_unloaded_detector_refuses_to_detect():
    d = detector()
    d.unload()
    with pytest.raises(AlgorithmNotLoaded):
        d.detect(scene())
    n = NoOpDetector("noop", None, None)
    n.load_weights("x")
    assert n.detect(None) == NoOpDetector.DETECTIONS


@pytest.mark.parametrize("weights, parts", [
    ("coco", ("coco", "default", "best")),
    ("coco:exp", ("coco", "exp", "best")),
    ("coco:exp:last", ("coco", "exp", "last")),
])
def test_weight_specifications(weights, parts):
    assert parse_weights(weights) == parts


@pytest.mark.parametrize("weights", ["", ":x", "a::b", "a:b:c:d"])
def test_bad_weight_specifications(weights):
    with pytest.raises(ValueError):
        parse_weights(weights)


def test_the_client_gives_only_installed_algorithms(store):
    from velto.client import AlgorithmNotInstalled, Client

    client = Client(remote=True)
    with pytest.raises(AlgorithmNotInstalled, match="the algorithm nothing-here is not installed"):
        client.get("nothing-here", version="v1")
    client.close()
    with pytest.raises(RuntimeError, match="closed"):
        client.get("nothing-here")
