"""Text boxes: lines are runs of rows holding ink, words runs of columns
holding ink within a line, split where a gap is wider than a third of the
line's height."""
import numpy as np


def ink(image):
    """True where a pixel is dark."""
    image = np.asarray(image)
    grey = image.mean(axis=2) if image.ndim == 3 else image
    return grey < 128


def runs(mask, gap=1):
    """(start, end) pairs, end exclusive, of the True runs of a 1-D mask;
    runs closer than `gap` False values are merged."""
    found = []
    for index in np.flatnonzero(mask):
        if found and index - found[-1][1] < gap:
            found[-1][1] = index + 1
        else:
            found.append([index, index + 1])
    return [tuple(r) for r in found]


class Detector:
    def __init__(self):
        self.calls = []

    def detect(self, images):
        """One n x 4 x 2 float32 array of word boxes per image (corners
        top-left, top-right, bottom-right, bottom-left), in no useful order:
        the last word found comes first."""
        self.calls.append(len(images))
        groups = []
        for image in images:
            dark = ink(image)
            boxes = []
            for top, bottom in runs(dark.any(axis=1)):
                band = dark[top:bottom]
                for left, right in runs(band.any(axis=0), gap=max(2, (bottom - top) // 3)):
                    rows = np.flatnonzero(band[:, left:right].any(axis=1))
                    y1, y2 = top + rows[0], top + rows[-1] + 1
                    boxes.append([[left, y1], [right, y1], [right, y2], [left, y2]])
            groups.append(np.array(boxes[::-1], dtype=np.float32).reshape(-1, 4, 2))
        return groups
