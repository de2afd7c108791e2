"""An image that the platform names by its address: downloaded to a file
in a private temporary folder of its own, decoded in memory on demand; the
folder goes, file and all, when the image is deleted, when it cannot be
decoded, or with the object itself.

The image is measured from its header, by the image-header reader of the
package's core (the one the worker tasks use), before it is decoded.  The
header is read as the download's first bytes arrive: bytes that can be no
image, or a header announcing more pixels than the bound, end the download
at once; a header's size bounds the bytes the download may bring.  A load
takes that size while the file is still the one the download left, and
reads the header again otherwise.

The decode itself runs in a helper process of the core's bounded decode
(this interpreter with OpenCV, kept between loads), whose memory is limited
to what an image of the bound needs: a file that makes the decoder allocate
more than its header told fails there, as too large or no image, and the
pixels of an image within the bound come back through shared memory."""
import asyncio
import atexit
import errno
import json
import os
import shutil
import sys
import tempfile
import threading
import urllib.parse

import cv2
import numpy

from velto.__internal import _core
from velto.__internal.utils import http

_SUFFIXES = {".jpg", ".jpeg", ".png", ".bmp", ".webp", ".tif", ".tiff"}


def _pixel_bound_from_environment():
    # Read as OpenCV reads it (a count, optionally with KB or MB), by the
    # core, as the worker tasks read it; the core's default without it.
    return _core._pixel_bound(os.environ.get("OPENCV_IO_MAX_IMAGE_PIXELS"))


# The most pixels an image may have: a larger one is refused before it is
# decoded.  Read at each download and each load.
MAX_IMAGE_PIXELS = _pixel_bound_from_environment()

# A load's decode may take 3 s and this many seconds a million pixels of the
# bound; its helper is killed past that.  Read at each load (None: the
# default).
DECODE_SECONDS_PER_MEGAPIXEL = _core._DECODE_SECONDS_PER_MEGAPIXEL

# The seconds a decode helper stays once idle before it ends.  Read at each
# load (None: the default).
DECODE_HELPER_IDLE_SECONDS = _core._DECODE_HELPER_IDLE_SECONDS

# The bytes that a file holding an image of `max_pixels` pixels can take
# (the core's rule, which the worker tasks' input files keep too): 32 bytes
# a pixel and 16 MB for what the file carries besides its pixels.  A
# download that announces or brings more is refused as too large: at the
# default bound of 1 << 27 pixels, 4 GB and 16 MB.
def download_bound(max_pixels):
    return _core._download_bound(max_pixels)


_METADATA_BYTES = download_bound(0)


class _HeaderCheck:
    """The download's `check_size`: reads the header of what has come so
    far and answers the bytes the file may take.  Until the header gives the
    size, a format that keeps pixel data before it (TIFF, JPEG 2000, AVIF)
    may take what an image of the pixel bound can; any other has only its
    header and metadata there (a JPEG's size follows its metadata segments),
    so it waits for the size within the metadata allowance.  Once the size
    is known it bounds the file (a file that may hold several frames, of
    which only the first is decoded, stays at what the pixel bound can
    take), and it is not read again.

    The header is read on the core's pool, off the event loop (the download
    awaits the answer before it writes on), and read again only once the
    file holds the bytes that the last reading wanted and twice those it
    held then; `finish` reads it once more when the download has ended.  The
    readings of a download then take about as long as three readings of the
    whole file, however many batches it comes in."""

    def __init__(self, image, bound):
        self.image = image
        self.bound = bound  # pixels
        self.max_bytes = download_bound(bound)
        self.size = None
        self.several_frames = False
        self._read_at = 0  # the bytes the file held at the last reading
        self._needed = 0  # the bytes that reading wanted it to hold

    def __call__(self, written):
        if self.size is not None or written < max(self._needed, 2 * self._read_at):
            return self.max_bytes
        return self._read()

    async def _read(self):
        with open(self.image.path, "rb") as f:
            self._read_at = os.fstat(f.fileno()).st_size
            header = await _core._image_header_off_loop(f.fileno())
        state, width, height, self._needed, pixels_first, several_frames = header
        if state == "no image":
            raise ImageDecodeError(f"the file downloaded from {self.image.url} is not an image")
        if state == "sized":
            self.image._check_size(width, height, self.bound)
            self.size = width, height
            # Frames past the first (pages, an animation) take their bytes
            # too, though only the first is decoded: such a file may take
            # what an image of the pixel bound can.
            self.several_frames = several_frames
            self.max_bytes = download_bound(self.bound if several_frames else width * height)
        else:
            self.max_bytes = download_bound(self.bound) if pixels_first else _METADATA_BYTES
            if self._needed > self.max_bytes:
                raise self.too_large()
        return self.max_bytes

    async def finish(self):
        """The downloaded file's header, unless its last bytes were read:
        raises as a batch's reading would have."""
        held = os.path.getsize(self.image.path)
        if self.size is None and held > self._read_at and held > await self._read():
            raise self.too_large()

    def too_large(self):
        what = (f"an image of {self.size[0]}x{self.size[1]} pixels" if self.size and not self.several_frames
                else f"an image of at most {self.bound} pixels")
        return ImageTooLargeError(f"the image {self.image.url} takes more than the {self.max_bytes} bytes that "
                                  f"{what} can take")


# The decode helper (_decode_helper.py): this interpreter, isolated from the
# working directory (-I), running that file, with the folders that this
# process's OpenCV and NumPy came from as its argument (found once: the
# command is the same for every call), and this process's environment as it
# is when the helper starts.  Its helpers are of one kind, "session image":
# a change of the module path starts no more of them.
_HELPER_FILE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "_decode_helper.py")


def _module_folder(module):
    return os.path.dirname(module.__path__[0] if hasattr(module, "__path__") else module.__file__)


_HELPER_COMMAND = (sys.executable, "-I", _HELPER_FILE, json.dumps([_module_folder(m) for m in (cv2, numpy)]))


def _helper_command():
    return list(_HELPER_COMMAND)


async def _bounded_decode(data, max_pixels, flags=cv2.IMREAD_COLOR, size=(0, 0)):
    """The core's bounded decode of `data` (bytes, or an open file's
    descriptor; `size`: the width and height its header announces) in the
    helper, under the module's settings: ("ok", array), ("not an image",
    None), ("too large", (width, height) or None), ("timed out", message).
    RuntimeError when the helper could not be used (it did not start, was
    killed or stopped from outside, never answered, or answered what cannot
    be): the image may decode at another try."""
    status, value = await _core._decode_image(data, max_pixels, flags, _HELPER_COMMAND, width=size[0],
                                              height=size[1], kind="session image",
                                              seconds_per_megapixel=DECODE_SECONDS_PER_MEGAPIXEL,
                                              idle_seconds=DECODE_HELPER_IDLE_SECONDS)
    if status == "failed":
        raise RuntimeError(f"the image decoder could not be used: {value}")
    return status, value


def start_decoder():
    """Starts the decode helper ahead of the first load, unless one is idle
    already (the inference session calls it when it loads its algorithm):
    a cold helper takes the first load about 0.2 s more.  Returns at once."""
    _core._start_decode_helper(_HELPER_COMMAND, kind="session image", idle_seconds=DECODE_HELPER_IDLE_SECONDS)


class ImageDecodeError(ValueError):
    pass


class ImageTooLargeError(ImageDecodeError):
    pass


class ImageDownloadError(Exception):
    """The server refused the image (an HTTP error answer): asking again
    would get the same answer."""


def _remove(path, folder, ignored=FileNotFoundError, _unlink=os.unlink, _rmdir=os.rmdir):
    """Removes the image's file, then its folder (either may be gone
    already)."""
    for remove, name in ((_unlink, path), (_rmdir, folder)):
        try:
            remove(name)
        except ignored:
            pass


# The folders of this process's images that are not removed yet.  Those
# still there when the interpreter exits go then: an image that a daemon
# thread holds at the exit (a download under way) is never collected.
# Once they went, no image makes a folder any more.
_folders = set()
_folders_lock = threading.Lock()  # a folder's making, and their removal at exit
_exiting = False


def _remove_folders_left():
    global _exiting
    with _folders_lock:
        _exiting = True
        left = list(_folders)
        _folders.clear()
    for folder in left:
        shutil.rmtree(folder, ignore_errors=True)


def _forget_parents_folders():
    # In a forked child: the folders are the parent's to remove.
    global _folders_lock
    _folders_lock = threading.Lock()
    _folders.clear()


atexit.register(_remove_folders_left)
os.register_at_fork(after_in_child=_forget_parents_folders)


def _identity(info):
    """What tells a file from another, or from itself rewritten."""
    return info.st_dev, info.st_ino, info.st_size, info.st_mtime_ns, info.st_ctime_ns


class URLImage:
    """`download` fetches the image, `load` decodes it (a BGR array of shape
    height x width x 3), `delete` removes the downloaded file and its
    folder."""

    def __init__(self, url):
        self.url = url
        suffix = os.path.splitext(urllib.parse.urlparse(str(url)).path)[1].lower()
        self._name = "image" + (suffix if suffix in _SUFFIXES else "")
        self._make_folder()
        self.downloaded = False
        self._measured = None  # the downloaded file's size, as its header told it, and what the file was

    def _make_folder(self):
        # The download writes to a name that nobody else can take meanwhile:
        # the folder is made for this image alone, readable by its owner only.
        with _folders_lock:
            if _exiting:
                raise RuntimeError("the interpreter is exiting: no image folder is made any more")
            self._folder = tempfile.mkdtemp(prefix="velto-image-")
            _folders.add(self._folder)
        # Only this process removes the folder: a forked child that drops
        # or deletes its copy of the image leaves the parent's file alone.
        self._maker = os.getpid()
        self.path = os.path.join(self._folder, self._name)

    async def download(self, retry=False):
        """With `retry`, a network failure is tried again after the http
        module's retry pause, without limit; an HTTP error answer (4xx) ends
        the download at once with ImageDownloadError; first bytes that can be
        no image end it with ImageDecodeError, a header over the pixel bound
        or an answer longer than `download_bound()` of the header's size
        (of `MAX_IMAGE_PIXELS` while the size is not known yet) with
        ImageTooLargeError (what came of it is removed)."""
        if self._folder is None:  # deleted before: a new folder
            self._make_folder()
        self._measured = None
        bound = MAX_IMAGE_PIXELS
        while True:
            check = _HeaderCheck(self, bound)
            try:
                await http.download_file_from_url(self.url, self.path, retry=False, with_progress_bar=False,
                                                  resume=False, max_size=download_bound(bound), check_size=check)
                await check.finish()
                if check.size is not None:
                    self._measured = check.size, _identity(os.stat(self.path))
                break
            except ImageDecodeError:  # refused by its header
                self.delete()
                raise
            except http.HttpConnectionException as error:
                status = getattr(error, "status_code", None)
                if status is not None and 400 <= status < 500:
                    raise ImageDownloadError(
                        f"the image {self.url} could not be downloaded: the server answered {status}") from None
                if not retry:
                    raise
            except OSError as error:  # EFBIG: past max_size
                if error.errno != errno.EFBIG:
                    raise
                self.delete()
                raise check.too_large() from None
            await asyncio.sleep(getattr(http, "DOWNLOAD_RETRY_INTERVAL", 5))
        self.downloaded = True

    async def load(self):
        if not self.downloaded:
            raise ImageDecodeError(f"the image {self.url} has not been downloaded")
        try:
            bound = MAX_IMAGE_PIXELS
            fd = os.open(self.path, os.O_RDONLY)
            try:
                size = self._downloaded_size(fd)
                if size is None:
                    size = await _core._image_size_off_loop(fd)
                if size is None:  # a format the reader does not know is not decoded
                    raise ImageDecodeError(f"the file downloaded from {self.url} is not an image")
                self._check_size(*size, bound)
                # Should the decoder read a larger size than the reader did,
                # or need more memory than an image of the bound, the image
                # still does not pass: the helper refuses it.  It reads the
                # file itself (the image's own, in a folder of its own).
                status, image = await _bounded_decode(fd, bound, size=size)
            finally:
                os.close(fd)
            if status == "too large":
                if image is not None:
                    self._check_size(*image, bound)
                raise ImageTooLargeError(f"the image {self.url} is too large to decode under the bound of "
                                         f"{bound} pixels")
            if status == "timed out":
                raise ImageDecodeError(f"the image {self.url} could not be decoded: {image}")
            if status != "ok":
                raise ImageDecodeError(f"the file downloaded from {self.url} is not an image")
        except ImageDecodeError:
            self.delete()  # of no further use
            raise
        return image

    def _downloaded_size(self, fd):
        """The size that the header of the file open as `fd` told its
        download, while the file is still what the download left; else
        None."""
        if self._measured is None or self._measured[1] != _identity(os.fstat(fd)):
            return None
        return self._measured[0]

    def _check_size(self, width, height, bound):
        if width * height > bound:
            raise ImageTooLargeError(f"the image {self.url} is {width}x{height} pixels, more than the "
                                     f"{bound} pixels allowed")

    def delete(self):
        if self._folder is not None:
            if self._maker == os.getpid():
                _remove(self.path, self._folder)
            _folders.discard(self._folder)
            self._folder = None
        self.downloaded = False
        self._measured = None

    def __del__(self, _remove=_remove, _forget=_folders.discard, _getpid=os.getpid):
        folder = getattr(self, "_folder", None)
        if folder and getattr(self, "_maker", None) == _getpid():
            _remove(self.path, folder, OSError)
            _forget(folder)

    def __repr__(self):
        return f"URLImage({self.url!r})"
