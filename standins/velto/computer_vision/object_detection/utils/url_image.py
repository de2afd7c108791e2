"""An image that the platform names by its address: downloaded to a file
in a private temporary folder of its own, decoded in memory on demand; the
folder goes, file and all, when the image is deleted, when it cannot be
decoded, or with the object itself."""
import asyncio
import os
import struct
import tempfile
import urllib.parse

import cv2
import numpy as np

from velto.__internal.utils import http

_SUFFIXES = {".jpg", ".jpeg", ".png", ".bmp", ".webp", ".tif", ".tiff"}


def _pixel_bound_from_environment():
    value = os.environ.get("OPENCV_IO_MAX_IMAGE_PIXELS")
    if value:
        try:
            return int(value)
        except ValueError:
            pass
    return 1 << 27


# The most pixels an image may have: a larger one is refused before it is
# decoded.  Read at each load.
MAX_IMAGE_PIXELS = _pixel_bound_from_environment()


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

    def _make_folder(self):
        # The download writes to a name that nobody else can take meanwhile:
        # the folder is made for this image alone, readable by its owner only.
        self._folder = tempfile.mkdtemp(prefix="velto-image-")
        self.path = os.path.join(self._folder, self._name)

    async def download(self, retry=False):
        """With `retry`, a network failure is tried again after the http
        module's retry pause, without limit; an HTTP error answer (4xx) ends
        the download at once with ImageDownloadError."""
        if self._folder is None:  # deleted before: a new folder
            self._make_folder()
        while True:
            try:
                await http.download_file_from_url(self.url, self.path, retry=False, with_progress_bar=False,
                                                  resume=False)
                break
            except http.HttpConnectionException as error:
                status = getattr(error, "status_code", None)
                if status is not None and 400 <= status < 500:
                    raise ImageDownloadError(
                        f"the image {self.url} could not be downloaded: the server answered {status}") from None
                if not retry:
                    raise
            await asyncio.sleep(getattr(http, "DOWNLOAD_RETRY_INTERVAL", 5))
        self.downloaded = True

    async def load(self):
        if not self.downloaded:
            raise ImageDecodeError(f"the image {self.url} has not been downloaded")
        try:
            with open(self.path, "rb") as f:
                data = f.read()
            limit = MAX_IMAGE_PIXELS
            size = _image_size(data)
            if size is not None:
                self._check_size(*size, limit)
            image = cv2.imdecode(np.frombuffer(data, np.uint8), cv2.IMREAD_COLOR)
            if image is None:
                raise ImageDecodeError(f"the file downloaded from {self.url} is not an image")
            if size is None:
                self._check_size(image.shape[1], image.shape[0], limit)
        except ImageDecodeError:
            self.delete()  # of no further use
            raise
        return image

    def _check_size(self, width, height, limit):
        if width * height > limit:
            raise ImageTooLargeError(f"the image {self.url} is {width}x{height} pixels, more than the "
                                     f"{limit} pixels allowed")

    def delete(self):
        if self._folder is not None:
            _remove(self.path, self._folder)
            self._folder = None
        self.downloaded = False

    def __del__(self, _remove=_remove):
        folder = getattr(self, "_folder", None)
        if folder:
            _remove(self.path, folder, OSError)

    def __repr__(self):
        return f"URLImage({self.url!r})"


_JPEG_FRAME_MARKERS = set(range(0xC0, 0xD0)) - {0xC4, 0xC8, 0xCC}


def _image_size(data):
    """(width, height) as the image's header gives it, for the formats whose
    header is simple to read; None otherwise."""
    if data[:8] == b"\x89PNG\r\n\x1a\n" and data[12:16] == b"IHDR" and len(data) >= 24:
        return struct.unpack(">II", data[16:24])
    if data[:6] in (b"GIF87a", b"GIF89a") and len(data) >= 10:
        return struct.unpack("<HH", data[6:10])
    if data[:2] == b"BM" and len(data) >= 26:
        if int.from_bytes(data[14:18], "little") == 12:
            return struct.unpack("<HH", data[18:22])
        width, height = struct.unpack("<ii", data[18:26])
        return abs(width), abs(height)
    if data[:4] == b"RIFF" and data[8:12] == b"WEBP" and len(data) >= 30:
        kind = data[12:16]
        if kind == b"VP8 ":
            return (int.from_bytes(data[26:28], "little") & 0x3FFF,
                    int.from_bytes(data[28:30], "little") & 0x3FFF)
        if kind == b"VP8L":
            bits = int.from_bytes(data[21:25], "little")
            return (bits & 0x3FFF) + 1, ((bits >> 14) & 0x3FFF) + 1
        if kind == b"VP8X":
            return int.from_bytes(data[24:27], "little") + 1, int.from_bytes(data[27:30], "little") + 1
        return None
    if data[:2] == b"\xff\xd8":
        return _jpeg_size(data)
    return None


def _jpeg_size(data):
    i = 2
    while i + 4 <= len(data):
        if data[i] != 0xFF:
            return None
        marker = data[i + 1]
        if marker == 0xFF:  # fill byte
            i += 1
            continue
        if marker in (0x01, 0xD8) or 0xD0 <= marker <= 0xD7:  # no length
            i += 2
            continue
        if marker in _JPEG_FRAME_MARKERS:
            if i + 9 > len(data):
                return None
            height, width = struct.unpack(">HH", data[i + 5:i + 9])
            return width, height
        if marker == 0xDA:  # image data before any frame header
            return None
        i += 2 + int.from_bytes(data[i + 2:i + 4], "big")
    return None
