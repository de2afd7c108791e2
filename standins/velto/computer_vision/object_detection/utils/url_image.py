"""An image that the platform names by its address: downloaded to a
temporary file, decoded on demand, deleted when done."""
import os
import tempfile
import urllib.parse

import cv2

from velto.__internal.utils import http

_SUFFIXES = {".jpg", ".jpeg", ".png", ".bmp", ".webp", ".tif", ".tiff"}


class ImageDecodeError(ValueError):
    pass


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
        await http.download_file_from_url(self.url, self.path, retry=retry, with_progress_bar=False, resume=False)
        self.downloaded = True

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
