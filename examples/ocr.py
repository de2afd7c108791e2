"""Main-job section: the small OCR model reads a rendered page."""
import numpy as np
from PIL import Image, ImageDraw, ImageFont

from velto.__internal.utils import log

FONT = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"
LINES = ["velto reads text with Tesseract", "Small, Medium and Large models"]


def read_page(section):
    section("OCR: the small model reads a rendered page")
    from velto.computer_vision import ocr

    face = ImageFont.truetype(FONT, 30)
    page = Image.new("RGB", (640, 150), "white")
    draw = ImageDraw.Draw(page)
    for row, line in enumerate(LINES):
        draw.text((24, 24 + 56 * row), line, font=face, fill="black")
    model = ocr.load("small")
    text = model.read(np.asarray(page))
    for line in text.splitlines():
        log.info(f"read: {line}")
    log.success(f"the page was read as drawn: {text.splitlines() == LINES}")
