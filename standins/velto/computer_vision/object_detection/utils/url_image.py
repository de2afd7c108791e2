"""An image that the platform names by its address: downloaded to a
temporary file, decoded on demand, deleted when done."""
import asyncio
import os
import tempfile
import urllib.error
import urllib.parse
import urllib.request

import cv2

from velto.__internal.utils import http

_SUFFIXES = {".jpg", ".jpeg", ".png", ".bmp", ".webp", ".tif", ".tiff"}


RETRY_INTERVAL = 5  # seconds between two downloads of an image that failed on the network


class ImageDecodeError(ValueError):
    pass


class ImageDownloadError(OSError):
    """The image's address answers an error: trying again would not help."""


class URLImage:
    """`download` fetches the image, `load` decodes it (a BGR array of shape
    height x width x 3), `delete` removes the downloaded file."""

    def __init__(self, url):
        self.url = url
        suffix = os.path.splitext(urllib.parse.urlparse(str(url)).path)[1].lower()
        fd, self.path = tempfile.mkstemp(prefix="velto-image-", suffix=suffix if suffix in _SUFFIXES else "")
        os.close(fd)
        os.unlink(self.path)  # written by the download
        self.downloaded = False

    async def download(self, retry=False):
        """With `retry`, a network failure is tried again every 5 seconds
        without end, while an error answer of the server (4xx) is final:
        ImageDownloadError."""
        while True:
            try:
                await http.download_file_from_url(self.url, self.path, retry=False, with_progress_bar=False,
                                                  resume=False)
                break
            except http.HttpConnectionException:
                if not retry:
                    raise
                status = await asyncio.to_thread(self._answer_status)
                if status is not None and 400 <= status < 500:
                    raise ImageDownloadError(
                        f"the image {self.url} could not be downloaded: the server answered {status}") from None
                await asyncio.sleep(RETRY_INTERVAL)
        self.downloaded = True

    def _answer_status(self):
        """The status the address answers now (its first byte asked for),
        or None when it cannot be reached."""
        request = urllib.request.Request(str(self.url), headers={"Range": "bytes=0-0"})
        try:
            with urllib.request.urlopen(request, timeout=30) as response:
                return response.status
        except urllib.error.HTTPError as e:
            return e.code
        except (OSError, ValueError):
            return None

    async def load(self):
        if not self.downloaded:
            raise ImageDecodeError(f"the image {self.url} has not been downloaded")
        image = cv2.imread(self.path, cv2.IMREAD_COLOR)
        if image is None:
            raise ImageDecodeError(f"the file downloaded from {self.url} is not an image")
        return image

    def delete(self):
        try:
            os.unlink(self.path)
        except FileNotFoundError:
            pass
        self.downloaded = False

    def __repr__(self):
        return f"URLImage({self.url!r})"
