"""Small OCR model: 50 reads of one rendered page with Small().read against
the `tesseract` command line run once per read on the same page (what a
user without velto would do: `tesseract page.png stdout -l eng --psm 6`),
in one run.  Both must give the same text.

The page (three lines of text) is drawn with DejaVu Sans (Debian's
fonts-dejavu-core) and saved as PNG for the command line; velto reads the
same pixels as an array.  The reads come in rounds (BENCH_ROUNDS, at least
5) of READS / rounds reads each, as a program that reads a handful of
pages: velto's time of a round includes building a new model, whose engine
starts at the first read and is kept for the others; the command line starts
an engine for every read.  Within a round the two sides take turns, read by
read, the side that starts changing every round, so both see the same load.
Last line: ratio: the median over the rounds of <velto time / command-line
time>.
"""
import os
import subprocess
import sys
import tempfile
import time

import numpy as np
from PIL import Image, ImageDraw, ImageFont

import _paths  # noqa: F401
import _rounds

from velto.__internal.utils import log
from velto.computer_vision import ocr

READS = 50
FONT = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"
LINES = [
    "Invoice 2024-117 for the inspection of line four",
    "Cameras checked: 12, lenses cleaned: 9, replaced: 3",
    "Next visit planned for Monday at half past eight",
]


def page():
    face = ImageFont.truetype(FONT, 28)
    image = Image.new("RGB", (900, 60 + 50 * len(LINES)), "white")
    draw = ImageDraw.Draw(image)
    for row, line in enumerate(LINES):
        draw.text((30, 30 + 50 * row), line, font=face, fill="black")
    return image


def main():
    image = page()
    pixels = np.asarray(image)
    folder = tempfile.mkdtemp(prefix="velto-bench-")
    path = os.path.join(folder, "page.png")
    image.save(path)

    log.enabled = False  # the model's loading lines
    command = ["tesseract", path, "stdout", "-l", "eng", "--psm", "6"]
    texts, outputs = [], []
    rounds = _rounds.Rounds()
    per_round = max(1, READS // rounds.count)

    for n in rounds:
        model = None
        velto_time = cli_time = 0.0

        def velto_read():
            nonlocal model
            start = time.perf_counter()
            if model is None:
                model = ocr.Small()
            texts.append(model.read(pixels))
            return time.perf_counter() - start

        def cli_read():
            start = time.perf_counter()
            outputs.append(subprocess.run(command, capture_output=True, text=True, check=True).stdout)
            return time.perf_counter() - start

        for _ in range(per_round):
            if n % 2 == 0:
                velto_time += velto_read()
                cli_time += cli_read()
            else:
                cli_time += cli_read()
                velto_time += velto_read()
        rounds.add(velto_time, cli_time)

    same = len(set(texts)) == 1 and texts == outputs
    print(f"page: {pixels.shape[1]} x {pixels.shape[0]} pixels, {len(LINES)} lines; "
          f"{per_round} reads a round, a new model each round; ms a read")
    rounds.report("velto Small().read", "tesseract command line", unit=1e3 / per_round, unit_name="ms", digits=1)
    print(f"identical text: {same}")
    print("text read:")
    for line in texts[0].splitlines():
        print("  " + line)
    if not same:
        sys.exit("the two sides read different text")
    print(f"ratio: {rounds.ratio():.3f}")


if __name__ == "__main__":
    main()
