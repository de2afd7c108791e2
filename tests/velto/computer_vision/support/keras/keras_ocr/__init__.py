"""A small text detector and recogniser with the interface of keras-ocr.

It reads black text set in DejaVu Sans Mono at 32 pixels on a white page:
the detector finds words as runs of ink columns within runs of ink rows, the
recogniser matches each character's ink against the font's own glyphs.
"""
from . import detection, recognition  # noqa: F401
