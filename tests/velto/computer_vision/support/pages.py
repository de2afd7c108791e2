"""Text drawn on white pages with the fonts of Debian's fonts-dejavu-core."""
import numpy as np
from PIL import Image, ImageDraw, ImageFont

FONTS = "/usr/share/fonts/truetype/dejavu/"
SANS = FONTS + "DejaVuSans.ttf"
MONO = FONTS + "DejaVuSansMono.ttf"


def render(lines, font=SANS, size=32, width=None, margin=24, spacing=1.8, pad=10):
    """An RGB page (height x width x 3, uint8) holding `lines` one under the
    other, and the box of each line as {"x1", "y1", "x2", "y2"}: its ink
    with a white border of `pad` pixels."""
    face = ImageFont.truetype(font, size)
    step = int(size * spacing)
    if width is None:
        width = max((int(face.getlength(line)) for line in lines), default=0) + 2 * margin
    height = 2 * margin + step * max(len(lines), 1)
    page = Image.new("RGB", (width, height), "white")
    draw = ImageDraw.Draw(page)
    boxes = []
    for row, line in enumerate(lines):
        origin = (margin, margin + row * step)
        draw.text(origin, line, font=face, fill="black")
        x1, y1, x2, y2 = draw.textbbox(origin, line, font=face)
        boxes.append({"x1": x1 - pad, "y1": y1 - pad, "x2": x2 + pad, "y2": y2 + pad})
    return np.asarray(page).copy(), boxes


def blank(width=200, height=80):
    return np.full((height, width, 3), 255, dtype=np.uint8)


def save_png(image, path):
    Image.fromarray(image).save(path)
