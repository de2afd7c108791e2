"""Word recognition by matching each character's ink with the glyphs of
DejaVu Sans Mono at 32 pixels."""
import string

import numpy as np
from PIL import Image, ImageDraw, ImageFont

from .detection import ink, runs

FONT = "/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf"
SIZE = 32
ALPHABET = string.ascii_letters + string.digits


def trim(mask):
    """The mask cut to the rows and columns that hold ink."""
    rows = np.flatnonzero(mask.any(axis=1))
    cols = np.flatnonzero(mask.any(axis=0))
    return mask[rows[0]:rows[-1] + 1, cols[0]:cols[-1] + 1]


def glyphs():
    face = ImageFont.truetype(FONT, SIZE)
    found = {}
    for char in ALPHABET:
        page = Image.new("L", (3 * SIZE, 3 * SIZE), 255)
        ImageDraw.Draw(page).text((SIZE, SIZE), char, font=face, fill=0)
        found[char] = trim(ink(np.asarray(page)))
    return found


def likeness(a, b):
    """Shared ink over all ink, with the two masks laid top-left on top of
    each other; masks of other sizes are unlike."""
    if abs(a.shape[0] - b.shape[0]) > 2 or abs(a.shape[1] - b.shape[1]) > 2:
        return 0.0
    h, w = max(a.shape[0], b.shape[0]), max(a.shape[1], b.shape[1])
    pa, pb = np.zeros((h, w), bool), np.zeros((h, w), bool)
    pa[:a.shape[0], :a.shape[1]] = a
    pb[:b.shape[0], :b.shape[1]] = b
    return (pa & pb).sum() / max((pa | pb).sum(), 1)


class Recognizer:
    def __init__(self):
        self.glyphs = glyphs()
        self.calls = []

    def read_word(self, mask):
        text = ""
        for left, right in runs(mask.any(axis=0)):
            char = trim(mask[:, left:right])
            text += max(self.glyphs, key=lambda c: likeness(char, self.glyphs[c]))
        return text

    def recognize_from_boxes(self, images, box_groups):
        """For each image, the text of each of its boxes, in box order."""
        self.calls.append([len(group) for group in box_groups])
        texts = []
        for image, boxes in zip(images, box_groups):
            dark = ink(image)
            words = []
            for box in boxes:
                x1, y1 = np.floor(box[0]).astype(int)
                x2, y2 = np.ceil(box[2]).astype(int)
                words.append(self.read_word(dark[y1:y2, x1:x2]))
            texts.append(words)
        return texts
