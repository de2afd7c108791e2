"""The decode helper of the session's image (url_image.py): a process of
its own, started as `python -I <this file>` (url_image's
`_helper_command()`), isolated from the caller's working directory, user
site folder and PYTHON* variables.  It finds the package it belongs to
from its own place, and the folders that the caller's OpenCV and NumPy came
from in its argument (a JSON list), then serves the core's bounded decode on its
descriptor 3 with OpenCV's imdecode, single-threaded, so that the memory
limit that the core's serve loop sets measures the decode and not
per-thread buffers.  OpenCV's errors go to the serve loop, which tells the
ones of memory (too large) from the others (no image)."""
import json
import os
import sys

# The folder that holds the package: <it>/velto/computer_vision/object_detection/utils/<this file>.
_PACKAGE_FOLDER = os.path.abspath(__file__)
for _ in range(5):
    _PACKAGE_FOLDER = os.path.dirname(_PACKAGE_FOLDER)


def main():
    # Folders already on the isolated path keep their place (the
    # interpreter's own come before its site folders); the others go first,
    # as where the caller found them came first there.
    wanted = [_PACKAGE_FOLDER] + (json.loads(sys.argv[1]) if len(sys.argv) > 1 else [])
    sys.path[:0] = [folder for folder in dict.fromkeys(wanted) if folder not in sys.path]
    import cv2
    import numpy
    from velto.__internal import _core

    cv2.setNumThreads(0)

    def decode(data, flags):
        return cv2.imdecode(numpy.frombuffer(data, numpy.uint8), flags)

    sys.exit(_core._serve_decodes(3, decode))


if __name__ == "__main__":
    main()
